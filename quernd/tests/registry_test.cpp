/*
 * Tests the registry that judges, starts, greets, lists and clears sessions, each kept as a
 * manifest and a socket under the runtime's sessions directory. The RegistryTest fixture owns a
 * temporary runtime, one io_context and one shared child list; it writes manifests whose shim pid
 * is this test process and places fake shims, jammed sockets or dead socket files at chosen paths,
 * then runs a fresh Registry's coroutines to completion on that io_context. Parameterized suites
 * cover probe outcomes, ownership verdicts, discard, open and the shim's first report line, while
 * single tests cover sweep, list, spawn arguments, time limits and one run of the real
 * quern-session binary. Environment variables set inside a test pick which fake script stands in
 * as the shim, so SetUp and TearDown clear them, and TearDown kills and collects every child the
 * registry held.
 */
#include "registry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_shim.hpp"
#include "quern_protocol/bytes.hpp"
#include "quern_protocol/json_writer.hpp"
#include "quern_protocol/message.hpp"
#include "quern_session/manifest.hpp"
#include "quern_session/procinfo.hpp"
#include "quern_test_support/files.hpp"
#include "quern_test_support/process.hpp"
#include "quern_test_support/runtime.hpp"
#include "quern_test_support/socket.hpp"
#include "timings.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = quern_protocol::message;
using namespace std::chrono_literals;
using quern_fakes::Behaviour;
using quern_fakes::FakeShim;
using quern_fakes::JammedSocket;
using quern_protocol::Bytes;
using quernd::Timings;
using quernd::registry::Ownership;
using quernd::registry::Probe;
using quernd::registry::Registry;
using quernd::supervisor::TreeRoot;
using PtyId = msg::PtyId;
using quern_test_support::dead_socket;
using quern_test_support::read_file;

// The boot id each registry gets by default and each manifest from `manifest` records, so Alive
// and Stale manifests match the daemon's boot unless a case changes one side.
const std::string BOOT = "boot-of-this-test";

// The product's timings with the probe, reply or report limit shortened, for
// a test that waits that limit out.
Timings short_probe() {
  Timings t = Timings::product();
  // ProbeTest bounds a jammed probe to between this limit and 500 ms more, and the sweep and open
  // tests use it so a jammed socket costs half a second.
  t.probe = 500ms;
  return t;
}
Timings short_reply() {
  Timings t = Timings::product();
  // The list test's silent shim never answers, so the listing must last at least this long and
  // less than 2 s more.
  t.reply = 500ms;
  return t;
}
Timings short_report() {
  Timings t = Timings::product();
  // expect_spawn_fails_at_the_report_limit requires the failed spawn to take between 1 s and 2 s.
  t.report = 1s;
  return t;
}

// What a session's manifest says about its shim.
enum class Man { None, Unreadable, Alive, Stale, OtherBoot, NoBootId };
// What is found at a socket path.
enum class Sock { None, DeadFile, Listening, AnswersListed, Jammed };

// Starts `args`; in a process group of its own when `own_group`, as a shim
// that has left the daemon's group.
pid_t spawn(std::vector<std::string> args, bool own_group = false) {
  // The shared helper starts the process without collecting it; the caller or TearDown must
  // collect it.
  return quern_test_support::spawn({.argv = std::move(args), .own_group = own_group});
}

// Signal 0 sends nothing; kill only reports whether the pid exists and may be signalled.
bool runs(pid_t pid) { return ::kill(pid, 0) == 0; }

// The fake scripts are chosen by setting QUERN_SESSION_BIN to this path.
std::string script(const char* name) { return (quern_fakes::scripts_dir() / name).native(); }

// Each test gets its own runtime directory, so sessions laid out by one test are never seen by
// another.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does for its whole life
    // A test sets these with setenv after SetUp, so an earlier test that failed midway could
    // otherwise leave its fake shim selected.
    for (const char* v : {"QUERN_SESSION_BIN", "QUERN_FAKE_REPORT", "QUERN_FAKE_RECORD"}) ::unsetenv(v);
  }
  void TearDown() override {
    // Every shim a spawn starts is held in `children`; killing and waiting each one keeps fake and
    // real shims from outliving the test.
    for (pid_t pid : children.held()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Cleared again so the next suite in this binary starts with none of them set.
    for (const char* v : {"QUERN_SESSION_BIN", "QUERN_FAKE_REPORT", "QUERN_FAKE_RECORD"}) ::unsetenv(v);
  }

  // Builds a new Registry on each call, all sharing the fixture's runtime and child list; passing
  // std::nullopt for `boot` plays a daemon that has no boot id.
  Registry registry(std::optional<std::string> boot = BOOT, const Timings& timings = Timings::product()) {
    return Registry(dir.runtime(), std::move(boot), children, timings);
  }
  // The computed socket and manifest names for an id; a manifest may record a different socket
  // path than this.
  fs::path socket_of(const std::string& id) { return dir.runtime().session_socket(PtyId{id}); }
  fs::path manifest_of(const std::string& id) { return dir.runtime().session_manifest(PtyId{id}); }

  // The manifest of a session whose shim is this test process.
  boost::json::object manifest(const std::string& id, Man kind, const fs::path& recorded) {
    // The pid is this running process and the recorded start time is its real one, which is what
    // makes Man::Alive judge as alive.
    auto m = quern_fakes::manifest_json(id, ::getpid(), recorded, BOOT);
    if (kind == Man::Stale) {
      // The same pid, but another process than the one recorded.
      auto& secs = m["started_at"].as_object()["secs"];
      // One second later than the real start: for a recorded 1000 the manifest says 1001, so the
      // pid runs but no longer matches.
      secs = secs.as_int64() + 1;
    } else if (kind == Man::OtherBoot) {
      m["boot_id"] = "an-earlier-boot";
    } else if (kind == Man::NoBootId) {
      // An empty boot id in the manifest; the ownership suite expects NoBootId for it, as for a
      // daemon without one.
      m["boot_id"] = "";
    }
    return m;
  }

  // Lays out one session: its manifest at the computed name, recording the
  // socket `recorded` (the computed name when none), and what is found there.
  void lay_out(const std::string& id, Man man, Sock sock, std::optional<fs::path> recorded = std::nullopt) {
    // The socket placed is the recorded path, so a case can record one path while the computed
    // name holds something else.
    fs::path socket = recorded.value_or(socket_of(id));
    if (man == Man::Unreadable) {
      // Truncated JSON, so decoding the manifest fails.
      quern_fakes::write_file(manifest_of(id), "{\"id\": \"truncated");
    } else if (man != Man::None) {
      quern_fakes::write_file(manifest_of(id), boost::json::serialize(manifest(id, man, socket)));
    }
    // Placing happens even without a manifest; Sock::None leaves the path empty.
    place(socket, sock);
  }

  void place(const fs::path& socket, Sock sock) {
    // Fakes are appended in call order, and later tests pick them out by index, so the order of
    // lay_out calls matters.
    switch (sock) {
      case Sock::None: break;
      case Sock::DeadFile: dead_socket(socket); break;
      // The fake shim serves on the fixture's io_context, so it only answers while `run` is
      // driving that context.
      case Sock::Listening: shims.push_back(std::make_unique<FakeShim>(io.get_executor(), socket)); break;
      case Sock::AnswersListed:
        shims.push_back(std::make_unique<FakeShim>(io.get_executor(), socket, Behaviour{.answer = msg::Listed{}}));
        break;
      // Kept alive in the fixture until the test ends, so the socket stays jammed for every probe
      // in it.
      case Sock::Jammed: jammed.push_back(std::make_unique<JammedSocket>(socket)); break;
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Runs the io_context until `task` finishes and returns its value; fake shims placed on the
    // same context are served meanwhile.
    return quern_test_support::run(io, std::move(task));
  }

  // Spawns the shim that QUERN_SESSION_BIN names with a short report limit:
  // the spawn fails with `text` at that limit and leaves the shim running.
  void expect_spawn_fails_at_the_report_limit(const std::string& launch, const std::string& text) {
    const Timings timings = short_report();
    auto start = std::chrono::steady_clock::now();

    // A throwaway registry with the short report limit; the shim it starts is still recorded in
    // the fixture's `children`.
    auto spawned = run(registry(BOOT, timings).spawn_shim(PtyId{"s"}, Bytes::copy_from(launch)));

    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error().what(), text);
    EXPECT_GE(took, timings.report);
    // At least the whole limit, but under a second past it, so the failure comes from that limit
    // and not from a later one.
    EXPECT_LT(took, timings.report + 1s);
    ASSERT_EQ(children.held().size(), 1u);
    // The shim is only given up on: it stays held and running for TearDown to kill.
    EXPECT_TRUE(runs(children.held()[0])) << "the shim was killed";
  }

  // Shared by the registry's coroutines, the fake shims and timers, all driven through `run`.
  boost::asio::io_context io;
  quern_test_support::TempRuntime dir;
  // One list shared by every Registry the fixture builds, so a shim spawned through any of them is
  // visible to assertions and to TearDown.
  quernd::reaper::Children children;
  std::vector<std::unique_ptr<FakeShim>> shims;
  std::vector<std::unique_ptr<JammedSocket>> jammed;
};

// ---- probe ----

struct ProbeCase {
  const char* name;
  Sock at_path;
  std::string path_suffix;  // appended to the sessions directory
  const char* outcome;      // "live", "dead" or the Failed error's text
};
// gtest prints the case's name instead of its bytes in failure messages.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public RegistryTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, TellsLiveDeadAndFailed) {
  const auto& c = GetParam();
  // String concatenation because every suffix begins with "/"; for "/file/x.sock" a plain file
  // named file is written first so the socket's parent is not a directory.
  fs::path path = dir.sessions().native() + c.path_suffix;
  if (c.path_suffix == "/file/x.sock") quern_fakes::write_file(dir.sessions() / "file", "");
  place(path, c.at_path);

  const auto limit = short_probe().probe;
  auto start = std::chrono::steady_clock::now();
  // The limit given is the same value the timing checks below use.
  auto probed = run(quernd::registry::probe(path, limit));
  auto took = std::chrono::steady_clock::now() - start;

  // Failed carries an error whose text the table compares, such as "connect timed out" for a full
  // backlog.
  std::string outcome = probed.is<Probe::Live>()   ? "live"
                        : probed.is<Probe::Dead>() ? "dead"
                                                   : std::get<Probe::Failed>(probed.value).error.what();
  EXPECT_EQ(outcome, c.outcome);
  // Only a jammed socket makes the probe wait out its whole limit; every other case must settle
  // well under it.
  if (c.at_path == Sock::Jammed) {
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 500ms);
  } else {
    EXPECT_LT(took, 500ms);
  }
}

// path_too_long appends 121 bytes to the sessions directory, more than the 108-byte sun_path of a
// Unix socket address holds on Linux.
INSTANTIATE_TEST_SUITE_P(Paths, ProbeTest,
                         ::testing::Values(ProbeCase{"no_file", Sock::None, "/x.sock", "dead"},
                                           ProbeCase{"socket_file_without_listener", Sock::DeadFile, "/x.sock", "dead"},
                                           ProbeCase{"listener", Sock::Listening, "/x.sock", "live"},
                                           ProbeCase{"full_backlog", Sock::Jammed, "/x.sock", "connect timed out"},
                                           ProbeCase{"parent_is_a_file", Sock::None, "/file/x.sock",
                                                     "Not a directory (os error 20)"},
                                           ProbeCase{"path_too_long", Sock::None, "/" + std::string(120, 'x'),
                                                     "File name too long (os error 36)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ownership ----

struct OwnershipCase {
  const char* name;
  std::optional<std::string> daemon_boot;
  Man manifest;
  bool shim_gone;  // the recorded shim pid has no process
  Ownership verdict;
};
void PrintTo(const OwnershipCase& c, std::ostream* os) { *os << c.name; }

class OwnershipTest : public RegistryTest, public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(OwnershipTest, JudgesBootThenShimStartTime) {
  const auto& c = GetParam();
  auto json = manifest("s", c.manifest, socket_of("s"));
  if (c.shim_gone) {
    // Started and collected at once, so the pid recorded in the manifest has no process any more.
    pid_t child = spawn({"true"});
    ::waitpid(child, nullptr, 0);
    json["shim_pid"] = child;
  }
  // Round-trips the edited JSON through the real decoder, so the verdict is judged on a Manifest
  // as the registry reads one.
  auto m = quern_session::manifest::Manifest::decode(boost::json::serialize(json));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(registry(c.daemon_boot).ownership(*m), c.verdict);
}

// Boot is judged before the shim: another boot gives OtherBoot even though the recorded shim, this
// process, runs; only a matching boot goes on to compare start times.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, OwnershipTest,
    ::testing::Values(OwnershipCase{"daemon_without_boot_id", std::nullopt, Man::Alive, false, Ownership::NoBootId},
                      OwnershipCase{"manifest_with_empty_boot_id", BOOT, Man::NoBootId, false, Ownership::NoBootId},
                      OwnershipCase{"other_boot_even_with_the_shim_running", BOOT, Man::OtherBoot, false,
                                    Ownership::OtherBoot},
                      OwnershipCase{"shim_runs_since_the_recorded_time", BOOT, Man::Alive, false, Ownership::Alive},
                      OwnershipCase{"pid_reused_by_another_process", BOOT, Man::Stale, false, Ownership::Stale},
                      OwnershipCase{"shim_gone", BOOT, Man::Alive, true, Ownership::Stale}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- unlink and discard ----

TEST_F(RegistryTest, UnlinkRemovesBothFilesAndToleratesMissingOnes) {
  lay_out("s", Man::Alive, Sock::DeadFile);
  // Removes the socket at the computed name and the manifest; the next two calls require that
  // missing files raise nothing.
  registry().unlink(PtyId{"s"});
  EXPECT_FALSE(fs::exists(socket_of("s")));
  EXPECT_FALSE(fs::exists(manifest_of("s")));
  registry().unlink(PtyId{"s"});  // nothing left: nothing happens
  registry().unlink(PtyId{"never"});
}

struct DiscardCase {
  const char* name;
  int recorded_offset;  // seconds added to the shim's real start time
  bool recorded;        // whether a start time is given at all
  bool killed;
  bool own_group = true;  // false: in the daemon's (this test's) process group
};
void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }

class DiscardTest : public RegistryTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardTest, KillsOnlyTheRecordedShimAndRemovesOnlyItsFiles) {
  // A pid whose process is not the one recorded is never signalled, and its
  // session keeps its files; the recorded shim is killed, in the daemon's
  // own process group too, and only then loses them.
  const auto& c = GetParam();
  lay_out("s", Man::Alive, Sock::DeadFile);
  // A real process to discard; own_group false keeps it in this test's process group.
  pid_t shim = spawn({"sleep", "30"}, c.own_group);
  auto started = quern_session::procinfo::start_time(shim);
  ASSERT_TRUE(started.has_value());
  // An offset of 1 makes the recorded start time belong to no process this pid has been, as if the
  // pid were reused.
  started->secs += c.recorded_offset;

  // With no start time given, the test expects the pid never to be signalled.
  registry().discard(PtyId{"s"}, shim, c.recorded ? started : std::nullopt);

  int status = 0;
  if (c.killed) {
    // Blocks until the shim ends; it must have died of SIGKILL, not exited.
    ASSERT_EQ(::waitpid(shim, &status, 0), shim);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    // A signal takes a moment to end its target.
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(::waitpid(shim, &status, WNOHANG), 0) << "the process was signalled";
      std::this_thread::sleep_for(10ms);
    }
    ::kill(shim, SIGKILL);
    ::waitpid(shim, nullptr, 0);
  }
  // The files go only together with a kill; a shim left alone keeps its session's files.
  EXPECT_EQ(fs::exists(socket_of("s")), !c.killed);
  EXPECT_EQ(fs::exists(manifest_of("s")), !c.killed);
}

// in_the_daemons_group shares this test's process group, so the test finishing at all shows the
// kill reached only the shim.
INSTANTIATE_TEST_SUITE_P(Shims, DiscardTest,
                         ::testing::Values(DiscardCase{"recorded_shim", 0, true, true},
                                           DiscardCase{"pid_now_another_process", 1, true, false},
                                           DiscardCase{"no_recorded_start_time", 0, false, false},
                                           DiscardCase{"in_the_daemons_group", 0, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sweep ----

TEST_F(RegistryTest, SweepActsOnEachVerdictAndProbeOutcome) {
  struct Row {
    std::string id;
    Man man;
    Sock sock;
    bool manifest_stays;
    bool socket_stays;
    bool handed_back;
  };
  // For example "alive-dead" has a matching shim but no socket, so it is the one row handed back;
  // "stale-dead" loses both files, and "alive-failed" keeps both because its probe neither found
  // nor missed a listener.
  const std::vector<Row> rows{
      {"unreadable", Man::Unreadable, Sock::DeadFile, false, true, false},
      {"other-boot", Man::OtherBoot, Sock::Listening, false, false, false},
      {"no-boot-id", Man::NoBootId, Sock::DeadFile, true, true, false},
      {"alive-live", Man::Alive, Sock::Listening, true, true, false},
      {"stale-live", Man::Stale, Sock::Listening, true, true, false},
      {"alive-failed", Man::Alive, Sock::Jammed, true, true, false},
      {"stale-dead", Man::Stale, Sock::DeadFile, false, false, false},
      {"alive-dead", Man::Alive, Sock::None, true, false, true},
  };
  for (const auto& r : rows) lay_out(r.id, r.man, r.sock);
  // The recorded socket is probed, but only the computed names are removed.
  fs::path elsewhere = dir.runtime().root / "elsewhere.sock";
  // The manifest records elsewhere.sock, a dead socket, while the computed name holds another dead
  // socket file.
  lay_out("stale-elsewhere", Man::Stale, Sock::DeadFile, elsewhere);
  dead_socket(socket_of("stale-elsewhere"));

  // The short probe limit keeps the jammed row from stretching the sweep.
  auto handed_back = run(registry(BOOT, short_probe()).sweep());

  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(fs::exists(manifest_of(r.id)), r.manifest_stays);
    // symlink_status tests the directory entry itself without following it.
    EXPECT_EQ(fs::exists(fs::symlink_status(socket_of(r.id))), r.socket_stays);
  }
  EXPECT_FALSE(fs::exists(manifest_of("stale-elsewhere")));
  EXPECT_FALSE(fs::exists(socket_of("stale-elsewhere")));
  // Only the computed names are removed, so the recorded socket outside the sessions directory
  // stays.
  EXPECT_TRUE(fs::exists(elsewhere));

  ASSERT_EQ(handed_back.size(), 1u);
  EXPECT_EQ(handed_back[0].first, PtyId{"alive-dead"});
  const TreeRoot& root = handed_back[0].second;
  // The tree root handed back names the recorded shim, this process, with its real start time.
  EXPECT_EQ(root.shim_pid, ::getpid());
  EXPECT_EQ(root.started_at, quern_session::procinfo::start_time(::getpid()));

  // The other boot's shim was not probed; a live one got no frame.
  auto& other_boot = *shims[0];
  // Index 0 is the "other-boot" listener and 1 is "alive-live", the first two Listening rows in
  // table order.
  auto& alive_live = *shims[1];
  EXPECT_EQ(other_boot.accepted(), 0u);
  EXPECT_EQ(alive_live.accepted(), 1u);
  // The probe connected once and sent nothing, so a live shim sees no frame.
  EXPECT_TRUE(alive_live.received().empty());
}

TEST_F(RegistryTest, SweepWithoutBootIdRemovesOnlyUnreadableManifests) {
  lay_out("unreadable", Man::Unreadable, Sock::None);
  lay_out("stale-dead", Man::Stale, Sock::DeadFile);

  // Without a boot id no shim can be judged, so only manifests that cannot be read are removed.
  auto handed_back = run(registry(std::nullopt).sweep());

  EXPECT_TRUE(handed_back.empty());
  EXPECT_FALSE(fs::exists(manifest_of("unreadable")));
  EXPECT_TRUE(fs::exists(manifest_of("stale-dead")));
  EXPECT_TRUE(fs::exists(socket_of("stale-dead")));
}

TEST_F(RegistryTest, SweepWithoutSessionsDirectoryDoesNothing) {
  // The sweep is expected to return nothing and not to create the directory again.
  fs::remove(dir.sessions());
  EXPECT_TRUE(run(registry().sweep()).empty());
  EXPECT_FALSE(fs::exists(dir.sessions()));
}

// ---- open ----

struct OpenCase {
  const char* name;
  Man man;
  Sock sock;
  bool launch;
  std::string outcome;  // "greeted", or the error's text
  bool manifest_stays;
  bool socket_stays;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTest : public RegistryTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, FollowsTheFirstProbeAndTheSessionFiles) {
  const auto& c = GetParam();
  // A started shim shows itself by its report.
  ::setenv("QUERN_SESSION_BIN", script("bad-line").c_str(), 1);
  lay_out("s", c.man, c.sock);
  std::optional<Bytes> launch;
  // The launch record is only passed when the case asks; without it a dead session cannot be
  // started.
  if (c.launch) launch = Bytes::copy_from(R"({"type":"attach","id":"s","cols":80,"rows":24})");

  // The short probe limit keeps the jammed case under a second.
  auto opened = run(registry(BOOT, short_probe()).open(PtyId{"s"}, launch));

  EXPECT_EQ(opened ? std::string("greeted") : opened.error().what(), c.outcome);
  EXPECT_EQ(fs::exists(manifest_of("s")), c.manifest_stays);
  EXPECT_EQ(fs::exists(fs::symlink_status(socket_of("s"))), c.socket_stays);
  // The bad-line script reports "cannot open a pty", so this outcome means a shim was started and
  // must be held.
  bool started = c.outcome == "spawning the shim: cannot open a pty";
  EXPECT_EQ(children.held().size(), started ? 1u : 0u);
}

const std::string NO_SUCH = "no such pty";
const std::string STARTED = "spawning the shim: cannot open a pty";
// The manifest's shim pid is this process, so the message names this test's own pid.
const std::string ALIVE = "pty's shim (pid " + std::to_string(::getpid()) + ") is alive but its socket does not answer";
const std::string NO_BOOT = "cannot tell whether the pty is alive: no boot id to tell the pty's shim from a stranger";

// Cases are grouped by the first probe: live or failed, dead without a readable manifest, and dead
// judged by the manifest.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OpenTest,
    ::testing::Values(
        // Live: the manifest is not even read.
        OpenCase{"live", Man::Unreadable, Sock::Listening, false, "greeted", true, true},
        OpenCase{"live_with_launch", Man::Stale, Sock::Listening, true, "greeted", true, true},
        OpenCase{"live_wrong_answer", Man::None, Sock::AnswersListed, true,
                 "peer answered Listed { entries: [] } where Welcome was expected", false, true},
        OpenCase{"failed", Man::Stale, Sock::Jammed, true, "cannot tell whether the pty is alive: connect timed out",
                 true, true},
        // Dead, no readable manifest.
        OpenCase{"socket_file_only", Man::None, Sock::DeadFile, false, NO_SUCH, false, false},
        OpenCase{"socket_file_only_with_launch", Man::None, Sock::DeadFile, true, STARTED, false, false},
        OpenCase{"nothing", Man::None, Sock::None, false, NO_SUCH, false, false},
        OpenCase{"nothing_with_launch", Man::None, Sock::None, true, STARTED, false, false},
        OpenCase{"unreadable_manifest_only", Man::Unreadable, Sock::None, false, NO_SUCH, true, false},
        OpenCase{"unreadable_manifest_and_socket_file", Man::Unreadable, Sock::DeadFile, false, NO_SUCH, false, false},
        // Dead, judged by the manifest.
        OpenCase{"stale", Man::Stale, Sock::DeadFile, false, NO_SUCH, false, false},
        OpenCase{"stale_with_launch", Man::Stale, Sock::DeadFile, true, STARTED, false, false},
        OpenCase{"other_boot", Man::OtherBoot, Sock::DeadFile, false, NO_SUCH, false, false},
        OpenCase{"other_boot_with_launch", Man::OtherBoot, Sock::DeadFile, true, STARTED, false, false},
        OpenCase{"alive", Man::Alive, Sock::DeadFile, false, ALIVE, true, true},
        OpenCase{"alive_with_launch", Man::Alive, Sock::DeadFile, true, ALIVE, true, true},
        OpenCase{"no_boot_id_with_launch", Man::NoBootId, Sock::DeadFile, true, NO_BOOT, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, OpenGivesUpAfterAHundredDeadProbesAndLeavesTheShimRunning) {
  ::setenv("QUERN_SESSION_BIN", script("ok-unbound").c_str(), 1);
  auto start = std::chrono::steady_clock::now();

  auto opened = run(registry().open(PtyId{"s"}, Bytes::copy_from("{}")));

  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().what(), "no such pty");
  // 100 probes 20 ms apart take at least 2 s; the 4 s bound keeps the probes from waiting much
  // longer each.
  EXPECT_GE(took, 100 * 20ms);
  EXPECT_LT(took, 4s);
  ASSERT_EQ(children.held().size(), 1u);
  // Giving up on the session does not kill the shim, which stays held.
  EXPECT_TRUE(runs(children.held()[0])) << "the shim was killed";
}

TEST_F(RegistryTest, OpenProbesUntilTheStartedShimListens) {
  // "err: bind" counts as success: the open goes on probing, and greets
  // whatever comes to listen on the computed socket.
  ::setenv("QUERN_SESSION_BIN", script("err-bind").c_str(), 1);
  // A listener appears 300 ms after the open starts, well inside its probing, on the computed
  // socket the open keeps probing.
  boost::asio::steady_timer later(io, 300ms);
  later.async_wait([&](auto) { place(socket_of("s"), Sock::Listening); });

  auto opened = run(registry().open(PtyId{"s"}, Bytes::copy_from("{}")));

  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  ASSERT_EQ(shims.size(), 1u);
  // The open sends exactly one Hello with version 1 and nothing else.
  EXPECT_EQ(shims[0]->received(), std::vector<msg::Message>{msg::Hello{{1}}});
}

// ---- spawn_shim ----

struct ReportCase {
  const char* name;
  std::string printed;  // printf %b escapes
  std::string error;    // empty: success
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportTest : public RegistryTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTest, JudgesTheFirstLine) {
  const auto& c = GetParam();
  ::setenv("QUERN_SESSION_BIN", script("report").c_str(), 1);
  ::setenv("QUERN_FAKE_REPORT", c.printed.c_str(), 1);

  // The default registry uses the product's report limit; each of these scripts reports at once.
  auto spawned = run(registry().spawn_shim(PtyId{"s"}, Bytes::copy_from("{}")));

  EXPECT_EQ(spawned ? std::string() : spawned.error().what(), c.error);
  // Success or not, the script was started and stays held.
  EXPECT_EQ(children.held().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReportTest,
    ::testing::Values(
        ReportCase{"ok", "ok", ""}, ReportCase{"ok_newline", "ok\\n", ""},
        ReportCase{"ok_padded_crlf", "   ok\\r\\n", ""}, ReportCase{"ok_unicode_spaces", "\u00a0ok\u2003\\n", ""},
        ReportCase{"ok_then_more_lines", "ok\\nerr: nothing\\n", ""}, ReportCase{"err_bind", "err: bind", ""},
        ReportCase{"err_bind_with_text", "err: bind: Address already in use\\n", ""},
        ReportCase{"capital_ok", "OK\\n", "spawning the shim: OK"},
        ReportCase{"eight_bytes_of_err_bind", "err: bin\\n", "spawning the shim: err: bin"},
        ReportCase{"longer_word", "okay\\n", "spawning the shim: okay"},
        ReportCase{"bad_line_trimmed", "  no pty here \\r\\n", "spawning the shim: no pty here"},
        ReportCase{"end_of_file", "", "spawning the shim: "},
        ReportCase{"not_utf8", "\\0377ok\\n", "stream did not contain valid UTF-8"},
        ReportCase{"longest_line", std::string(4095, 'x') + "\\n", "spawning the shim: " + std::string(4095, 'x')},
        ReportCase{"line_over_the_limit", std::string(4096, 'x') + "\\n",
                   "spawning the shim: report line longer than 4096 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, AReportLineThatNeverEndsFailsAtTheLimitAtOnce) {
  // A shim that writes without end is refused as soon as its line passes
  // the limit, without buffering more or waiting for the report's time.
  ::setenv("QUERN_SESSION_BIN", script("endless-line").c_str(), 1);
  // The 5 s bound shows the limit on the line's length ends the wait, not the report limit.
  const auto started = std::chrono::steady_clock::now();
  auto spawned = run(registry().spawn_shim(PtyId{"s"}, Bytes::copy_from("{}")));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error().what(), "spawning the shim: report line longer than 4096 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(RegistryTest, SpawnFailsWithTheProgramAndTheSystemError) {
  fs::path plain = dir.runtime().root / "not-executable";
  quern_fakes::write_file(plain, "#!/bin/sh\necho ok\n");
  // An empty program name fails like a missing file; a file without execute permission fails with
  // EACCES.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"/nonexistent/quern-session", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {plain.native(), "Permission denied (os error 13)"},
  };
  for (const auto& [bin, why] : rows) {
    ::setenv("QUERN_SESSION_BIN", bin.c_str(), 1);
    auto spawned = run(registry().spawn_shim(PtyId{"s"}, Bytes::copy_from("{}")));
    ASSERT_FALSE(spawned.has_value());
    // The error names the program path as given, then the system's text with its errno.
    EXPECT_EQ(spawned.error().what(), "spawning the shim: " + bin + ": " + why);
  }
  // A failed exec leaves no child held.
  EXPECT_TRUE(children.held().empty());
}

TEST_F(RegistryTest, SpawnHandsTheShimItsArgumentsRuntimeAndLaunchRecordAsTheyAre) {
  // The record arrives byte for byte and then end of file; the arguments are
  // "--id" and the id; QUERN_RUNTIME_DIR is the registry's root whatever was
  // inherited.
  fs::path record = dir.runtime().root / "record";
  fs::create_directory(record);
  ::setenv("QUERN_SESSION_BIN", script("record").c_str(), 1);
  ::setenv("QUERN_FAKE_RECORD", record.c_str(), 1);
  ::setenv("QUERN_RUNTIME_DIR", "/somewhere/else", 1);
  // The explicit length of 20 keeps the embedded NUL and the 0xff byte, which a C string would cut
  // off.
  std::string launch = std::string("{\"type\":\"attach\"}\n\0\xff", 20);
  // 200 KiB is more than a default Linux pipe holds, so the whole record only arrives if it is
  // written while the shim reads.
  launch += std::string(200 * 1024, 'x');  // more than a pipe holds at once
  std::string id = "a session id with spaces";

  // The launch passes through a pipe to the record script, which copies its stdin, args and
  // runtime dir into files.
  auto spawned = run(registry().spawn_shim(PtyId{id}, Bytes::copy_from(launch)));
  ::unsetenv("QUERN_RUNTIME_DIR");

  ASSERT_TRUE(spawned.has_value()) << spawned.error().what();
  // One argument per line: "--id", then the id with its spaces kept as a single argument.
  EXPECT_EQ(read_file(record / "args"), "--id\n" + id + "\n");
  // The root of the registry's runtime wins over the inherited /somewhere/else.
  EXPECT_EQ(read_file(record / "runtime_dir"), dir.runtime().root.native());
  EXPECT_TRUE(read_file(record / "stdin") == launch) << "the launch record changed on its way";

  // An empty record still succeeds, and the shim sees end of file at once.
  auto empty = run(registry().spawn_shim(PtyId{id}, Bytes()));
  ASSERT_TRUE(empty.has_value()) << empty.error().what();
  EXPECT_EQ(read_file(record / "stdin"), "");
}

TEST_F(RegistryTest, SpawnStopsWaitingForTheReportAtTheReportLimit) {
  ::setenv("QUERN_SESSION_BIN", script("late").c_str(), 1);
  // The late script reports only after the limit has passed.
  expect_spawn_fails_at_the_report_limit("{}", "spawning the shim: shim did not report in time");
}

TEST_F(RegistryTest, SpawnGivesUpHandingTheLaunchToAShimThatNeverReadsAtTheReportLimit) {
  // A launch record larger than a pipe holds at once, to a shim that never
  // reads its standard input: the write ends after the report's limit.
  ::setenv("QUERN_SESSION_BIN", script("deaf").c_str(), 1);
  // 256 KiB of environment makes the record larger than the pipe, so the write blocks on a shim
  // that never reads.
  const std::string launch = R"({"type":"attach","id":"s","env":{"BIG":")" + std::string(256 * 1024, 'x') + R"("}})";
  expect_spawn_fails_at_the_report_limit(launch, "spawning the shim: handing the shim its launch: write timed out");
}

// ---- list ----

TEST_F(RegistryTest, ListOfNoSessionsIsEmpty) { EXPECT_TRUE(run(registry().list()).empty()); }

TEST_F(RegistryTest, ListGathersAnsweringShimsInDirectoryOrderAndLeavesTheOthersOut) {
  // An entry with the given id and a sequence under epoch 1, with no exit.
  auto entry = [](const char* id, std::uint64_t seq) { return msg::PtyEntry{{id}, {1, seq}, std::nullopt}; };
  const std::map<std::string, std::vector<msg::PtyEntry>> answers{
      {"two-entries", {entry("a", 1), entry("b", 2)}},
      {"one-entry", {entry("c", 3)}},
  };
  // std::map walks ids alphabetically, so "one-entry" is laid out first and becomes shims[0].
  for (const auto& [id, entries] : answers) {
    lay_out(id, Man::Alive, Sock::None);
    shims.push_back(
        std::make_unique<FakeShim>(io.get_executor(), socket_of(id), Behaviour{.list_answer = msg::Listed{entries}}));
  }
  lay_out("silent", Man::Alive, Sock::None);
  shims.push_back(
      std::make_unique<FakeShim>(io.get_executor(), socket_of("silent"), Behaviour{.list_answer = std::nullopt}));
  // This fake answers the greeting with Listed, so the listing drops it like a shim that cannot be
  // asked.
  lay_out("wrong-welcome", Man::Alive, Sock::AnswersListed);
  lay_out("stale-dead", Man::Stale, Sock::DeadFile);
  lay_out("alive-dead", Man::Alive, Sock::DeadFile);
  lay_out("unreadable", Man::Unreadable, Sock::DeadFile);

  std::vector<msg::PtyEntry> expected;
  // The expected entries follow the order the manifest listing gives the sessions, not the map's
  // order.
  auto order = quern_session::manifest::Manifest::list(dir.runtime());
  ASSERT_TRUE(order.has_value());
  for (const auto& m : order->first)
    if (auto it = answers.find(m.id.text); it != answers.end())
      expected.insert(expected.end(), it->second.begin(), it->second.end());

  const Timings timings = short_reply();
  auto start = std::chrono::steady_clock::now();
  auto entries = run(registry(BOOT, timings).list());
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(entries, expected);
  // The silent shim is waited on for the full reply limit before the listing goes on without it.
  EXPECT_GE(took, timings.reply) << "the silent shim was waited for";
  EXPECT_LT(took, timings.reply + 2s);
  // Listing removes a stale session whose socket is dead, but keeps an alive one and an unreadable
  // manifest.
  EXPECT_FALSE(fs::exists(manifest_of("stale-dead")));
  EXPECT_FALSE(fs::exists(socket_of("stale-dead")));
  EXPECT_TRUE(fs::exists(manifest_of("alive-dead")));
  EXPECT_TRUE(fs::exists(manifest_of("unreadable")));
  // The answering shim got exactly a Hello and then a List request.
  EXPECT_EQ(shims[0]->received(), (std::vector<msg::Message>{msg::Hello{{1}}, msg::List{}}));
}

TEST_F(RegistryTest, TheDaemonsOwnSocketIsNeverProbed) {
  // A manifest that records the daemon's own socket, by its path or by
  // another name of the same file, counts as a failed probe for the listing
  // and the sweep: the daemon is never greeted, nothing is listed or handed
  // back, and the session's files stay, even with no file at that path.
  const fs::path own = dir.runtime().daemon_socket();
  const fs::path hard = dir.runtime().root / "hard.sock";
  const fs::path soft = dir.runtime().root / "soft.sock";
  // First with the daemon's socket served by a fake, reached also through a hard link and a
  // symbolic link; then with no file at that path at all.
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "the daemon listens" : "no file at the daemon's socket path");
    shims.clear();
    std::error_code ignored;
    // Files from the previous pass are removed, ignoring any that are missing.
    for (const auto& p : {own, hard, soft}) fs::remove(p, ignored);
    std::vector<std::pair<std::string, fs::path>> recorded{{"by-path", own}};
    if (listening) {
      shims.push_back(std::make_unique<FakeShim>(
          io.get_executor(), own,
          Behaviour{.list_answer = msg::Listed{{msg::PtyEntry{{"me"}, {1, 1}, std::nullopt}}}}));
      // A hard link is another name of the same socket file, so comparing paths alone would not
      // recognise it.
      fs::create_hard_link(own, hard);
      fs::create_symlink(own, soft);
      recorded.emplace_back("hard-link", hard);
      recorded.emplace_back("symbolic-link", soft);
    }
    // Stale: a probe that found nothing would remove the files.
    for (const auto& [id, path] : recorded) lay_out(id, Man::Stale, Sock::None, path);

    EXPECT_TRUE(run(registry().list()).empty());
    EXPECT_TRUE(run(registry().sweep()).empty());

    if (listening) {
      // The fake answering for the daemon must never be connected to.
      EXPECT_EQ(shims[0]->accepted(), 0u) << "the daemon's socket was probed";
    }
    // Treated as a failed probe, each session keeps its manifest.
    for (const auto& [id, path] : recorded) EXPECT_TRUE(fs::exists(manifest_of(id))) << id;
  }
}

// ---- with the real shim ----

TEST_F(RegistryTest, OpensGreetsAndListsASessionOfTheRealShim) {
  // A session with no shim is started by spawning quern-session, greeted,
  // found again on its socket without a second spawn, and listed.
  char exe[4096];
  // readlink does not add a terminating NUL, so one byte is kept free and set by hand.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // The real shim binary is expected beside this test executable.
  fs::path shim_bin = fs::path(exe).replace_filename("quern-session");
  ASSERT_TRUE(fs::exists(shim_bin)) << shim_bin;
  ::setenv("QUERN_SESSION_BIN", shim_bin.c_str(), 1);
  // Built without a boot id, this registry reads the machine's own, the same one the real shim
  // writes into its manifest.
  Registry reg(dir.runtime(), children, Timings::product());  // this machine's boot id, as the shim records it
  ASSERT_TRUE(reg.boot_id().has_value());

  msg::Attach attach;
  attach.id = PtyId{"real"};
  attach.cols = 80;
  attach.rows = 24;
  attach.argv = {"/bin/sh", "-c", "sleep 60"};
  // The launch record is an Attach message serialized as compact JSON, here asking for a long
  // sleep inside the session.
  auto launch = Bytes::copy_from(quern_protocol::json::write_compact(msg::Message(attach).serialize()));
  // The first open finds no session, spawns the shim and greets it once it listens.
  auto opened = run(reg.open(PtyId{"real"}, launch));
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  ASSERT_EQ(children.held().size(), 1u);

  auto manifest = reg.manifest(PtyId{"real"});
  ASSERT_TRUE(manifest.has_value());
  // The manifest the real shim wrote records the very pid the registry holds, and judges as Alive.
  EXPECT_EQ(manifest->shim_pid, children.held()[0]);
  EXPECT_EQ(reg.ownership(*manifest), Ownership::Alive);

  // The second open finds the socket live and greets it without spawning.
  auto again = run(reg.open(PtyId{"real"}, launch));
  ASSERT_TRUE(again.has_value()) << again.error().what();
  EXPECT_EQ(children.held().size(), 1u) << "a second shim was started";

  auto entries = run(reg.list());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, PtyId{"real"});
  // The session's child still runs, so its entry has no exit yet.
  EXPECT_FALSE(entries[0].exited.has_value());

  ::killpg(manifest->pgid, SIGKILL);
}

}  // namespace
