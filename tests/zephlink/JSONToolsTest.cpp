/*
 * Pins down the path, filter, merge and difference functions of JSONTools, mostly with tables of
 * cases run through one loop. getPathValue walks a dotted path and gives an empty result where it
 * finds nothing, while a malformed array index or replacement throws, so the two outcomes are
 * tested apart. Much of the rest concerns cost: paths are limited in steps and in work, and a
 * PathBudget passed by the caller makes several paths draw on one limit.
 */
#include "zephlink/util/JSONTools.h"

#include <gtest/gtest.h>

namespace zephlink {
namespace {

const Json kPerson = Json::parse(R"({"a": {"b": 7}, "list": [10, 20], "name": "Bob", "n": "n\u00e9\ud83c\udfb5"})");

TEST(JSONTools, PathsAndTextFunctionsGiveTheirValues) {
  struct Case {
    const char* path;
    std::optional<Json> expected;
  };
  // Empty steps between dots are skipped, so a..b reads as a.b. On a string, a step that is no
  // known method (first, TOUPPERCASE(), replace with one argument) leaves the text as it is, while
  // on a number or boolean a further step finds nothing. Arguments are split at the comma and keep
  // the blank after it: replace('o', '0') inserts blank, quote and 0, hence B '0b.
  const Case cases[] = {
      {"a.b", Json(7)},
      {"a..b", Json(7)},
      {".a.b.", Json(7)},
      {"list.1", Json(20)},
      {"list.5", std::nullopt},
      {"list.-1", std::nullopt},
      {"missing.x", std::nullopt},
      {"a.b.c", std::nullopt},
      {"name.toUpperCase()", Json("BOB")},
      {"name.toLowerCase()", Json("bob")},
      {"name.first", Json("Bob")},
      {"name.contains('o')", Json(true)},
      {"name.contains('x')", Json(false)},
      {"name.append('_x')", Json("Bob_x")},
      {"name.prefix('x_')", Json("x_Bob")},
      {"name.replace('o','0')", Json("B0b")},
      {"name.replace('o', '0')", Json("B '0b")},
      {"name.replace('o')", Json("Bob")},
      {"name.TOUPPERCASE()", Json("Bob")},
      {"name.replace('o','<$0>')", Json("B<o>b")},
      {"name.replace('o','\\$')", Json("B$b")},
      // An empty search goes between characters; cutting inside one would leave invalid UTF-8.
      {"n.replace('','-')", Json("-n-\u00e9-\U0001F3B5-")},
      {"value('abc')", Json("abc")},
      {"list.value('abc')", Json("abc")},
      {"name.contains('o').x", std::nullopt},
      {"", kPerson},
  };
  for (const auto& c : cases) {
    auto value = JSONTools::getPathValue(kPerson, c.path);
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.path;
    if (value) {
      EXPECT_TRUE(brelvox::json::strictEquals(*value, *c.expected)) << c.path << " gave " << value->dump();
    }
  }
}

TEST(JSONTools, BadIndexesAndReplacementsFail) {
  EXPECT_THROW(JSONTools::getPathValue(kPerson, "list.first"), std::invalid_argument);
  // In a replacement $0 stands for the match; $1 and a dollar at the end throw instead of being
  // inserted as text.
  EXPECT_THROW(JSONTools::getPathValue(kPerson, "name.replace('o','$1')"), std::invalid_argument);
  EXPECT_THROW(JSONTools::getPathValue(kPerson, "name.replace('o','x$')"), std::invalid_argument);
}

TEST(JSONTools, FiltersMatchObjectsAndArraysWithStrictEquality) {
  const Json member = Json::parse(R"({"role": "player", "room": 2, "tags": ["a", "b", "c"],
                                      "seat": {"row": 1, "side": "left"}, "nums": [{"n": 1}, {"n": 2}]})");
  struct Case {
    const char* filter;
    bool matches;
  };
  // Each key of the filter has to be met, and extra keys in the member do not matter. In arrays,
  // order and repetition are ignored, so ["a", "a"] is met by a single a. Numbers must agree in
  // kind too, so 2.0 does not match 2.
  const Case cases[] = {
      {R"({"role": "player"})", true},
      {R"({"role": "Player"})", false},
      {R"({"room": 2})", true},
      {R"({"room": 2.0})", false},
      {R"({"room": "2"})", false},
      {R"({"lamp": true})", false},
      {R"({"tags": ["c", "a"]})", true},
      {R"({"tags": ["a", "a"]})", true},
      {R"({"tags": ["d"]})", false},
      {R"({"tags": "a"})", false},
      {R"({"seat": {"row": 1}})", true},
      {R"({"seat": {"row": 2}})", false},
      {R"({"role": {"x": 1}})", false},
      {R"({"nums": [{"n": 2}]})", true},
      {R"({"nums": [{"n": 3}]})", false},
      {R"({})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONTools::matchesFilter(member, Json::parse(c.filter)), c.matches) << c.filter;
  EXPECT_FALSE(JSONTools::matchesFilter(Json("text"), Json::parse(R"({"role": "player"})")));
  // The empty filter matches an object, as in the last case above, but not an absent value.
  EXPECT_FALSE(JSONTools::matchesFilter(std::nullopt, Json::object()));
  EXPECT_FALSE(JSONTools::matchesFilterArray(Json::object(), Json::array()));
}

TEST(JSONTools, DifferencesAndMergesKeepTheirArgumentsApart) {
  const Json a = Json::parse(R"({"x": 1, "y": {"z": 2}, "only": 9})");
  const Json b = Json::parse(R"({"x": 1, "y": {"z": 3}, "w": 5})");
  // Keeps the keys that both sides hold with different values, and takes the value from the first:
  // x is equal, only and w stand on one side, so y remains.
  EXPECT_EQ(JSONTools::filterJSONObjects(a, b), Json::parse(R"({"y": {"z": 2}})"));
  EXPECT_EQ(JSONTools::filterJSONObjects(Json::parse(R"({"x": 1})"), Json::parse(R"({"x": 1.0})")),
            Json::parse(R"({"x": 1})"));

  const Json left = Json::parse(R"({"a": {"b": 1, "c": 2}, "l": [1]})");
  const Json right = Json::parse(R"({"a": {"c": 3}, "l": [2]})");
  // The right side wins: objects are merged key by key, so b survives, whereas arrays are replaced
  // and not joined.
  EXPECT_EQ(JSONTools::mergeJSONObjects(left, right), Json::parse(R"({"a": {"b": 1, "c": 3}, "l": [2]})"));
  EXPECT_EQ(left, Json::parse(R"({"a": {"b": 1, "c": 2}, "l": [1]})"));
  EXPECT_EQ(JSONTools::mergeJSONObjects(std::nullopt, right), right);

  EXPECT_EQ(JSONTools::listJSONArray(Json::parse("[1, \"x\"]")).size(), 2u);
  EXPECT_TRUE(JSONTools::listJSONArray(std::nullopt).empty());
}

}  // namespace
}  // namespace zephlink

namespace zephlink {
namespace {

TEST(JSONTools, AVeryLongMethodCallFromAPeerIsEvaluatedWithoutExhaustingTheStack) {
  const std::string letters(200000, 'a');
  auto value = JSONTools::getPathValue(Json::object(), "value('" + letters + "')");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get<std::string>(), letters);
}

// Each replace doubles the text; a few dozen such calls would ask for gigabytes.
std::string doublingPath(int calls) {
  std::string path = "s";
  for (int i = 0; i < calls; ++i) path += ".replace('a','$0$0')";
  return path;
}

std::string steps(const std::string& step, size_t count) {
  // The leading s is a step too, so count repetitions make count + 1 steps; the cap is therefore
  // reached with kMaxPathSteps - 1.
  std::string path = "s";
  for (size_t i = 0; i < count; ++i) path += step;
  return path;
}

TEST(JSONTools, PathsPastTheirTextOrStepBoundYieldNothing) {
  const Json root = {{"s", "a"}, {"long", std::string(300000, 'a')}};
  // Against 300000 letters, ten at a time, this gives 30000 matches of 300000 x 10 characters
  // each, 90 billion in all, far too much to build first and measure afterwards.
  const std::string manyDollars = [] {
    std::string pattern;
    for (int i = 0; i < 300000; ++i) pattern += "$0";
    return pattern;
  }();
  struct Case {
    std::string name;
    std::string path;
    std::optional<Json> expected;
  };
  // The limits catch more than growth: forty toUpperCase calls keep the text at 300000 characters
  // but read 12 million.
  const Case cases[] = {
      {"ten doublings", doublingPath(10), Json(std::string(1024, 'a'))},
      {"thirty doublings", doublingPath(30), std::nullopt},
      {"the chain of a small hostile message", doublingPath(26), std::nullopt},
      {"steps at the cap", steps(".first", JSONTools::kMaxPathSteps - 1), Json("a")},
      {"steps past the cap", steps(".first", JSONTools::kMaxPathSteps), std::nullopt},
      {"one replacement made huge", "long.replace('aaaaaaaaaa','" + manyDollars + "')", std::nullopt},
      {"between every character", "long.replace('','aaaaaaaaaaaaaaaa')", std::nullopt},
      {"a long text read many times", steps(".toUpperCase()", 40).replace(0, 1, "long"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = JSONTools::getPathValue(root, c.path);
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.name;
    if (value) {
      EXPECT_EQ(*value, *c.expected) << c.name;
    }
  }
  EXPECT_FALSE(JSONTools::evalStringMethod(std::string(300000, 'a'), "replace('a','" + manyDollars + "')"));
}

// Paths given one budget share it: once spent, later paths (and copies of what they find) yield nothing.
TEST(JSONTools, PathsThatShareABudgetStopWhenItIsSpent) {
  const Json root = {{"s", "a"}, {"big", Json::array({std::string(3 * 1024 * 1024, 'b')})}};
  JSONTools::PathBudget budget;
  // Nineteen doublings end at 2^19 = 524288 characters and make about a million on the way. That
  // leaves less than half of kMaxPathWork, so the same path does not fit twice.
  ASSERT_TRUE(JSONTools::getPathValue(root, doublingPath(19), budget));
  EXPECT_LT(budget.left(), JSONTools::kMaxPathWork / 2);
  EXPECT_FALSE(JSONTools::getPathValue(root, doublingPath(19), budget));
  EXPECT_FALSE(JSONTools::getPathValue(root, "big", budget));
  // A refused path does not empty the budget: one character still fits.
  EXPECT_TRUE(JSONTools::getPathValue(root, "s", budget));

  // A copy costs its size: a large value found twice is more than one budget.
  JSONTools::PathBudget fresh;
  EXPECT_TRUE(JSONTools::getPathValue(root, "big", fresh));
  EXPECT_FALSE(JSONTools::getPathValue(root, "big", fresh));
  EXPECT_FALSE(JSONTools::getPathValue(root, "", fresh));
}

TEST(JSONTools, SearchesFindEveryPlaceLeftToRightWithoutOverlap) {
  const Json root = {{"a", "aaaa"}, {"ab", "abababab"}, {"t", "aaaaaaaaab"}, {"u", "x\u00e9y\u00e9"}};
  struct Case {
    const char* path;
    Json expected;
  };
  // The search goes on behind the last match, so replacing aaa in aaaa leaves one a. In t nine a's
  // precede the b: a search for aab has to slide through partial matches up to index 7 and leaves
  // seven a's before the dash.
  const Case cases[] = {
      {"a.replace('aa','b')", "bb"},
      {"a.replace('aaa','b')", "ba"},
      {"ab.replace('aba','x')", "xbxb"},
      {"ab.replace('abab','<$0>')", "<abab><abab>"},
      {"t.contains('aaab')", true},
      {"t.contains('aaaab')", true},
      {"t.contains('aaba')", false},
      {"t.contains('')", true},
      {"t.replace('aab','-')", "aaaaaaa-"},
      {"u.replace('\u00e9','e')", "xeye"},
  };
  for (const auto& c : cases) {
    auto value = JSONTools::getPathValue(root, c.path);
    ASSERT_TRUE(value) << c.path;
    EXPECT_EQ(*value, c.expected) << c.path;
  }
}

// Past a few hundred comparisons the keys are found through an index; the results must not change.
TEST(JSONTools, WideObjectsMergeFilterAndMatchAsSmallOnesDo) {
  auto numbered = [](int from, int to, int plus) {
    Json object = Json::object();
    for (int i = from; i < to; ++i) object["k" + std::to_string(i)] = i + plus;
    return object;
  };
  const Json a = numbered(0, 300, 0);
  Json b = numbered(150, 450, 0);
  b["k200"] = -1;
  b["k7"] = Json{{"x", 1}};

  Json merged = a;
  for (auto it = b.begin(); it != b.end(); ++it) merged[it.key()] = *it;
  // The dumps are compared, so the order of the keys has to agree as well as the values.
  EXPECT_EQ(JSONTools::mergeJSONObjects(a, b).dump(), merged.dump());
  // Of the shared keys, k7 and k150 to k299, just k7 and k200 differ, and a's values are kept.
  EXPECT_EQ(JSONTools::filterJSONObjects(a, b), Json({{"k200", 200}, {"k7", 7}}));
  EXPECT_TRUE(JSONTools::matchesFilter(a, numbered(0, 300, 0)));
  EXPECT_FALSE(JSONTools::matchesFilter(a, b));
  // Just k300 is missing from a; one unmet key among 300 is enough to fail.
  EXPECT_FALSE(JSONTools::matchesFilter(a, numbered(1, 301, 0)));
}

}  // namespace
}  // namespace zephlink
