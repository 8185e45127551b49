/*
 * Checks that Bytes copies and slices share one buffer, and that BytesMut hands out its front as
 * Bytes without copying. It also checks that growing a BytesMut leaves earlier split-off views
 * untouched, and that a solely owned buffer reuses its storage.
 */
#include "quern_protocol/bytes.hpp"

#include <gtest/gtest.h>

namespace {

using quern_protocol::Bytes;
using quern_protocol::BytesMut;

TEST(Bytes, SlicesAndCopiesShareStorage) {
  Bytes b = Bytes::copy_from(std::string_view("hello world"));
  Bytes copy = b;
  Bytes mid = b.slice(6, 5);
  EXPECT_EQ(mid.view(), "world");
  // The slice points into the same storage at offset 6, so no bytes were copied.
  EXPECT_EQ(mid.data(), b.data() + 6);
  EXPECT_TRUE(copy.shares_storage_with(b));
  Bytes head = b.split_to(5);
  EXPECT_EQ(head.view(), "hello");
  EXPECT_EQ(b.view(), " world");
  // After split_to(5), b holds 6 bytes, so offset 3 plus length 10 runs past the end and throws.
  EXPECT_THROW(b.slice(3, 10), std::out_of_range);
}

TEST(BytesMut, SplitOffFrontWithoutCopying) {
  BytesMut buf(16);
  buf.append(std::string_view("abcdefgh"));
  const std::uint8_t* at = buf.data();
  Bytes first = buf.split_to(3);
  // The split-off Bytes starts at the buffer's old front pointer, which shows the bytes were not
  // moved.
  EXPECT_EQ(first.data(), at);
  EXPECT_EQ(first.view(), "abc");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), "defgh");
}

// Growing while split-off views are alive must not disturb their bytes.
TEST(BytesMut, GrowingKeepsSplitViewsIntact) {
  BytesMut buf(8);
  buf.append(std::string_view("12345678"));
  Bytes held = buf.split_to(4);
  // Appending 16 bytes exceeds the 8-byte capacity, yet the held view must still read "1234".
  buf.append(std::string_view("abcdefghijklmnop"));
  EXPECT_EQ(held.view(), "1234");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), "5678abcdefghijklmnop");
}

// A uniquely owned buffer reuses its storage by sliding the tail to the front.
TEST(BytesMut, ReusesStorageWhenNoViewIsAlive) {
  BytesMut buf(8);
  buf.append(std::string_view("12345678"));
  const std::uint8_t* start = buf.data();
  { Bytes dropped = buf.split_to(6); }
  buf.reserve(5);
  // With 6 bytes freed at the front, reserving 5 fits in the original 8 by sliding "78" down, so
  // the data pointer is unchanged.
  EXPECT_EQ(buf.data(), start);
  buf.append(std::string_view("abcde"));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()), "78abcde");
}

TEST(BytesMut, FreeSpaceAndCommit) {
  BytesMut buf(4);
  auto space = buf.free_space();
  ASSERT_GE(space.size(), 4u);
  space[0] = 'x';
  space[1] = 'y';
  // commit makes the 2 bytes written through free_space part of the buffer's contents.
  buf.commit(2);
  EXPECT_EQ(buf.split_to(2).view(), "xy");
  EXPECT_TRUE(buf.empty());
}

}  // namespace
