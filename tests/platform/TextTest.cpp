/*
 * Tests the comparison without case and the trimming of text, with UTF-8 bytes included to show
 * that they pass through unchanged.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"

namespace brelvox::text {
namespace {

TEST(Text, EqualsIgnoreCaseComparesBothSidesWithoutCase) {
  EXPECT_TRUE(equalsIgnoreCase("Binary", "bINARY"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  // One text is the start of the other; both orders are tried so that neither length alone
  // decides.
  EXPECT_FALSE(equalsIgnoreCase("size", "sizes"));
  EXPECT_FALSE(equalsIgnoreCase("sizes", "size"));
  EXPECT_FALSE(equalsIgnoreCase("caf\xc3\xa9", "CAF\xc3\x89"));  // only ASCII letters fold
}

TEST(Text, TrimDropsControlCharactersAndSpacesAtBothEnds) {
  EXPECT_EQ(trim("\t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("\xc3\xa9 "), "\xc3\xa9");
}

}  // namespace
}  // namespace brelvox::text
