#include "base/text/Json.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(JsonWriter, CompactSortsKeysAndEscapesSlashes) {
  Json value = {{"zeta", 1}, {"alpha", "a/b"}, {"mid", {{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(JsonWriter::compact(value),
            R"({"alpha":"a\/b","mid":{"x":null,"y":true},"zeta":1})");
}

TEST(JsonWriter, UnwritableValueBecomesEmptyObject) {
  Json value = {{"bad", std::string("\xff\xfe")}};
  EXPECT_EQ(JsonWriter::compact(value), "{}");
  EXPECT_EQ(JsonWriter::pretty(value), "{}");
}

TEST(JsonWriter, SerializedSortsKeysAndKeepsSlashes) {
  Json value = {{"url", "a/b"}, {"a", {{"z", 1}, {"b", "\u00e9"}}}};
  EXPECT_EQ(JsonWriter::serialized(value), "{\"a\":{\"b\":\"\u00e9\",\"z\":1},\"url\":\"a/b\"}");
  EXPECT_EQ(JsonWriter::serialized(Json{{"bad", std::string("\xff")}}), "{}");
}

TEST(JsonWriter, PrettyIsIndentedAndSorted) {
  Json value = {{"b", 2}, {"a", "/"}};
  EXPECT_EQ(JsonWriter::pretty(value), "{\n  \"a\": \"\\/\",\n  \"b\": 2\n}");
}

TEST(Json, ParseNeverThrows) {
  EXPECT_TRUE(parseJson("{nope").is_discarded());
  EXPECT_EQ(parseJson(R"({"a":[1,2]})")["a"][1], 2);
}

}  // namespace
}  // namespace kelo
