/*
 * A WebSocket client over loopback TCP that carries the same protocol frames as the socket client,
 * one per binary message. rx_ is a string buffer shared by the handshake and the frame reader: the
 * handshake removes only the HTTP head and leaves any later bytes for recv_frame. read_more waits
 * on poll until a deadline and appends what arrives, and fill repeats it until enough bytes are
 * buffered. recv answers pings, skips pongs, saves a close frame and reports it as an error, and
 * decodes exactly one protocol frame from each binary message.
 */
#include "quern_testkit/ws_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "quern_protocol/frame.hpp"
#include "wait.hpp"

namespace quern_testkit {

namespace {

using detail::Clock;
using detail::os_error;
using detail::wait_for;
namespace msg = quern_protocol::message;

ClientError closed(std::string text) { return {ClientError::Kind::Closed, std::move(text)}; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII letters only; every other byte is compared exactly as it is.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> WsFrame::close_code() const {
  // A close payload shorter than two bytes carries no code.
  if (payload.size() < 2) return std::nullopt;
  // The code is big-endian in the first two bytes; for example, 03 E8 gives 1000.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

// The reason is whatever follows the code, so a payload of two bytes or fewer gives an empty
// reason.
std::string WsFrame::close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }

std::optional<std::string> HttpHead::field(std::string_view name) const {
  std::string_view rest = text;
  // Skip the status line.
  auto eol = rest.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    // An empty line ends the head, and fields are not searched past it; a line with no CRLF also
    // stops the search.
    if (eol == std::string_view::npos || eol == 0) break;
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    auto colon = line.find(':');
    // Lines without a colon, and fields with other names, are skipped. Names are compared without
    // regard to case, and the first matching field wins.
    if (colon == std::string_view::npos || !iequal(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::expected<WsClient, ClientError> WsClient::connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return WsClient(fd);
}

std::vector<std::string> WsClient::browser_fields(std::uint16_t port, std::string_view origin, std::string_view token) {
  return {
      "Host: 127.0.0.1:" + std::to_string(port),
      "Connection: Upgrade",
      "Upgrade: websocket",
      "Origin: " + std::string(origin),
      "Sec-WebSocket-Version: 13",
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
      "Sec-WebSocket-Protocol: " + std::string(token),
  };
}

std::string WsClient::request(std::string_view target, const std::vector<std::string>& fields) {
  std::string text = "GET " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& f : fields) text += f + "\r\n";
  return text + "\r\n";
}

WsClient::WsClient(int fd) : fd_(fd) {}

std::expected<void, ClientError> WsClient::read_more(Clock::time_point deadline) {
  // A failure from wait_for, such as a timeout, is returned unchanged.
  if (auto ready = wait_for(fd_.get(), POLLIN, deadline); !ready) return ready;
  char buf[65536];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) {
    // An interrupted or empty recv counts as success with nothing added, and fill or the caller
    // loops to wait again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno == ECONNRESET) return std::unexpected(closed("peer reset the stream"));
    return std::unexpected(os_error(errno));
  }
  if (n == 0)
    return std::unexpected(closed(rx_.empty() ? "peer closed the stream" : "peer closed the stream mid-frame"));
  rx_.append(buf, static_cast<std::size_t>(n));
  return {};
}

std::expected<void, ClientError> WsClient::fill(std::size_t want, Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (rx_.size() < want) {
    if (auto more = read_more(deadline); !more) return more;
  }
  return {};
}

std::expected<HttpHead, ClientError> WsClient::handshake(std::string_view request, Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  if (auto sent = send_raw(request, timeout); !sent) return std::unexpected(sent.error());
  std::size_t end;
  // Reads until the blank line that ends the HTTP head is buffered. Bytes after it may already be
  // the first WebSocket frame.
  while ((end = rx_.find("\r\n\r\n")) == std::string::npos) {
    if (auto more = read_more(deadline); !more) return std::unexpected(more.error());
  }
  HttpHead head;
  head.text = rx_.substr(0, end + 4);
  rx_.erase(0, end + 4);
  // "HTTP/1.1 101 Switching Protocols"
  auto space = head.text.find(' ');
  // The status is the number after the first space, for example 101 in "HTTP/1.1 101 Switching
  // Protocols". Without a space, status keeps HttpHead's initial value.
  if (space != std::string::npos) head.status = std::atoi(head.text.c_str() + space + 1);
  return head;
}

std::expected<HttpHead, ClientError> WsClient::open(std::uint16_t port, std::string_view origin, std::string_view token,
                                                    Timeout timeout) {
  auto head = handshake(request("/", browser_fields(port, origin, token)), timeout);
  // A head with any status other than 101 becomes a BadFrame error that carries the whole head;
  // transport errors pass through unchanged.
  if (head && head->status != 101)
    return std::unexpected(ClientError{ClientError::Kind::BadFrame, "refused: " + head->text});
  return head;
}

std::expected<void, ClientError> WsClient::send_raw(std::string_view bytes, Timeout timeout) {
  return detail::send_all(fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                          Clock::now() + timeout);
}

std::expected<void, ClientError> WsClient::send_frame(std::uint8_t op, std::string_view payload, bool masked, bool fin,
                                                      Timeout timeout) {
  std::string out;
  // 14 bytes covers the longest header: 2 fixed bytes, 8 bytes of extended length and 4 bytes of
  // mask key.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (op & 0x0f)));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // A length under 126 fits in the second byte. Up to 65535 uses the marker 126 and two big-endian
  // bytes, so 300 gives 7E 01 2C. Larger lengths use 127 and eight bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (masked) {
    // The generator is a function-local static, seeded once and shared by every call in the
    // process, and each masked frame draws a fresh 32-bit key from it.
    static std::mt19937 rng{std::random_device{}()};
    const std::uint32_t key = rng();
    char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                 static_cast<char>(key)};
    out.append(k, 4);
    const std::size_t start = out.size();
    out.append(payload);
    // Payload byte i is XORed with key byte i mod 4.
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ k[i % 4]);
  } else {
    out.append(payload);
  }
  return send_raw(out, timeout);
}

std::expected<void, ClientError> WsClient::send(const msg::Message& m, quern_protocol::Bytes payload, Timeout timeout) {
  auto frame = quern_protocol::packet::Packet{m, std::move(payload)}.encode_parts();
  if (!frame) return std::unexpected(ClientError{ClientError::Kind::BadFrame, frame.error().what()});
  // Sent as one final, masked binary frame; replies are read back the same way, one whole protocol
  // frame per message.
  return send_frame(opcode::BINARY, frame->to_bytes().view(), true, true, timeout);
}

std::expected<WsFrame, ClientError> WsClient::recv_frame(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  // Each step gets the time that is left, but never less than one Timeout unit, so a spent
  // deadline still gives one short wait rather than a zero or negative one.
  auto left = [&] { return std::max(std::chrono::duration_cast<Timeout>(deadline - Clock::now()), Timeout(1)); };
  if (auto got = fill(2, left()); !got) return std::unexpected(got.error());
  const auto b0 = static_cast<unsigned char>(rx_[0]);
  const auto b1 = static_cast<unsigned char>(rx_[1]);
  std::size_t header = 2;
  std::uint64_t n = b1 & 0x7f;
  // Marker 126 means two extended length bytes follow, and 127 means eight; the mask key, when
  // present, comes after them.
  if (n == 126) header += 2;
  if (n == 127) header += 8;
  const bool masked = (b1 & 0x80) != 0;
  if (masked) header += 4;
  if (auto got = fill(header, left()); !got) return std::unexpected(got.error());
  if (n >= 126) {
    n = 0;
    // The extended length is read big-endian from the bytes between the first two and the mask
    // key.
    for (std::size_t i = 2; i < (header - (masked ? 4 : 0)); ++i) n = (n << 8) | static_cast<unsigned char>(rx_[i]);
  }
  if (auto got = fill(header + n, left()); !got) return std::unexpected(got.error());
  WsFrame frame;
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0f;
  frame.payload = rx_.substr(header, n);
  if (masked) {
    const std::string key = rx_.substr(header - 4, 4);
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  }
  // Only this frame's bytes are removed; anything after it stays buffered for the next call.
  rx_.erase(0, header + n);
  return frame;
}

std::expected<quern_protocol::packet::Packet, ClientError> WsClient::recv(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::max(std::chrono::duration_cast<Timeout>(deadline - Clock::now()), Timeout(1));
    auto frame = recv_frame(left);
    if (!frame) return std::unexpected(frame.error());
    switch (frame->opcode) {
      case opcode::PING:
        ++pings_answered;
        // A ping gets a pong with the same payload, sent with send_frame's default arguments, and
        // then the loop waits for the next frame.
        if (auto sent = send_frame(opcode::PONG, frame->payload); !sent) return std::unexpected(sent.error());
        continue;
      case opcode::PONG: continue;
      case opcode::CLOSE: {
        // The close frame is stored in last_close, so its code and reason can still be read after
        // the error returns.
        last_close = *frame;
        std::string text = "close frame";
        if (auto code = frame->close_code()) text += " " + std::to_string(*code) + " " + frame->close_reason();
        return std::unexpected(closed(text));
      }
      case opcode::BINARY: {
        // Continuation frames are not put back together, so a binary frame that is not final is an
        // error.
        if (!frame->fin) return std::unexpected(ClientError{ClientError::Kind::BadFrame, "a fragmented message"});
        auto bytes = quern_protocol::Bytes::copy_from(frame->payload);
        auto decoded = quern_protocol::frame::decode_frame_bytes(bytes);
        if (!decoded) return std::unexpected(ClientError{ClientError::Kind::BadFrame, decoded.error().what()});
        // The message must hold exactly one whole protocol frame; a partial frame, or bytes left
        // after one, is an error.
        if (!*decoded || !bytes.empty())
          return std::unexpected(ClientError{ClientError::Kind::BadFrame, "a message that is not one frame"});
        auto message = msg::Message::deserialize((*decoded)->json.span());
        if (!message) return std::unexpected(ClientError{ClientError::Kind::BadMessage, message.error().text});
        return quern_protocol::packet::Packet{std::move(*message), (*decoded)->payload};
      }
      default:
        // Text frames, continuation frames and every other opcode are refused.
        return std::unexpected(
            ClientError{ClientError::Kind::BadFrame, "an unexpected opcode " + std::to_string(frame->opcode)});
    }
  }
}

std::expected<std::string, ClientError> WsClient::read_to_end(Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto more = read_more(deadline);
    if (!more) {
      // Reading stops only when the peer closes, and then everything buffered is returned and the
      // buffer is left empty. Any other error, including a timeout, is returned instead.
      if (more.error().kind == ClientError::Kind::Closed) return std::exchange(rx_, {});
      return std::unexpected(more.error());
    }
  }
}

void WsClient::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

}  // namespace quern_testkit
