/*
 * Checks version negotiation against a build that speaks only version 1: any offer holding 1
 * agrees on it, however placed or repeated, and any other offer is refused with a fixed text, the
 * error keeping the peer's whole offer.
 */
#include "quern_protocol/version.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using quern_protocol::version::negotiate;

TEST(Version, AgreesOnOneWhereverItStands) {
  for (const std::vector<std::uint32_t>& offer : {std::vector<std::uint32_t>{1}, {2, 1}, {1, 1}, {3, 1}, {1, 1, 2}}) {
    auto r = negotiate(offer);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1u);
  }
}

TEST(Version, RefusalTexts) {
  struct Case {
    std::vector<std::uint32_t> offer;
    const char* text;
  };
  // Eight versions are listed in full, a ninth shows as "and 1 more", and both ends of the 32-bit
  // range print as plain numbers.
  const Case cases[] = {
      {{}, "no protocol version in common: peer speaks [], this build [1]"},
      {{2, 3}, "no protocol version in common: peer speaks [2, 3], this build [1]"},
      {{2, 3, 4, 5, 6, 7, 8, 9}, "no protocol version in common: peer speaks [2, 3, 4, 5, 6, 7, 8, 9], this build [1]"},
      {{2, 3, 4, 5, 6, 7, 8, 9, 10},
       "no protocol version in common: peer speaks [2, 3, 4, 5, 6, 7, 8, 9] and 1 more, this "
       "build [1]"},
      {{0, 4294967295u}, "no protocol version in common: peer speaks [0, 4294967295], this build [1]"},
  };
  for (const auto& c : cases) {
    auto r = negotiate(c.offer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), c.text);
    EXPECT_EQ(r.error().peer, c.offer);
  }
}

}  // namespace
