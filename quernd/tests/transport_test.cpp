/*
 * Tests the split reader and writer of a UnixStream against a RawPeer on the far end of a socket
 * pair. On the incoming side it checks framing: two frames from one read, a frame bigger than one
 * buffer, and the end of input after half a frame or after a header over the cap. On the outgoing
 * side it checks writes held by a peer that does not read, batches, failure toward a closed peer,
 * shutdown by finish and overflow, and a keepalive that never completes. The fixture builds the
 * pair in its constructor, and `next` runs one read as a task while polling the peer on each turn
 * of the loop.
 */
#include "transport.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "conn_names.hpp"
#include "fakes/raw_peer.hpp"
#include "quern_protocol/bytes.hpp"
#include "quern_test_support/runtime.hpp"
#include "task.hpp"

namespace {

using namespace quernd_tests::conn_names;
using quernd::transport::UnixReader;
using quernd::transport::UnixStream;
using quernd::transport::UnixWriter;

std::string text(const Bytes& b) { return std::string(b.view()); }

class UnixTransport : public ::testing::Test {
 protected:
  UnixTransport() {
    ::signal(SIGPIPE, SIG_IGN);
    auto [p, socket] = RawPeer::pair(io);
    // The members are optionals so they can be emplaced from the structured bindings after `io`
    // exists, and so the writer can later be consumed by finish or overflow.
    peer.emplace(std::move(p));
    auto [r, w] = UnixStream(std::move(socket)).split();
    reader.emplace(std::move(r));
    writer.emplace(std::move(w));
  }

  // The reader's next result, read as a task of its own while the peer is
  // polled; none when it is still waiting after `limit`.
  std::optional<std::optional<Frame>> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Three outcomes: none means still waiting, an empty inner value means the end of input, and
    // otherwise the frame read.
    std::optional<std::optional<Frame>> got;
    Task t = Task::spawn(io.get_executor(), [](UnixReader& r, auto& got) -> asio::awaitable<void> {
      got.emplace(co_await r.next());
    }(*reader, got));
    run_until(
        io,
        [&] {
          peer->poll();
          return got.has_value();
        },
        limit);
    if (got) return got;
    // Still waiting: abandon the call, as a caller's time limit does.
    t.abort();
    run_until(io, [&] { return t.finished(); });
    return std::nullopt;
  }

  asio::io_context io;
  std::optional<RawPeer> peer;
  std::optional<UnixReader> reader;
  std::optional<UnixWriter> writer;
};

TEST_F(UnixTransport, TwoFramesInOneReadComeOutOfTwoCalls) {
  // Both frames go out in one send, so a single read can bring both into the buffer.
  peer->send(frame_bytes(R"({"a":1})", "xy") + frame_bytes(R"({"b":2})"));
  auto first = next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(text((*first)->json), R"({"a":1})");
  EXPECT_EQ(text((*first)->payload), "xy");
  // The second is already in the buffer: no more bytes are needed.
  peer->close();
  auto second = next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(text((*second)->json), R"({"b":2})");
  // After the close and the buffered frame, the third call reports the end as an empty inner
  // optional, not as a frame.
  auto end = next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(UnixTransport, AFrameLargerThanTheFirstBufferArrivesWhole) {
  // A 300,000-byte payload, so the reader must take the frame in more than one buffer.
  const std::string payload(300'000, 'p');
  peer->send(frame_bytes(R"({"type":"write","id":"a"})", payload));
  auto got = next();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload.size(), payload.size());
  EXPECT_EQ(text((*got)->payload), payload);
}

TEST_F(UnixTransport, TheEndInTheMiddleOfAFrameEndsTheIncomingSide) {
  const std::string whole = frame_bytes(R"({"type":"list"})");
  // The last 3 bytes are held back; the 50 ms limit shows the reader keeps waiting, and after
  // shutdown_send the partial frame gives the end of input rather than a frame.
  peer->send(whole.substr(0, whole.size() - 3));
  EXPECT_FALSE(next(std::chrono::milliseconds(50))) << "half a frame is not a frame";
  peer->shutdown_send();
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(UnixTransport, AHeaderOverTheCapEndsTheIncomingSideAtOnce) {
  // Only the 8 header bytes arrive; the connection stays open.
  peer->send(std::string("\x00\x80\x00\x01\x00\x00\x00\x00", 8));  // 8,388,609
  // The reader has to judge the length from the header alone and end at once, though the socket
  // stays open.
  auto got = next();
  ASSERT_TRUE(got) << "must not wait for the rest";
  EXPECT_FALSE(*got);
}

TEST_F(UnixTransport, WriteSendsHeadAndPayloadWithoutJoiningThem) {
  // Big enough that the socket cannot take it at once: the write waits for
  // the peer to read and finishes byte for byte.
  const std::string payload(3 * 1024 * 1024 + 7, 'q');
  auto frame = quern_protocol::frame::encode_frame_parts(Bytes::copy_from(std::string_view(R"({"k":"v"})")).span(),
                                                         Bytes::copy_from(payload));
  ASSERT_TRUE(frame.has_value());
  // A second reference to the payload buffer; once the write is done `shared` must be its only
  // owner, so use_count is 1.
  const Bytes shared = frame->payload;

  std::optional<bool> written;
  // With the peer not reading, the socket fills and the write cannot finish.
  peer->reading(false);
  Task t = Task::spawn(io.get_executor(), [](UnixWriter& w, EncodedFrame f, auto& out) -> asio::awaitable<void> {
    out = co_await w.write(std::move(f));
  }(*writer, std::move(*frame), written));
  quern_fakes::run_for(io, std::chrono::milliseconds(30), [&] { peer->poll(); });
  EXPECT_FALSE(written.has_value()) << "a peer that does not read holds the write";

  peer->reading(true);
  ASSERT_TRUE(run_until(io, [&] {
    peer->poll();
    // 8 header bytes plus the 9 bytes of {"k":"v"} plus the payload: the whole frame must have
    // arrived.
    return written.has_value() && peer->received().size() >= 8 + 9 + payload.size();
  }));
  EXPECT_EQ(written, true);
  // The received bytes equal a frame built whole, so sending head and payload as separate parts
  // changes nothing on the wire.
  EXPECT_EQ(peer->received(), frame_bytes(R"({"k":"v"})", payload));
  EXPECT_EQ(shared.use_count(), 1) << "the frame's buffers are released after the write";
}

TEST_F(UnixTransport, ABatchLeavesWholeAndInOrderWhateverTheIovecLimit) {
  // More frames than one system call can gather, some without a payload,
  // to a peer that reads late: every byte arrives, in order.
  std::vector<EncodedFrame> frames;
  std::string expected;
  for (int i = 0; i < 1500; ++i) {
    const std::string json = R"({"n":)" + std::to_string(i) + "}";
    // Every third frame has no payload; the others have i % 700 bytes of one letter. For example,
    // i = 701 gives 1 byte of 'z', and i = 700 gives an empty payload too.
    const std::string payload = i % 3 == 0 ? "" : std::string(static_cast<std::size_t>(i % 700), 'a' + i % 26);
    frames.push_back(
        *quern_protocol::frame::encode_frame_parts(Bytes::copy_from(json).span(), Bytes::copy_from(payload)));
    expected += frame_bytes(json, payload);
  }
  std::optional<bool> written;
  peer->reading(false);
  Task t = Task::spawn(io.get_executor(),
                       [](UnixWriter& w, std::vector<EncodedFrame> f, auto& out) -> asio::awaitable<void> {
                         // `f` lives in this coroutine's frame, so the frames stay alive for the
                         // whole batch write.
                         out = co_await w.write_batch(f);
                       }(*writer, std::move(frames), written));
  quern_fakes::run_for(io, std::chrono::milliseconds(20), [&] { peer->poll(); });
  peer->reading(true);
  ASSERT_TRUE(run_until(io, [&] {
    peer->poll();
    return written.has_value() && peer->received().size() >= expected.size();
  }));
  EXPECT_EQ(written, true);
  EXPECT_EQ(peer->received(), expected);
}

TEST_F(UnixTransport, WriteToAGonePeerFails) {
  peer->close();
  // The peer closed first, so the write meets a closed socket and reports false instead of raising
  // SIGPIPE.
  auto frame = quern_protocol::frame::encode_frame_parts({}, Bytes::copy_from(std::string_view("x")));
  bool written = quern_test_support::run(io, writer->write(std::move(*frame)));
  EXPECT_FALSE(written);
}

TEST_F(UnixTransport, FinishShutsDownSendingOnlyAndKeepsTheReaderWorking) {
  // finish consumes the writer; the peer's eof shows sending was shut down, and the frame read
  // afterwards shows the incoming side still works.
  quern_test_support::run(io, std::move(*writer).finish());
  ASSERT_TRUE(run_until(io, [&] {
    peer->poll();
    return peer->eof();
  }));
  peer->send(frame_bytes(R"({"still":"reading"})"));
  auto got = next();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text((*got)->json), R"({"still":"reading"})");
}

TEST_F(UnixTransport, OverflowShutsDownSendingToo) {
  // overflow also consumes the writer, and the peer likewise sees the end of its input.
  quern_test_support::run(io, std::move(*writer).overflow());
  EXPECT_TRUE(run_until(io, [&] {
    peer->poll();
    return peer->eof();
  }));
}

TEST_F(UnixTransport, KeepaliveNeverCompletes) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = quern_test_support::run(io, [](UnixWriter& w) -> asio::awaitable<std::variant<bool, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // Index 1 means the 50 ms timer won the race; the empty received buffer shows the keepalive
    // put no bytes on the socket.
    co_return co_await (w.keepalive() || timer.async_wait(asio::use_awaitable));
  }(*writer));
  EXPECT_EQ(raced.index(), 1u);
  peer->poll();
  EXPECT_TRUE(peer->received().empty());
}

}  // namespace
