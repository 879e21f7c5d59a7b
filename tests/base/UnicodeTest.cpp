#include "base/Unicode.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Unicode, TrimSetsTakeTheirCharactersOffBothEnds) {
  struct Case {
    const char* text;
    TrimSet set;
    const char* trimmed;
  };
  const Case cases[] = {
      {" \t a b \t ", TrimSet::blanksAndTabs, "a b"},
      {"\u00A0a\u00A0", TrimSet::blanksAndTabs, "\u00A0a\u00A0"},
      {"\u00A0\u2003a\u3000", TrimSet::whiteSpace, "a"},
      {"\na\n", TrimSet::whiteSpace, "\na\n"},
      {"\r\n\u2028 a \u0085\n", TrimSet::whiteSpaceAndNewlines, "a"},
      {" \n\t ", TrimSet::whiteSpaceAndNewlines, ""},
      {"", TrimSet::whiteSpace, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.text, c.set), c.trimmed) << c.text;
}

TEST(Unicode, FirstCharactersCountsGraphemeClusters) {
  EXPECT_EQ(firstCharacters("abc", 2), "ab");
  EXPECT_EQ(firstCharacters("abc", 5), "abc");
  EXPECT_EQ(firstCharacters("e\u0301x", 1), "e\u0301");
  EXPECT_EQ(firstCharacters("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 1), "\U0001F1E9\U0001F1EA");
  EXPECT_EQ(firstCharacters("abc", 0), "");
}

}  // namespace
}  // namespace kelo
