#include "zephlink/server/CookieHeader.h"

#include <gtest/gtest.h>

namespace zephlink {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CookieHeader, ReadsPairsInOnePassWithinItsCaps) {
  struct Case {
    std::string header;
    Pairs cookies;
  };
  const std::vector<Case> cases = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2;", {{"a", "1"}, {"b", "2"}}},
      {"a=1;  b=2", {{"a", "1"}, {" b", "2"}}},  // one blank is skipped, no more
      {"a=; b=x=y", {{"a", ""}, {"b", "x=y"}}},
      {"=a=1", {{"a", "1"}}},
      {"novalue", {}},
      {"", {}},
      {"a=1; tail", {{"a", "1"}}},
      {std::string(CookieHeader::kMaxBytes + 1, 'a'), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieHeader::parse(c.header), c.cookies) << c.header.substr(0, 40);

  std::string many;
  for (int i = 0; i < 100; ++i) many += "k" + std::to_string(i) + "=v;";
  EXPECT_EQ(CookieHeader::parse(many).size(), CookieHeader::kMaxCookies);
  // Long runs of one kind of character once made the parser recurse through the whole header.
  std::string deep = "a=" + std::string(CookieHeader::kMaxBytes - 2, 'x');
  EXPECT_EQ(CookieHeader::parse(deep), (Pairs{{"a", std::string(CookieHeader::kMaxBytes - 2, 'x')}}));
  EXPECT_EQ(CookieHeader::parse(std::string(CookieHeader::kMaxBytes, ';')), (Pairs{}));
}

}  // namespace
}  // namespace zephlink
