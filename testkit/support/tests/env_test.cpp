/*
 * Checks that environment() matches whole names and that ScopedEnv restores variables when it goes
 * out of scope.
 */
#include "quern_test_support/env.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace quern_test_support;

// Exactly one occurrence is required, so a duplicated entry fails the check too.
bool has(const std::vector<std::string>& env, const std::string& entry) { return std::ranges::count(env, entry) == 1; }

TEST(Environment, ReplacesAndRemovesWholeNamesOnly) {
  ScopedEnv guard;
  guard.set("QT_KEEP", "1");
  // Names that extend QT_KEEP and QT_GONE show that a mere prefix does not match.
  guard.set("QT_KEEP_LONGER", "2");
  guard.set("QT_GONE", "3");
  guard.set("QT_GONE_NOT", "4");
  const auto env = environment({"QT_KEEP=new", "QT_ADDED=5"}, {"QT_GONE"});
  EXPECT_TRUE(has(env, "QT_KEEP=new"));
  EXPECT_FALSE(has(env, "QT_KEEP=1"));
  EXPECT_TRUE(has(env, "QT_KEEP_LONGER=2"));
  EXPECT_TRUE(has(env, "QT_ADDED=5"));
  EXPECT_FALSE(has(env, "QT_GONE=3"));
  EXPECT_TRUE(has(env, "QT_GONE_NOT=4"));
}

TEST(ScopedEnv, RestoresSetAndUnsetVariables) {
  ::setenv("QT_WAS_SET", "before", 1);
  ::unsetenv("QT_WAS_UNSET");
  {
    ScopedEnv guard("QT_WAS_SET", std::nullopt);
    guard.set("QT_WAS_UNSET", "now");
    // Set twice, the guard restores newest first and so ends at the first saved state: unset.
    guard.set("QT_WAS_UNSET", "again");
    EXPECT_EQ(std::getenv("QT_WAS_SET"), nullptr);
    EXPECT_STREQ(std::getenv("QT_WAS_UNSET"), "again");
  }
  EXPECT_STREQ(std::getenv("QT_WAS_SET"), "before");
  EXPECT_EQ(std::getenv("QT_WAS_UNSET"), nullptr);
  ::unsetenv("QT_WAS_SET");
}

}  // namespace
