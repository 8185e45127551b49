/*
 * A client for the protocol over a Unix stream socket, where every operation has a deadline. A
 * send encodes one message and its payload into a single frame and writes all of it before the
 * deadline. A receive parses from the rx_ buffer first and reads the socket only when no whole
 * frame is buffered. take_buffered is the only place frames are parsed, so recv and try_recv share
 * one buffer, and any bytes past a frame stay there for the next call.
 */
#include "quern_testkit/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "quern_protocol/frame.hpp"
#include "quern_session/os_error.hpp"
#include "wait.hpp"

namespace quern_testkit {
namespace {

using detail::Clock;
using detail::os_error;
using detail::wait_for;

}  // namespace

std::expected<Client, ClientError> Client::connect(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path, so a path of exactly sizeof
  // sun_path bytes is refused.
  if (path.native().size() >= sizeof addr.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return Client(fd);
}

Client::Client(int fd) : fd_(fd) {}

std::expected<void, ClientError> Client::send(const quern_protocol::message::Message& m, quern_protocol::Bytes payload,
                                              Timeout timeout) {
  auto frame = quern_protocol::packet::Packet{m, std::move(payload)}.encode_parts();
  if (!frame) return std::unexpected(ClientError{ClientError::Kind::BadFrame, frame.error().what()});
  return send_bytes(frame->to_bytes().span(), timeout);
}

std::expected<void, ClientError> Client::send_bytes(std::span<const std::uint8_t> bytes, Timeout timeout) {
  return detail::send_all(fd_.get(), bytes, Clock::now() + timeout);
}

std::expected<quern_protocol::packet::Packet, ClientError> Client::recv(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Buffered frames come first, because one earlier read may have brought several frames;
    // waiting on poll at that point could block while a whole frame is already in hand.
    auto got = take_buffered();
    if (!got) return std::unexpected(got.error());
    if (*got) return std::move(**got);
    if (auto ready = wait_for(fd_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
    if (auto read = read_some(); !read) return std::unexpected(read.error());
  }
}

std::expected<std::optional<quern_protocol::packet::Packet>, ClientError> Client::try_recv() {
  auto got = take_buffered();
  // An error, or a whole frame already buffered, returns at once.
  if (!got || *got) return got;
  auto read = read_some();
  if (!read) return std::unexpected(read.error());
  // false from read_some means nothing could be read right now (EAGAIN or EINTR), and that is
  // reported as no packet rather than as an error.
  if (!*read) return std::nullopt;
  // This can still be nullopt after a successful read, when only part of a frame has arrived.
  return take_buffered();
}

std::expected<std::optional<quern_protocol::packet::Packet>, ClientError> Client::take_buffered() {
  auto decoded = quern_protocol::frame::decode_frame(rx_);
  if (!decoded) return std::unexpected(ClientError{ClientError::Kind::BadFrame, decoded.error().what()});
  if (!*decoded) return std::nullopt;
  auto& frame = **decoded;
  auto message = quern_protocol::message::Message::deserialize(frame.json.span());
  if (!message) return std::unexpected(ClientError{ClientError::Kind::BadMessage, message.error().text});
  return quern_protocol::packet::Packet{std::move(*message), frame.payload};
}

std::expected<bool, ClientError> Client::read_some() {
  std::size_t want = 4096;
  // Once a frame's header is in, room for the rest of the frame at once:
  // growing by small steps would copy a large frame over and over.
  if (rx_.size() >= quern_protocol::frame::HEADER_LEN) {
    const auto* p = rx_.data();
    // The first four header bytes hold a big-endian length of what follows. For example, 00 00 01
    // 00 gives 256, so the whole frame is 260 bytes. FRAME_CAP bounds the reservation.
    const std::size_t total = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    const std::size_t whole = 4 + std::min<std::size_t>(total, quern_protocol::frame::FRAME_CAP);
    if (whole > rx_.size()) want = std::max(want, whole - rx_.size());
  }
  rx_.reserve(want);
  auto space = rx_.free_space();
  // MSG_DONTWAIT keeps this call from blocking. recv waits on poll before it, and try_recv never
  // waits.
  ssize_t n = ::recv(fd_.get(), space.data(), space.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == ECONNRESET) return std::unexpected(ClientError{ClientError::Kind::Closed, "peer reset the stream"});
    return std::unexpected(os_error(errno));
  }
  if (n == 0) {
    // An empty buffer means the peer closed between frames; leftover bytes mean it closed partway
    // through a frame.
    const char* where = rx_.empty() ? "peer closed the stream" : "peer closed the stream inside a frame";
    return std::unexpected(ClientError{ClientError::Kind::Closed, where});
  }
  rx_.commit(static_cast<std::size_t>(n));
  return true;
}

void Client::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

}  // namespace quern_testkit
