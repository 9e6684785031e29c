#pragma once

// Recall of notes into the prompt: the recalled item, the note loader with
// its weight by scope, the keyword ranking, and the open memory of one agent
// process that feeds the engine's memory seam.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "engine/seams.hpp"
#include "error/error.hpp"

namespace vek::memory {

// One recalled item.
struct MemoryHit {
  std::string id;
  std::string text;
  std::string source;
  std::uint32_t score = 0;
  friend bool operator==(const MemoryHit&, const MemoryHit&) = default;
};

namespace recall {
// The base weight of a note's scope.
std::uint32_t base_weight(std::string_view scope);
// Every note under <root>/notes, highest base weight first (ties in listing
// order). Never fails.
std::vector<MemoryHit> recall(const std::filesystem::path& root);
// The hits in which at least one word of the query occurs, each word found
// adding 10, best first; the hits unchanged when the query has no word.
std::vector<MemoryHit> rank_for_query(std::vector<MemoryHit> hits, std::string_view query);
// The query's words, split at Unicode white space.
std::vector<std::string> words(std::string_view query);
}  // namespace recall

// The most bytes of one note's text in the prompt, and of the whole block.
inline constexpr size_t kMaxNoteBytes = 4096;
inline constexpr size_t kMaxBlockBytes = 16384;

// The hits chosen for one prompt.
struct MemoryContext {
  std::vector<MemoryHit> hits;
  // "\n\n<memory>\n", one "- [source:id] text\n" line per hit, "</memory>\n".
  // A text longer than kMaxNoteBytes is cut (ending in "…"); hits that
  // would take the block past kMaxBlockBytes are left out. A memory tag
  // inside a note is written "&lt;memory>" / "&lt;/memory>", so no note
  // can close the block early.
  std::string render() const;
};

// The open memory of one agent process; the engine holds it through its
// memory seam.
class MemoryRuntime : public engine::MemorySeam {
 public:
  // Nothing when memory is disabled; the I/O error when the folders cannot
  // be made.
  static Result<std::shared_ptr<MemoryRuntime>> open(const config::MemoryConfig& config);

  MemoryContext context_for_hits(std::string_view query) const;
  // Writes the turn into <root>/turns when capture is on; errors are dropped.
  void capture_turn_now(std::string_view session, std::uint64_t n, std::string text) override;
  void refresh();

  // The memory seam.
  bool inject() const override { return inject_; }
  std::string context_for(std::string_view query) override;

  const std::filesystem::path& root() const { return root_; }
  const std::string& scope() const { return scope_; }
  // A copy: a command may refresh the notes while a turn reads them.
  std::vector<MemoryHit> cached_notes() const;
  std::uint64_t inject_limit() const { return inject_limit_; }
  bool capture() const { return capture_; }

  // Kept for the interactive loop's automatic distillation.
  std::uint64_t distill_threshold = 0;
  std::uint64_t truncate_buffer = 0;
  std::uint64_t max_distill_failures = 0;
  std::uint64_t distill_failures = 0;
  bool auto_distill_disabled = false;

 private:
  std::filesystem::path root_;
  std::string scope_;
  mutable std::mutex mutex_;
  std::vector<MemoryHit> cached_notes_;
  std::uint64_t inject_limit_ = 0;
  bool capture_ = false;
  bool inject_ = false;
};

}  // namespace vek::memory
