/*
 * Tests how one client connection is attached to a session's shim: client frames are forwarded to
 * the shim, the shim's frames are relayed into the client's outbound queue, flow control pauses
 * and resumes the shim, and detaching ends it all. The Conn fixture makes an Outbound queue and a
 * socket pair, keeps the far end as a RawPeer that plays the shim, and hands the near end to
 * conn::attach. conn::attach starts the two pumps stored in the table under id "s1". Tests drive
 * the io_context with run_until, run_a_while and in_loop, polling the peer so bytes move. attach()
 * must come first, and the destructor clears the table inside the loop before the queue and peers
 * go.
 */
#include "attach.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "await.hpp"
#include "conn_names.hpp"
#include "fakes/raw_peer.hpp"
#include "frames.hpp"
#include "input_channel.hpp"
#include "quern_protocol/bytes.hpp"
#include "quern_protocol/control.hpp"
#include "quern_protocol/message.hpp"
#include "quern_test_support/runtime.hpp"
#include "sized_frame.hpp"
#include "sync.hpp"
#include "writer.hpp"

namespace {

using namespace quernd_tests::conn_names;
namespace conn = quernd::conn;
namespace msg = quern_protocol::message;
using quernd::outbound::Popped;
using quernd_tests::sized;

// A client's frame as the connection task has it: decoded from its bytes.
Frame decoded(const std::string& bytes) {
  // Both the outer result and the inner one must be present, or the bytes were not exactly one
  // whole frame; the test then stops with logic_error instead of going on with a bad frame.
  Bytes b = Bytes::copy_from(bytes);
  auto f = quern_protocol::frame::decode_frame_bytes(b);
  if (!f || !*f) throw std::logic_error("not a whole frame");
  return std::move(**f);
}

// to_bytes joins head and payload, so a queued frame can be compared byte for byte with what was
// sent.
std::string bytes_of(const EncodedFrame& f) { return std::string(f.to_bytes().view()); }

// The frame is turned back into bytes and decoded again, so a reply is checked as the client would
// receive it.
msg::Message message_in(const EncodedFrame& f) {
  auto m = quern_protocol::control::message_of(decoded(bytes_of(f)));
  if (!m) throw std::logic_error("not a message");
  return std::move(*m);
}

msg::Message error_msg(const char* id, const char* text) { return msg::Error{msg::PtyId{id}, text}; }

// Messages in their one-line debug form, which shows every field: compared
// as such, failures print readably.
std::string debug_all(const std::vector<msg::Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.debug() + "; ";
  return out;
}

std::string output_json(std::uint64_t sequence, const std::string& id = "s1") {
  // Members out of order on purpose: relaying must keep the text as it came.
  return R"({"sequence":)" + std::to_string(sequence) + R"(,"type":"output","epoch":0,"id":")" + id + R"("})";
}

// A write frame for s1 carrying `payload` bytes of `fill`, so tests can tell the frames apart at
// the shim by their fill.
std::string write_bytes(std::size_t payload, char fill = 'w') {
  return frame_bytes(R"({"type":"write","id":"s1"})", std::string(payload, fill));
}

class Conn : public ::testing::Test {
 protected:
  // Writes to a peer that has shut down then fail with an error instead of killing the test
  // process, which the shutdown tests rely on.
  Conn() { ::signal(SIGPIPE, SIG_IGN); }
  ~Conn() override {
    // The pumps go before the queue and the peers.
    in_loop([&] { table.clear(); });
  }

  // conn::attach takes the daemon's end, split into reader and writer, together with the queue.
  // Its entry goes in under `id` with emplace, which leaves an existing entry in place, so a
  // second attach needs the table cleared first.
  void attach(bool lossy = false) {
    out = Outbound::create(io.get_executor(), lossy);
    auto [peer, socket] = RawPeer::pair(io);
    shim.emplace(std::move(peer));
    auto [r, w] = quern_session::wire::split(std::move(socket));
    table.emplace(id,
                  conn::attach(quernd::wire::Connection{quern_session::wire::Reader(std::move(r)), std::move(w)}, out));
  }
  conn::Attached& attached() { return table.at(id); }

  // Runs `fn` inside the loop, as the daemon's own tasks run.
  void in_loop(std::function<void()> fn) {
    // `done` is set only after fn has run, so run_until returns once fn has run inside the loop.
    bool done = false;
    asio::post(io, [&] {
      fn();
      done = true;
    });
    run_until(io, [&] { return done; });
    // restart lets the context run again after run_until, and poll runs the handlers fn made
    // ready, such as the ends of pumps whose entries fn erased. Callers can then check finished()
    // at once.
    io.restart();
    io.poll();
  }
  // Runs the loop for a while with the shim polled.
  void run_a_while(std::chrono::milliseconds span = 30ms) {
    // Each turn polls the peer, so bytes move both ways between it and its socket for the whole
    // span.
    quern_fakes::run_for(io, span, [&] { shim->poll(); });
  }
  bool run_until_shim(std::function<bool()> done) {
    return run_until(io, [&] {
      shim->poll();
      return done();
    });
  }

  // A frame that does not decode becomes an Error with no id, so it shows up in comparisons
  // instead of being skipped.
  std::vector<msg::Message> shim_messages() {
    std::vector<msg::Message> got;
    for (const auto& f : shim->frames()) {
      auto m = msg::Message::deserialize(f.json);
      got.push_back(m ? std::move(*m) : msg::Message(msg::Error{std::nullopt, "undecodable"}));
    }
    return got;
  }
  std::size_t count_at_shim(const msg::Message& m) {
    auto got = shim_messages();
    return static_cast<std::size_t>(std::count(got.begin(), got.end(), m));
  }
  // Pops until the byte count is zero. Each pop is dereferenced unchecked, so a nonzero count is
  // taken to mean a frame is there.
  std::vector<Popped> pop_all() {
    std::vector<Popped> got;
    while (out->bytes() > 0) got.push_back(*out->try_pop());
    return got;
  }

  // Decodes first, as the connection task holds frames, and returns the reply the caller would
  // queue; none means the input was accepted.
  std::optional<EncodedFrame> forward(const std::string& bytes) {
    return conn::forward(table, *out, id, decoded(bytes));
  }

  asio::io_context io;
  std::shared_ptr<Outbound> out;
  std::optional<RawPeer> shim;
  conn::Attachments table;
  msg::PtyId id{"s1"};
};

// ---- forwarding ---------------------------------------------------------------

TEST_F(Conn, TheShimFirstReceivesTheClientsOwnAttachByteForByte) {
  attach();
  const std::string sent = frame_bytes(
      R"({ "type":"attach", "rows":24,"cols":80, "id":"s1", "argv":["sh"], "env":{"B":"2","A":"\u0031"} })", "tail");
  EXPECT_FALSE(forward(sent));
  ASSERT_TRUE(run_until_shim([&] { return shim->received().size() >= sent.size(); }));
  EXPECT_EQ(shim->received(), sent);
}

TEST_F(Conn, InputForASessionNotAttachedHereIsAnsweredNotAttached) {
  attach();
  // "other" has no entry in the table, so the reply names that id.
  auto reply = conn::forward(table, *out, msg::PtyId{"other"}, decoded(write_bytes(3)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(message_in(*reply).debug(), error_msg("other", "not attached").debug());
  EXPECT_EQ(out->bytes(), 0u) << "the reply is the caller's to queue";
}

TEST_F(Conn, AFullInputChannelIsReportedOncePerCongestion) {
  attach();
  // With the shim not reading, the 1 MiB write below fills the socket and the to-shim pump stays
  // blocked on it.
  shim->reading(false);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A write the shim does not read jams the pump; 32 more fill the channel.
    EXPECT_FALSE(forward(write_bytes(1 << 20, 'j')));
    run_a_while();
    // With the pump blocked, these 32 frames fill the input channel; all are accepted and nothing
    // is reported yet.
    for (int i = 0; i < 32; ++i) EXPECT_FALSE(forward(write_bytes(4, static_cast<char>('a' + i))));
    EXPECT_EQ(out->bytes(), 0u);
    EXPECT_FALSE(attached().congested);

    // The channel is full, so all three are refused; congested is set on the first refusal and
    // only that one produces a report.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(forward(write_bytes(4, 'X')));
    EXPECT_TRUE(attached().congested);
    auto reports = pop_all();
    ASSERT_EQ(reports.size(), 1u) << "one report for the whole congestion";
    EXPECT_EQ(message_in(std::get<EncodedFrame>(reports[0])).debug(), error_msg("s1", "input queue full").debug());

    // The shim reads again: everything accepted arrives in order, nothing else.
    const std::size_t before = shim->frames().size();
    shim->reading(true);
    // 33 frames arrive: the jamming write plus the 32 queued ones. The three refused X frames
    // never come.
    ASSERT_TRUE(run_until_shim([&] { return shim->frames().size() == before + 33; }));
    run_a_while(10ms);
    ASSERT_EQ(shim->frames().size(), before + 33);
    EXPECT_EQ(shim->frames()[before].payload, std::string(1 << 20, 'j'));
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(shim->frames()[before + 1 + i].payload, std::string(4, static_cast<char>('a' + i)));

    // An accepted frame ends the congestion.
    EXPECT_FALSE(forward(write_bytes(1)));
    EXPECT_FALSE(attached().congested);
    ASSERT_TRUE(run_until_shim([&] { return shim->frames().size() == before + 34; }));
    shim->reading(false);
  }
}

TEST_F(Conn, AReportThatTheClientQueueRefusesIsLostAndStillCounts) {
  attach();
  shim->reading(false);
  // The queue is already above the admission threshold, so the report that follows cannot enter
  // it.
  ASSERT_TRUE(out->try_push(sized(ADMISSION_THRESHOLD + 1)));
  EXPECT_FALSE(forward(write_bytes(1 << 20)));
  run_a_while();
  // 32 frames fill the channel and the 33rd is refused, which starts the congestion.
  for (int i = 0; i < 33; ++i) EXPECT_FALSE(forward(write_bytes(4)));
  EXPECT_TRUE(attached().congested);
  EXPECT_EQ(out->bytes(), ADMISSION_THRESHOLD + 1) << "the report is lost";

  // Room in the queue does not bring the report back: still congested.
  pop_all();
  // The congestion has not ended, so this refusal sends no new report even though the queue now
  // has room.
  EXPECT_FALSE(forward(write_bytes(4)));
  EXPECT_EQ(out->bytes(), 0u);
}

TEST_F(Conn, InputWithNothingBehindItIsWrittenToTheShimBeforeForwardReturns) {
  // With Wake::now the write reaches the shim in the same loop step as forward; with Wake::later
  // it takes further turns of the loop.
  for (const auto when : {quernd::sync::Wake::now, quernd::sync::Wake::later}) {
    const bool now = when == quernd::sync::Wake::now;
    SCOPED_TRACE(now ? "now" : "later");
    attach();
    run_a_while(5ms);
    std::size_t at_once = 0;
    in_loop([&] {
      EXPECT_FALSE(conn::forward(table, *out, id, decoded(write_bytes(10)), when));
      shim->poll();
      at_once = shim->frames().size();
    });
    EXPECT_EQ(at_once, now ? 1u : 0u);
    ASSERT_TRUE(run_until_shim([&] { return shim->frames().size() == 1; }));
    // Cleared so the next round's attach can put in a fresh entry and start new pumps.
    table.clear();
  }
}

TEST_F(Conn, AfterTheToShimPumpHasEndedInputIsRefused) {
  // The shim stops reading but still sends: the session stays attached.
  attach();
  // The shim no longer reads, so the pump's write fails and to_shim ends while from_shim goes on.
  shim->shutdown_receive();
  EXPECT_FALSE(forward(write_bytes(10)));
  ASSERT_TRUE(run_until(io, [&] { return attached().to_shim.finished(); })) << "the write fails";
  // These four are refused as well, and together with the first refusal they produce a single
  // report.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(forward(write_bytes(10)));
  auto reports = pop_all();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(message_in(std::get<EncodedFrame>(reports[0])).debug(), error_msg("s1", "input queue full").debug());

  shim->send(frame_bytes(output_json(1)));
  ASSERT_TRUE(run_until_shim([&] { return out->bytes() > 0; })) << "output still comes";
  EXPECT_FALSE(attached().ended());
}

struct GoneCase {
  const char* name;
  std::function<void(RawPeer&)> go;
  std::size_t relayed;  // frames relayed before the end
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ShimGone : public Conn, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ShimGone, EndsTheAttachmentAndInputIsNotAttached) {
  // Once nothing comes from the shim and nothing can reach it, the session
  // is no longer attached here: input is answered "not attached" and the
  // entry is gone from the table, so a new attach opens the session again.
  const auto& c = GetParam();
  attach();
  // A copy of the task handle is kept, since forward below erases the entry that holds it.
  Task to_shim = attached().to_shim;
  c.go(*shim);
  ASSERT_TRUE(run_until_shim([&] { return attached().from_shim.finished(); }));
  EXPECT_TRUE(attached().ended());
  EXPECT_EQ(pop_all().size(), c.relayed);

  // Inside the loop, as the connection task forwards: the ended entry goes.
  std::optional<EncodedFrame> reply;
  // forward erases the ended entry, and that must happen inside the loop, as it does for the
  // connection task.
  in_loop([&] { reply = forward(write_bytes(3)); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(message_in(*reply).debug(), error_msg("s1", "not attached").debug());
  EXPECT_FALSE(table.contains(id));
  EXPECT_EQ(out->bytes(), 0u) << "no input queue full";
  EXPECT_TRUE(run_until(io, [&] { return to_shim.finished(); })) << "the to-shim pump ends too";
}

// relayed counts the frames queued before the end: one when output is sent before the close, zero
// otherwise.
INSTANTIATE_TEST_SUITE_P(Shims, ShimGone,
                         ::testing::Values(GoneCase{"closes", [](RawPeer& p) { p.close(); }, 0},
                                           GoneCase{"sends_output_then_closes",
                                                    [](RawPeer& p) {
                                                      p.send(frame_bytes(output_json(1)));
                                                      p.close();
                                                    },
                                                    1},
                                           GoneCase{"shuts_down_both_ways",
                                                    [](RawPeer& p) {
                                                      p.shutdown_send();
                                                      p.shutdown_receive();
                                                    },
                                                    0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- relaying from the shim ---------------------------------------------

TEST_F(Conn, OnlyOutputExitedListedAndErrorAreRelayedAsTheyCame) {
  // Each pair holds the bytes and whether they should be relayed. Only output, listed, exited and
  // error pass, one of them with a 70,000-byte payload.
  attach();
  const std::vector<std::pair<std::string, bool>> sent = {
      {frame_bytes(output_json(1), "terminal bytes"), true},
      {frame_bytes(R"({"type":"welcome","version":1})"), false},
      {frame_bytes(R"({"type":"hello","versions":[1]})"), false},
      {frame_bytes(R"({"type":"write","id":"s1"})", "typed"), false},
      {frame_bytes(R"({"type":"listed","entries":[]})"), true},
      {frame_bytes(R"({"type":"pause","id":"s1"})"), false},
      {frame_bytes(R"({"type":"exited","id":"s1","epoch":0,"sequence":2,"code":0,"signal":null})"), true},
      {frame_bytes(R"({"type":"detach","id":"s1"})"), false},
      {frame_bytes(R"({"message":"boom","type":"error","id":null})"), true},
      {frame_bytes(output_json(3), std::string(70'000, 'o')), true},
  };
  std::vector<std::string> relayed;
  std::size_t expected_bytes = 0;
  for (const auto& [bytes, kept] : sent) {
    shim->send(bytes);
    if (kept) {
      relayed.push_back(bytes);
      expected_bytes += bytes.size();
    }
  }
  // Waits for the exact byte total of the kept frames. The extra run then gives any wrongly
  // relayed frame time to show up.
  ASSERT_TRUE(run_until_shim([&] { return out->bytes() == expected_bytes; }));
  run_a_while(10ms);
  auto got = pop_all();
  ASSERT_EQ(got.size(), relayed.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bytes_of(std::get<EncodedFrame>(got[i])), relayed[i]);
  // Frames of dropped kinds do not end the relay.
  EXPECT_FALSE(attached().from_shim.finished());
}

TEST_F(Conn, FramesFromTheShimArePassedOnAsViewsOfItsReceiveBuffer) {
  attach();
  std::string sent;
  // All three go out in one send, so they can land in one receive buffer that the relayed frames
  // then point into.
  for (std::uint64_t i = 0; i < 3; ++i) sent += frame_bytes(output_json(i), std::string(100, 'o'));
  shim->send(sent);
  ASSERT_TRUE(run_until_shim([&] { return out->bytes() == sent.size(); }));
  auto got = pop_all();
  ASSERT_EQ(got.size(), 3u);
  std::string relayed;
  for (const auto& popped : got) {
    const auto& frame = std::get<EncodedFrame>(popped);
    relayed += bytes_of(frame);
    // Nothing copied: head and payload share the buffer, back to back.
    EXPECT_TRUE(frame.head.shares_storage_with(frame.payload));
    EXPECT_EQ(frame.head.data() + frame.head.size(), frame.payload.data());
  }
  EXPECT_EQ(relayed, sent);
}

TEST_F(Conn, AQueuedFrameKeepsAliveLittleMoreThanItself) {
  // Tiny output frames that arrive in the receive buffer of a large frame of
  // a dropped kind are copied out; the queue then holds what it counts.
  attach();
  // Each send puts a 2 MiB frame of a dropped kind in front of a tiny output frame, so both arrive
  // in the same receive buffer.
  const std::string big = frame_bytes(R"({"type":"welcome","version":1})", std::string(2 << 20, 'w'));
  std::size_t expected_bytes = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string tiny = frame_bytes(output_json(static_cast<std::uint64_t>(i)), "x");
    shim->send(big + tiny);
    expected_bytes += tiny.size();
  }
  ASSERT_TRUE(run_until_shim([&] { return out->bytes() == expected_bytes; }));
  auto got = pop_all();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& popped : got) {
    const auto& frame = std::get<EncodedFrame>(popped);
    EXPECT_EQ(frame.payload.view(), "x");
    // The tiny frame's storage is under 4 KiB, so it does not keep the 2 MiB buffer alive.
    EXPECT_LE(frame.payload.storage() + frame.head.storage(), 4096u);
  }
}

struct StopCase {
  const char* name;
  std::string bytes;  // what the shim sends before a good output frame
  bool end_stream;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class RelayStops : public Conn, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RelayStops, ForGoodWhileInputStillReachesTheShim) {
  const auto& c = GetParam();
  attach();
  // The bytes that stop the relay come before a good output frame or the end of the stream.
  // Nothing is relayed after them, not even that output frame.
  shim->send(c.bytes);
  if (c.end_stream) {
    shim->shutdown_send();
  } else {
    shim->send(frame_bytes(output_json(1)));
  }
  ASSERT_TRUE(run_until(io, [&] { return attached().from_shim.finished(); }));
  EXPECT_EQ(out->bytes(), 0u);

  const std::string input = write_bytes(5);
  // Input still goes through the to-shim pump after the relay has stopped.
  EXPECT_FALSE(forward(input));
  ASSERT_TRUE(run_until_shim([&] { return shim->received().size() >= input.size(); }));
  EXPECT_EQ(shim->received(), input);
}

INSTANTIATE_TEST_SUITE_P(
    Shims, RelayStops,
    ::testing::Values(StopCase{"not_a_message", frame_bytes(R"({"type":"nonsense"})"), false},
                      StopCase{"not_json", frame_bytes("{{{"), false},
                      StopCase{"header_over_the_cap", std::string("\xff\xff\xff\xff\0\0\0\0", 8), false},
                      StopCase{"end_of_stream", "", true},
                      StopCase{"end_inside_a_frame", frame_bytes(output_json(1)).substr(0, 10), true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- flow control -----------------------------------------------------------

struct ThresholdCase {
  const char* name;
  std::size_t queued;
  bool paused;
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class Threshold : public Conn, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(Threshold, DecidesOnTheBytesQueuedBeforeTheFrame) {
  // Any frame goes in at once up to 1 MiB queued; above it the shim is paused
  // with the refused frame's id, the frame is queued all the same, and the
  // shim is resumed only once the client has taken everything.
  const auto& c = GetParam();
  attach();
  // The queue starts with c.queued bytes before the large output frame comes.
  ASSERT_TRUE(out->try_push(sized(c.queued)));
  const std::string big = frame_bytes(output_json(7), std::string(2 << 20, 'b'));
  shim->send(big);
  // The 2 MiB frame is queued in both cases; only whether a pause is sent differs.
  ASSERT_TRUE(run_until_shim([&] { return out->bytes() == c.queued + big.size(); }));
  const msg::Message pause = msg::Pause{id}, resume = msg::Resume{id};
  // What must arrive is waited for; what must not is given a while to show.
  if (c.paused) {
    ASSERT_TRUE(run_until_shim([&] { return count_at_shim(pause) == 1u; }));
  }
  run_a_while();
  EXPECT_EQ(count_at_shim(pause), c.paused ? 1u : 0u) << debug_all(shim_messages());
  EXPECT_EQ(count_at_shim(resume), 0u);

  // The first pop takes the prefill; the big frame is still queued, so no resume may follow yet.
  auto first = out->try_pop();
  run_a_while();
  EXPECT_EQ(count_at_shim(resume), 0u) << "the queue is not empty yet";
  auto second = out->try_pop();
  EXPECT_EQ(bytes_of(std::get<EncodedFrame>(*second)), big);
  if (c.paused) {
    ASSERT_TRUE(run_until_shim([&] { return count_at_shim(resume) == 1u; }));
  }
  run_a_while();
  EXPECT_EQ(count_at_shim(resume), c.paused ? 1u : 0u);
  if (c.paused) {
    EXPECT_EQ(debug_all(shim_messages()), debug_all({pause, resume}));
  }
}

// With exactly the threshold queued the frame goes in without a pause; one byte over pauses. The
// decision uses the bytes queued before the frame, since adding the 2 MiB frame would exceed the
// threshold either way.
INSTANTIATE_TEST_SUITE_P(Boundary, Threshold,
                         ::testing::Values(ThresholdCase{"at_1MiB", ADMISSION_THRESHOLD, false},
                                           ThresholdCase{"one_byte_over", ADMISSION_THRESHOLD + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Conn, ThePausePairKeepsTheIdOfTheFirstRefusedFrame) {
  attach();
  // Both rounds expect an empty id. The listed frame, which carries no id, is refused first, and
  // the pair keeps that id even when the second round's refused frame is output for s1.
  const msg::Message pause = msg::Pause{msg::PtyId{""}}, resume = msg::Resume{msg::PtyId{""}};
  const std::vector<std::string> refused = {frame_bytes(R"({"type":"listed","entries":[]})"),
                                            frame_bytes(output_json(1))};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    ASSERT_TRUE(out->try_push(sized(ADMISSION_THRESHOLD + 1)));
    shim->send(refused[i]);
    ASSERT_TRUE(run_until_shim([&] { return count_at_shim(pause) == i + 1; }));
    pop_all();
    ASSERT_TRUE(run_until_shim([&] { return count_at_shim(resume) == i + 1; }));
  }
  EXPECT_EQ(debug_all(shim_messages()), debug_all({pause, resume, pause, resume}));
}

TEST_F(Conn, ARefusedFrameWaitsForRoomWithinEightMiB) {
  attach();
  // The queue is at HARD_LIMIT, so the small frame cannot be queued at all and the pump waits with
  // it.
  ASSERT_TRUE(out->try_push(sized(HARD_LIMIT)));
  const std::string small = frame_bytes(output_json(1));
  shim->send(small);
  ASSERT_TRUE(run_until_shim([&] { return count_at_shim(msg::Pause{id}) == 1; }));
  run_a_while();
  EXPECT_EQ(out->bytes(), HARD_LIMIT) << "the frame waits for room";

  // Popping the prefill makes room, so the waiting frame goes in. The resume waits until that
  // frame is popped too.
  out->try_pop();
  ASSERT_TRUE(run_until(io, [&] { return out->bytes() == small.size(); }));
  run_a_while();
  EXPECT_EQ(count_at_shim(msg::Resume{id}), 0u);
  EXPECT_EQ(bytes_of(std::get<EncodedFrame>(*out->try_pop())), small);
  ASSERT_TRUE(run_until_shim([&] { return count_at_shim(msg::Resume{id}) == 1; }));
}

TEST_F(Conn, AFloodReachesASlowClientWholeAndInOrder) {
  // The client stops reading while the shim floods: the shim is paused once
  // more than 1 MiB waits, the queue stays near that mark, and when the
  // client reads again every frame arrives once, in order, and the shim is
  // resumed.
  attach();
  // A second peer plays the client, and a write_loop task drains the queue into it.
  auto [client, socket] = RawPeer::pair(io);
  auto [client_r, client_w] = quernd::transport::UnixStream(std::move(socket)).split();
  Task writer = Task::spawn(io.get_executor(), conn::write_loop(std::move(client_w), out));
  client.reading(false);

  // 48 frames of 64 KiB, about 3 MiB, well over the admission threshold.
  constexpr int frames = 48;
  constexpr std::size_t payload = 64 * 1024;
  std::string flood;
  for (int i = 0; i < frames; ++i)
    flood += frame_bytes(output_json(i), std::string(payload, static_cast<char>('A' + i % 26)));
  shim->send(flood);

  std::size_t most = 0;
  auto poll_all = [&] {
    shim->poll();
    client.poll();
    most = std::max(most, out->bytes());
  };
  ASSERT_TRUE(run_until(io, [&] {
    poll_all();
    return count_at_shim(msg::Pause{id}) == 1;
  }));
  quern_fakes::run_for(io, 50ms, poll_all);
  EXPECT_EQ(count_at_shim(msg::Resume{id}), 0u) << "no resume while the client does not read";
  // Bytes still wait at the shim, which shows the from-shim pump stopped reading while paused.
  EXPECT_GT(shim->pending(), 0u) << "the pump has stopped reading the shim";

  client.reading(true);
  ASSERT_TRUE(run_until(io, [&] {
    poll_all();
    return client.frames().size() == frames;
  }));
  ASSERT_TRUE(run_until(io, [&] {
    poll_all();
    auto got = shim_messages();
    return !got.empty() && got.back() == msg::Message(msg::Resume{id});
  }));
  // The most seen in the queue stays within the threshold plus two frames, with 100 bytes per
  // frame allowed for head and framing.
  EXPECT_LE(most, ADMISSION_THRESHOLD + 2 * (payload + 100));

  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(client.frames()[i].json, output_json(i));
    EXPECT_EQ(client.frames()[i].payload, std::string(payload, static_cast<char>('A' + i % 26)));
  }
  auto at_shim = shim_messages();
  // Pauses and resumes must alternate, starting with a pause.
  for (std::size_t i = 0; i < at_shim.size(); ++i)
    EXPECT_EQ(at_shim[i].debug(), (i % 2 == 0 ? msg::Message(msg::Pause{id}) : msg::Message(msg::Resume{id})).debug());

  // Closing the queue ends the writer, and the client then sees the end of the stream.
  out->close();
  EXPECT_TRUE(run_until(io, [&] {
    client.poll();
    return writer.finished() && client.eof();
  }));
}

TEST_F(Conn, AClosedClientQueueEndsThePumpAtItsFirstRefusal) {
  attach();
  // try_push still accepts frames after close, so the pump fills past the threshold and stops at
  // its first refusal.
  out->close();  // as a failed writer task does
  constexpr std::size_t payload = 64 * 1024;
  std::string flood;
  for (int i = 0; i < 40; ++i) flood += frame_bytes(output_json(i), std::string(payload, 'f'));
  shim->send(flood);
  ASSERT_TRUE(run_until_shim([&] { return attached().from_shim.finished(); }));
  const std::size_t one = frame_bytes(output_json(10), std::string(payload, 'f')).size();
  EXPECT_GT(out->bytes(), ADMISSION_THRESHOLD) << "try_push still takes frames after the close";
  // At most one frame goes in past the threshold before the pump ends.
  EXPECT_LE(out->bytes(), ADMISSION_THRESHOLD + one);
  run_a_while();
  EXPECT_EQ(debug_all(shim_messages()), debug_all({msg::Pause{id}}));
}

// ---- detaching ----------------------------------------------------------------

TEST_F(Conn, DetachStopsBothPumpsAndTheShimSeesTheEndOfItsInput) {
  attach();
  auto from_shim = attached().from_shim, to_shim = attached().to_shim;
  // Erasing the entry detaches. Done inside the loop, both pumps are finished when in_loop
  // returns.
  in_loop([&] { table.erase(id); });
  EXPECT_TRUE(from_shim.finished());
  EXPECT_TRUE(to_shim.finished());
  ASSERT_TRUE(run_until_shim([&] { return shim->eof(); }));
  // Output sent after the detach is neither read nor relayed.
  shim->send(frame_bytes(output_json(1)));
  run_a_while();
  EXPECT_EQ(out->bytes(), 0u);
  EXPECT_TRUE(shim->received().empty());
}

TEST_F(Conn, DetachDuringAWaitingPushLosesTheFrameAndRunsNoMore) {
  attach();
  // With the queue at HARD_LIMIT the output frame cannot enter, so the pump is left waiting on its
  // push.
  ASSERT_TRUE(out->try_push(sized(HARD_LIMIT)));
  shim->send(frame_bytes(output_json(1)));
  ASSERT_TRUE(run_until_shim([&] { return count_at_shim(msg::Pause{id}) == 1; }));
  run_a_while();
  auto from_shim = attached().from_shim;
  ASSERT_FALSE(from_shim.finished());

  // Room appears in the very step that detaches: the aborted pump must not
  // go on to queue its frame.
  in_loop([&] {
    out->try_pop();
    table.erase(id);
  });
  EXPECT_TRUE(from_shim.finished());
  run_a_while();
  EXPECT_EQ(out->bytes(), 0u);
  ASSERT_TRUE(run_until_shim([&] { return shim->eof(); }));
  EXPECT_EQ(debug_all(shim_messages()), debug_all({msg::Pause{id}})) << "no resume follows";
}

}  // namespace
