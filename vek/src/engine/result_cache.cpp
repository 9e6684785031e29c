/*
 * Answers repeated calls from a map keyed by tool name and input, and shortens long output to a
 * fixed limit.
 */
#include "engine/result_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/summaries.hpp"

namespace vek::engine {

namespace {
constexpr size_t kOutputLimit = 4096;
}  // namespace

std::string ResultCache::key(std::string_view tool_name, const provider::JsonValue& input) {
  return fmt::format("{}:{}", tool_name, input.dump());
}

std::optional<ResultCache::Entry> ResultCache::find(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ResultCache::store(std::string key, std::string content, bool is_error) {
  // A second store under the same key replaces the earlier result.
  entries_.insert_or_assign(std::move(key), Entry{std::move(content), is_error});
}

std::string truncate_output(std::string content, size_t full_size) {
  if (content.size() <= kOutputLimit) return content;
  // The limit counts only the kept bytes. For 5000 bytes the line says 5000, or 90000 when
  // full_size is 90000.
  return fmt::format("{}\n[truncated — {} bytes total]", cut_utf8(content, kOutputLimit),
                     std::max(content.size(), full_size));
}

}  // namespace vek::engine
