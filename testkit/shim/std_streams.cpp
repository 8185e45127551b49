/*
 * Each helper uses one standard stream once and then points that descriptor at /dev/null, so later
 * reads or writes cannot reach the stream the shim started with.
 */
#include "std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "quern_session/fd.hpp"

namespace quern_shim {

std::string read_stdin() {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An interrupted read is retried; end of input or any other error ends the loop, and the
    // function returns whatever arrived before that.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return out;
}

void report(std::string line) {
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  line += '\n';
  // A daemon that closed the pipe early gets no line; the shim goes on.
  (void)quern_session::write_all(STDOUT_FILENO, line);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace quern_shim
