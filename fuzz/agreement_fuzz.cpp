// The one-pass message decoder and the former tree decoder (the tests'
// oracle) give the same result for every text: the same message, or the
// same failure text. Read in pieces of a size the input's length picks, the
// text gives that result too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outcome.hpp"
#include "quern_protocol/message.hpp"
#include "tree_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string a = outcome::line(quern_protocol::message::Message::deserialize(text));
  const std::string b = outcome::line(quern_tree::deserialize(text));
  if (a != b) std::abort();

  quern_protocol::message::MessageDecoder decoder(text);
  const std::size_t piece = 1 + size % 61;
  while (!decoder.step(piece)) {
  }
  if (outcome::line(decoder.finish()) != a) std::abort();
  return 0;
}
