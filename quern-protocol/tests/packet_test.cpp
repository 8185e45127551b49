/*
 * Checks the compact JSON text that Packet::encode_parts writes into a frame's head. It covers the
 * 8-byte length prefix, key order, which absent fields come out as null and which are left out,
 * and string escapes. It also checks that the payload buffer is shared, not copied, and that a
 * frame over the size cap is refused.
 */
#include "quern_protocol/packet.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quern_protocol;
using namespace quern_protocol::message;
using quern_protocol::packet::Packet;

// The head begins with 8 bytes of lengths, so the JSON text starts at offset 8.
std::string json_of(const frame::EncodedFrame& f) { return std::string(f.head.view().substr(8)); }

TEST(Packet, WelcomeFrameLengths) {
  auto f = Packet{Welcome{1}, Bytes()}.encode_parts();
  ASSERT_TRUE(f);
  EXPECT_EQ(json_of(*f), R"({"type":"welcome","version":1})");
  // The JSON is 30 bytes, so the two big-endian 32-bit words read 34 and 30: that length plus 4,
  // which the size test checks as total_len, then the JSON length alone.
  EXPECT_EQ(f->head.view().substr(0, 8), std::string("\0\0\0\x22\0\0\0\x1e", 8));
}

TEST(Packet, CompactTexts) {
  struct Case {
    Message m;
    const char* json;
  };
  Attach full{PtyId{"a"}, 80, 24, Cursor{1, 2}, true, "/tmp", {"sh"}, {{"K", "v"}}};
  // Keys come out in byte order. An absent Error id and Attach resume are written as null, while
  // an absent cwd and an empty argv or env are left out.
  const Case cases[] = {
      {Hello{{1}}, R"({"type":"hello","versions":[1]})"},
      {Error{std::nullopt, "no such pty"}, R"({"id":null,"message":"no such pty","type":"error"})"},
      {Pause{PtyId{"p"}}, R"({"id":"p","type":"pause"})"},
      {List{}, R"({"type":"list"})"},
      {Listed{{PtyEntry{PtyId{"a"}, Cursor{1, 2}, Exit{0, std::nullopt}}}},
       R"({"entries":[{"cursor":{"epoch":1,"sequence":2},"exited":{"code":0,"signal":null},"id":"a"}],"type":"listed"})"},
      {full,
       R"({"argv":["sh"],"cols":80,"cwd":"/tmp","drive":true,"env":{"K":"v"},"id":"a","resume":{"epoch":1,"sequence":2},"rows":24,"type":"attach"})"},
      {Attach{PtyId{"a"}, 80, 24, std::nullopt, false, std::nullopt, {}, {}},
       R"({"cols":80,"drive":false,"id":"a","resume":null,"rows":24,"type":"attach"})"},
  };
  for (const auto& c : cases) {
    auto f = Packet{c.m, Bytes()}.encode_parts();
    ASSERT_TRUE(f);
    EXPECT_EQ(json_of(*f), c.json);
  }
}

TEST(Packet, EscapesInErrorText) {
  auto f = Packet{Error{std::nullopt, "a\n\"\x1f"}, Bytes()}.encode_parts();
  ASSERT_TRUE(f);
  EXPECT_EQ(json_of(*f), R"({"id":null,"message":"a\n\"\u001f","type":"error"})");
}

TEST(Packet, EnvNamesComeOutSorted) {
  Attach a{PtyId{"a"}, 1, 1, std::nullopt, false, std::nullopt, {}, {}};
  a.env.emplace("PATH", "/bin");
  a.env.emplace("HOME", "/h");
  // Byte order puts upper-case names before lower-case ones, giving HOME, PATH, home.
  a.env.emplace("home", "/l");
  auto f = Packet{a, Bytes()}.encode_parts();
  ASSERT_TRUE(f);
  EXPECT_NE(json_of(*f).find(R"("env":{"HOME":"/h","PATH":"/bin","home":"/l"})"), std::string::npos);
}

TEST(Packet, PayloadIsSharedNotCopied) {
  Bytes payload = Bytes::copy_from(std::string_view("terminal bytes"));
  Packet p{Output{PtyId{"a"}, 1, 7}, payload};
  auto f = p.encode_parts();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.data(), payload.data());
  EXPECT_EQ(p.payload.data(), payload.data());
}

TEST(Packet, TooLargeForAFrame) {
  std::string text(8388600, 'x');
  Packet p{Error{std::nullopt, text}, Bytes()};
  auto json_len = std::string(R"({"id":null,"message":"","type":"error"})").size() + text.size();
  auto f = p.encode_parts();
  ASSERT_FALSE(f);
  auto* fe = std::get_if<frame::FrameError>(&f.error().value);
  ASSERT_NE(fe, nullptr);
  // The text-free skeleton is 39 bytes, so json_len is 8388639 and total_len 8388643, past the
  // 8388608 cap.
  EXPECT_EQ(std::get<frame::TooLarge>(fe->value).total_len, json_len + 4);
  EXPECT_EQ(f.error().what(),
            "frame too large: totalLen " + std::to_string(json_len + 4) + " exceeds the 8388608-byte cap");
}

}  // namespace
