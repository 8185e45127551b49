// quern-session: hosts one terminal session. Started as `quern-session --id
// <id>` with the client's attach on standard input; reports "ok" (or "err:
// bind" when another shim serves the id, or an error text) on one line of
// standard output, then serves the session socket until the program ends.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "listener.hpp"
#include "manifest_file.hpp"
#include "program.hpp"
#include "quern_protocol/message.hpp"
#include "quern_session/paths.hpp"
#include "session.hpp"
#include "std_streams.hpp"

namespace msg = quern_protocol::message;
using quern_shim::LaunchPlan;
using quern_shim::read_stdin;
using quern_shim::report;

namespace {

int g_child_signal_write = -1;

void on_child_signal(int) {
  int saved = errno;
  (void)!::write(g_child_signal_write, "c", 1);
  errno = saved;
}

// A pipe that becomes readable whenever a child ends; returns its read end.
int child_signal_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_child_signal_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_child_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &sa, nullptr) != 0) return -1;
  return fds[0];
}

// Names the session in its program's environment.
constexpr const char* SESSION_VARIABLE = "QUERN_SESSION";

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The program to start, from the launch record: its argv, else $SHELL (the
// record's env first), else /bin/sh.
std::expected<LaunchPlan, std::string> launch_plan(std::string_view record, const msg::PtyId& id) {
  auto decoded = msg::Message::deserialize(record);
  if (!decoded) return std::unexpected("launch record: " + decoded.error().text);
  const auto* attach = decoded->get<msg::Attach>();
  if (attach == nullptr) return std::unexpected("launch record is " + std::string(decoded->tag()) + ", not attach");
  if (attach->id != id) return std::unexpected("launch record is for another pty");

  LaunchPlan plan{attach->argv, attach->cwd, attach->env, attach->cols, attach->rows};
  if (plan.argv.empty()) {
    auto from_record = plan.env.find("SHELL");
    const char* inherited = std::getenv("SHELL");
    std::string shell = from_record != plan.env.end() ? from_record->second : inherited ? inherited : "";
    plan.argv.push_back(shell.empty() ? "/bin/sh" : shell);
  }
  // C strings end at NUL, which JSON text may hold; '=' cannot be in a name.
  for (const auto& a : plan.argv) {
    if (holds_nul(a)) return std::unexpected("launch record: argv holds a NUL byte");
  }
  if (plan.cwd && holds_nul(*plan.cwd)) return std::unexpected("launch record: cwd holds a NUL byte");
  for (const auto& [name, value] : plan.env) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value)) {
      return std::unexpected("launch record: bad env name \"" + name + "\"");
    }
  }
  // The program learns which session it runs in (a client inside it refuses
  // to attach to it); an id holding NUL cannot be said, and nothing else may
  // be said in its place.
  ::unsetenv(SESSION_VARIABLE);
  plan.env.erase(SESSION_VARIABLE);
  if (!holds_nul(id.text)) plan.env[SESSION_VARIABLE] = id.text;
  return plan;
}

std::uint64_t wall_clock_micros() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 3 || std::string_view(argv[1]) != "--id") {
    report("usage: quern-session --id <id>");
    return 2;
  }
  const msg::PtyId id{argv[2]};
  // A session of its own: the shim outlives the daemon and its terminal.
  ::setsid();

  auto plan = launch_plan(read_stdin(), id);
  if (!plan) {
    report(plan.error());
    return 1;
  }

  auto runtime = quern_session::paths::Runtime::from_env();
  if (auto ensured = runtime.ensure(); !ensured) {
    report("runtime dir: " + ensured.error().what());
    return 1;
  }
  const auto socket = runtime.session_socket(id);
  const auto manifest = runtime.session_manifest(id);

  auto listener = quern_shim::bind_session_socket(socket);
  if (!listener) {
    report(listener.error().taken ? "err: bind: " + listener.error().text : listener.error().text);
    return 1;
  }
  int child_signal = child_signal_pipe();
  if (child_signal < 0) {
    ::unlink(socket.c_str());
    report("SIGCHLD pipe: " + std::string(std::strerror(errno)));
    return 1;
  }

  auto program = quern_shim::Program::start(*plan);
  if (!program) {
    ::unlink(socket.c_str());
    report(program.error());
    return 1;
  }

  pid_t pgid = ::getpgid(program->pid());
  if (auto written = quern_shim::write_own_manifest(manifest, id, socket, program->pid(),
                                                    pgid > 0 ? pgid : program->pid(), program->tty());
      !written) {
    ::unlink(socket.c_str());
    report(written.error());
    return 1;  // the program is hung up as the pty closes
  }
  report("ok");

  quern_shim::Session session(
      quern_shim::SessionSetup{id, wall_clock_micros(), *listener, child_signal, socket, manifest}, *program);
  session.run();
  return 0;
}
