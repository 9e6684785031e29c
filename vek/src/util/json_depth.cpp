/*
 * Measures JSON text in one pass, so nesting and value count can be bounded before parsing. Both
 * scanners track whether they are inside a string and stop once past the limit; the fault
 * functions turn such a result into a refusal text.
 */
#include "util/json_depth.hpp"

namespace vek::util {

size_t json_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character is text, a quote included
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // With limit 3, "[[[[" returns 4 at the fourth bracket and the rest is not read.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

size_t json_items(std::string_view text, size_t limit) {
  size_t items = 0;
  bool in_string = false;
  // Whether the innermost open array or object has a first item yet.
  bool empty_container = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    // Skipped before the flag is touched, so "[ ]" still counts as empty.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // The first item of a container, then one more after each comma.
    if (empty_container && c != ']' && c != '}') ++items;
    // In "[[],1]" the inner "[" counts as item 1, its "]" adds nothing, and the comma counts the 1
    // as item 2.
    empty_container = false;
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') empty_container = true;
    else if (c == ',') ++items;
    if (items > limit) return items;
  }
  return items;
}

std::optional<std::string> json_shape_fault(std::string_view text, size_t items) {
  // Nesting is checked first, so text that breaks both bounds is reported as too deep.
  if (auto deep = json_nesting_fault(text)) return deep;
  if (json_items(text, items) <= items) return std::nullopt;
  return "more than " + std::to_string(items) + " array elements and object members";
}

std::optional<std::string> json_nesting_fault(std::string_view text, size_t limit) {
  if (json_depth(text, limit) <= limit) return std::nullopt;
  return "arrays and objects nest deeper than " + std::to_string(limit) + " levels";
}

}  // namespace vek::util
