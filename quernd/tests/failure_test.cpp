// The start-up errors: their chain of causes and the report that shows it.
#include "failure.hpp"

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
#include "fakes/fake_shim.hpp"
#include "kill_chain.hpp"
#include "pid_lock.hpp"
#include "quern_session/procinfo.hpp"
#include "quern_test_support/files.hpp"
#include "quern_test_support/process.hpp"
#include "quern_test_support/runtime.hpp"
#include "quern_test_support/socket.hpp"
#include "timings.hpp"

namespace {

using quern_session::OsError;
using quernd::daemon::Failure;

// ---------------------------------------------------------------- errors

TEST(Report, Format) {
  // Each case pairs a Failure, a top phrase with its list of causes, with the exact text report()
  // must give for it; the empty list of the first case stands for no causes.
  struct Case {
    const char* name;
    Failure failure;
    std::string report;
  };
  // The cases pin the layout: no causes gives only the Error line; a single cause is indented four
  // spaces without an index; two or more get indices right-aligned in a field of five and a colon,
  // so "0" has four spaces before it and "10" three; later lines of a cause line up under its
  // text, seven spaces in, and an empty line inside a cause still gets its indent.
  const std::vector<Case> cases = {
      {"no cause", {"unknown flag --x", {}}, "Error: unknown flag --x\n"},
      {"one cause",
       {"runtime dir", {"Permission denied (os error 13)"}},
       "Error: runtime dir\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {"two causes",
       {"bind /r/s.sock", {"outer", "inner"}},
       "Error: bind /r/s.sock\n\nCaused by:\n    0: outer\n    1: inner\n"},
      {"one cause of several lines",
       {"top", {"first\nsecond\n\nfourth"}},
       "Error: top\n\nCaused by:\n    first\n    second\n    \n    fourth\n"},
      {"several causes of several lines",
       {"top", {"a\nb", "c"}},
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      {"two-digit indices stay in a field of five",
       {"top", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"}},
       "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
       "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
  };
  // The case's name is streamed into the message so that a mismatch says which layout broke.
  for (const Case& c : cases) EXPECT_EQ(quernd::daemon::report(c.failure), c.report) << c.name;
}

TEST(Failure, ContextPutsThePhraseOnTopOfTheChain) {
  // Failure::os gives a failure whose top phrase is the OsError's own text and whose cause list is
  // empty.
  const Failure inner = Failure::os(OsError::from_errno(ENOENT));
  EXPECT_EQ(inner, (Failure{OsError::from_errno(ENOENT).what(), {}}));
  // Each context call pushes the current top phrase to the front of the causes and puts its own
  // phrase on top, so after two calls the chain reads start-up, then the pid file phrase, then the
  // OS text.
  const Failure twice = inner.context("pid file /r/quernd.pid").context("start-up");
  EXPECT_EQ(twice, (Failure{"start-up", {"pid file /r/quernd.pid", OsError::from_errno(ENOENT).what()}}));
}

}  // namespace
