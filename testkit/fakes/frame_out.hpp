// Frames written fast, for the benchmark's shim and its clients: frame
// headers, the output frames of a stream, and a queue of buffers written
// without blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "quern_protocol/bytes.hpp"

namespace quern_fakes {

using quern_protocol::Bytes;

// The 8-byte header at `p` of a frame whose JSON text and payload have these
// lengths.
void put_frame_header(std::uint8_t* p, std::size_t json_len, std::size_t payload_len);

// Buffers waiting to go out on a non-blocking socket, in order.
class Outgoing {
 public:
  void push(Bytes b);
  bool empty() const { return parts_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // Writes what the socket takes now. False on a write error other than
  // EAGAIN (the peer has gone).
  bool write_some(int fd);

 private:
  std::deque<Bytes> parts_;  // the first may be partly written already
  std::size_t bytes_ = 0;
};

// The `output` frames of one session, numbered from sequence 0. Frames with
// small payloads are packed into one buffer per batch; large payloads are
// queued as they are, behind their heads.
class OutputFrames {
 public:
  OutputFrames(const std::string& id, Bytes payload);
  // Queues the next `count` frames.
  void fill(Outgoing& out, std::size_t count);
  // Queues one frame with the given payload.
  void push(Outgoing& out, Bytes payload);

 private:
  std::string json(std::uint64_t sequence) const;
  std::string prefix_;  // {"epoch":0,"id":...,"sequence":
  Bytes payload_;
  std::uint64_t next_ = 0;
};

}  // namespace quern_fakes
