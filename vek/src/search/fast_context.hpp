#pragma once

// A model-free probe of a folder: the longer words of a text, searched as
// one case-insensitive alternation, hits in ignored files dropped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vek::fast_context {

struct ContextHit {
  std::filesystem::path path;
  std::string text;
  uint64_t line = 0;
};

// The words of at least 4 bytes, lower-cased, joined with "|"; empty when
// there are none.
std::string probe_pattern(std::string_view text);

// The hits, and whether the search's output was cut at its size bound (more
// may exist than were seen).
struct ProbeResult {
  std::vector<ContextHit> hits;
  bool cut = false;
};
ProbeResult probe_result(std::string_view text, const std::filesystem::path& root, uint64_t limit);
std::vector<ContextHit> probe(std::string_view text, const std::filesystem::path& root, uint64_t limit);

}  // namespace vek::fast_context
