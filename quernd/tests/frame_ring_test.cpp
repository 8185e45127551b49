// The ring of frames behind the outbound queue and the input channel.
#include "frame_ring.hpp"

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "quern_protocol/frame.hpp"
#include "sized_frame.hpp"

namespace {

using quernd::frame_ring::FrameRing;
using quernd_tests::sized;
using quernd_tests::tag_of;

TEST(FrameRingTest, KeepsOrderWhileGrowingAcrossTheWrap) {
  FrameRing ring;
  std::uint8_t next_in = 0, next_out = 0;
  for (int i = 0; i < 12; ++i) ring.push_back(sized(8, next_in++));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tag_of(ring.pop_front()), next_out++);
  // The ring's front is now near its end: growing must unwrap it.
  for (int i = 0; i < 40; ++i) ring.push_back(sized(8, next_in++));
  EXPECT_EQ(ring.size(), 42u);
  while (!ring.empty()) ASSERT_EQ(tag_of(ring.pop_front()), next_out++);
  EXPECT_EQ(next_out, next_in);
}

}  // namespace
