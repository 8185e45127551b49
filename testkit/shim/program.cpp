/*
 * Starts the session's program on a new pty and wraps the running child. start builds every argv
 * and environment string before fork, opens the pty at the plan's size and forks. The child makes
 * itself a session leader with the pty as its controlling terminal, then execs. A close-on-exec
 * status pipe lets the parent tell a successful exec (the pipe simply closes) from a failed step
 * (a ChildFailure record arrives). The resulting Program owns the master descriptor; reap, resize
 * and redraw all act through it and the child's pid.
 */
#include "program.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "quern_session/os_error.hpp"

extern char** environ;

namespace quern_shim {
namespace {

std::string os_text(int err) { return quern_session::OsError::from_errno(err).what(); }

// Reads the current descriptor flags and ORs in the new one, so flags already set are kept.
bool set_fd_flag(int fd, int flag) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | flag) == 0;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The inherited environment with the plan's entries added or replaced.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry with no '=' has its whole text taken as its name. For example, with "PATH=/bin"
    // inherited and {PATH: /x} in the plan, the inherited entry is dropped and "PATH=/x" is
    // appended after the kept entries.
    std::string_view name = entry.substr(0, entry.find('='));
    if (!extra.contains(std::string(name))) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into v's strings, so v must outlive the result and stay unchanged; the
// trailing null ends the array as execvp and environ require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What the child tells the parent through the status pipe when it fails
// before exec: the step and its errno.
struct ChildFailure {
  int step;
  int err;
};
// The steps in the order the child runs them; the parent maps the number back to a message.
enum Step : int { SETSID, CONTROLLING_TTY, DUP, CHDIR, EXEC };

[[noreturn]] void child_failed(int status_fd, Step step) {
  // errno is captured first, before the write can change it; the record is small enough for a
  // single pipe write.
  ChildFailure f{step, errno};
  (void)!::write(status_fd, &f, sizeof f);
  ::_exit(127);
}

// In the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(int slave, int status_fd, const char* cwd, char** argv, char** envp) {
  // Clears any signal mask inherited from the shim so the program starts with no blocked signals.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // the shim ignores it; the program must not

  // setsid drops the child's link to the shim's session; TIOCSCTTY then makes the slave its
  // controlling terminal.
  if (::setsid() < 0) child_failed(status_fd, SETSID);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_failed(status_fd, CONTROLLING_TTY);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(slave, fd) < 0) child_failed(status_fd, DUP);
  }
  // A slave numbered 0 to 2 is already one of the standard descriptors and must stay open.
  if (slave > 2) ::close(slave);
  // Descriptors the shim inherited without close-on-exec stay out of the session too.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (cwd != nullptr && ::chdir(cwd) < 0) child_failed(status_fd, CHDIR);
  environ = envp;
  ::execvp(argv[0], argv);
  // Reached only when execvp returns, which means it failed.
  child_failed(status_fd, EXEC);
}

}  // namespace

std::expected<Program, std::string> Program::start(const LaunchPlan& plan) {
  if (plan.argv.empty()) return std::unexpected("no program to start");

  // Everything the child needs is built before the fork.
  std::vector<std::string> args = plan.argv;
  std::vector<std::string> env = merged_environment(plan.env);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  winsize size{};
  size.ws_col = plan.cols;
  size.ws_row = plan.rows;
  int master = -1, slave = -1;
  // A plan with zero cols or rows gives the pty a zero window size.
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    return std::unexpected("openpty: " + os_text(errno));
  }
  char name[128];
  // ttyname_r returns its error number instead of setting errno, so name_err is preferred when
  // choosing the text at the error path.
  int name_err = ::ttyname_r(slave, name, sizeof name);
  if (name_err != 0 || !set_fd_flag(master, FD_CLOEXEC) || !set_fd_flag(slave, FD_CLOEXEC) ||
      !set_nonblocking(master)) {
    int err = name_err != 0 ? name_err : errno;
    ::close(master);
    ::close(slave);
    return std::unexpected("preparing the pty: " + os_text(err));
  }
  std::string tty = name;
  // "/dev/pts/3" becomes "pts/3".
  if (tty.starts_with("/dev/")) tty.erase(0, 5);

  int status[2];
  // Close-on-exec is what makes a successful exec close the child's write end without the child
  // writing anything.
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(master);
    ::close(slave);
    return std::unexpected("pipe: " + os_text(err));
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(status[0]);
    exec_child(slave, status[1], plan.cwd ? plan.cwd->c_str() : nullptr, argv.data(), envp.data());
  }
  // errno is kept before the closes below can change it.
  int fork_err = errno;
  ::close(slave);
  ::close(status[1]);
  if (pid < 0) {
    ::close(master);
    ::close(status[0]);
    return std::unexpected("fork: " + os_text(fork_err));
  }

  // The status pipe closes on a successful exec; a failed step writes its record.
  ChildFailure failure{};
  ssize_t n;
  do {
    // The parent's own write end is already closed, so read returns 0 once the child execs, or a
    // full record if a step failed.
    n = ::read(status[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // Any read that is not a whole record is taken as a successful start.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    // The failed child exits with 127; waiting here means it does not linger as a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    std::string err = os_text(failure.err);
    switch (failure.step) {
      case EXEC: return std::unexpected("cannot start " + plan.argv[0] + ": " + err);
      case CHDIR: return std::unexpected("cannot enter " + *plan.cwd + ": " + err);
      case SETSID: return std::unexpected("setsid: " + err);
      case CONTROLLING_TTY: return std::unexpected("TIOCSCTTY: " + err);
      default: return std::unexpected("dup2: " + err);
    }
  }
  return Program(pid, master, std::move(tty));
}

Program::Program(Program&& other) noexcept
    : pid_(other.pid_), master_(other.master_), tty_(std::move(other.tty_)), reaped_(other.reaped_) {
  // The moved-from object neither closes the master nor waits on the pid.
  other.master_ = -1;
  other.reaped_ = true;
}

Program::~Program() {
  // Closing the master hangs up the terminal: the program gets SIGHUP.
  if (master_ >= 0) ::close(master_);
}

std::optional<Ended> Program::reap() {
  if (reaped_) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // r is 0 while the program runs; errors such as ECHILD also give nothing. Once reaped_ is set,
  // the pid is never waited on again, since it may be reused.
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(status)) return Ended{WEXITSTATUS(status), std::nullopt};
  return Ended{std::nullopt, WTERMSIG(status)};
}

bool Program::resize(std::uint16_t cols, std::uint16_t rows) {
  winsize before{};
  if (::ioctl(master_, TIOCGWINSZ, &before) != 0) return false;
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  // The whole winsize is compared, pixel fields included, so an identical request is not sent and
  // triggers no SIGWINCH.
  if (std::memcmp(&before, &size, sizeof size) == 0) return false;  // as the kernel compares them
  return ::ioctl(master_, TIOCSWINSZ, &size) == 0;
}

void Program::redraw() {
  // tcgetpgrp gives -1 on failure and the signal is then skipped.
  pid_t group = ::tcgetpgrp(master_);
  if (group > 0) ::killpg(group, SIGWINCH);
}

}  // namespace quern_shim
