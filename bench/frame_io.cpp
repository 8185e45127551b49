#include "frame_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fakes/frame_out.hpp"
#include "quern_protocol/json_writer.hpp"

namespace quern_bench {

std::string json_of(const Message& m) { return quern_protocol::json::write_compact(m.serialize()); }

int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Conn Conn::connect(const std::filesystem::path& path) {
  int fd = connect_unix(path);
  if (fd < 0) fail("connect " + path.native(), errno);
  return Conn(fd);
}

[[noreturn]] void fail(const std::string& what, int err) { throw std::runtime_error(what + ": " + std::strerror(err)); }

void write_all(int fd, iovec* at, int n) {
  while (n > 0) {
    ssize_t w = ::writev(fd, at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail("send", errno);
    auto left = static_cast<std::size_t>(w);
    while (n > 0 && left >= at->iov_len) {
      left -= at->iov_len;
      ++at;
      --n;
    }
    if (n > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + left;
      at->iov_len -= left;
    }
  }
}

void Conn::send(std::string_view json, std::span<const std::uint8_t> payload) {
  std::uint8_t head[8];
  quern_fakes::put_frame_header(head, json.size(), payload.size());
  iovec iov[3] = {{head, 8},
                  {const_cast<char*>(json.data()), json.size()},
                  {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  write_all(fd_, iov, 3);
}

Frame Conn::recv() {
  for (;;) {
    auto decoded = quern_protocol::frame::decode_frame(rx_);
    if (!decoded) throw std::runtime_error("bad frame: " + decoded.error().what());
    if (*decoded) return std::move(**decoded);
    rx_.reserve(64 * 1024);
    auto space = rx_.free_space();
    ssize_t r = ::read(fd_, space.data(), space.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) throw std::runtime_error("no frame within 10 s");
    if (r < 0) fail("read", errno);
    if (r == 0) throw std::runtime_error("the peer closed the connection");
    rx_.commit(static_cast<std::size_t>(r));
  }
}

std::size_t Conn::drop_arrived() {
  std::size_t dropped = 0;
  for (;;) {
    for (;;) {
      auto decoded = quern_protocol::frame::decode_frame(rx_);
      if (!decoded) throw std::runtime_error("bad frame: " + decoded.error().what());
      if (!*decoded) break;
      ++dropped;
    }
    rx_.reserve(64 * 1024);
    auto space = rx_.free_space();
    ssize_t r = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return dropped;
    if (r < 0) fail("read", errno);
    if (r == 0) throw std::runtime_error("the peer closed the connection");
    rx_.commit(static_cast<std::size_t>(r));
  }
}

Message message_of_kind(const Frame& f, std::string_view tag) {
  auto m = Message::deserialize(f.json.span());
  if (!m) throw std::runtime_error("undecodable frame: " + m.error().text);
  if (m->tag() != tag) {
    throw std::runtime_error("got " + m->debug() + " where " + std::string(tag) + " was expected");
  }
  return std::move(*m);
}

bool is_output(const Frame& f) { return f.json.view().ends_with(",\"type\":\"output\"}"); }

}  // namespace quern_bench
