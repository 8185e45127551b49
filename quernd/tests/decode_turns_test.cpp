/*
 * Checks that decode_in_turns, which decodes a control frame's JSON in slices of DECODE_SLICE and
 * yields between them, gives exactly what the one-shot message_of gives, whether the text is valid
 * or not. decode_counting_turns runs the decoder on one io_context beside a ticker task that
 * reposts itself. Each time the ticker runs counts as one turn that another task got while
 * decoding went on. The shared done flag, set once decoding returns, stops the ticker on its next
 * turn. The abort test checks that a task suspended between slices ends without the decoder
 * returning.
 */
#include "decode_turns.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quern_protocol/bytes.hpp"
#include "quern_protocol/control.hpp"
#include "quern_session/wire.hpp"
#include "quern_test_support/runtime.hpp"
#include "task.hpp"

namespace {

namespace asio = boost::asio;
namespace msg = quern_protocol::message;
using quern_protocol::Bytes;
using quern_protocol::frame::Frame;
using quernd::conn::DECODE_SLICE;

// Builds count ones joined by commas, e.g. versions(3) is "1,1,1", which is 2*count-1 characters
// long.
std::string versions(std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) out += k ? ",1" : "1";
  return out;
}

// Decodes the frame while another task counts the turns it gets meanwhile.
struct Decoded {
  std::optional<msg::Message> message;
  std::size_t turns = 0;
};

// Both coroutines share one single-threaded io_context. The ticker only runs when the decoder
// yields, so turns counts the decoder's suspensions.
Decoded decode_counting_turns(const Frame& frame) {
  asio::io_context io;
  Decoded out;
  bool done = false;
  // The coroutines take what they use as arguments: a lambda's captures
  // would die with the lambda, before the coroutine ends.
  quernd::task::Task ticker =
      quernd::task::Task::spawn(io.get_executor(), [](const bool& done, std::size_t& turns) -> asio::awaitable<void> {
        while (!done) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++turns;
        }
      }(done, out.turns));
  out.message = quern_test_support::run(io, [&]() -> asio::awaitable<std::optional<msg::Message>> {
    auto m = co_await quernd::conn::decode_in_turns(frame);
    done = true;
    co_return m;
  }());
  return out;
}

TEST(DecodeInTurns, ALargeFrameGivesWhatItGivesInOneGoWithOtherTasksRunningBetweenSlices) {
  // 2*DECODE_SLICE ones make about 4*DECODE_SLICE characters, so each large text spans about four
  // slices.
  const std::string many = versions(4 * DECODE_SLICE / 2);
  struct Case {
    const char* what;
    std::string json;
    bool in_slices;
  };
  const Case cases[] = {
      {"a small message", R"({"type":"list"})", false},
      {"a small text that is none", R"({"type":"list")", false},
      {"a large hello", R"({"type":"hello","versions":[)" + many + "]}", true},
      {"a large list with an unknown member", R"({"type":"list","x":[)" + many + "]}", true},
      {"a large text cut short", R"({"type":"hello","versions":[)" + many, true},
      {"a large text with a wrong element at its end", R"({"type":"hello","versions":[)" + many + R"(,"x"]})", true},
      {"members before the tag past the kept limit",
       R"({"message":")" + std::string(1 << 20, 'm') + R"(","type":"list"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame frame{Bytes::copy_from(c.json), Bytes()};
    const Decoded got = decode_counting_turns(frame);
    // Both sides may be empty: malformed text must come out as nothing in slices too, not as a
    // partial message.
    EXPECT_EQ(got.message, quern_protocol::control::message_of(frame));
    if (c.in_slices) {
      // For a text a little over 4*DECODE_SLICE long, size/DECODE_SLICE is 4, so at least 3 turns
      // are required. The minus one allows for no yield after the last slice.
      EXPECT_GE(got.turns, c.json.size() / DECODE_SLICE - 1);
    }
  }
}

TEST(DecodeInTurns, AnAbortBetweenSlicesEndsTheDecoding) {
  asio::io_context io;
  // About 20*DECODE_SLICE characters, so the decoding is far from done after a few turns.
  const std::string json = R"({"type":"hello","versions":[)" + versions(10 * DECODE_SLICE) + "]}";
  const Frame frame{Bytes::copy_from(json), Bytes()};
  bool finished = false;
  quernd::task::Task task =
      quernd::task::Task::spawn(io.get_executor(), [](const Frame& frame, bool& finished) -> asio::awaitable<void> {
        co_await quernd::conn::decode_in_turns(frame);
        finished = true;
      }(frame, finished));
  // Two handlers start the task and let it begin decoding, leaving it suspended between slices
  // when it is aborted.
  io.run_one();
  io.run_one();
  task.abort();
  io.run();
  EXPECT_TRUE(task.finished());
  // The line after the awaited decode never ran, so the abort ended the coroutine at its
  // suspension.
  EXPECT_FALSE(finished);
}

}  // namespace
