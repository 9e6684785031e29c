#include "util/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vek::util {
namespace {

std::string nested(size_t depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonDepth, MeasuresNestingOutsideStrings) {
  struct Case {
    std::string text;
    size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {R"("[[[{{{")", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":[]}]})", 4},
      {R"([[],[],[[]]])", 3},
      // An escaped quote does not end the string; an escaped backslash does
      // not escape the quote after it.
      {R"(["\"[[[", []])", 2},
      {R"(["\\", [[]]])", 3},
      // Stray closers never make the count go below zero.
      {"]]]][[", 2},
      // Deep input is measured only up to one past the limit.
      {nested(100000, "[", "]"), kMaxPeerJsonDepth + 1},
      {nested(kMaxPeerJsonDepth, R"({"k":)", "}", "1"), kMaxPeerJsonDepth},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth(c.text), c.depth) << c.text.substr(0, 60);
}

TEST(JsonDepth, RefusesPastTheLimitNamingIt) {
  EXPECT_EQ(json_nesting_fault(nested(kMaxPeerJsonDepth, "[", "]")), std::nullopt);
  EXPECT_EQ(json_nesting_fault(nested(kMaxPeerJsonDepth + 1, "[", "]")),
            "arrays and objects nest deeper than 128 levels");
  EXPECT_EQ(json_nesting_fault(nested(4, "[", "]"), 3), "arrays and objects nest deeper than 3 levels");
  EXPECT_EQ(json_nesting_fault(R"(["[[[[[[[["])", 3), std::nullopt);
}

TEST(JsonItems, CountsElementsAndMembersOutsideStrings) {
  struct Case {
    std::string text;
    size_t items;
  };
  auto many = [](size_t n, std::string_view item) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(item);
    return out + "]";
  };
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 0},
      {"{}", 0},
      {"[ ]", 0},
      {"[1]", 1},
      {"[1, 2,3]", 3},
      {R"({"a":1})", 1},
      {R"({"a":[1,2],"b":{}})", 4},
      {R"([[],[[]],{}])", 4},
      {R"(["a,b", "[1,2]"])", 2},
      {R"(["\",", "\\", 1])", 3},
      {many(1000, R"({"type":"text","text":""})"), 3000},
      // A long list is counted only up to one past the limit.
      {many(5000, "0"), 101},
  };
  for (const auto& c : cases) {
    const size_t limit = c.items == 101 ? 100 : kMaxPeerJsonItems;
    EXPECT_EQ(json_items(c.text, limit), c.items) << c.text.substr(0, 60);
  }
  EXPECT_EQ(json_shape_fault(many(10, "0"), 10), std::nullopt);
  EXPECT_EQ(json_shape_fault(many(11, "0"), 10), "more than 10 array elements and object members");
  EXPECT_EQ(json_shape_fault(nested(kMaxPeerJsonDepth + 1, "[", "]")), "arrays and objects nest deeper than 128 levels");
}

}  // namespace
}  // namespace vek::util
