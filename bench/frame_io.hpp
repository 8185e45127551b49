// The benchmark's clients: a blocking frame connection, and what it shares
// with the browser's (ws_conn.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sys/uio.h>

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

// What every client connection `Self` offers on top of its own
// send(json, payload) and recv(): sending a message, and expecting one.
template <class Self>
class MessageCalls {
 public:
  void send(const Message& m) { self().send(json_of(m)); }
  // The next frame, which must hold a message of kind `tag`.
  Message expect(std::string_view tag) { return message_of_kind(self().recv(), tag); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// A blocking frame connection over a unix stream socket, with a receive
// timeout. Errors throw std::runtime_error.
class Conn : public MessageCalls<Conn> {
 public:
  explicit Conn(int fd);
  static Conn connect(const std::filesystem::path& path);
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  using MessageCalls::send;
  void send(std::string_view json, std::span<const std::uint8_t> payload = {});
  // The next frame; it shares the receive buffer's storage.
  Frame recv();
  // Drops every frame that has arrived, without waiting; how many.
  std::size_t drop_arrived();
  int fd() const { return fd_; }

 private:
  int fd_;
  quern_protocol::BytesMut rx_{1 << 20};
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
