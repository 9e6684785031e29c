#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "provider/json_value.hpp"

namespace vek::engine {

// The results of a turn's earlier tool calls, by tool name and input, so an
// identical read-only call is answered without running again. Only results
// of read-only tools are kept, and any mutating call empties the cache: what
// a read saw before a change is no answer after it.
class ResultCache {
 public:
  struct Entry {
    std::string content;
    bool is_error = false;
  };

  // "{name}:{compact JSON input}", the name as the model wrote it.
  static std::string key(std::string_view tool_name, const provider::JsonValue& input);

  std::optional<Entry> find(const std::string& key) const;
  void store(std::string key, std::string content, bool is_error);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// Content over 4096 bytes: its first 4096 bytes (moved back to a character
// boundary) and a line giving the full length: `full_size` when the tool
// itself kept only part of a longer output, else the content's.
std::string truncate_output(std::string content, size_t full_size = 0);

}  // namespace vek::engine
