/*
 * Tests the outbound frame queue made by Outbound::create, running every coroutine on one
 * io_context that the fixture polls without blocking, so after each step a test can see whether a
 * push or pop finished or is still waiting. The parameterised cases pin the two byte limits at
 * their exact edges. Further tests cover the sticky overflow of a lossy queue, close, a waiting
 * pop, drained, batching by take_more, several waiting producers and an aborted push. Each frame
 * is built by sized with a one-byte tag, so tag_of can check which frame came out and in what
 * order.
 */
#include "outbound.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "conn_names.hpp"
#include "quern_test_support/runtime.hpp"
#include "sized_frame.hpp"
#include "sync.hpp"
#include "task.hpp"

namespace {

using namespace quernd_tests::conn_names;
using quernd::outbound::Closed;
using quernd::outbound::Overflowed;
using quernd::outbound::Popped;
using quernd_tests::LARGEST_FRAME;
using quernd_tests::sized;
using quernd_tests::tag_of;

class OutboundTest : public ::testing::Test {
 protected:
  // Runs what is ready now, without waiting for anything.
  void settle() {
    // Once poll has run out of ready work the context counts as stopped, and a later poll would do
    // nothing without this restart.
    io.restart();
    io.poll();
  }
  // A lossy queue answers a push that does not fit by overflowing; a non-lossy one makes the push
  // wait.
  std::shared_ptr<Outbound> queue(bool lossy) { return Outbound::create(io.get_executor(), lossy); }
  // A push running as a task of its own; `result` is set when it returns.
  Task push_task(std::shared_ptr<Outbound> out, EncodedFrame f, std::optional<bool>& result) {
    // The queue and the frame are taken by value into the coroutine, so they live as long as the
    // task does. `result` is held by reference, so the caller's optional must outlive the task.
    return Task::spawn(
        io.get_executor(),
        [](std::shared_ptr<Outbound> out, EncodedFrame f, std::optional<bool>& result) -> asio::awaitable<void> {
          // `result` stays empty for as long as the push is suspended, which is how the tests tell
          // "waits" apart from a false return.
          result = co_await out->push(std::move(f));
        }(std::move(out), std::move(f), result));
  }
  // try_pop returns an empty optional when a pop would have to wait. That case is recorded as a
  // failure and Closed is returned, so the caller never dereferences an empty optional.
  Popped pop_now(Outbound& out) {
    auto popped = out.try_pop();
    EXPECT_TRUE(popped.has_value()) << "pop would wait";
    return popped ? std::move(*popped) : Popped{Closed{}};
  }

  // Every task in these tests runs on this one context, and only inside settle or
  // quern_test_support::run.
  asio::io_context io;
};

// ---- the two limits at their boundaries ---------------------------------

enum class Op { TryPush, Push };
// HandedBack means try_push refused and returned the frame in its error. Waits means push stayed
// suspended. Overflows means a lossy push returned false and the queue became overflowed.
enum class Outcome { Queued, HandedBack, Waits, Overflows };

// One boundary case: `queued` frames are put in by try_push with tag 1, and then `op` is applied
// to a frame of `frame` bytes with tag 9.
struct LimitCase {
  const char* name;
  bool lossy;
  std::vector<std::size_t> queued;  // sizes of the frames queued before
  Op op;
  std::size_t frame;
  Outcome outcome;
};
// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public OutboundTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, AtTheirExactBoundaries) {
  // try_push weighs only what is queued before the frame (refusing above
  // 1 MiB); push weighs the frame too (8 MiB), and takes anything into an
  // empty queue.
  const auto& c = GetParam();
  auto out = queue(c.lossy);
  std::size_t before = 0;
  // Each prefill frame is accepted even when it is large, because try_push weighs only what is
  // already queued. For example, {524'288, 524'289} passes: the second frame sees only 524'288
  // bytes in front of it.
  for (std::size_t n : c.queued) {
    ASSERT_TRUE(out->try_push(sized(n, 1)));
    before += n;
  }
  ASSERT_EQ(out->bytes(), before);

  std::optional<bool> pushed;
  if (c.op == Op::TryPush) {
    // With 524'288 + 524'289 = 1'048'577 bytes queued, one byte over the admission threshold, even
    // a one-byte frame is handed back.
    auto got = out->try_push(sized(c.frame, 9));
    if (c.outcome == Outcome::HandedBack) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(tag_of(got.error().frame), 9);
      EXPECT_EQ(got.error().frame.size(), c.frame);
      EXPECT_EQ(out->bytes(), before);
      return;
    }
    ASSERT_TRUE(got.has_value());
  } else {
    // If the frame fits, this settle completes the push and `pushed` becomes true; otherwise
    // `pushed` stays empty.
    push_task(out, sized(c.frame, 9), pushed);
    settle();
  }

  switch (c.outcome) {
    case Outcome::Queued: {
      if (c.op == Op::Push) {
        ASSERT_EQ(pushed, true);
      }
      EXPECT_EQ(out->bytes(), before + c.frame);
      // The queue is FIFO: every tag-1 frame queued earlier comes out before the tag-9 frame.
      for (std::size_t i = 0; i < c.queued.size(); ++i) EXPECT_EQ(tag_of(std::get<EncodedFrame>(pop_now(*out))), 1);
      auto last = pop_now(*out);
      EXPECT_EQ(tag_of(std::get<EncodedFrame>(last)), 9);
      EXPECT_EQ(out->bytes(), 0u);
      break;
    }
    // For example, HARD_LIMIT - 10 bytes queued plus an 11-byte frame is one byte over the limit.
    // Popping the tag-1 frame brings the count to 0, and the next settle lets the push resume.
    case Outcome::Waits: {
      EXPECT_FALSE(pushed.has_value()) << "the push must wait for room";
      EXPECT_EQ(out->bytes(), before);
      // Taking the frame in front makes room: the push goes in.
      EXPECT_EQ(tag_of(std::get<EncodedFrame>(pop_now(*out))), 1);
      settle();
      EXPECT_EQ(pushed, true);
      EXPECT_EQ(out->bytes(), c.frame);
      break;
    }
    // A lossy overflow drops every queued frame, so the byte count falls to 0 and the next pop
    // reports Overflowed instead of a frame.
    case Outcome::Overflows: {
      EXPECT_EQ(pushed, false);
      EXPECT_TRUE(out->overflowed());
      EXPECT_EQ(out->bytes(), 0u);
      EXPECT_TRUE(std::holds_alternative<Overflowed>(pop_now(*out)));
      break;
    }
    case Outcome::HandedBack: break;
  }
}

// The first two cases show that the admission threshold is inclusive: with exactly that many bytes
// queued, try_push still takes even the largest frame.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Limits,
    ::testing::Values(
        LimitCase{"try_push_at_1MiB_takes_any_frame",
                  false,
                  {ADMISSION_THRESHOLD},
                  Op::TryPush,
                  LARGEST_FRAME,
                  Outcome::Queued},
        LimitCase{"try_push_at_1MiB_lossy", true, {ADMISSION_THRESHOLD}, Op::TryPush, LARGEST_FRAME, Outcome::Queued},
        LimitCase{"try_push_counts_every_queued_frame", false, {524'288, 524'289}, Op::TryPush, 1, Outcome::HandedBack},
        LimitCase{
            "try_push_above_1MiB_hands_back", false, {ADMISSION_THRESHOLD + 1}, Op::TryPush, 1, Outcome::HandedBack},
        LimitCase{"try_push_above_1MiB_lossy", true, {ADMISSION_THRESHOLD + 1}, Op::TryPush, 1, Outcome::HandedBack},
        LimitCase{"push_largest_frame_into_empty", false, {}, Op::Push, LARGEST_FRAME, Outcome::Queued},
        LimitCase{"push_largest_frame_into_empty_lossy", true, {}, Op::Push, LARGEST_FRAME, Outcome::Queued},
        LimitCase{"push_up_to_exactly_8MiB", false, {HARD_LIMIT - 10}, Op::Push, 10, Outcome::Queued},
        LimitCase{"push_up_to_exactly_8MiB_lossy", true, {HARD_LIMIT - 10}, Op::Push, 10, Outcome::Queued},
        LimitCase{"push_one_byte_over_waits", false, {HARD_LIMIT - 10}, Op::Push, 11, Outcome::Waits},
        LimitCase{"push_one_byte_over_overflows_lossy", true, {HARD_LIMIT - 10}, Op::Push, 11, Outcome::Overflows}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lossy overflow, close ------------------------------------------------

TEST_F(OutboundTest, AnOverflowedQueueStaysOverflowed) {
  // Every later pop reports the overflow, before any frame queued after it;
  // every later push fails at once; try_push still queues.
  auto out = queue(true);
  ASSERT_TRUE(out->try_push(sized(HARD_LIMIT - 5, 1)));
  // (HARD_LIMIT - 5) + 5 is exactly the hard limit, so this push completes at once.
  ASSERT_TRUE(quern_test_support::run(io, out->push(sized(5, 2))));
  std::optional<bool> pushed;
  // One more byte goes past the limit and overflows the lossy queue: the push returns false and
  // the queued frames are dropped.
  push_task(out, sized(1, 3), pushed);
  settle();
  ASSERT_EQ(pushed, false);
  EXPECT_EQ(out->bytes(), 0u);

  // try_push still accepts frames after an overflow and counts their bytes.
  ASSERT_TRUE(out->try_push(sized(20, 4)));
  EXPECT_EQ(out->bytes(), 20u);
  // The overflow hides the tag-4 frame: every pop reports Overflowed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<Overflowed>(pop_now(*out)));

  pushed.reset();
  push_task(out, sized(1, 5), pushed);
  settle();
  EXPECT_EQ(pushed, false);
}

TEST_F(OutboundTest, CloseDiscardsFramesAndFailsAWaitingPush) {
  auto out = queue(false);
  // A frame of exactly HARD_LIMIT fills the queue, so the 100-byte push below can only wait.
  ASSERT_TRUE(out->try_push(sized(HARD_LIMIT, 1)));
  std::optional<bool> pushed;
  push_task(out, sized(100, 2), pushed);
  settle();
  ASSERT_FALSE(pushed.has_value());

  // close wakes the waiting push, which returns false, and discards the queued frame.
  out->close();
  settle();
  EXPECT_EQ(pushed, false);
  EXPECT_EQ(out->bytes(), 0u);
  EXPECT_TRUE(std::holds_alternative<Closed>(pop_now(*out)));

  // A second close changes nothing; try_push still queues, and its frame
  // comes out before the end.
  out->close();
  ASSERT_TRUE(out->try_push(sized(30, 3)));
  EXPECT_EQ(tag_of(std::get<EncodedFrame>(pop_now(*out))), 3);
  EXPECT_TRUE(std::holds_alternative<Closed>(pop_now(*out)));
  EXPECT_TRUE(std::holds_alternative<Closed>(pop_now(*out)));
}

TEST_F(OutboundTest, AWaitingPopWakesForAFrameAndForTheClose) {
  auto out = queue(false);
  std::vector<Popped> got;
  // The consumer keeps popping until it sees Closed; each result is recorded in `got`.
  Task consumer = Task::spawn(io.get_executor(),
                              [](std::shared_ptr<Outbound> out, std::vector<Popped>& got) -> asio::awaitable<void> {
                                for (;;) {
                                  got.push_back(co_await out->pop());
                                  if (std::holds_alternative<Closed>(got.back())) co_return;
                                }
                              }(out, got));
  settle();
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(out->try_push(sized(10, 1)));
  std::optional<bool> pushed;
  push_task(out, sized(10, 2), pushed);
  // One settle delivers both the try_push frame and the frame of the resumed push to the waiting
  // consumer, in the order they were queued.
  settle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tag_of(std::get<EncodedFrame>(got[0])), 1);
  EXPECT_EQ(tag_of(std::get<EncodedFrame>(got[1])), 2);
  // close wakes the suspended pop with Closed, which ends the consumer's loop.
  out->close();
  settle();
  EXPECT_TRUE(consumer.finished());
  EXPECT_TRUE(std::holds_alternative<Closed>(got.back()));
}

// ---- drained ----------------------------------------------------------------

TEST_F(OutboundTest, DrainedReturnsAtOnceOnAnEmptyClosedOrOverflowedQueue) {
  auto empty = queue(false);
  quern_test_support::run(io, empty->drained());

  auto closed = queue(false);
  ASSERT_TRUE(closed->try_push(sized(10)));
  closed->close();
  // drained returns at once for a closed queue, even though a frame was queued before the close.
  quern_test_support::run(io, closed->drained());

  auto overflowed = queue(true);
  ASSERT_TRUE(overflowed->try_push(sized(HARD_LIMIT)));
  std::optional<bool> pushed;
  push_task(overflowed, sized(1), pushed);
  settle();
  ASSERT_TRUE(overflowed->overflowed());
  ASSERT_TRUE(overflowed->try_push(sized(10)));  // bytes are not 0 again
  quern_test_support::run(io, overflowed->drained());
}

TEST_F(OutboundTest, DrainedWaitsForTheLastFrameToBeTaken) {
  auto out = queue(false);
  ASSERT_TRUE(out->try_push(sized(10)));
  ASSERT_TRUE(out->try_push(sized(10)));
  // drained needs the byte count to reach 0. After the first pop, 10 bytes are still queued, so it
  // keeps waiting.
  Task drain = Task::spawn(io.get_executor(), out->drained());
  settle();
  pop_now(*out);
  settle();
  EXPECT_FALSE(drain.finished());
  pop_now(*out);
  settle();
  EXPECT_TRUE(drain.finished());
}

TEST_F(OutboundTest, TakeMoreCountsOutFramesInOrderWithinItsLimits) {
  // Frames taken for a batch leave the count as they would by pop, the
  // last one wakes `drained`, and an overflowed queue gives none.
  auto q = queue(false);
  // Six 100-byte frames tagged 1 to 6 make 600 bytes.
  for (std::uint8_t tag = 1; tag <= 6; ++tag) ASSERT_TRUE(q->try_push(sized(100, tag)));
  bool drained = false;
  Task waiting = Task::spawn(io.get_executor(), [](std::shared_ptr<Outbound> q, bool& done) -> asio::awaitable<void> {
    co_await q->drained();
    done = true;
  }(q, drained));
  settle();

  std::vector<EncodedFrame> batch;
  // The count limit of 2 stops the batch first, leaving 400 bytes queued.
  q->take_more(batch, 2, 1 << 20);
  ASSERT_EQ(batch.size(), 2u) << "at most two frames";
  EXPECT_EQ(q->bytes(), 400u);
  // The byte limit counts the whole batch, including frames taken before, and is checked before
  // each take: 200 < 350 takes frame 3, 300 < 350 takes frame 4, and at 400 it stops. A frame may
  // carry the batch past the limit.
  q->take_more(batch, 10, 350);
  ASSERT_EQ(batch.size(), 4u) << "no more once the batch holds 350 bytes";
  // 200 bytes are still queued, so the drained waiter must not have woken.
  settle();
  EXPECT_FALSE(drained);
  q->take_more(batch, 10, 1 << 20);
  ASSERT_EQ(batch.size(), 6u);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(tag_of(batch[i]), i + 1);
  EXPECT_EQ(q->bytes(), 0u);
  settle();
  EXPECT_TRUE(drained);

  auto lossy = queue(true);
  ASSERT_TRUE(lossy->try_push(sized(HARD_LIMIT)));
  // The hard limit is already full, so this lossy push overflows and returns false.
  ASSERT_FALSE(quern_test_support::run(io, lossy->push(sized(100))));
  ASSERT_TRUE(lossy->try_push(sized(100)));
  std::vector<EncodedFrame> none;
  lossy->take_more(none, 10, 1 << 20);
  // take_more takes nothing from an overflowed queue, not even the frame try_push added after the
  // overflow.
  EXPECT_TRUE(none.empty()) << "the overflow comes before any frame";
}

TEST_F(OutboundTest, AnOverflowDoesNotWakeDrainedButTheCloseDoes) {
  // Only item_ready hears of an overflow: a drained waiter goes on until the
  // writer, told of the overflow, closes the queue.
  auto out = queue(true);
  ASSERT_TRUE(out->try_push(sized(HARD_LIMIT)));
  Task drain = Task::spawn(io.get_executor(), out->drained());
  settle();
  std::optional<bool> pushed;
  push_task(out, sized(1), pushed);
  settle();
  // The overflow has already happened here, yet drained keeps waiting.
  ASSERT_EQ(pushed, false);
  EXPECT_FALSE(drain.finished());
  out->close();
  settle();
  EXPECT_TRUE(drain.finished());
}

// ---- several producers ------------------------------------------------------

TEST_F(OutboundTest, OnePopWakesEveryWaitingPushAndOnlyThoseThatFitGoIn) {
  // half + half fills the hard limit exactly, so the largest frame that fits after one pop is
  // `half` bytes.
  constexpr std::size_t half = HARD_LIMIT / 2;
  auto out = queue(false);
  ASSERT_TRUE(out->try_push(sized(half, 1)));
  ASSERT_TRUE(quern_test_support::run(io, out->push(sized(half, 2))));
  std::optional<bool> small, big;
  // The bigger push is started first, so a push that fits is not held up behind an earlier one
  // that does not.
  push_task(out, sized(half + 1, 4), big);
  push_task(out, sized(half, 3), small);
  settle();
  ASSERT_FALSE(small || big);

  // Every waiting push wakes and checks its own size. half + half fits; half + (half + 1) would be
  // one byte over, so the big push waits again.
  pop_now(*out);  // 4 MiB queued: the 4 MiB frame fits, the bigger one not
  settle();
  EXPECT_EQ(small, true);
  EXPECT_FALSE(big.has_value());
  EXPECT_EQ(out->bytes(), 2 * half);

  // Frame 3 (half) is still queued, so the big frame still does not fit.
  pop_now(*out);
  settle();
  EXPECT_FALSE(big.has_value());
  // Only once the queue is empty does half + 1 bytes fit.
  EXPECT_EQ(tag_of(std::get<EncodedFrame>(pop_now(*out))), 3);
  settle();
  EXPECT_EQ(big, true);
  EXPECT_EQ(tag_of(std::get<EncodedFrame>(pop_now(*out))), 4);
  EXPECT_EQ(out->bytes(), 0u);
}

TEST_F(OutboundTest, AnAbortedPushLeavesNoFrameBehind) {
  // Room appears and the push is aborted in the same step: the aborted push
  // runs no further and queues nothing.
  auto out = queue(false);
  // A full queue makes the push below suspend.
  ASSERT_TRUE(out->try_push(sized(HARD_LIMIT, 1)));
  std::optional<bool> pushed;
  Task push = push_task(out, sized(10, 2), pushed);
  settle();
  // From within the loop, as the daemon's tasks abort one another.
  asio::post(io, [&] {
    // The pop makes room and would wake the push; abort in the same handler must stop it before it
    // queues its frame.
    pop_now(*out);
    push.abort();
  });
  settle();
  EXPECT_TRUE(push.finished());
  EXPECT_FALSE(pushed.has_value());
  EXPECT_EQ(out->bytes(), 0u);
}

}  // namespace
