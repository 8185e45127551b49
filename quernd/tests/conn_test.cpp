/*
 * Tests two connection routines: `drain_reader`, which reads and discards frames until the peer
 * ends its stream, and `handle`, which answers a single message from a welcomed client. The
 * `handle` test builds one daemon over an empty temporary runtime and a fake supervisor, then
 * feeds it a table of messages, each marked as arriving on the data plane or on the daemon socket.
 * Every row gets a fresh outbound queue and attachment set, so no row's state carries into the
 * next. After all rows, the test checks that no tree was ended, no kill chain was left and no shim
 * was started.
 */
#include "conn.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "attach.hpp"
#include "conn_names.hpp"
#include "daemon.hpp"
#include "fake_supervisor.hpp"
#include "fakes/raw_peer.hpp"
#include "outbound.hpp"
#include "quern_protocol/control.hpp"
#include "quern_protocol/frame.hpp"
#include "quern_protocol/message.hpp"
#include "quern_test_support/runtime.hpp"
#include "reaper.hpp"
#include "registry.hpp"
#include "task.hpp"
#include "timings.hpp"
#include "transport.hpp"

namespace {

using namespace quernd_tests::conn_names;
namespace conn = quernd::conn;
namespace msg = quern_protocol::message;

// ---- draining ---------------------------------------------------------------------

TEST(DrainReader, ThrowsFramesAwayUntilTheStreamEnds) {
  asio::io_context io;
  auto [client, socket] = RawPeer::pair(io);
  auto [reader, writer] = quernd::transport::UnixStream(std::move(socket)).split();
  bool drained = false;
  // The reader and the flag are coroutine parameters rather than lambda captures, because the
  // closure object is a temporary that is gone before the coroutine finishes.
  Task task = Task::spawn(io.get_executor(), [](quernd::transport::UnixReader& r, bool& done) -> asio::awaitable<void> {
    co_await conn::drain_reader(r);
    done = true;
  }(reader, drained));
  // Five large frames of about 100 KB each, with the flag still false after every one, show that
  // the drain goes on reading past each frame.
  for (int i = 0; i < 5; ++i) {
    client.send(frame_bytes(R"({"type":"list"})", std::string(100'000, 'd')));
    quern_fakes::run_for(io, 10ms, [&] { client.poll(); });
    EXPECT_FALSE(drained);
  }
  // Only ending the client's sending side ends the stream, and that end is what lets the drain
  // return.
  client.shutdown_send();
  EXPECT_TRUE(run_until(io, [&] {
    client.poll();
    return drained;
  }));
}

// ---- dispatch of a welcomed client's messages ----------------------------------------

// The reply's message in its debug form; "none" without a reply.
std::string shown(const std::optional<msg::Message>& m) { return m ? m->debug() : "none"; }

TEST(Handle, EachMessageOfAWelcomedClientGetsItsReply) {
  asio::io_context io;
  quern_test_support::TempRuntime dir;
  quernd::reaper::Children children;
  // The registry is given the same `children` the final check inspects, so any shim started by a
  // row would show up in `held()`.
  const auto timings = quernd::Timings::product();
  auto daemon =
      std::make_shared<quernd::daemon::Daemon>(quernd::registry::Registry(dir.runtime(), "boot", children, timings),
                                               quernd_tests::FakeSupervisor{}, io.get_executor(), timings);

  const msg::PtyId s{"s"};
  constexpr bool data_plane = true;
  constexpr bool local = false;
  const msg::Message error_without_id = msg::Error{std::nullopt, "not on the data plane"};
  const msg::Message not_on_data_plane = msg::Error{s, "not on the data plane"};
  const msg::Message not_attached = msg::Error{s, "not attached"};
  // `reply` holds what `handle` should return; `std::nullopt` means no answer at all, as for
  // detach and for messages that only the daemon sends.
  struct Row {
    msg::Message message;
    bool on_data_plane;
    std::optional<msg::Message> reply;
  };
  // Hello with versions {3, 1, 2} is welcomed with 1, the single version this build speaks, while
  // {2, 3} and {} have none in common and get an error.
  const Row rows[] = {
      // What the data plane does not serve.
      {msg::Pause{s}, data_plane, not_on_data_plane},
      {msg::Resume{s}, data_plane, not_on_data_plane},
      {msg::Close{s}, data_plane, not_on_data_plane},
      {msg::List{}, data_plane, error_without_id},
      // hello again is answered as the first one was.
      {msg::Hello{{1}}, local, msg::Welcome{1}},
      {msg::Hello{{3, 1, 2}}, data_plane, msg::Welcome{1}},
      {msg::Hello{{2, 3}}, local,
       msg::Error{std::nullopt, "no protocol version in common: peer speaks [2, 3], this build [1]"}},
      {msg::Hello{{}}, local,
       msg::Error{std::nullopt, "no protocol version in common: peer speaks [], this build [1]"}},
      // An empty runtime.
      {msg::Close{s}, local, msg::Error{s, "no such pty"}},
      {msg::List{}, local, msg::Listed{}},
      {msg::Attach{s, 80, 24, std::nullopt, true, std::nullopt, {}, {}}, data_plane, msg::Error{s, "no such pty"}},
      // Input for a session not attached here.
      {msg::Write{s}, local, not_attached},
      {msg::Write{s}, data_plane, not_attached},
      {msg::Resize{s, 80, 24, true}, local, not_attached},
      {msg::Resize{s, 80, 24, true}, data_plane, not_attached},
      {msg::Pause{s}, local, not_attached},
      {msg::Resume{s}, local, not_attached},
      {msg::Detach{s}, local, std::nullopt},
      {msg::Detach{s}, data_plane, std::nullopt},
      // What only the daemon sends.
      {msg::Welcome{1}, local, std::nullopt},
      {msg::Listed{}, local, std::nullopt},
      {msg::Listed{}, data_plane, std::nullopt},
      {msg::Output{s, 1, 2}, local, std::nullopt},
      {msg::Exited{s, 1, 2, 0, std::nullopt}, local, std::nullopt},
      {msg::Exited{s, 1, 2, std::nullopt, 9}, data_plane, std::nullopt},
      {msg::Error{s, "from a client"}, local, std::nullopt},
      {msg::Error{std::nullopt, "from a client"}, data_plane, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message.debug() + (row.on_data_plane ? " on the data plane" : " on the daemon socket"));
    // A fresh queue per row means `bytes()` counts only what this row queued; the reply comes back
    // as `handle`'s result, not through the queue.
    auto out = Outbound::create(io.get_executor(), row.on_data_plane);
    conn::Attachments attached;
    // The message goes to `handle` twice: as the decoded message and as the raw frame rebuilt from
    // its own encoding.
    const EncodedFrame sent = quern_protocol::control::encode(row.message);
    std::optional<EncodedFrame> reply = quern_test_support::run(
        io, conn::handle(daemon, out, attached, row.message, Frame{sent.json(), sent.payload}, row.on_data_plane));
    std::optional<msg::Message> got;
    if (reply) {
      // The reply frame is decoded back into a message so it can be compared with the row; the
      // ASSERT ends the test if the frame does not decode.
      got = quern_protocol::control::message_of(Frame{reply->json(), reply->payload});
      ASSERT_TRUE(got) << "the reply is no message: " << reply->json().view();
    }
    EXPECT_TRUE(got == row.reply) << "got " << shown(got) << ", expected " << shown(row.reply);
    EXPECT_EQ(out->bytes(), 0u) << "nothing queued beside the reply";
    EXPECT_TRUE(attached.empty());
  }
  EXPECT_TRUE(quernd_tests::fake_state(*daemon).roots.empty()) << "a tree was ended";
  EXPECT_TRUE(daemon->kill_chains.empty());
  EXPECT_TRUE(children.held().empty()) << "a shim was started";
}

}  // namespace
