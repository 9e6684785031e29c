#include "memory/runtime.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "memory/store.hpp"
#include "util/utf8.hpp"

namespace vek::memory {

namespace fs = std::filesystem;

std::uint32_t recall::base_weight(std::string_view scope) {
  if (scope == "explicit_note") return 100;
  if (scope == "manifest_route") return 90;
  if (scope == "project") return 80;
  if (scope == "global") return 50;
  return 40;
}

std::vector<MemoryHit> recall::recall(const fs::path& root) {
  std::vector<MemoryHit> hits;
  for (const auto& path : list_files(root / paths::kNotes)) {
    auto note = Note::read(path);
    if (!note) continue;
    std::uint32_t weight = base_weight(note->scope);
    hits.push_back(MemoryHit{std::move(note->id), std::move(note->body), std::move(note->scope), weight});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const MemoryHit& a, const MemoryHit& b) { return a.score > b.score; });
  return hits;
}

std::vector<std::string> recall::words(std::string_view query) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < query.size()) {
    if (size_t n = util::utf8::space_at(query, i)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < query.size() && util::utf8::space_at(query, i) == 0) ++i;
    out.emplace_back(query.substr(start, i - start));
  }
  return out;
}

std::vector<MemoryHit> recall::rank_for_query(std::vector<MemoryHit> hits, std::string_view query) {
  std::vector<std::string> terms = words(query);
  if (terms.empty()) return hits;
  for (auto& t : terms) t = util::utf8::lower(t);
  std::vector<MemoryHit> kept;
  for (auto& hit : hits) {
    std::string all = util::utf8::lower(fmt::format("{} {} {}", hit.id, hit.source, hit.text));
    std::string text = util::utf8::lower(hit.text);
    bool in_text = false;
    std::uint64_t score = hit.score;
    for (const auto& t : terms) {
      if (all.find(t) != std::string::npos) score += 10;
      if (text.find(t) != std::string::npos) in_text = true;
    }
    hit.score = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, UINT32_MAX));
    if (hit.score > base_weight(hit.source) || in_text) kept.push_back(std::move(hit));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const MemoryHit& a, const MemoryHit& b) { return a.score > b.score; });
  return kept;
}

namespace {

// At most `limit` bytes of `text`, cut at a character boundary.
std::string_view cut(std::string_view text, size_t limit) {
  return text.substr(0, util::utf8::boundary_before(text, limit));
}

std::string escape_tags(std::string_view text) {
  static const RE2 tag("(?i)<(\\s*/?\\s*memory)");
  std::string out(text);
  RE2::GlobalReplace(&out, tag, "&lt;\\1");
  return out;
}

}  // namespace

std::string MemoryContext::render() const {
  const std::string open = "\n\n<memory>\n", close = "</memory>\n";
  std::string out = open;
  for (const auto& h : hits) {
    std::string_view text = cut(h.text, kMaxNoteBytes);
    std::string line = fmt::format("- [{}:{}] {}{}\n", escape_tags(cut(h.source, 128)), escape_tags(cut(h.id, 128)),
                                   escape_tags(text), text.size() < h.text.size() ? "\u2026" : "");
    if (out.size() + line.size() + close.size() > kMaxBlockBytes) break;
    out += line;
  }
  out += close;
  return out;
}

Result<std::shared_ptr<MemoryRuntime>> MemoryRuntime::open(const config::MemoryConfig& config) {
  if (!config.enabled) return std::shared_ptr<MemoryRuntime>();
  const fs::path& root = config.paths.root;
  if (auto r = paths::ensure_dirs(root); !r) return Unexpected(r.error());
  (void)backends::manifest::ensure_default_manifests(root);
  auto rt = std::make_shared<MemoryRuntime>();
  rt->root_ = root;
  rt->scope_ = config.scope;
  rt->cached_notes_ = recall::recall(root);
  rt->inject_limit_ = config.inject_limit;
  rt->capture_ = config.capture;
  rt->inject_ = config.inject;
  rt->distill_threshold = config.distill_threshold;
  rt->truncate_buffer = config.truncate_buffer;
  rt->max_distill_failures = config.max_distill_failures;
  return rt;
}

MemoryContext MemoryRuntime::context_for_hits(std::string_view query) const {
  auto ranked = recall::rank_for_query(cached_notes(), query);
  if (ranked.size() > inject_limit_) ranked.resize(inject_limit_);
  return MemoryContext{std::move(ranked)};
}

std::string MemoryRuntime::context_for(std::string_view query) {
  auto ctx = context_for_hits(query);
  if (ctx.hits.empty()) return {};
  return ctx.render();
}

void MemoryRuntime::capture_turn_now(std::string_view session, std::uint64_t n, std::string text) {
  if (!capture_) return;
  (void)capture::capture_turn(root_ / paths::kTurns, session, n, text);
}

void MemoryRuntime::refresh() {
  auto notes = recall::recall(root_);
  std::lock_guard lock(mutex_);
  cached_notes_ = std::move(notes);
}

std::vector<MemoryHit> MemoryRuntime::cached_notes() const {
  std::lock_guard lock(mutex_);
  return cached_notes_;
}

}  // namespace vek::memory
