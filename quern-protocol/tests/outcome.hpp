// A decoding's outcome as one line, to compare with an expected line or with
// another decoder's: the message's debug form, or "error: " and the failure
// text.
#pragma once

#include <expected>
#include <string>

#include "quern_protocol/message.hpp"

namespace outcome {

inline std::string line(
    const std::expected<quern_protocol::message::Message, quern_protocol::message::DecodeError>& m) {
  return m ? m->debug() : "error: " + m.error().text;
}

}  // namespace outcome
