// The data plane's endpoint file and its JSON form.
#include "data_plane.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quern_test_support/files.hpp"
#include "quern_test_support/runtime.hpp"
#include "timings.hpp"

namespace {

namespace asio = boost::asio;
namespace dp = quernd::data_plane;
using namespace std::chrono_literals;
using quern_test_support::read_file;

// A 64-character hex secret, so the expected JSON can be spelled out in full around it.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// --- the endpoint file ---

TEST(Endpoint, JsonHasItsKeysInOrderAndNoWhiteSpace) {
  // Keys come in alphabetical order (launched_at, port, token), with the port and time as bare
  // numbers and only the token quoted.
  EXPECT_EQ(dp::endpoint_json(dp::Endpoint{TOKEN, 5173, 1700000000123}),
            R"({"launched_at":1700000000123,"port":5173,"token":")" + TOKEN + R"("})");
  EXPECT_EQ(dp::millis_since_epoch(std::chrono::system_clock::time_point(1234567891ms)), 1234567891u);
  // A time before the epoch gives 1, never zero or a wrapped-around unsigned value.
  EXPECT_EQ(dp::millis_since_epoch(std::chrono::system_clock::time_point(-5ms)), 1u) << "before the epoch";
}

// Each test gets its own io_context and temporary runtime. Members initialise in declaration
// order, so dir exists before runtime refers into it, and runtime before temporary is built from
// its root.
class EndpointFile : public ::testing::Test {
 protected:
  asio::io_context io;
  quern_test_support::TempRuntime dir;
  const quern_session::paths::Runtime& runtime = dir.runtime();
  // The temporary name the tests expect the writer to use: the process id after a fixed prefix in
  // the runtime root.
  std::filesystem::path temporary = runtime.root / ("quernd-data.tmp-" + std::to_string(::getpid()));

  // Binds for one origin with the product timings. A bind error becomes an exception, so the test
  // fails here rather than go on without a plane.
  dp::DataPlane bound() {
    auto plane = dp::DataPlane::bind({"http://localhost:5173"}, io.get_executor(), quernd::Timings::product());
    if (!plane) throw std::runtime_error(plane.error().what());
    return std::move(*plane);
  }
};

TEST_F(EndpointFile, HoldsThisRunsPortTokenAndStartWithMode0600) {
  // Taken before binding, so the plane's launch time can only be equal or later.
  const auto before = dp::millis_since_epoch(std::chrono::system_clock::now());
  auto plane = bound();
  const auto e = plane.endpoint();
  // Zero would mean no real port was bound.
  EXPECT_NE(e.port, 0);
  EXPECT_EQ(e.token, plane.token().secret());
  EXPECT_GE(e.launched_at, before);
  ::umask(077);
  ASSERT_TRUE(plane.write_endpoint(runtime));
  ::umask(022);
  EXPECT_EQ(read_file(runtime.data_endpoint()), dp::endpoint_json(e));
  struct stat st {};
  ASSERT_EQ(::stat(runtime.data_endpoint().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // After a successful write nothing is left at the temporary name.
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(EndpointFile, ReplacesAnEarlierFileAndWhateverStandsAtTheTemporaryName) {
  // An earlier file is replaced whole; a leftover temporary file of another
  // mode, or a link planted at its name, never receives the token.
  auto plane = bound();
  std::ofstream(runtime.data_endpoint()) << "an older run's file";
  const auto victim = runtime.root / "victim";
  std::ofstream(victim) << "not to be written";

  // Longer than the new JSON, so a reuse without truncation would leave trailing dots in the
  // result; its 0644 mode would show in the mode check below.
  std::ofstream(temporary) << "a leftover of another mode, longer than the new text will be................";
  ::chmod(temporary.c_str(), 0644);
  ASSERT_TRUE(plane.write_endpoint(runtime));
  EXPECT_EQ(read_file(runtime.data_endpoint()), dp::endpoint_json(plane.endpoint()));
  struct stat st {};
  ASSERT_EQ(::stat(runtime.data_endpoint().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link at the temporary name: writing must neither follow it into victim nor leave the
  // endpoint itself a link.
  std::filesystem::create_symlink(victim, temporary);
  ASSERT_TRUE(plane.write_endpoint(runtime));
  EXPECT_EQ(read_file(victim), "not to be written");
  EXPECT_EQ(read_file(runtime.data_endpoint()), dp::endpoint_json(plane.endpoint()));
  EXPECT_FALSE(std::filesystem::is_symlink(runtime.data_endpoint()));
}

TEST_F(EndpointFile, AFailedWriteLeavesTheEarlierFileAlone) {
  auto plane = bound();
  std::ofstream(runtime.data_endpoint()) << "earlier";
  // A directory at the final name cannot be replaced by a file.
  const auto blocked = runtime.root / "blocked";
  // Under this second root the endpoint's name is taken by a directory, which also holds an entry.
  std::filesystem::create_directories(blocked / "quernd-data.json" / "x");
  quern_session::paths::Runtime other{blocked};
  auto written = plane.write_endpoint(other);
  EXPECT_FALSE(written);
  // The file under the first root keeps its text; a failed write touches nothing else.
  EXPECT_EQ(read_file(runtime.data_endpoint()), "earlier");
}

}  // namespace
