// Generated messages of every kind survive encoding, decoding and re-encoding.
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "quern_protocol/frame.hpp"
#include "quern_protocol/message.hpp"
#include "quern_protocol/packet.hpp"

namespace {

using namespace quern_protocol;
using namespace quern_protocol::message;

// Draws values from a seeded std::mt19937_64 and biases them so edge values turn up often; the
// same seed always yields the same sequence of messages.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Returns 0 one time in four and the maximum one time in four; otherwise it returns a raw 64-bit
  // draw.
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return rng_();
    }
  }
  // Truncation turns the 64-bit maximum into the narrower type's maximum, 0xFFFFFFFF for u32, and
  // keeps 0 as 0.
  std::uint32_t u32() { return std::uint32_t(u64()); }
  std::uint16_t u16() { return std::uint16_t(u64()); }
  // Null, both extremes and an arbitrary value each come up, so optional codes and signals cover
  // both ends of the range.
  std::optional<std::int32_t> oi32() {
    switch (pick(4)) {
      case 0: return std::nullopt;
      case 1: return std::numeric_limits<std::int32_t>::min();
      case 2: return std::numeric_limits<std::int32_t>::max();
      default: return std::int32_t(rng_());
    }
  }
  bool flag() { return pick(2) == 1; }
  // Texts with quotes, escapes, control bytes, multi-byte characters and slashes.
  std::string text() {
    static const char* pieces[] = {
        "a",    "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "type", "{}"};
    std::string s;
    // Takes zero to eleven pieces, so the empty string also occurs.
    for (std::size_t n = pick(12); n > 0; --n) s += pieces[pick(std::size(pieces))];
    return s;
  }
  PtyId id() { return PtyId{text()}; }
  Cursor cursor() { return Cursor{u64(), u64()}; }
  std::optional<Exit> exit() {
    if (flag()) return std::nullopt;
    return Exit{oi32(), oi32()};
  }

  // kind is the index of the alternative in Message::Variant. Every index from 13 up gives an
  // Error, whose id is null half the time.
  Message message(std::size_t kind) {
    switch (kind) {
      case 0: {
        Hello h;
        for (std::size_t n = pick(4); n > 0; --n) h.versions.push_back(u32());
        return h;
      }
      case 1: return Welcome{u32()};
      case 2: {
        Attach a{id(), u16(), u16(), std::nullopt, flag(), std::nullopt, {}, {}};
        if (flag()) a.resume = cursor();
        if (flag()) a.cwd = text();
        for (std::size_t n = pick(3); n > 0; --n) a.argv.push_back(text());
        // A name drawn twice keeps its later value, so env may hold fewer entries than the drawn
        // count.
        for (std::size_t n = pick(3); n > 0; --n) a.env[text()] = text();
        return a;
      }
      case 3: return Detach{id()};
      case 4: return Write{id()};
      case 5: return Resize{id(), u16(), u16(), flag()};
      case 6: return Close{id()};
      case 7: return List{};
      case 8: {
        Listed l;
        for (std::size_t n = pick(3); n > 0; --n) l.entries.push_back({id(), cursor(), exit()});
        return l;
      }
      case 9: return Pause{id()};
      case 10: return Resume{id()};
      case 11: return Output{id(), u64(), u64()};
      case 12: return Exited{id(), u64(), u64(), oi32(), oi32()};
      default: {
        Error e{std::nullopt, text()};
        if (flag()) e.id = id();
        return e;
      }
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::size_t(rng_() % n); }
  std::mt19937_64 rng_;
};

TEST(RoundTrip, EveryKindDecodesBackAndReencodesIdentically) {
  Gen gen(20261210);
  // Each round builds one message of each alternative; the index check catches a generator case
  // that builds the wrong kind.
  for (int round = 0; round < 40; ++round) {
    for (std::size_t kind = 0; kind < std::variant_size_v<Message::Variant>; ++kind) {
      Message m = gen.message(kind);
      ASSERT_EQ(m.value.index(), kind);
      auto frame = packet::Packet{m, Bytes()}.encode_parts();
      ASSERT_TRUE(frame);
      Bytes wire = frame->to_bytes();
      // The decoder takes the frame out of wire, so an empty buffer afterwards shows that no bytes
      // were left over.
      auto decoded_frame = frame::decode_frame_bytes(wire);
      ASSERT_TRUE(decoded_frame && *decoded_frame);
      EXPECT_TRUE(wire.empty());
      auto back = Message::deserialize((*decoded_frame)->json.span());
      ASSERT_TRUE(back) << back.error().text << " in " << (*decoded_frame)->json.view();
      // Checks equality after decoding, then byte equality after re-encoding, so neither a lossy
      // field nor a second spelling of the same message passes.
      EXPECT_EQ(*back, m) << m.debug();
      auto again = packet::Packet{*back, Bytes()}.encode_parts();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->to_bytes(), frame->to_bytes());
    }
  }
}

}  // namespace
