// The benchmark's clients: a blocking frame connection, and what it shares
// with the browser's (ws_conn.hpp).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quern_protocol/bytes.hpp"
#include "quern_protocol/frame.hpp"
#include "quern_protocol/message.hpp"

namespace quern_bench {

using quern_protocol::Bytes;
using quern_protocol::frame::Frame;
using quern_protocol::message::Message;

// The compact JSON text of a message (keys sorted).
std::string json_of(const Message& m);

// The message of a frame, which must be of kind `tag`; throws otherwise.
Message message_of_kind(const Frame& f, std::string_view tag);

// What the benchmark's client connections share: a blocking socket with
// send and receive timeouts of 10 s, closed with the connection, and its
// receive buffer; and on top of `Self`'s own send(json, payload) and recv(),
// sending a message and expecting one.
template <class Self>
class ClientConn {
 public:
  ClientConn(ClientConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), rx_(std::move(o.rx_)) {}
  ClientConn& operator=(ClientConn&&) = delete;
  ~ClientConn() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const Message& m) { self().send(json_of(m)); }
  // The next frame, which must hold a message of kind `tag`.
  Message expect(std::string_view tag) { return message_of_kind(self().recv(), tag); }
  int fd() const { return fd_; }

 protected:
  explicit ClientConn(int fd) : fd_(fd) {
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  int fd_;
  quern_protocol::BytesMut rx_{1 << 20};

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// A blocking frame connection over a unix stream socket. Errors throw
// std::runtime_error.
class Conn : public ClientConn<Conn> {
 public:
  explicit Conn(int fd) : ClientConn(fd) {}
  static Conn connect(const std::filesystem::path& path);

  using ClientConn::send;
  void send(std::string_view json, std::span<const std::uint8_t> payload = {});
  // The next frame; it shares the receive buffer's storage.
  Frame recv();
  // Drops every frame that has arrived, without waiting; how many.
  std::size_t drop_arrived();
};

// Whether the JSON text of a frame is an `output` message; a cheap look for
// the stream readers, which do not decode every frame.
bool is_output(const Frame& f);

// Throws std::runtime_error with `what` and the system's text for `err`.
[[noreturn]] void fail(const std::string& what, int err);

// Writes the `n` buffers from `at` in order, blocking; moves `at` past
// what went. Throws on an error of the socket.
void write_all(int fd, iovec* at, int n);

// Connects to a unix socket; -1 with errno set on failure.
int connect_unix(const std::filesystem::path& path);

}  // namespace quern_bench
