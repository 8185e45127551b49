/*
 * Implements the benchmark's blocking WebSocket client over loopback TCP. open connects to the
 * port from the endpoint file and sends the upgrade request carrying the token. It then reads into
 * rx_ until the response head ends, and any bytes after the head stay buffered. recv and
 * drop_arrived both take whole frames out of rx_ through next_frame, call read_more when a frame
 * is incomplete, and answer pings with pongs along the way. Outgoing frames go through
 * write_frame, which hands a header and up to three spans to write_all together.
 */
#include "ws_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "fakes/frame_out.hpp"
#include "quern_testkit/ws_client.hpp"

namespace quern_bench {
namespace {

namespace op = quern_testkit::opcode;

}  // namespace

DataEndpoint read_endpoint(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // A parse error or a non-object gives a null o, so both lookups yield null and the throw below
  // names the file.
  const auto* o = ec ? nullptr : v.if_object();
  const auto* port = o ? o->if_contains("port") : nullptr;
  const auto* token = o ? o->if_contains("token") : nullptr;
  if (!port || !port->is_int64() || !token || !token->is_string()) {
    throw std::runtime_error("no port and token in " + file.native());
  }
  return {static_cast<std::uint16_t>(port->as_int64()), std::string(token->as_string())};
}

WsConn::WsConn(int fd) : ClientConn(fd) {
  // Disables Nagle so each small frame goes out at once instead of waiting to coalesce.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

WsConn WsConn::open(const DataEndpoint& endpoint, std::string_view origin) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  WsConn c(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(endpoint.port);
  // Only the port comes from the file; the host is always loopback.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("connect", errno);
  std::string request = quern_testkit::WsClient::request(
      "/", quern_testkit::WsClient::browser_fields(endpoint.port, origin, endpoint.token));
  iovec iov{request.data(), request.size()};
  write_all(fd, &iov, 1);
  for (;;) {
    // A read may end mid-head, so the search for the blank line reruns after each read.
    std::string_view seen(reinterpret_cast<const char*>(c.rx_.data()), c.rx_.size());
    if (auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
      if (!seen.starts_with("HTTP/1.1 101 ")) {
        throw std::runtime_error("the data plane refused: " + std::string(seen.substr(0, seen.find("\r\n"))));
      }
      // Skips the head and its four-byte terminator, so frame bytes that arrived with the response
      // stay in rx_ for recv.
      c.rx_.advance(end + 4);
      return c;
    }
    c.read_more(true);
  }
}

bool WsConn::read_more(bool wait) {
  for (;;) {
    rx_.reserve(64 * 1024);
    auto space = rx_.free_space();
    ssize_t r = ::recv(fd_, space.data(), space.size(), wait ? 0 : MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return false;
      // A blocking recv reports EAGAIN only when a receive timeout on the socket has run out.
      throw std::runtime_error("nothing from the data plane within 10 s");
    }
    if (r < 0) fail("recv", errno);
    // recv returning 0 means the peer shut down its side.
    if (r == 0) throw std::runtime_error("the daemon closed the WebSocket");
    rx_.commit(static_cast<std::size_t>(r));
    return true;
  }
}

// The client's frames carry the mask key 0, which leaves the bytes as they
// are: the receiver cannot tell it from any other key, and the benchmark's
// client copies nothing.
void WsConn::write_frame(std::uint8_t opcode, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                         std::span<const std::uint8_t> c) {
  const std::uint64_t n = a.size() + b.size() + c.size();
  std::uint8_t head[14];
  std::size_t len = 0;
  // FIN is set and the opcode fills the low bits, so every message goes out as one unfragmented
  // frame.
  head[len++] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n < 126) {
    // The top bit is the mask flag. A length of 300, for example, takes the second branch: 126,
    // then 0x01 and 0x2C.
    head[len++] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    head[len++] = 0x80 | 126;
    head[len++] = static_cast<std::uint8_t>(n >> 8);
    head[len++] = static_cast<std::uint8_t>(n);
  } else {
    head[len++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[len++] = static_cast<std::uint8_t>(n >> shift);
  }
  // The four zero bytes are the mask key, so the header is at most 2 + 8 + 4 = 14 bytes.
  for (int i = 0; i < 4; ++i) head[len++] = 0;
  iovec iov[4] = {{head, len},
                  {const_cast<std::uint8_t*>(a.data()), a.size()},
                  {const_cast<std::uint8_t*>(b.data()), b.size()},
                  {const_cast<std::uint8_t*>(c.data()), c.size()}};
  write_all(fd_, iov, 4);
}

void WsConn::send(std::string_view json, std::span<const std::uint8_t> payload) {
  std::uint8_t head[8];
  quern_fakes::put_frame_header(head, json.size(), payload.size());
  // The protocol header, the JSON and the payload together form one binary message.
  write_frame(op::BINARY, head, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, payload);
}

bool WsConn::next_frame(std::uint8_t& opcode, Bytes& payload) {
  const std::uint8_t* p = rx_.data();
  const std::size_t have = rx_.size();
  if (have < 2) return false;
  std::size_t header = 2;
  // A length code of 126 means two extended length bytes, and 127 means eight. For example, 0x7e
  // 0x01 0x00 gives a header of 4 and n = 256.
  std::uint64_t n = p[1] & 0x7f;
  if (n == 126) header = 4;
  if (n == 127) header = 10;
  // A masked frame would carry four key bytes that this header size does not count.
  if ((p[1] & 0x80) != 0) throw std::runtime_error("the daemon sent a masked frame");
  if (have < header) return false;
  if (n >= 126) {
    n = 0;
    for (std::size_t i = 2; i < header; ++i) n = (n << 8) | p[i];
  }
  if (have - header < n) {
    // Asks for room for the missing bytes, so one large frame fits before the next read.
    rx_.reserve(header + n - have);
    return false;
  }
  // Checked only after the whole frame is buffered.
  if ((p[0] & 0x80) == 0) throw std::runtime_error("the daemon sent a fragmented message");
  opcode = p[0] & 0x0f;
  rx_.advance(header);
  payload = rx_.split_to(n);
  return true;
}

Frame WsConn::recv() {
  for (;;) {
    std::uint8_t opcode = 0;
    Bytes payload;
    while (!next_frame(opcode, payload)) read_more(true);
    if (opcode == op::PING) {
      write_frame(op::PONG, payload.span());
      continue;
    }
    if (opcode == op::CLOSE) throw std::runtime_error("the daemon closed the WebSocket");
    // Text and pong frames are skipped.
    if (opcode != op::BINARY) continue;
    auto decoded = quern_protocol::frame::decode_frame_bytes(payload);
    if (!decoded) throw std::runtime_error("bad frame: " + decoded.error().what());
    // A null result means the protocol frame was incomplete, and bytes left in payload mean more
    // than one frame arrived. Either way, the message was not exactly one frame.
    if (!*decoded || !payload.empty()) throw std::runtime_error("a message that is not one frame");
    return std::move(**decoded);
  }
}

std::size_t WsConn::drop_arrived() {
  std::size_t dropped = 0;
  for (;;) {
    std::uint8_t opcode = 0;
    Bytes payload;
    while (!next_frame(opcode, payload)) {
      // This reads without waiting, so the loop ends as soon as the socket has nothing more.
      if (!read_more(false)) return dropped;
    }
    if (opcode == op::BINARY) ++dropped;
    if (opcode == op::PING) write_frame(op::PONG, payload.span());
    if (opcode == op::CLOSE) throw std::runtime_error("the daemon closed the WebSocket");
  }
}

}  // namespace quern_bench
