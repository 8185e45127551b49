/*
 * Temporary directories, whole-file reads and writes, and flock probes for tests. TempDir makes a
 * unique directory under /tmp and removes it with its contents, ignoring errors. locked_file keeps
 * an exclusive lock for as long as the returned pointer lives.
 */
#include "quern_test_support/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "quern_session/fd.hpp"

namespace quern_test_support {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so the edited pattern is the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.native());
}

bool lockable(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // flock locks belong to the open file description, so this fresh one conflicts even with a lock
  // this process holds, and closing it releases the probe.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::shared_ptr<void> locked_file(const std::filesystem::path& p, std::string_view text) {
  write_file(p, text);
  auto fd = std::make_shared<quern_session::Fd>(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

}  // namespace quern_test_support
