/*
 * Negotiates the protocol version from the list a peer offers and describes a failed negotiation.
 * negotiate accepts only version 1. When 1 is missing, it returns a VersionError that owns a copy
 * of the peer's list. what() prints that list next to SUPPORTED_VERSIONS.
 */
#include "quern_protocol/version.hpp"

#include <algorithm>

namespace quern_protocol::version {
namespace {

std::string list_form(std::span<const std::uint32_t> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

std::string VersionError::what() const {
  constexpr std::size_t shown = 8;
  std::string peers;
  if (peer.size() > shown) {
    // Long offers are truncated: with 10 peer versions, the first 8 are listed followed by "and 2
    // more".
    peers = list_form(std::span(peer).first(shown)) + " and " + std::to_string(peer.size() - shown) + " more";
  } else {
    peers = list_form(peer);
  }
  return "no protocol version in common: peer speaks " + peers + ", this build " + list_form(SUPPORTED_VERSIONS);
}

std::expected<std::uint32_t, VersionError> negotiate(std::span<const std::uint32_t> peer) {
  // Order and duplicates in the offer don't matter, so {3, 1} and {1, 1} both yield 1, and an
  // empty offer fails.
  if (std::find(peer.begin(), peer.end(), 1u) != peer.end()) return 1u;
  return std::unexpected(VersionError{std::vector<std::uint32_t>(peer.begin(), peer.end())});
}

}  // namespace quern_protocol::version
