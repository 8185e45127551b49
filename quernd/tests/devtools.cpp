// Headless Chromium driven over its DevTools protocol on a pipe.
#include "devtools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "quern_test_support/env.hpp"
#include "quern_test_support/files.hpp"

#ifndef QUERN_CHROMIUM
// Without a build-time path the macro is empty, and find_chromium skips that step.
#define QUERN_CHROMIUM ""
#endif

namespace quernd_e2e::devtools {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Search order: the QUERN_CHROMIUM variable, taken as set without an executable check; then the
// build-time path if executable; then each PATH directory in order, trying four names in each.
// With PATH unset, /usr/bin and /bin are searched. An empty PATH entry makes a bare name, checked
// against the working directory.
std::optional<std::string> find_chromium() {
  if (const char* set = std::getenv("QUERN_CHROMIUM"); set && *set) return std::string(set);
  if (std::string built = QUERN_CHROMIUM; !built.empty() && ::access(built.c_str(), X_OK) == 0) return built;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
      fs::path p = fs::path(d) / name;
      if (::access(p.c_str(), X_OK) == 0) return p.native();
    }
  }
  return std::nullopt;
}

// One end of a socket pair stays here as pipe_. The other end is given to the child as both
// descriptor 3 and 4, which --remote-debugging-pipe reads commands from and writes answers to, so
// one bidirectional socket carries both directions.
Browser::Browser(const std::string& chromium, const fs::path& dir) : err_(dir / "chromium.err") {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  pipe_ = quern_session::Fd(ends[0]);
  // Above the descriptors the child is given, so that no dup lands on itself.
  quern_session::Fd theirs(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
  ::close(ends[1]);
  if (theirs.get() < 0) throw std::runtime_error("fcntl");

  // Its own profile, home and temporary directory, so that nothing of it
  // outlives the test's directory (killed, it cleans up nothing).
  const fs::path profile = dir / "chromium";
  fs::create_directories(profile / "tmp");
  std::vector<std::string> argv{chromium,
                                "--headless",
                                "--remote-debugging-pipe",
                                "--disable-gpu",
                                "--disable-dev-shm-usage",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--no-proxy-server",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + profile.native()};
  // Chromium's sandbox does not start when run as root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  // Home, config, cache and temporary directories all point inside the profile.
  const std::vector<std::string> env = quern_test_support::environment(
      {"HOME=" + profile.native(), "XDG_CONFIG_HOME=" + (profile / "config").native(),
       "XDG_CACHE_HOME=" + (profile / "cache").native(), "TMPDIR=" + (profile / "tmp").native()});
  // In its own process group, so the destructor can kill its helpers with it. Output goes to files
  // in dir, and stderr is kept for describe.
  process_ = quern_test_support::Process({.argv = argv,
                                          .env = env,
                                          .dups = {{theirs.get(), 3}, {theirs.get(), 4}},
                                          .opens = {{STDIN_FILENO, "/dev/null", O_RDONLY},
                                                    {STDOUT_FILENO, dir / "chromium.out", O_WRONLY | O_CREAT | O_TRUNC},
                                                    {STDERR_FILENO, err_, O_WRONLY | O_CREAT | O_TRUNC}},
                                          .own_group = true});
}

Browser::~Browser() {
  // The browser's helpers are in its group.
  if (process_.pid() > 0) ::killpg(process_.pid(), SIGKILL);
  // Reaps the process once the whole group has been killed.
  process_.end();
}

std::string Browser::describe() const {
  std::string err = quern_test_support::read_file(err_);
  // Only the last 4000 bytes are kept, marked with a leading "..." when cut.
  if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
  return "chromium's stderr:\n" + err;
}

// Sends one NUL-terminated command with a fresh id, adding sessionId for page-level commands, then
// reads until the answer with that id arrives or limit passes. pending_ keeps unread bytes across
// calls, so a partial message or one read past the answer is kept for later. Unparsable messages,
// events and answers to other ids are dropped.
json::object Browser::call(const std::string& method, json::object params, const std::string& session,
                           std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_++;
  json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = json::serialize(message);
  text.push_back('\0');
  for (std::size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE. A zero-byte
    // send is treated as failure too.
    const ssize_t n = ::send(pipe_.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(method + ": the browser does not read any more\n" + describe());
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Messages end with a NUL; events (no id) and other answers are passed by.
    for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
      const std::string one = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      boost::system::error_code ec;
      json::value v = json::parse(one, ec);
      const json::object* o = ec ? nullptr : v.if_object();
      const json::value* got = o ? o->if_contains("id") : nullptr;
      // A negative, fractional or non-numeric id is skipped along with events.
      if (got == nullptr || !got->is_number() || got->to_number<std::uint64_t>() != id) continue;
      if (const json::value* error = o->if_contains("error")) {
        throw std::runtime_error(method + ": " + json::serialize(*error));
      }
      const json::value* result = o->if_contains("result");
      return result && result->is_object() ? result->as_object() : json::object{};
    }
    // Recomputed each pass. With a 5000 ms limit and 4990 ms gone, poll waits at most 10 ms; under
    // 1 ms left truncates to 0 and throws.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) throw std::runtime_error(method + ": no answer within " + std::to_string(limit.count()) + " ms");
    pollfd p{pipe_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll");
    // A signal or an expired poll goes back to check pending_ and the deadline again.
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a read error means the browser closed its end.
    if (n <= 0) throw std::runtime_error(method + ": the browser has gone\n" + describe());
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// An isolated browser context, whose id can be passed to open so pages share no cookies or storage
// with others.
std::string Browser::new_context() {
  return std::string(call("Target.createBrowserContext").at("browserContextId").as_string());
}

Page Browser::open(const std::string& url, const std::string& context) {
  json::object params{{"url", url}};
  if (!context.empty()) params["browserContextId"] = context;
  std::string target(call("Target.createTarget", std::move(params)).at("targetId").as_string());
  // flatten makes the page's traffic come over the same pipe, addressed by sessionId, which
  // Page::call adds to each command.
  std::string session(
      call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).at("sessionId").as_string());
  return Page(*this, std::move(target), std::move(session));
}

json::object Page::call(const std::string& method, json::object params) {
  return browser_->call(method, std::move(params), session_);
}

// returnByValue brings the result back as JSON, and awaitPromise waits for a returned promise to
// settle. A script exception is thrown, and a result with no value, such as undefined, comes back
// as null.
json::value Page::evaluate(const std::string& expression) {
  json::object r =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (const json::value* thrown = r.if_contains("exceptionDetails")) {
    throw std::runtime_error("the page's script threw: " + json::serialize(*thrown));
  }
  const json::value* result = r.if_contains("result");
  const json::value* value = result && result->is_object() ? result->as_object().if_contains("value") : nullptr;
  return value ? *value : json::value(nullptr);
}

// Polls every 50 ms, treating any truthy result as done and any failure as not yet. It evaluates
// at least once even with a zero limit, and returns false once the deadline has passed.
bool Page::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    try {
      // While a document is replaced there is none to evaluate in.
      const json::value v = evaluate("Boolean(" + expression + ")");
      if (v.is_bool() && v.as_bool()) return true;
    } catch (const std::runtime_error&) {
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void Page::navigate(const std::string& url) {
  json::object r = call("Page.navigate", {{"url", url}});
  // Page.navigate can answer without an error yet report the load failure in errorText.
  if (const json::value* error = r.if_contains("errorText")) {
    throw std::runtime_error("navigating to " + url + ": " + json::serialize(*error));
  }
}

// Each character is a keyDown carrying its text followed by a keyUp. A newline becomes Enter with
// key code 13 and a carriage return as its text.
void Page::type(std::string_view text) {
  for (char c : text) {
    json::object down;
    json::object up;
    if (c == '\n') {
      down = {{"type", "keyDown"},           {"key", "Enter"}, {"code", "Enter"},
              {"windowsVirtualKeyCode", 13}, {"text", "\r"},   {"unmodifiedText", "\r"}};
      up = {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
    } else {
      const std::string key(1, c);
      down = {{"type", "keyDown"}, {"key", key}, {"text", key}, {"unmodifiedText", key}};
      up = {{"type", "keyUp"}, {"key", key}};
    }
    call("Input.dispatchKeyEvent", std::move(down));
    call("Input.dispatchKeyEvent", std::move(up));
  }
}

void Page::resize_window(int width, int height) {
  // Window calls are browser-level, so they go without the page's session and name the target
  // instead.
  const json::object window = browser_->call("Browser.getWindowForTarget", {{"targetId", target_}});
  browser_->call("Browser.setWindowBounds",
                 {{"windowId", window.at("windowId")}, {"bounds", {{"width", width}, {"height", height}}}});
}

std::string Page::screenshot() {
  const json::object r = call("Page.captureScreenshot", {{"format", "png"}});
  const json::string& data = r.at("data").as_string();
  // decoded_size is an upper bound: 8 characters ending in two padding characters give room for 6
  // bytes, but only 4 are written, so the string is cut to the count decode reports.
  std::string png(boost::beast::detail::base64::decoded_size(data.size()), '\0');
  const auto [written, read] = boost::beast::detail::base64::decode(png.data(), data.data(), data.size());
  png.resize(written);
  return png;
}

}  // namespace quernd_e2e::devtools
