// The pid-file lock: taking it, what it leaves behind, and whether the path
// still names the locked file.
#include "pid_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "bind.hpp"
#include "failure.hpp"
#include "fakes/fake_shim.hpp"
#include "kill_chain.hpp"
#include "quern_session/procinfo.hpp"
#include "quern_test_support/files.hpp"
#include "quern_test_support/process.hpp"
#include "quern_test_support/runtime.hpp"
#include "quern_test_support/socket.hpp"
#include "timings.hpp"

namespace {

namespace fs = std::filesystem;
using quern_session::OsError;
using quern_test_support::lockable;
using quern_test_support::locked_file;
using quern_test_support::read_file;
using quernd::daemon::Failure;
using quernd::daemon::PidLock;

// ---------------------------------------------------------------- pid lock

class PidFile : public ::testing::Test {
 protected:
  // A temporary runtime directory; `path` is the daemon's pid file inside it, and `pid` is the
  // text a successful lock is expected to leave there.
  quern_test_support::TempRuntime dir;
  fs::path path = dir.runtime().daemon_pid_file();
  std::string pid = std::to_string(::getpid());
};

TEST_F(PidFile, Locking) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(const fs::path&)> setup;  // holds what must live on
    std::function<void(const fs::path&)> before_lock;             // runs between open and lock
    std::optional<std::string> error;                             // none: locked; else the error's text, without causes
    std::string content;                                          // of the file at the path afterwards
    // How many times the before_lock hook ran, which is the number of open attempts.
    int hook_calls;
  };
  const fs::path elsewhere = dir.runtime().root / "elsewhere";
  const fs::path link_target = dir.runtime().root / "target";
  auto none = [](const fs::path&) { return std::shared_ptr<void>(); };
  // Shared by the hooks by reference and reset to 0 for each case.
  int calls = 0;
  const std::vector<Case> cases = {
      {"missing file is created", none, {}, {}, pid, 0},
      {"a longer stale pid leaves no digit behind",
       [](const fs::path& p) {
         // A stale value longer than the pid: the expected content is exactly `pid`, so the file
         // must be truncated before the pid is written.
         quern_fakes::write_file(p, "99999999999999999999");
         return std::shared_ptr<void>();
       },
       {},
       {},
       pid,
       0},
      {"held by another: refused, content untouched",
       [](const fs::path& p) { return locked_file(p, "4242"); },
       {},
       "pid file " + path.string() + " is held by another daemon (EAGAIN: Try again)",
       "4242",
       0},
      {"removed between open and lock: opened again",
       none,
       [&](const fs::path& p) {
         // Only the first attempt loses its file, so a second open succeeds: two hook calls.
         if (++calls == 1) fs::remove(p);
       },
       {},
       pid,
       2},
      {"replaced between open and lock: opened again",
       none,
       [&](const fs::path& p) {
         // Renaming another file onto the path makes the opened file differ from the one the path
         // names; the second attempt leaves the path alone.
         if (++calls > 1) return;
         quern_fakes::write_file(elsewhere, "777");
         fs::rename(elsewhere, p);
       },
       {},
       pid,
       2},
      {"eight changes in a row", none, [&](const fs::path& p) { ++calls, fs::remove(p); },
       "pid file " + path.string() + " keeps changing under us", "", 8},
  };
  for (const Case& c : cases) {
    calls = 0;
    // Each case starts without a file at the path, whatever the previous case left there.
    fs::remove(path);
    // `held` keeps whatever the setup made (such as another holder's lock) alive until the end of
    // the case.
    auto held = c.setup(path);
    std::function<void()> hook;
    // Cases without before_lock pass an empty std::function.
    if (c.before_lock) hook = [&] { c.before_lock(path); };
    {
      // The inner scope destroys the PidLock before `held` is released, so the check after it sees
      // whether every lock was given up.
      auto locked = quernd::daemon::lock_pid_file(path, hook);
      if (c.error) {
        ASSERT_FALSE(locked) << c.name;
        EXPECT_EQ(locked.error(), (Failure{*c.error, {}})) << c.name;
      } else {
        ASSERT_TRUE(locked) << c.name << ": " << locked.error().text;
        // The path is not lockable while this PidLock holds it, which shows the lock is on the
        // file the path names now.
        EXPECT_FALSE(lockable(path)) << c.name << ": the file at the path is not the locked one";
        EXPECT_NE(::fcntl(locked->native_handle(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
      }
      EXPECT_EQ(read_file(path), c.content) << c.name;
      EXPECT_EQ(calls, c.hook_calls) << c.name;
    }
    held.reset();
    // With both the PidLock and `held` gone, the file is either gone or free to lock again.
    EXPECT_TRUE(!fs::exists(path) || lockable(path)) << c.name << ": a lock outlived its PidLock";
  }
}

TEST_F(PidFile, MissingFileIsCreatedWithMode0600) {
  // A 022 umask would turn a requested 0644 into 0644, so a 0600 result shows the mode itself is
  // 0600. The umask is restored before any assertion can return.
  const mode_t saved = ::umask(022);
  auto locked = quernd::daemon::lock_pid_file(path);
  ::umask(saved);
  ASSERT_TRUE(locked) << locked.error().text;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PidFile, SymlinkIsFollowed) {
  const fs::path target = dir.runtime().root / "real.pid";
  quern_fakes::write_file(target, "123456789");
  fs::create_symlink(target, path);
  auto locked = quernd::daemon::lock_pid_file(path);
  ASSERT_TRUE(locked) << locked.error().text;
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(target), pid);
  EXPECT_FALSE(lockable(target));
}

TEST_F(PidFile, OpenFailureCarriesTheOsErrorAsCause) {
  // The parent directory does not exist, so the open fails with ENOENT, which appears as the
  // failure's one cause.
  const fs::path missing_dir = dir.runtime().root / "no" / "quernd.pid";
  auto locked = quernd::daemon::lock_pid_file(missing_dir);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), (Failure{"pid file " + missing_dir.string(), {OsError::from_errno(ENOENT).what()}}));
}

TEST_F(PidFile, ReleaseUnlocksAndKeepsTheFile) {
  auto locked = quernd::daemon::lock_pid_file(path);
  ASSERT_TRUE(locked);
  // The descriptor number is kept so the test can check later that it was closed.
  const int fd = locked->native_handle();
  {
    // A moved-from lock releases nothing.
    PidLock moved = std::move(*locked);
    { PidLock gone = std::move(*locked); }
    EXPECT_FALSE(lockable(path));
    EXPECT_EQ(moved.native_handle(), fd);
  }
  // Leaving the scope destroys `moved`, which unlocks and closes the file but leaves it and the
  // pid in place.
  EXPECT_TRUE(lockable(path));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file was not closed";
  EXPECT_EQ(read_file(path), pid);
}

TEST_F(PidFile, LockAtTellsWhetherThePathStillNamesTheFile) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool locked;
  };
  const fs::path other = dir.runtime().root / "other";
  const std::vector<Case> cases = {
      {"same file", [] {}, true},
      {"path removed", [&] { fs::remove(path); }, false},
      {"path names another file", [&] { quern_fakes::write_file(other, ""), fs::rename(other, path); }, false},
  };
  const fs::path keep = dir.runtime().root / "keep";
  for (const Case& c : cases) {
    fs::remove(path);
    fs::remove(keep);
    quern_fakes::write_file(path, "");
    // The hard link still reaches the opened file after the path is removed or renamed over, so
    // `keep` shows whether that file ended up locked.
    fs::create_hard_link(path, keep);  // reaches the opened file after the path changed
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    c.change();
    // lock_at reports no error in any of these cases; its inner optional holds a lock only when
    // the path still names the file behind `fd`.
    auto result = quernd::daemon::lock_at(fd, path);
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    EXPECT_EQ(result->has_value(), c.locked) << c.name;
    EXPECT_EQ(lockable(keep), !c.locked) << c.name;
    if (!c.locked) {
      // When the path no longer names the file, lock_at closes the descriptor it was given.
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.name << ": the file was not closed";
    }
  }
}

}  // namespace
