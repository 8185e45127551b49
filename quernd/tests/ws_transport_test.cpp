// The browser's WebSocket transport: one frame per binary message, the
// keepalive pings and idle limit, the answer to a close, and its writer.
#include "ws_transport.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "await.hpp"
#include "fakes/raw_peer.hpp"
#include "outbound.hpp"
#include "quern_protocol/bytes.hpp"
#include "quern_protocol/frame.hpp"
#include "quern_protocol/message.hpp"
#include "quern_protocol/packet.hpp"
#include "quern_test_support/runtime.hpp"
#include "task.hpp"
#include "timings.hpp"
#include "token.hpp"
#include "upgrade.hpp"
#include "writer.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace dp = quernd::data_plane;
namespace msg = quern_protocol::message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quern_protocol::Bytes;
using quern_protocol::frame::EncodedFrame;
using quernd::use_tuple;

// The same 64 characters go out as the client's Sec-WebSocket-Protocol value in connect() and into
// the server's Admission through Token::from_digits, so the real upgrade checks accept the
// handshake.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// --- one frame per message ---

std::string frame_of(const msg::Message& m, std::string_view payload = "") {
  // The result of encode_parts is used through -> without a check, so every message built here is
  // expected to encode; to_bytes flattens it into one buffer, copied into a std::string so cases
  // can slice and join frames.
  auto f = quern_protocol::packet::Packet{m, Bytes::copy_from(payload)}.encode_parts();
  return std::string(f->to_bytes().view());
}

// one_frame must accept a binary message only when it holds exactly one complete frame: cut short,
// with a byte left over, two frames back to back, or empty, it yields nothing.
TEST(OneFrame, TakesExactlyOneWholeFrameAsAViewOfTheMessage) {
  const std::string hello = frame_of(msg::Hello{{1}});
  const std::string write = frame_of(msg::Write{msg::PtyId{"s"}}, "input");
  // The explicit length 10 is needed because the literal begins with a NUL byte, so constructing
  // from the literal alone would give an empty string; the 8-byte case below is built the same
  // way.
  std::string header_over_cap("\x00\x80\x00\x01\x00\x00\x00\x02{}", 10);
  const std::pair<std::string, bool> cases[] = {
      {hello, true},
      {write, true},
      {"", false},
      {hello.substr(0, 7), false},
      {hello.substr(0, hello.size() - 1), false},
      {hello + "x", false},
      {hello + hello, false},
      {header_over_cap, false},
      {std::string("\x00\x00\x00\x02\x00\x00\x00\x00", 8), false},  // totalLen below 4
  };
  // `whole` is the expected outcome; only the write case, whose JSON and payload are known, is
  // checked beyond acceptance.
  for (const auto& [bytes, whole] : cases) {
    Bytes message = Bytes::copy_from(bytes);
    auto frame = dp::one_frame(message);
    EXPECT_EQ(frame.has_value(), whole) << bytes.size() << " bytes";
    // The frame's json and payload are views: shares_storage_with shows the payload points into
    // the received message's storage.
    if (frame && bytes == write) {
      EXPECT_EQ(frame->json.view(), R"({"id":"s","type":"write"})");
      EXPECT_EQ(frame->payload.view(), "input");
      EXPECT_TRUE(frame->payload.shares_storage_with(message)) << "nothing is copied";
    }
  }
}

// --- the WebSocket transport, with short clocks ---

using ClientStream = websocket::stream<asio::ip::tcp::socket>;

// Each test owns its io_context and timing; a test may change `timing` before its first connect(),
// which passes it to open_websocket at that moment.
class WsTransportTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a socket whose peer is gone fails with an error instead of
  // ending the test process.
  WsTransportTest() { ::signal(SIGPIPE, SIG_IGN); }

  asio::io_context io;
  // The assertions below are derived from these values: for example finish must take about 1 s
  // against a client that never answers, and pings must come about 200 ms apart.
  quernd::WsTiming timing{.idle = 300ms, .ping_period = 200ms, .overflow_close = 1s, .finish_close = 1s};

  // The client is held by unique_ptr so references to its stream stay valid when Pair is moved;
  // server_fd is read before the socket is moved into open_websocket.
  struct Pair {
    dp::WsTransport server;
    std::unique_ptr<ClientStream> client;
    int server_fd = -1;  // to jam the connection from below
  };

  // A connected pair: the server side upgraded through the real checks.
  asio::awaitable<Pair> connect() {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the kernel pick a free loopback port, read back for the client's connect and the
    // Admission.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    auto client = std::make_unique<ClientStream>(ex);
    // The connect completes against the listen backlog, so one coroutine can connect first and
    // accept after it without deadlocking.
    co_await client->next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    const int server_fd = socket.native_handle();
    // The decorator adds the one allowed Origin and the token as subprotocol to the client's
    // upgrade request, matching the Admission below.
    client->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::origin, "http://t.example");
      r.set(http::field::sec_websocket_protocol, TOKEN);
    }));
    dp::Admission admission{
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"http://t.example"}),
        dp::Token::from_digits(TOKEN), port};
    using namespace asio::experimental::awaitable_operators;
    // Both halves of the handshake must run at once: the server cannot answer before the client's
    // request arrives, and the client's handshake waits for that answer; && waits for both and,
    // since the client side yields nothing, gives the server's result alone.
    auto server = co_await (dp::open_websocket(std::move(socket), std::move(admission), timing) &&
                            client->async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable));
    // A rejected upgrade becomes an exception, so the test fails instead of going on without a
    // pair.
    if (!server) throw std::runtime_error(server.error().what());
    co_return Pair{std::move(*server), std::move(client), server_fd};
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return quern_test_support::run(io, std::move(task));
  }
};

// With use_tuple the wait's error, such as its cancellation when it loses an || race, is returned
// in a tuple and dropped rather than thrown.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Run twice, with pongs and then with pings: either kind of control frame from the client must
// reset the idle clock.
TEST_F(WsTransportTest, SilenceEndsTheIncomingSideAndPingsOrPongsPutItOff) {
  // Long enough that a control frame never comes too late, however busy the
  // machine, and shorter than the time they keep coming.
  timing.idle = 600ms;
  run([this]() -> asio::awaitable<void> {
    for (bool pongs : {false, true}) {
      SCOPED_TRACE(pongs ? "pongs" : "pings");
      auto pair = co_await connect();
      auto [reader, writer] = std::move(pair.server).split();
      auto& client = *pair.client;
      // The client keeps talking for a while, then falls silent.
      Clock::time_point last_heard;
      // Six frames 150 ms apart: the last leaves about 900 ms after the start, and each gap stays
      // well under the 600 ms idle limit.
      auto talk = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          co_await sleep_for(150ms);
          last_heard = Clock::now();
          auto [ec] = pongs ? co_await client.async_pong({}, use_tuple) : co_await client.async_ping({}, use_tuple);
          EXPECT_FALSE(ec);
        }
      };
      // Pings are only answered while the client reads.
      beast::flat_buffer sink;
      // The read runs until the stream closes and its handler discards the result.
      client.async_read(sink, [](auto, auto) {});
      using namespace asio::experimental::awaitable_operators;
      const auto started = Clock::now();
      // next() ends without a frame once the idle limit passes; && also waits for talk(), so the
      // measured span covers both.
      auto frame = co_await (reader.next() && talk());
      const auto ended = Clock::now();
      EXPECT_FALSE(frame);
      // Six 150 ms sleeps come before the last control frame, so the incoming side cannot end
      // sooner than 900 ms.
      EXPECT_GE(ended - started, 900ms) << "six control frames 150 ms apart kept it open";
      // The end must come one idle period after the last frame heard: 590 ms leaves 10 ms for
      // clock granularity, and 1200 ms bounds scheduling delay.
      EXPECT_GE(ended - last_heard, 590ms);
      EXPECT_LT(ended - last_heard, 1200ms);
      // Ended for good.
      const auto again = Clock::now();
      // Once ended, a further next() returns at once instead of waiting for another idle period.
      EXPECT_FALSE(co_await reader.next());
      EXPECT_LT(Clock::now() - again, 150ms);
      // Closing the TCP socket cancels the pending client read, so the next round starts on a
      // fresh pair.
      beast::get_lowest_layer(client).close();
    }
  }());
}

// All three messages are queued before the server reads: the binary frame must come out, the text
// message ends the incoming side, and the binary message behind it is never delivered.
TEST_F(WsTransportTest, ABinaryMessageIsAFrameAndATextMessageEndsTheIncomingSide) {
  run([this]() -> asio::awaitable<void> {
    auto pair = co_await connect();
    auto [reader, writer] = std::move(pair.server).split();
    auto& client = *pair.client;
    // binary() and text() choose the opcode for the messages the client writes next.
    client.binary(true);
    const std::string write = frame_of(msg::Write{msg::PtyId{"s"}}, "typed");
    co_await client.async_write(asio::buffer(write), asio::use_awaitable);
    client.text(true);
    co_await client.async_write(asio::buffer(frame_of(msg::List{})), asio::use_awaitable);
    client.binary(true);
    co_await client.async_write(asio::buffer(frame_of(msg::List{})), asio::use_awaitable);

    auto frame = co_await reader.next();
    EXPECT_TRUE(frame);
    if (frame) {
      EXPECT_EQ(frame->json.view(), R"({"id":"s","type":"write"})");
      EXPECT_EQ(frame->payload.view(), "typed");
    }
    EXPECT_FALSE(co_await reader.next()) << "the text message";
    EXPECT_FALSE(co_await reader.next()) << "nothing after the end";
  }());
}

// Ticks come first at once, then one period later; a tick found late fires at once, and the one
// after it is a full period later, with no burst to make up the missed ones.
TEST_F(WsTransportTest, PingsComeAtOnceThenEveryPeriodAndALateTickIsNotMadeUp) {
  run([this]() -> asio::awaitable<void> {
    auto pair = co_await connect();
    auto [reader, writer] = std::move(pair.server).split();
    auto& client = *pair.client;
    std::vector<std::pair<Clock::time_point, std::string>> pings;
    client.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(Clock::now(), std::string(payload));
    });
    beast::flat_buffer sink;
    client.async_read(sink, [](auto, auto) {});

    const auto start = Clock::now();
    // keepalive returns true once a ping is written; each of the five true results below adds one
    // ping to the client's list.
    EXPECT_TRUE(co_await writer.keepalive());
    const auto first = Clock::now() - start;
    EXPECT_TRUE(co_await writer.keepalive());
    const auto second = Clock::now() - start;
    // Late: the tick is due at once, and the next one a full period later.
    co_await sleep_for(500ms);
    const auto late = Clock::now();
    EXPECT_TRUE(co_await writer.keepalive());
    EXPECT_LT(Clock::now() - late, 150ms);
    EXPECT_TRUE(co_await writer.keepalive());
    EXPECT_GE(Clock::now() - late, 190ms);

    // Abandoned while waiting, the tick keeps its time.
    using namespace asio::experimental::awaitable_operators;
    const auto before = Clock::now();
    // keepalive loses the race against the 50 ms sleep and is cancelled while waiting; the
    // deadline set by the previous tick stays, so the next call completes about one period after
    // `before`, not at once.
    co_await (writer.keepalive() || sleep_for(50ms));
    EXPECT_TRUE(co_await writer.keepalive());
    const auto resumed = Clock::now() - before;
    EXPECT_GE(resumed, 150ms);
    EXPECT_LT(resumed, 400ms);

    EXPECT_LT(first, 150ms);
    EXPECT_GE(second, 190ms);
    EXPECT_LT(second, 450ms);
    // Time for the last ping to reach the client's control callback before counting.
    co_await sleep_for(50ms);
    // Five keepalives returned true: two at the start, two around the late tick, one after the
    // abandoned wait.
    EXPECT_EQ(pings.size(), 5u);
    for (const auto& p : pings) EXPECT_EQ(p.second, "") << "an empty ping";
  }());
}

TEST_F(WsTransportTest, OverflowClosesWith1013AndFinishClosesWithoutACode) {
  run([this]() -> asio::awaitable<void> {
    for (bool overflow : {true, false}) {
      auto pair = co_await connect();
      auto [reader, writer] = std::move(pair.server).split();
      auto& client = *pair.client;
      // An empty List frame is written first, so the client sees a normal message before the
      // close.
      EncodedFrame f = *quern_protocol::packet::Packet{msg::List{}, {}}.encode_parts();
      EXPECT_TRUE(co_await writer.write(f));
      beast::flat_buffer got;
      auto [ec, n] = co_await client.async_read(got, use_tuple);
      EXPECT_FALSE(ec);
      EXPECT_TRUE(client.got_binary());
      // The whole encoded frame, header words included, arrives as exactly one binary WebSocket
      // message.
      EXPECT_EQ(beast::buffers_to_string(got.data()), std::string(f.to_bytes().view())) << "one frame, one message";

      using namespace asio::experimental::awaitable_operators;
      // overflow() and finish() are called on the moved writer, which is not touched again
      // afterwards.
      auto close = [&]() -> asio::awaitable<void> {
        if (overflow) {
          co_await std::move(writer).overflow();
        } else {
          co_await std::move(writer).finish();
        }
      };
      beast::flat_buffer rest;
      const auto started = Clock::now();
      // The client's read takes the close frame and beast answers it, which lets the server's
      // close complete; the read then ends with the closed error.
      auto [read_ec, read_n] = co_await (close() && client.async_read(rest, use_tuple));
      EXPECT_EQ(read_ec, websocket::error::closed);
      // Staying under 900 ms, below the 1 s overflow_close and finish_close limits, shows the
      // close ended on the client's answer rather than on a timeout.
      EXPECT_LT(Clock::now() - started, 900ms) << "the client's answer completes the close";
      if (overflow) {
        EXPECT_EQ(client.reason().code, 1013);
        EXPECT_EQ(client.reason().reason, "send buffer over 8 MiB");
      } else {
        EXPECT_EQ(client.reason().code, websocket::close_code::none);
      }
    }
  }());
}

// A client's frame as it goes on the wire, masked as a client's must be.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  // Payload bytes are XORed with mask[i % 4], as RFC 6455 requires of frames a client sends.
  const unsigned char mask[4] = {0x5a, 0xc3, 0x0f, 0x96};
  // The first byte sets FIN (0x80) with the opcode, so each frame is a whole, unfragmented
  // message.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  // Under 126 the length fits the seven low bits beside the mask bit; up to 65535 it is 0xfe (mask
  // bit and 126) and two big-endian bytes, e.g. 1000 gives 0xfe 0x03 0xe8; beyond that 0xff and
  // eight bytes.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += '\xfe';
    for (int shift : {8, 0}) frame += static_cast<char>(payload.size() >> shift);
  } else {
    frame += '\xff';
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift);
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

std::string client_close(std::uint16_t code, std::string_view reason = "") {
  // A close payload is the code in two big-endian bytes and then the reason, e.g. 1000 becomes
  // 0x03 0xe8 followed by the reason text.
  return client_frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}.append(reason));
}

struct RawFrame {
  std::uint8_t opcode = 0;
  std::string payload;
  // Only a close frame with at least two payload bytes has a code; a close with an empty payload
  // gives nullopt.
  std::optional<std::uint16_t> code() const {
    if (opcode != 0x8 || payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
  }
};

// The server's next frame, read off the socket.
asio::awaitable<RawFrame> read_raw_frame(asio::ip::tcp::socket& socket) {
  // Server frames carry no mask, so no mask key is read; FIN is ignored, so each fragment of a
  // split message would come back as a frame of its own.
  std::array<std::uint8_t, 2> head{};
  co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
  std::uint64_t length = head[1] & 0x7f;
  if (length >= 126) {
    std::array<std::uint8_t, 8> extended{};
    // A 7-bit length of 126 means two extended bytes follow, 127 means eight; both are big-endian.
    const std::size_t size = length == 126 ? 2 : 8;
    co_await asio::async_read(socket, asio::buffer(extended.data(), size), asio::use_awaitable);
    length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
  }
  RawFrame frame{static_cast<std::uint8_t>(head[0] & 0x0f), std::string(length, '\0')};
  co_await asio::async_read(socket, asio::buffer(frame.payload), asio::use_awaitable);
  co_return frame;
}

// Every code in `valid` must come back unchanged; every code in `invalid` must be answered with
// 1002.
TEST_F(WsTransportTest, AValidCloseCodeIsEchoedAndAnyOtherAnsweredAsAProtocolError) {
  const std::uint16_t valid[] = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010,
                                 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999};
  const std::uint16_t invalid[] = {0, 1, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 5001, 65535};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> cases;
  for (auto code : valid) cases.emplace_back(code, code);
  for (auto code : invalid) cases.emplace_back(code, 1002);
  run([&]() -> asio::awaitable<void> {
    for (const auto& [code, answer] : cases) {
      SCOPED_TRACE(code);
      auto pair = co_await connect();
      auto [reader, writer] = std::move(pair.server).split();
      // Writes go to the TCP layer beneath the client's beast stream, so the test sends exact
      // bytes and reads the server's raw answer.
      auto& socket = pair.client->next_layer();
      const std::string close = client_close(code, "bye");
      co_await asio::async_write(socket, asio::buffer(close), asio::use_awaitable);
      // The close frame itself ends the incoming side, before the server's answer is read off the
      // socket.
      EXPECT_FALSE(co_await reader.next()) << "a close ends the incoming side";
      const RawFrame got = co_await read_raw_frame(socket);
      EXPECT_EQ(got.opcode, 0x8);
      // The answer holds the code alone, even though the client's close carried the reason "bye".
      EXPECT_EQ(got.payload.size(), 2u) << "the code alone";
      EXPECT_EQ(got.code(), answer);
    }
  }());
}

TEST_F(WsTransportTest, ACloseIsAnsweredRightAfterLongFramesAndWhenItComesInPieces) {
  // Frames of every length encoding both ways before the close, and the
  // close itself sent a byte at a time.
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::uint16_t answer;
  };
  // A code out of range, or a valid code with a reason that is not UTF-8, must be answered with
  // 1002.
  const Case cases[] = {
      {1014, "gateway", 1014},
      {5000, "", 1002},
      {1014, "\xff", 1002},  // a reason that is not UTF-8
      {4000, "private", 4000},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      auto pair = co_await connect();
      auto [reader, writer] = std::move(pair.server).split();
      auto& socket = pair.client->next_layer();
      // The 70'000-byte payload exceeds 65535, forcing the eight-byte length form in both
      // directions; the smaller sizes use the shorter forms or sit near their bounds.
      for (std::size_t size : {100, 1000, 70'000}) {
        const std::string message = client_frame(0x2, frame_of(msg::Write{msg::PtyId{"s"}}, std::string(size, 'p')));
        co_await asio::async_write(socket, asio::buffer(message), asio::use_awaitable);
        auto in = co_await reader.next();
        EXPECT_TRUE(in);
        if (in) {
          EXPECT_EQ(in->payload.size(), size);
        }
        const std::string payload(size, 'q');
        EncodedFrame out_frame = *quern_protocol::packet::Packet{msg::List{}, Bytes::copy_from(payload)}.encode_parts();
        EXPECT_TRUE(co_await writer.write(std::move(out_frame)));
        const RawFrame out = co_await read_raw_frame(socket);
        EXPECT_EQ(out.opcode, 0x2);
        // The message is longer than the payload because it also carries the frame's header words
        // and JSON.
        EXPECT_GT(out.payload.size(), size);
      }
      const std::string close = client_close(c.code, c.reason);
      // One byte every 2 ms: the server sees a partial close header and must keep reading until
      // the frame is complete.
      for (const char byte : close) {
        co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
        co_await sleep_for(2ms);
      }
      EXPECT_FALSE(co_await reader.next());
      const RawFrame got = co_await read_raw_frame(socket);
      EXPECT_EQ(got.code(), c.answer);
    }
  }());
}

// No one reads the client stream, so the close is never answered; finish gives up after the 1 s
// finish_close, with 950 ms allowing timer rounding and 1500 ms bounding the delay.
TEST_F(WsTransportTest, FinishGivesUpOnAClientThatNeverAnswers) {
  run([this]() -> asio::awaitable<void> {
    auto pair = co_await connect();
    auto [reader, writer] = std::move(pair.server).split();
    const auto started = Clock::now();
    co_await std::move(writer).finish();
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 1500ms);
  }());
}

// Fills the socket's send buffer (the client reads nothing), so that the
// next write on the connection waits.
void jam(int fd) {
  const std::string block(65536, 'j');
  // Non-blocking 64 KiB sends continue while any bytes are accepted, partial sends included, and
  // stop once send fails; MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
  while (::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

TEST_F(WsTransportTest, AnAbortedWriterLetsGoEvenInTheMiddleOfAPing) {
  // A ping that cannot be written (the client reads nothing) holds the
  // writer task until its abort, and no longer.
  auto pair = run(connect());
  auto [reader, writer] = std::move(pair.server).split();
  // After jam, the socket's send buffer is full and the client never reads, so the first ping from
  // write_loop cannot complete.
  jam(pair.server_fd);
  auto out = quernd::outbound::Outbound::create(io.get_executor(), true);
  quernd::task::Task task =
      quernd::task::Task::spawn(io.get_executor(), quernd::conn::write_loop(std::move(writer), out));
  // 200 ms lets write_loop start and block on its first ping.
  quern_fakes::run_for(io, 200ms, [] {});
  ASSERT_FALSE(task.finished()) << "the first ping is stuck";
  // Once aborted, the task must finish within one second even though its write never completed.
  task.abort();
  EXPECT_TRUE(quern_fakes::run_until(
      io, [&] { return task.finished(); }, 1s));
}

// A frame whose whole size, header words and JSON text included, is `size`.
EncodedFrame frame_of_size(std::size_t size, char fill) {
  // `bare` is the overhead of an empty List frame, so the payload takes size - bare.size() bytes;
  // `size` must be at least bare.size().
  const EncodedFrame bare = *quern_protocol::packet::Packet{msg::List{}, {}}.encode_parts();
  return *quern_protocol::packet::Packet{msg::List{}, Bytes::copy_from(std::string(size - bare.size(), fill))}
              .encode_parts();
}

TEST_F(WsTransportTest, FramesWrittenTogetherAreOneMessageEachInOrder) {
  // Every length encoding of a message, on both sides of each bound.
  const EncodedFrame bare = *quern_protocol::packet::Packet{msg::List{}, {}}.encode_parts();
  // The sizes sit on both sides of the 125/126 and 65535/65536 length bounds; 126 and 125 come
  // again after the large ones.
  const std::size_t sizes[] = {bare.size(), 125, 126, 65'535, 65'536, 300'000, 126, 125};
  std::vector<EncodedFrame> frames;
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    frames.push_back(frame_of_size(sizes[i], static_cast<char>('a' + i)));
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect();
    auto [reader, writer] = std::move(pair.server).split();
    auto& client = *pair.client;
    auto read_all = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> got;
      while (got.size() < frames.size()) {
        beast::flat_buffer b;
        auto [ec, n] = co_await client.async_read(b, use_tuple);
        if (ec) break;
        EXPECT_TRUE(client.got_binary());
        got.push_back(beast::buffers_to_string(b.data()));
      }
      co_return got;
    };
    using namespace asio::experimental::awaitable_operators;
    // The client drains while write_batch writes, so 300'000 bytes cannot fill the socket buffers
    // and block the batch.
    auto [sent, got] = co_await (writer.write_batch(frames) && read_all());
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < std::min(got.size(), frames.size()); ++i) {
      EXPECT_EQ(got[i].size(), sizes[i]) << i;
      EXPECT_TRUE(got[i] == frames[i].to_bytes().view()) << "message " << i << " is frame " << i;
    }
  }());
}

TEST_F(WsTransportTest, APongWaitsForTheMessagesWrittenTogetherToEnd) {
  // The client pings while the gathered messages are stuck half-way in the
  // socket: the library's pong must not land inside one of them.
  std::vector<EncodedFrame> frames;
  // Sixteen frames of 1 MiB each, 16 MiB in all, far more than the socket buffers hold, so
  // write_batch stops part-way through a message.
  for (int i = 0; i < 16; ++i) frames.push_back(frame_of_size(1 << 20, static_cast<char>('a' + i)));
  auto pair = run(connect());
  auto [reader, writer] = std::move(pair.server).split();
  auto& client = *pair.client;
  int pongs = 0;
  client.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  std::optional<bool> sent;
  quernd::task::Task write_task = quernd::task::Task::spawn(
      io.get_executor(),
      [](dp::WsWriter& w, std::vector<EncodedFrame>& f, std::optional<bool>& sent) -> asio::awaitable<void> {
        sent = co_await w.write_batch(f);
      }(writer, frames, sent));
  // Nothing reads the client yet, so after 100 ms the batch is still stuck with the socket full.
  quern_fakes::run_for(io, 100ms, [] {});
  ASSERT_FALSE(sent) << "the socket is full";
  // The client's ping reaches the server while a message is half written; the pong it causes must
  // wait for the batch.
  run(client.async_ping({}, asio::use_awaitable));
  quern_fakes::run_for(io, 100ms, [] {});
  std::vector<std::string> got;
  // Reading all sixteen messages unblocks the batch; each must arrive whole and in order.
  run([&]() -> asio::awaitable<void> {
    while (got.size() < frames.size()) {
      beast::flat_buffer b;
      auto [ec, n] = co_await client.async_read(b, use_tuple);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) break;
      got.push_back(beast::buffers_to_string(b.data()));
    }
  }());
  EXPECT_TRUE(quern_fakes::run_until(
      io, [&] { return sent.has_value(); }, 2s));
  EXPECT_EQ(sent, std::optional<bool>(true));
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(got[i] == frames[i].to_bytes().view()) << i;
  // The pong comes after the messages, read by the next read.
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer b;
    // The pong is seen by one further read; the 500 ms sleep ends the wait if nothing more
    // arrives.
    co_await (client.async_read(b, use_tuple) || sleep_for(500ms));
  }());
  // Exactly one pong answers the one ping.
  EXPECT_EQ(pongs, 1);
}

TEST_F(WsTransportTest, ALargeMessageIsReadInPiecesWithOtherTasksBetween) {
  // The whole message waits in the socket before the reading starts: it is
  // still taken a bounded piece per turn, each piece unmasked on its own.
  constexpr std::size_t size = 8 * dp::READ_PIECE;
  const EncodedFrame frame = frame_of_size(size, 'x');
  const std::string message = client_frame(0x2, std::string(frame.to_bytes().view()));
  auto pair = run(connect());
  // Four times the message size, so the whole message fits in the server's receive buffer;
  // SO_RCVBUFFORCE can exceed the system limit but needs privilege, hence the skip when it fails.
  const int room = 4 * static_cast<int>(message.size());
  if (::setsockopt(pair.server_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    GTEST_SKIP() << "this user cannot raise a socket's receive buffer";
  auto& raw = beast::get_lowest_layer(*pair.client);
  run(asio::async_write(raw, asio::buffer(message), asio::use_awaitable));
  int queued = 0;
  // FIONREAD gives the bytes waiting in the server's receive queue; the read only starts once the
  // whole message is there.
  quern_fakes::run_until(
      io,
      [&] {
        ::ioctl(pair.server_fd, FIONREAD, &queued);
        return queued == static_cast<int>(message.size());
      },
      5s);
  if (queued != static_cast<int>(message.size())) GTEST_SKIP() << "the kernel queued " << queued << " bytes only";

  auto [reader, writer] = std::move(pair.server).split();
  std::size_t turns = 0;
  bool read = false;
  // The ticker yields once per post and counts its turns until the read ends; a read taking the
  // message in one go would leave it few turns.
  quernd::task::Task ticker =
      quernd::task::Task::spawn(io.get_executor(), [](std::size_t& turns, bool& read) -> asio::awaitable<void> {
        while (!read) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          ++turns;
        }
      }(turns, read));
  auto got = run([&]() -> asio::awaitable<std::optional<quern_protocol::frame::Frame>> {
    auto f = co_await reader.next();
    read = true;
    co_return f;
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size(), frame.payload.size());
  // Eight pieces leave at least six turns between them; the 2 allows for pieces taken before or
  // after the ticker gets to run.
  EXPECT_GE(turns, size / dp::READ_PIECE - 2) << "other tasks ran between the pieces";
}

TEST_F(WsTransportTest, PingsGoOutWhileFramesKeepTheQueueBusy) {
  // A due tick competes with queued frames: a busy connection still pings.
  auto pair = run(connect());
  auto [reader, writer] = std::move(pair.server).split();
  auto& client = *pair.client;
  int pings = 0;
  client.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  // Small socket buffers keep the frames in flight few, whichever side is
  // the faster.
  const int small = 16384;
  ::setsockopt(pair.server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto out = quernd::outbound::Outbound::create(io.get_executor(), true);
  quernd::task::Task task =
      quernd::task::Task::spawn(io.get_executor(), quernd::conn::write_loop(std::move(writer), out));
  std::size_t received = 0;
  bool reading = true;
  quernd::task::Task reader_task = quernd::task::Task::spawn(
      io.get_executor(), [](ClientStream& c, std::size_t& n, bool& reading) -> asio::awaitable<void> {
        beast::flat_buffer b;
        for (;;) {
          auto [ec, got] = co_await c.async_read(b, use_tuple);
          if (ec) break;
          b.consume(got);
          ++n;
        }
        reading = false;
      }(client, received, reading));
  const EncodedFrame frame = *quern_protocol::packet::Packet{msg::List{}, {}}.encode_parts();
  const auto until = Clock::now() + 1100ms;
  quern_fakes::run_until(
      io,
      [&] {
        while (out->bytes() < 4096) (void)out->try_push(frame);
        return Clock::now() >= until;
      },
      2s);
  // The client's reader must still be running: traffic alone does not end the connection.
  EXPECT_TRUE(reading);
  // A ping may still be behind frames in the socket when the client is the
  // slower side: it reads on up to the close, after which no ping leaves.
  out->close();
  EXPECT_TRUE(quern_fakes::run_until(
      io, [&] { return task.finished() && !reading; }, 5s));
  // Over 1100 ms, ticks are due at 0, 200, 400, 600, 800 and 1000 ms; at least four must reach the
  // client despite the queued frames.
  EXPECT_GE(pings, 4) << "one at once, then every 200 ms";
  EXPECT_GT(received, 100u);
}

}  // namespace
