// A shim's standard streams as it starts: the launch record it reads from
// standard input, and the one line it reports on standard output.
#pragma once

#include <string>

namespace quern_shim {

// Standard input read to its end (the launch record); standard input then
// reads /dev/null.
std::string read_stdin();

// The one report line; standard output then points at /dev/null, so nothing
// written later can reach the daemon's pipe or a reused descriptor.
void report(std::string line);

}  // namespace quern_shim
