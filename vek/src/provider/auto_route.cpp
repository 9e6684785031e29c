/*
 * Matches a prompt against the rules in the user's routing file and turns the first hit into a
 * decision. Reading, parsing and matching each report failure as an empty result, so a bad file
 * simply means no routing. The last decision and the queued log lines are process-wide, each
 * behind its own mutex.
 */
#include "provider/auto_route.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "record/record.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "util/utf8.hpp"

namespace vek::provider::auto_route {

namespace routing {
namespace {

constexpr size_t kPreviewChars = 60;
// A rule file is a few lines; anything larger is not one.
constexpr size_t kMaxRulesBytes = 1 << 20;

struct RoutingFile {
  std::vector<Rule> rules;
};

// Fields given a default may be left out of a rule. Provider and model have none, so one rule
// lacking either fails the whole file. The codec is built once, on first use.
const record::Codec<RoutingFile>& file_codec() {
  static const auto codec = [] {
    auto rule = record::Record<Rule>("Rule")
                    .field("match_any", &Rule::match_any, record::list(record::string()), {})
                    .field("complexity", &Rule::complexity, record::string(), std::string())
                    .field("provider", &Rule::provider, record::string())
                    .field("model", &Rule::model, record::string())
                    .field("reason", &Rule::reason, record::string(), std::string())
                    .codec();
    return record::Record<RoutingFile>("RoutingFile")
        .field("rules", &RoutingFile::rules, record::list(rule), {})
        .codec();
  }();
  return codec;
}

struct Slot {
  std::mutex m;
  std::optional<Decision> last;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

// Without a home folder the result is relative to the working directory.
std::filesystem::path rules_path() {
  auto home = util::home_dir();
  return (home ? *home : std::filesystem::path()) / ".vek" / "routing.toml";
}

std::vector<Rule> parse_rules(std::string_view text) {
  auto file = record::read_text(file_codec(), text, record::Source::Toml, true);
  if (!file) return {};
  return std::move(file->rules);
}

std::vector<Rule> load_rules() {
  auto text = util::read_text_file(rules_path(), kMaxRulesBytes);
  if (!text) return {};
  return parse_rules(*text);
}

// The pointer refers into `rules`, which must outlive it unchanged. Terms match as plain
// substrings, so "art" also hits "start", and a broad rule placed early hides later ones.
const Rule* classify(std::string_view prompt, const std::vector<Rule>& rules) {
  const std::string lowered = util::utf8::lower(prompt);
  for (const auto& rule : rules)
    for (const auto& term : rule.match_any)
      if (lowered.find(util::utf8::lower(term)) != std::string::npos) return &rule;
  return nullptr;
}

// Copies the rule's fields, because route_prompt passes a temporary list that is gone after the
// call.
std::optional<Decision> decide(std::string_view prompt, const std::vector<Rule>& rules) {
  const Rule* rule = classify(prompt, rules);
  if (!rule) return std::nullopt;
  return Decision{rule->provider, rule->model, rule->reason, rule->complexity,
                  std::string(util::utf8::first(prompt, kPreviewChars))};
}

std::optional<std::string> last_user_text(const std::vector<ApiMessage>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (const auto& block : m->content)
      if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) return t->text;
    // Stops instead of searching further back, so an older prompt is not taken for the current
    // one.
    return std::nullopt;
  }
  return std::nullopt;
}

void record(Decision decision) {
  std::lock_guard l(slot().m);
  slot().last = std::move(decision);
}

// Returns a copy made under the lock, so a later record cannot change what the caller holds.
std::optional<Decision> last() {
  std::lock_guard l(slot().m);
  return slot().last;
}

}  // namespace routing

namespace log {
namespace {

// Relaxed order is enough: the flag only picks the destination, and the queue has its own mutex.
std::atomic<bool> g_tui_active{false};

struct Buffer {
  std::mutex m;
  std::vector<std::string> lines;
};

Buffer& buffer() {
  static Buffer b;
  return b;
}

}  // namespace

void route_log(std::string_view message) {
  if (g_tui_active.load(std::memory_order_relaxed)) {
    std::lock_guard l(buffer().m);
    buffer().lines.emplace_back(message);
    return;
  }
  // Text and newline go out in one write, so lines from several threads do not split each other.
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> drain_log_messages() {
  std::lock_guard l(buffer().m);
  std::vector<std::string> out;
  out.swap(buffer().lines);
  return out;
}

// Switching off does not print what is queued; those lines wait for drain_log_messages.
void set_tui_active(bool active) { g_tui_active.store(active, std::memory_order_relaxed); }

}  // namespace log

}  // namespace vek::provider::auto_route
