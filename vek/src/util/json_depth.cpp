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
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::string> json_nesting_fault(std::string_view text, size_t limit) {
  if (json_depth(text, limit) <= limit) return std::nullopt;
  return "arrays and objects nest deeper than " + std::to_string(limit) + " levels";
}

}  // namespace vek::util
