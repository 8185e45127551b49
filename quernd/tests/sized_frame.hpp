// Frames of a given size for the tests of the queues that carry them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quern_protocol/bytes.hpp"
#include "quern_protocol/frame.hpp"

namespace quernd_tests {

// The largest frame the codec allows: the cap plus the totalLen word.
inline constexpr std::size_t LARGEST_FRAME = quern_protocol::frame::FRAME_CAP + 4;

// A frame of exactly `n` bytes (not a message) whose head, its first 8 bytes
// at most, is all `tag`. Payloads share one buffer, so big frames cost
// nothing; `n` is at most LARGEST_FRAME plus 8.
inline quern_protocol::frame::EncodedFrame sized(std::size_t n, std::uint8_t tag = 0) {
  using quern_protocol::Bytes;
  static const Bytes zeros = Bytes::build(LARGEST_FRAME, [](std::uint8_t* p) {
    for (std::size_t i = 0; i < LARGEST_FRAME; ++i) p[i] = 0;
  });
  const std::size_t head = n < 8 ? n : 8;
  return {Bytes::build(head,
                       [&](std::uint8_t* p) {
                         for (std::size_t i = 0; i < head; ++i) p[i] = tag;
                       }),
          zeros.slice(0, n - head)};
}

// The tag that `sized` gave the frame.
inline std::uint8_t tag_of(const quern_protocol::frame::EncodedFrame& f) { return f.head.empty() ? 0 : f.head[0]; }

}  // namespace quernd_tests
