/*
 * Turns free text into a folder search without any model. The text becomes one pattern of
 * alternatives, the search layer runs it under the given limit, and the hits that survive the
 * ignore rules are returned with the search's cut flag.
 */
#include "search/fast_context.hpp"

#include "search/search.hpp"
#include "tool/ignore_rules.hpp"
#include "util/utf8.hpp"

namespace vek::fast_context {

std::string probe_pattern(std::string_view text) {
  std::string pattern;
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t n = util::utf8::space_at(text, i)) {
      i += n;
      continue;
    }
    size_t end = i;
    while (end < text.size() && util::utf8::space_at(text, end) == 0) ++end;
    const std::string_view word = text.substr(i, end - i);
    // The size is in bytes, not letters: "the" (3) is dropped while "été" (5) stays. "Fix the
    // Login page" gives "login|page".
    if (word.size() >= 4) {
      if (!pattern.empty()) pattern += '|';
      pattern += util::utf8::lower(word);
    }
    i = end;
  }
  return pattern;
}

ProbeResult probe_result(std::string_view text, const std::filesystem::path& root, uint64_t limit) {
  const std::string pattern = probe_pattern(text);
  // An empty regex would match every line, so text without a long enough word ends here.
  if (pattern.empty()) return {};
  search::SearchQuery query;
  query.pattern = pattern;
  query.limit = limit;
  query.case_insensitive = true;
  const search::SearchResult found = search::search(query, root);
  const auto ignore = tool::ignore_for(root);
  ProbeResult out;
  out.cut = found.cut;
  for (const search::Match& m : found.matches) {
    if (ignore && ignore->is_ignored(m.path)) continue;
    out.hits.push_back({m.path, m.text, m.line});
  }
  return out;
}

std::vector<ContextHit> probe(std::string_view text, const std::filesystem::path& root, uint64_t limit) {
  return probe_result(text, root, limit).hits;
}

}  // namespace vek::fast_context
