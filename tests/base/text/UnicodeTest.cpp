#include "base/text/Unicode.h"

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


TEST(Unicode, CountsUserPerceivedCharacters) {
  // "e" + combining acute, a flag (two regional indicators), then "x".
  const std::string text = "e\u0301\U0001F1E8\U0001F1E6x";
  EXPECT_EQ(Unicode::characterBoundaries(text).size(), 4u);
  bool more = false;
  EXPECT_EQ(Unicode::prefix(text, 2, &more), "e\u0301\U0001F1E8\U0001F1E6");
  EXPECT_TRUE(more);
  EXPECT_EQ(Unicode::prefix(text, 3, &more), text);
  EXPECT_FALSE(more);
  EXPECT_EQ(Unicode::ellipsized(text, 3), text);
  EXPECT_EQ(Unicode::ellipsized(text, 2), "e\u0301\u2026");
}

TEST(Unicode, BoundaryStepsBackOutOfACharacter) {
  const std::string text = "ab\u00e9e\u0301c";  // a b é e+◌́ c
  struct Case {
    size_t offset;
    size_t boundary;
  } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 4}, {7, 7}, {8, 8}, {99, 8}};
  for (const auto& c : cases) EXPECT_EQ(Unicode::boundaryAtOrBefore(text, c.offset), c.boundary) << c.offset;
}

TEST(Unicode, MalformedBytesBecomeReplacementCharacters) {
  EXPECT_TRUE(Unicode::isValidUTF8("h\u00e9"));
  EXPECT_FALSE(Unicode::isValidUTF8("h\xe9"));
  EXPECT_EQ(Unicode::validUTF8("h\xe9!"), "h\uFFFD!");
  // A cut sequence is one maximal subpart: one replacement.
  EXPECT_EQ(Unicode::validUTF8("\xF0\x9F"), "\uFFFD");
}

TEST(Unicode, Categories) {
  EXPECT_TRUE(Unicode::isBlank(U'\t'));
  EXPECT_TRUE(Unicode::isBlank(U'\u3000'));
  EXPECT_FALSE(Unicode::isBlank(U'\n'));
  EXPECT_TRUE(Unicode::isLineBreak(U'\u2028'));
  EXPECT_TRUE(Unicode::isControlOrFormat(U'\u200B'));
  EXPECT_TRUE(Unicode::isControlOrFormat(U'\n'));
  EXPECT_FALSE(Unicode::isControlOrFormat(U'a'));
}

}  // namespace
}  // namespace kelo
