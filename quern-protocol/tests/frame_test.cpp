/*
 * Tests the length-prefixed frame codec: an 8-byte header of two big-endian 32-bit words, totalLen
 * and jsonLen, followed by jsonLen bytes of JSON and the rest of the totalLen body as payload. The
 * helpers header and frame_bytes build wire bytes by hand so that each test sets the exact header
 * words. decode_frame takes whole frames off the front of a BytesMut receive buffer, and
 * decode_frame_bytes does the same on an immutable Bytes. Each returns an error, an empty optional
 * when more bytes are needed, or a frame whose json and payload view the input. encode_frame_parts
 * builds the head from a JSON span and points its payload at the caller's Bytes, so a decoded
 * frame re-encodes to the bytes it came from.
 */
#include "quern_protocol/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quern_protocol;
using namespace quern_protocol::frame;

// Writes each 32-bit word most significant byte first. For i = 0 the shift is 24, so header(14,
// 10) yields the bytes 00 00 00 0E 00 00 00 0A. char() keeps only the low 8 bits of each shifted
// value.
std::string header(std::uint32_t total, std::uint32_t json) {
  std::string h(8, '\0');
  for (int i = 0; i < 4; ++i) {
    h[i] = char(total >> (24 - 8 * i));
    h[4 + i] = char(json >> (24 - 8 * i));
  }
  return h;
}

// totalLen counts the 4-byte jsonLen word, the JSON and the payload, but not the totalLen word
// itself. JSON "{}" with payload "data" gives totalLen 10, jsonLen 2 and 14 bytes on the wire.
std::string frame_bytes(std::string_view json, std::string_view payload) {
  return header(std::uint32_t(4 + json.size() + payload.size()), std::uint32_t(json.size())) + std::string(json) +
         std::string(payload);
}

// One parametrized case: the two header words to send and the failure text expected for them; name
// also becomes the suffix of the generated test's name.
struct HeaderCase {
  const char* name;
  std::uint32_t total;
  std::uint32_t json;
  const char* error;  // nullptr: incomplete ("none") once only the header is in
};

class HeaderChecks : public ::testing::TestWithParam<HeaderCase> {};

// The header's checks decide as soon as HEADER_LEN bytes are in, and consume
// nothing.
TEST_P(HeaderChecks, DecidedOnEightBytes) {
  // Each case gets only its 8 header bytes, first through decode_frame and then through
  // decode_frame_bytes. A refused header must be refused again with an equal error on a second
  // call, which holds only because the first call left the buffer untouched.
  const auto& c = GetParam();
  BytesMut buf(16);
  buf.append(header(c.total, c.json));
  auto r = decode_frame(buf);
  if (c.error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), c.error);
    EXPECT_EQ(buf.size(), 8u);
    auto again = decode_frame(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), r.error());
  } else {
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(buf.size(), 8u);
  }
  // decode_frame_bytes sees the same lone header. A valid one succeeds even though its body is
  // absent, and the Bytes keeps all 8 bytes whether the call succeeds or fails.
  Bytes whole = Bytes::copy_from(header(c.total, c.json));
  auto rb = decode_frame_bytes(whole);
  EXPECT_EQ(rb.has_value(), c.error == nullptr);
  EXPECT_EQ(whole.size(), 8u);
}

// The cap on totalLen is 8388608, and it is judged before jsonLen, so OverCapBeatsJsonLen reports
// the size although its jsonLen is also impossible. A totalLen below 4 cannot hold the jsonLen
// word. jsonLen may be at most totalLen − 4, so 14 with 11 fails against a 10-byte body while 14
// with 10 passes. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Frame, HeaderChecks,
    ::testing::Values(HeaderCase{"AtCapIncomplete", 8388608, 0, nullptr},
                      HeaderCase{"OverCap", 8388609, 0,
                                 "frame too large: totalLen 8388609 exceeds the 8388608-byte cap"},
                      HeaderCase{"OverCapBeatsJsonLen", 9437184, 4294967295u,
                                 "frame too large: totalLen 9437184 exceeds the 8388608-byte cap"},
                      HeaderCase{"TooSmall3", 3, 77, "frame too small: totalLen 3 cannot hold a jsonLen word"},
                      HeaderCase{"TooSmall0", 0, 0, "frame too small: totalLen 0 cannot hold a jsonLen word"},
                      HeaderCase{"JsonLenOverBody", 14, 11, "jsonLen 11 exceeds the 10-byte frame body"},
                      HeaderCase{"JsonLenFitsBody", 14, 10, nullptr}),
    [](const auto& info) { return info.param.name; });

// With one byte short of a header, no check can run. Even totalLen 0xFFFFFFFF, far over the cap,
// yields "need more bytes", and nothing is consumed.
TEST(Frame, SevenBytesAreNone) {
  BytesMut buf(16);
  buf.append(header(0xFFFFFFFF, 0).substr(0, 7));
  auto r = decode_frame(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(buf.size(), 7u);
}

// totalLen 4 is the smallest valid frame: its body is only the jsonLen word. JSON and payload are
// therefore empty, and all 8 bytes are consumed.
TEST(Frame, SmallestFrameIsEmpty) {
  BytesMut buf(16);
  buf.append(header(4, 0));
  auto r = decode_frame(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->json.empty());
  EXPECT_TRUE((*r)->payload.empty());
  EXPECT_TRUE(buf.empty());
}

// 14 = 4 + 10, so the whole body after the jsonLen word is JSON and the payload is empty.
TEST(Frame, JsonOnlyFrame) {
  BytesMut buf(32);
  buf.append(header(14, 10) + "0123456789");
  auto r = decode_frame(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->json.view(), "0123456789");
  EXPECT_TRUE((*r)->payload.empty());
}

// A payload of 8388604 bytes plus the 4-byte jsonLen word gives totalLen 8388608, exactly the cap.
// The buffer starts with capacity 16, so append has to grow it first.
TEST(Frame, FrameAtCapDecodes) {
  std::string payload(8388604, 'p');
  BytesMut buf(16);
  buf.append(frame_bytes("", payload));
  auto r = decode_frame(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->payload.size(), 8388604u);
}

// Frames are split off the receive buffer as views: nothing is copied.
TEST(Frame, TwoFramesAndAPartialThird) {
  std::string a = frame_bytes("{\"a\":1}", "xyz");
  std::string b = frame_bytes("{}", "");
  std::string c = frame_bytes("{\"c\":3}", "pp").substr(0, 5);
  BytesMut buf(64);
  buf.append(a + b + c);
  // Captured before decoding. The buffer holds 18 + 10 + 5 = 33 bytes, within its capacity of 64.
  // f1's JSON starts at base + 8, just past a's header, which shows it views the buffer itself.
  const std::uint8_t* base = buf.data();
  auto f1 = decode_frame(buf);
  ASSERT_TRUE(f1 && *f1);
  EXPECT_EQ((*f1)->json.view(), "{\"a\":1}");
  EXPECT_EQ((*f1)->payload.view(), "xyz");
  EXPECT_EQ((*f1)->json.data(), base + 8);
  auto f2 = decode_frame(buf);
  ASSERT_TRUE(f2 && *f2);
  EXPECT_EQ((*f2)->json.view(), "{}");
  // a's 18 and b's 10 bytes are gone by now. The 5 bytes left of c are fewer than a header, so the
  // call reports "need more" and keeps them.
  auto f3 = decode_frame(buf);
  ASSERT_TRUE(f3);
  EXPECT_FALSE(f3->has_value());
  EXPECT_EQ(buf.size(), 5u);
}

// decode_frame_bytes advances msg past the frame it returns, leaving "abc", and the returned
// payload shares msg's storage.
TEST(Frame, DecodeBytesLeavesTheRest) {
  Bytes msg = Bytes::copy_from(frame_bytes("{}", "data") + "abc");
  auto r = decode_frame_bytes(msg);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->payload.view(), "data");
  EXPECT_EQ(msg.view(), "abc");
  EXPECT_TRUE((*r)->payload.shares_storage_with(msg));
}

// With an empty payload, the head carries both the 8-byte header and the 10 JSON bytes, 18 in all,
// and to_bytes appends nothing after it.
TEST(Frame, EncodeTenByteJson) {
  std::string json = "0123456789";
  auto f = encode_frame_parts(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), 10), Bytes());
  ASSERT_TRUE(f);
  ASSERT_EQ(f->head.size(), 18u);
  EXPECT_EQ(f->head.view().substr(0, 8), header(14, 10));
  EXPECT_EQ(f->payload.size(), 0u);
  EXPECT_EQ(f->to_bytes().view(), f->head.view());
}

// JSON 2 + payload 8388602 + the 4-byte jsonLen word is 8388608, the cap, so this encodes. Only
// the first 4 head bytes, the totalLen word, are compared. One more payload byte makes 8388609 and
// the same too-large text the decoder gives.
TEST(Frame, EncodeAtAndOverCap) {
  std::string json = "{}";
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  Bytes payload = Bytes::copy_from(std::string(8388602, 'x'));
  auto ok = encode_frame_parts(span, payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->head.view().substr(0, 4), header(8388608, 2).substr(0, 4));
  EXPECT_TRUE(ok->payload.shares_storage_with(payload));
  // The encoded payload points at the caller's bytes rather than at a new buffer.
  EXPECT_EQ(ok->payload.data(), payload.data());
  Bytes bigger = Bytes::copy_from(std::string(8388603, 'x'));
  auto over = encode_frame_parts(span, bigger);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "frame too large: totalLen 8388609 exceeds the 8388608-byte cap");
}

// The sum is computed in 64 bits: no 32-bit wrap-around lets a huge frame through.
TEST(Frame, EncodeSumDoesNotWrap) {
  // Only 16 real bytes back a span whose size claims 0xFFFFFFFF.
  std::vector<std::uint8_t> json(16);
  // A span claiming just under 4 GiB of JSON, never read: the size check comes first.
  std::span<const std::uint8_t> huge(json.data(), std::size_t(0xFFFFFFFFu));
  auto over = encode_frame_parts(huge, Bytes());
  ASSERT_FALSE(over);
  // The error's variant holds TooLarge with total_len 0xFFFFFFFF + 4 = 4294967299. A 32-bit sum
  // would wrap that to 3, well under the cap.
  EXPECT_EQ(std::get<TooLarge>(over.error().value).total_len, 0xFFFFFFFFull + 4);
}

TEST(Frame, ReencodeGivesTheReceivedBytes) {
  // The payload is built with an explicit length of 11 so its leading NUL is kept. Re-encoding the
  // decoded views must reproduce the received bytes exactly, with the payload still pointing into
  // the receive buffer.
  std::string wire = frame_bytes("{\"type\":\"output\"}", std::string("\0\x01\xff payload", 11));
  BytesMut buf(64);
  buf.append(wire);
  auto f = decode_frame(buf);
  ASSERT_TRUE(f && *f);
  auto e = encode_frame_parts((*f)->json.span(), (*f)->payload);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_bytes().view(), wire);
  EXPECT_EQ(e->payload.data(), (*f)->payload.data());
}

}  // namespace
