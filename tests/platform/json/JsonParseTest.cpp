/*
 * Feeds the JSON reader texts on both sides of its bounds, broken texts and texts with repeated
 * keys. The string helpers build inputs whose depth or key count is exact, so a case can sit on a
 * limit or one step past it. Refusals are checked through json::parse, which gives an empty
 * result, and through json::parseOrThrow, whose exception type tells a bound from a syntax error.
 * The last test takes Json::parse as the reference for the tree that is built.
 */
#include <gtest/gtest.h>

#include "platform/json/Json.h"

namespace brelvox {
namespace {

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost value is a number, so the depth counts objects alone: nestedObjects(2) gives
// {"k":{"k":1}}.
std::string nestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(depth, '}');
}

std::string repeated(const std::string& part, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += part;
  return text;
}

std::string wideObject(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return text + "}";
}

TEST(JsonParse, TextWithinTheBoundsIsReadAndPastThemRefusedWithTheReason) {
  const std::string wide = wideObject(json::kMaxKeysPerObject);
  struct Case {
    std::string name;
    std::string text;
    const char* refusal;  // nullptr: accepted
  };
  // One array around 64 objects makes 65 levels, so both kinds count towards one depth. The
  // repeated key is one "a" plus 10000 more: 10001 members are refused although a single distinct
  // key would remain.
  const Case cases[] = {
      {"arrays at the depth", nestedArrays(json::kMaxDepth), nullptr},
      {"arrays past the depth", nestedArrays(json::kMaxDepth + 1), "nested deeper than 64 levels"},
      {"objects at the depth", nestedObjects(json::kMaxDepth), nullptr},
      {"objects past the depth", nestedObjects(json::kMaxDepth + 1), "nested deeper than 64 levels"},
      {"mixed past the depth", "[" + nestedObjects(json::kMaxDepth) + "]", "nested deeper than 64 levels"},
      {"far too deep", nestedArrays(100000), "nested deeper than 64 levels"},
      {"keys at the cap", wide, nullptr},
      {"the cap in each of two objects", "[" + wide + "," + wide + "]", nullptr},
      {"keys past the cap", wideObject(json::kMaxKeysPerObject + 1), "more than 10000 keys"},
      {"a key repeated past the cap", "{\"a\":0" + repeated(",\"a\":1", json::kMaxKeysPerObject) + "}",
       "more than 10000 keys"},
      {"90000 keys", wideObject(90000), "more than 10000 keys"},
      {"a long array", "[0" + repeated(",1", 200000) + "]", nullptr},
  };
  for (const auto& c : cases) {
    if (!c.refusal) {
      EXPECT_TRUE(json::parse(c.text)) << c.name;
      continue;
    }
    EXPECT_FALSE(json::parse(c.text)) << c.name;
    // Just std::length_error is caught, so a bound reported as a parse error escapes and fails the
    // test.
    try {
      json::parseOrThrow(c.text);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::length_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(JsonParse, InvalidTextThrowsTheParserErrorWithItsPlace) {
  for (const char* text : {"", "{\"a\":", "[1,]", "{} x", "nonsense", "{\"a\" 1}"}) {
    EXPECT_FALSE(json::parse(text)) << text;
    EXPECT_THROW(json::parseOrThrow(text), Json::parse_error) << text;
  }
}

// The tree must be the one the object model's own parser builds: the same values, kinds and key order,
// and of a repeated key the last value at the place of the first, below and past the size at which an
// object's keys get an index.
TEST(JsonParse, BuildsTheTreeTheObjectModelBuilds) {
  std::string wideWithRepeats = "{";
  // Forty members fall on 25 names, so k0 to k14 come twice. k3 is given 3, then 28, and the
  // object appended below must win while staying in fourth place.
  for (int i = 0; i < 40; ++i) wideWithRepeats += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  wideWithRepeats += "\"k3\":{\"x\":[1]}}";
  const std::string texts[] = {
      R"({"b":1,"a":[true,false,null,-3,18446744073709551615,2.5e3,"t\u00e9\ud83c\udfb5"],"c":{},"d":[]})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":0,"a":[2,{"y":null}]})",
      R"([{"a":1,"a":{"b":2,"b":3}},[[]],"s",0.0,-0])",
      R"("top")",
      "  17  ",
      wideWithRepeats,
  };
  for (const auto& text : texts) {
    const Json expected = Json::parse(text);
    const Json built = json::parseOrThrow(text);
    // The dump shows key order, and strictEquals adds the number kinds that equal text could hide.
    EXPECT_EQ(built.dump(), expected.dump()) << text;
    EXPECT_TRUE(json::strictEquals(built, expected)) << text;
  }
}

}  // namespace
}  // namespace brelvox
