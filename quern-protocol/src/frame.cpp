/*
 * Frames are read and written here. check validates the eight-byte header against the bytes at
 * hand. split (for a BytesMut or a Bytes) and split_frame then cut a whole frame off the front as
 * views sharing the buffer's storage. encode_frame_parts builds the header and JSON text in one
 * allocation and leaves the payload shared. The buffer is consumed only once a whole frame is
 * present.
 */
#include "quern_protocol/frame.hpp"

#include <cstring>

namespace quern_protocol::frame {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The lengths of the two parts of a whole frame after its header.
struct Parts {
  std::size_t json;
  std::size_t payload;
};

// Checks the header at the front of `data` and gives the lengths of the
// frame's parts: none while fewer than HEADER_LEN bytes are in, or while the
// frame is incomplete; the checks run as soon as the whole header is in.
std::expected<std::optional<Parts>, FrameError> check(std::span<const std::uint8_t> data) {
  // With fewer than eight bytes, no header can be read yet, so this is "not yet" rather than an
  // error.
  if (data.size() < HEADER_LEN) return std::nullopt;
  std::uint32_t total = read_be32(data.data());
  if (total > FRAME_CAP) return std::unexpected(FrameError{TooLarge{total}});
  // totalLen counts the jsonLen word itself, so anything under 4 cannot even hold that word.
  if (total < 4) return std::unexpected(FrameError{TooSmall{total}});
  std::uint32_t json_len = read_be32(data.data() + 4);
  // For example, total 10 and json_len 4 give a body of 6, so the payload is 2 bytes.
  std::uint32_t body = total - 4;
  if (json_len > body) return std::unexpected(FrameError{JsonLenExceedsBody{json_len, body}});
  // The totalLen word is not counted in total, hence the +4: total 10 needs 14 bytes in the
  // buffer. total is capped first, so the sum cannot wrap.
  if (data.size() < std::size_t(total) + 4) return std::nullopt;
  return Parts{json_len, body - json_len};
}

template <class Buf>
DecodeResult split(Buf& buf) {
  auto parts = check(buf.span());
  if (!parts) return std::unexpected(parts.error());
  if (!*parts) return std::optional<Frame>();
  // The header is dropped first so that the two splits give exactly the JSON text and the payload.
  buf.advance(HEADER_LEN);
  Bytes json = buf.split_to((*parts)->json);
  Bytes payload = buf.split_to((*parts)->payload);
  return std::optional<Frame>(Frame{std::move(json), std::move(payload)});
}

}  // namespace

std::string FrameError::what() const {
  struct Visitor {
    std::string operator()(const TooLarge& e) const {
      return "frame too large: totalLen " + std::to_string(e.total_len) + " exceeds the " + std::to_string(FRAME_CAP) +
             "-byte cap";
    }
    std::string operator()(const TooSmall& e) const {
      return "frame too small: totalLen " + std::to_string(e.total_len) + " cannot hold a jsonLen word";
    }
    std::string operator()(const JsonLenExceedsBody& e) const {
      return "jsonLen " + std::to_string(e.json_len) + " exceeds the " + std::to_string(e.body) + "-byte frame body";
    }
  };
  return std::visit(Visitor{}, value);
}

DecodeResult decode_frame(BytesMut& buf) { return split(buf); }

SplitResult split_frame(BytesMut& buf) {
  auto parts = check(buf.span());
  if (!parts) return std::unexpected(parts.error());
  if (!*parts) return std::optional<EncodedFrame>();
  // The head keeps its header so that the frame can be passed on unchanged.
  Bytes head = buf.split_to(HEADER_LEN + (*parts)->json);
  Bytes payload = buf.split_to((*parts)->payload);
  return std::optional<EncodedFrame>(EncodedFrame{std::move(head), std::move(payload)});
}

DecodeResult decode_frame_bytes(Bytes& buf) { return split(buf); }

std::expected<EncodedFrame, FrameError> encode_frame_parts(std::span<const std::uint8_t> json, Bytes payload) {
  // The sum is computed in 64 bits so that it cannot wrap before the cap check. Past that check,
  // the 32-bit casts below keep its value.
  std::uint64_t total = std::uint64_t(json.size()) + std::uint64_t(payload.size()) + 4;
  if (total > FRAME_CAP) return std::unexpected(FrameError{TooLarge{total}});
  Bytes head = Bytes::build(HEADER_LEN + json.size(), [&](std::uint8_t* out) {
    write_be32(out, std::uint32_t(total));
    write_be32(out + 4, std::uint32_t(json.size()));
    // An empty span may carry a null pointer, which memcpy must not be given.
    if (!json.empty()) std::memcpy(out + HEADER_LEN, json.data(), json.size());
  });
  return EncodedFrame{std::move(head), std::move(payload)};
}

Bytes EncodedFrame::to_bytes() const {
  return Bytes::build(size(), [&](std::uint8_t* out) {
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    if (!payload.empty()) std::memcpy(out + head.size(), payload.data(), payload.size());
  });
}

}  // namespace quern_protocol::frame
