/*
 * Serializes a packet's message to compact JSON and frames that text together with the packet's
 * payload. Failures come back as a PacketError instead of an exception. The error holds either the
 * framing error or the text of an exception thrown while writing the JSON.
 */
#include "quern_protocol/packet.hpp"

#include <exception>

#include "quern_protocol/json_writer.hpp"

namespace quern_protocol::packet {

std::string PacketError::what() const {
  if (auto* f = std::get_if<frame::FrameError>(&value)) return f->what();
  // Serialization failures are reported with an "undecodable message: " prefix, while framing
  // failures use the frame error's own text.
  return "undecodable message: " + std::get<Json>(value).text;
}

std::expected<frame::EncodedFrame, PacketError> Packet::encode_parts() const {
  std::string text;
  try {
    text.reserve(128);
    json::write_compact(message.serialize(), text);
  } catch (const std::exception& e) {
    // Any exception from reserving or writing the JSON, including allocation failure, becomes a
    // Json error, so this stage never throws.
    return std::unexpected(PacketError{PacketError::Json{e.what()}});
  }
  auto encoded =
      frame::encode_frame_parts(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), payload);
  // A frame error, such as one from an oversized JSON or payload, is passed through unchanged
  // inside PacketError.
  if (!encoded) return std::unexpected(PacketError{encoded.error()});
  return std::move(*encoded);
}

}  // namespace quern_protocol::packet
