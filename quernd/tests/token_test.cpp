// The data plane's access token: how it is drawn and how it is compared.
#include "token.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace dp = quernd::data_plane;

// Fixed digits for from_digits, so each case below is the same 64 lowercase hex digits with one
// known edit.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Token, IsSixtyFourLowercaseHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    // generate can fail, so the error's text is shown before anything is read from the token.
    auto token = dp::Token::generate();
    ASSERT_TRUE(token) << token.error().what();
    const std::string& digits = token->secret();
    ASSERT_EQ(digits.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << digits;
    seen.insert(digits);
  }
  // Eight draws must give eight different secrets; a repeated secret would leave the set smaller
  // than 8.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Token, MatchesOnlyItsExactBytes) {
  const auto token = dp::Token::from_digits(TOKEN);
  std::string upper = TOKEN;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  std::string last_wrong = TOKEN;
  last_wrong.back() = '0';
  std::string first_wrong = TOKEN;
  first_wrong.front() = 'f';
  // Only the exact bytes match: changed case, 63 or 65 digits, empty, a change at the first or the
  // last byte, a leading space and 64 NUL bytes all fail.
  const std::pair<std::string, bool> cases[] = {
      {TOKEN, true},
      {upper, false},
      {TOKEN.substr(0, 63), false},
      {TOKEN + "0", false},
      {"", false},
      {last_wrong, false},
      {first_wrong, false},
      {" " + TOKEN.substr(1), false},
      {std::string(64, '\0'), false},
  };
  for (const auto& [candidate, expected] : cases) {
    EXPECT_EQ(token.matches(candidate), expected) << "[" << candidate << "]";
  }
}

}  // namespace
