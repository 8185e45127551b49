/*
 * Builds length-prefixed frames and writes them without blocking. OutputFrames makes each output
 * frame's JSON from a fixed prefix and a rising sequence. It queues frames into an Outgoing,
 * either packed into one buffer or as separate head and payload parts. Outgoing drains its parts
 * in order with writev until the socket would block.
 */
#include "fakes/frame_out.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "quern_protocol/json_writer.hpp"

namespace quern_fakes {
namespace {

// Payloads up to this size are copied into their frame's batch buffer.
constexpr std::size_t PACK_LIMIT = 4096;
// The most buffers handed to one writev.
constexpr std::size_t MAX_IOV = 256;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_head(std::uint8_t* p, std::string_view json, std::size_t payload_len) {
  put_frame_header(p, json.size(), payload_len);
  std::memcpy(p + 8, json.data(), json.size());
}

// The header and JSON text of one frame carrying `payload_len` bytes after them.
Bytes frame_head(std::string_view json, std::size_t payload_len) {
  return Bytes::build(8 + json.size(), [&](std::uint8_t* p) { put_head(p, json, payload_len); });
}

}  // namespace

void put_frame_header(std::uint8_t* p, std::size_t json_len, std::size_t payload_len) {
  // The first word counts the bytes after itself: the JSON length word, the JSON and the payload.
  // A 10-byte JSON with a 5-byte payload gives 19 and 10, a frame of 23 bytes.
  put_be32(p, static_cast<std::uint32_t>(4 + json_len + payload_len));
  put_be32(p + 4, static_cast<std::uint32_t>(json_len));
}

void Outgoing::push(Bytes b) {
  // Keeps every queued part non-empty, so each byte writev reports retires part of some buffer.
  if (b.empty()) return;
  bytes_ += b.size();
  parts_.push_back(std::move(b));
}

bool Outgoing::write_some(int fd) {
  while (!parts_.empty()) {
    iovec iov[MAX_IOV];
    std::size_t n = 0;
    for (auto it = parts_.begin(); it != parts_.end() && n < MAX_IOV; ++it, ++n) {
      iov[n] = {const_cast<std::uint8_t*>(it->data()), it->size()};
    }
    ssize_t w = ::writev(fd, iov, static_cast<int>(n));
    if (w < 0 && errno == EINTR) continue;
    // EAGAIN means the socket is full for now: the result is true, and the rest waits for the next
    // call.
    if (w < 0) return errno == EAGAIN;
    auto left = static_cast<std::size_t>(w);
    bytes_ -= left;
    // Retires written parts and advances into a partly written one. With parts of 10 and 20 bytes
    // and 15 written, the first is popped and the second advanced by 5.
    while (left > 0) {
      Bytes& front = parts_.front();
      if (left < front.size()) {
        front.advance(left);
        break;
      }
      left -= front.size();
      parts_.pop_front();
    }
  }
  return true;
}

OutputFrames::OutputFrames(const std::string& id, Bytes payload) : payload_(std::move(payload)) {
  // The id passes through the JSON writer, so quotes or backslashes in it come out escaped.
  prefix_ = "{\"epoch\":0,\"id\":" + quern_protocol::json::write_compact(boost::json::value(id)) + ",\"sequence\":";
}

std::string OutputFrames::json(std::uint64_t sequence) const {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, sequence).ptr;
  std::string s;
  s.reserve(prefix_.size() + 40);
  s.append(prefix_).append(digits, end).append(",\"type\":\"output\"}");
  return s;
}

void OutputFrames::fill(Outgoing& out, std::size_t count) {
  if (payload_.size() > PACK_LIMIT) {
    for (std::size_t i = 0; i < count; ++i) {
      out.push(frame_head(json(next_++), payload_.size()));
      out.push(payload_);
    }
    return;
  }
  std::vector<std::uint8_t> batch;
  // Only a reserve estimate; resize grows the buffer if a frame needs more.
  batch.reserve(count * (prefix_.size() + 48 + payload_.size()));
  for (std::size_t i = 0; i < count; ++i) {
    std::string j = json(next_++);
    std::size_t at = batch.size();
    batch.resize(at + 8 + j.size() + payload_.size());
    put_head(batch.data() + at, j, payload_.size());
    std::memcpy(batch.data() + at + 8 + j.size(), payload_.data(), payload_.size());
  }
  out.push(Bytes::from_vector(std::move(batch)));
}

void OutputFrames::push(Outgoing& out, Bytes payload) {
  out.push(frame_head(json(next_++), payload.size()));
  out.push(std::move(payload));
}

}  // namespace quern_fakes
