/*
 * Tracks emitted text byte by byte with a JSON scanner and finds forced bytes by elimination. Each
 * fed byte updates the state in Impl, while a prediction runs on a copy of it, so asking changes
 * nothing. Counts passed to record can turn predictions off, after which feeding only appends to
 * the text.
 */
#include "server/generate/grammar_walker.h"

#include "server/generate/json_grammar.h"
#include "server/generate/tool_gate.h"

namespace vnxp {

struct GrammarWalker::Impl {
  jg::Scanner scanner;
  bool enabled = true;
  std::string text;
  std::string name;
  int64_t proposed = 0;
  int64_t accepted = 0;

  void feed_byte(unsigned char c) {
    text.push_back(static_cast<char>(c));
    if (!enabled) return;
    // The byte is tried on a copy, because a scanner that rejects a byte stays failed.
    jg::Scanner next = scanner;
    next.feed(c);
    if (next.ok) {
      scanner = std::move(next);
      return;
    }
    if (!scanner.ok || scanner.idle()) return;
    // A finished or broken value: ready for the next one, which c may start.
    scanner = jg::Scanner{};
    jg::Scanner fresh;
    fresh.feed(c);
    if (fresh.ok) scanner = std::move(fresh);
  }

  // With a forced name, the text so far plus c must also pass name_field_ok, which can narrow a
  // string position from many bytes to one.
  bool byte_ok(unsigned char c) const {
    jg::Scanner next = scanner;
    next.feed(c);
    if (!next.ok) return false;
    if (!name.empty()) return name_field_ok(text + static_cast<char>(c), name);
    return true;
  }
};

GrammarWalker::GrammarWalker(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
GrammarWalker::GrammarWalker(const GrammarWalker& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
GrammarWalker& GrammarWalker::operator=(const GrammarWalker& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
GrammarWalker::~GrammarWalker() = default;

bool GrammarWalker::enabled() const { return impl_->enabled; }

bool GrammarWalker::armed() const { return impl_->enabled && impl_->scanner.ok && !impl_->scanner.idle(); }

void GrammarWalker::feed(const std::string& text) {
  for (const char c : text) impl_->feed_byte(static_cast<unsigned char>(c));
}

std::string GrammarWalker::forced_after(const std::string& pending, size_t limit) const {
  if (!impl_->enabled) return {};
  Impl sim = *impl_;
  for (const char c : pending) sim.feed_byte(static_cast<unsigned char>(c));
  if (!sim.enabled || !sim.scanner.ok || sim.scanner.idle()) return {};
  std::string out;
  while (out.size() < limit) {
    // A bare number such as 12 counts as complete here, though more digits could follow.
    if (sim.scanner.complete()) break;
    int found = -1;
    bool several = false;
    for (int c = 1; c < 256; ++c) {
      if (!sim.byte_ok(static_cast<unsigned char>(c))) continue;
      if (found >= 0) {
        several = true;
        break;
      }
      found = c;
    }
    // Stops at the first real choice: after "tr" only u fits, but a finished true inside an array
    // may be followed by a blank, a comma or a bracket.
    if (found < 0 || several) break;
    sim.feed_byte(static_cast<unsigned char>(found));
    out.push_back(static_cast<char>(found));
  }
  return out;
}

void GrammarWalker::record(int64_t proposed, int64_t accepted) {
  impl_->proposed += proposed;
  impl_->accepted += accepted;
  // With 32 proposed, 16 accepted keeps the walker on and 15 switches it off.
  if (impl_->proposed >= 32 && impl_->accepted * 2 < impl_->proposed) impl_->enabled = false;
}

}  // namespace vnxp
