/*
 * Tests the control layer. message_of decodes only a frame's JSON text. answer_hello welcomes
 * version 1 or returns an id-less Error naming the mismatch. encode writes compact JSON with an
 * empty payload and replaces a message too large for a frame with an error.
 */
#include "quern_protocol/control.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace msg = quern_protocol::message;
namespace control = quern_protocol::control;
using control::answer_hello;
using control::message_of;
using quern_protocol::Bytes;
using quern_protocol::frame::EncodedFrame;
using quern_protocol::frame::Frame;
using quern_protocol::message::Message;

// A frame's bytes, built by hand: totalLen, jsonLen, JSON text, no payload.
std::string frame_bytes(std::string_view json) {
  auto word = [](std::uint32_t v) {
    // Each length word is written big-endian, most significant byte first.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // totalLen counts the 4-byte jsonLen word plus the text: the 30-byte welcome JSON gives totalLen
  // 34 and jsonLen 30.
  return word(static_cast<std::uint32_t>(4 + json.size())) + word(static_cast<std::uint32_t>(json.size())) +
         std::string(json);
}

Frame frame_of(std::string_view json, std::string_view payload = "") {
  return Frame{Bytes::copy_from(json), Bytes::copy_from(payload)};
}

TEST(MessageOf, DecodesTheJsonTextOnly) {
  // The payload is ignored, so a non-empty payload doesn't affect decoding.
  EXPECT_EQ(message_of(frame_of(R"({"type":"list"})", "ignored payload")), Message(msg::List{}));
  // The array form, tag first, decodes just like the object form.
  EXPECT_EQ(message_of(frame_of(R"(["welcome",1])")), Message(msg::Welcome{1}));
  // Empty text, a missing or unknown tag, trailing bytes after the JSON, and a byte that isn't
  // JSON all yield nullopt rather than an error.
  for (std::string_view bad : {"", "{}", R"({"type":"nope"})", R"({"type":"list"}x)", "\xff"}) {
    EXPECT_EQ(message_of(frame_of(bad)), std::nullopt) << bad;
  }
}

TEST(AnswerHello, WelcomesVersionOneOrNamesTheMismatch) {
  struct Case {
    std::vector<std::uint32_t> offer;
    Message reply;
  } cases[] = {
      {{1}, msg::Welcome{1}},
      {{3, 1}, msg::Welcome{1}},
      {{1, 1}, msg::Welcome{1}},
      {{}, msg::Error{std::nullopt, "no protocol version in common: peer speaks [], this build [1]"}},
      {{2, 3}, msg::Error{std::nullopt, "no protocol version in common: peer speaks [2, 3], this build [1]"}},
  };
  // debug() of the expected reply labels whichever case fails.
  for (const auto& c : cases) EXPECT_EQ(answer_hello(c.offer), c.reply) << c.reply.debug();
}

TEST(Control, EncodesCompactJsonWithAnEmptyPayload) {
  EncodedFrame f = control::encode(msg::Welcome{1});
  EXPECT_EQ(f.head.view(), frame_bytes(R"({"type":"welcome","version":1})"));
  EXPECT_TRUE(f.payload.empty());
}

TEST(Control, ReplacesAMessageTooLargeForAFrame) {
  std::string huge(9'000'000, 'x');
  // {"id":null,"message":"<huge>","type":"error"} is 39 bytes plus the text.
  EncodedFrame f = control::encode(msg::Error{std::nullopt, huge});
  ASSERT_GT(f.head.size(), 8u);
  // The first 8 bytes are the two length words, and the JSON text follows them.
  auto reply = Message::deserialize(f.head.view().substr(8));
  ASSERT_TRUE(reply) << reply.error().what();
  // The 9,000,000-byte text plus 39 bytes of JSON plus the 4-byte jsonLen word gives totalLen
  // 9000043, which is over the 8388608 cap, so an error naming both numbers is sent instead.
  EXPECT_EQ(*reply, Message(msg::Error{std::nullopt,
                                       "reply withheld: frame too large: totalLen 9000043 exceeds the "
                                       "8388608-byte cap"}));
  EXPECT_TRUE(f.payload.empty());
}

}  // namespace
