/*
 * Condenses captured turns into a note with one model request, then shortens the session by the
 * turns that the note covers. The start check is separate: distill does not repeat it, so the
 * caller has to ask first. Within a run the order matters, because the session is cut only after
 * the outputs are written, and a failed or abandoned run leaves it as it was. The failure count
 * and the breaker flag live in the memory runtime; failures raise the count, and a finished run
 * resets both.
 */
#include "repl/auto_distill.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "commands/memory_cmds.hpp"
#include "memory/runtime.hpp"
#include "provider/provider.hpp"
#include "session/session.hpp"

namespace vek::repl::auto_distill {

namespace {

using provider::ApiMessage;
using provider::ContentBlock;

bool holds_tool_result(const ApiMessage& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const ContentBlock& b) { return b.as<ContentBlock::ToolResult>() != nullptr; });
}

// True when cutting messages [0, start) leaves every kept tool result with
// its call, and the kept part does not open with a result.
bool clean_cut(const std::vector<ApiMessage>& messages, std::size_t start) {
  if (start < messages.size() && holds_tool_result(messages[start])) return false;
  std::set<std::string> cut_calls;
  for (std::size_t i = 0; i < start; ++i)
    for (const auto& b : messages[i].content)
      if (const auto* u = b.as<ContentBlock::ToolUse>()) cut_calls.insert(u->id);
  if (cut_calls.empty()) return true;
  // The whole kept part is searched, since a result can come after a later prompt: with prompt,
  // call 1, prompt, result 1, a cut at the second prompt would orphan the result.
  for (std::size_t i = start; i < messages.size(); ++i)
    for (const auto& b : messages[i].content)
      if (const auto* r = b.as<ContentBlock::ToolResult>(); r && cut_calls.contains(r->tool_use_id)) return false;
  return true;
}

std::string trimmed(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool should_start(const Gate& g) {
  return g.memory_on && !g.disabled && g.composer_empty && g.steer_empty && g.pressure >= g.threshold;
}

std::size_t cuttable_turns(const std::vector<ApiMessage>& messages, std::size_t wanted) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (session::is_user_prompt(messages[i])) starts.push_back(i);
  // Also keeps starts.size() - 1 below from wrapping around.
  if (starts.empty()) return 0;
  // The newest prompt always stays; a cut that would part a result from its
  // call moves back to the turn before, so only whole turns go.
  std::size_t k = std::min(wanted, starts.size() - 1);
  while (k > 0 && !clean_cut(messages, starts[k])) --k;
  // starts[k] is the first message kept after cutting k turns. With three prompts and 9 wanted, k
  // starts at 2 and steps down until a cut is clean; 0 means nothing can go.
  return k;
}

std::size_t free_window(session::Session& session, std::uint64_t pressure, std::uint64_t threshold,
                        std::uint64_t buffer, std::size_t count) {
  // The sum is held at the maximum instead of wrapping: a threshold at the maximum plus a buffer
  // of 2 would otherwise give 1 and cut almost at once.
  std::uint64_t limit = buffer > std::numeric_limits<std::uint64_t>::max() - threshold
                            ? std::numeric_limits<std::uint64_t>::max()
                            : threshold + buffer;
  if (pressure < limit) return 0;
  std::size_t k = cuttable_turns(session.messages, count);
  if (k == 0) return 0;
  // The marker names k, the turns really cut, which may be fewer than `count`.
  session.truncate_oldest_distilled(k, fmt::format("[{} turn(s) compacted \u2192 memory]", k));
  return k;
}

std::optional<std::string> record_failure(memory::MemoryRuntime& rt) {
  // Counting comes before the test, so a limit of 3 trips on the third failure. Once the flag is
  // set the count still grows, but no second line is returned.
  ++rt.distill_failures;
  if (rt.auto_distill_disabled || rt.distill_failures < rt.max_distill_failures) return std::nullopt;
  rt.auto_distill_disabled = true;
  return fmt::format("! auto-distill disabled after {} failures \u2014 run /distill manually to re-enable",
                     rt.distill_failures);
}

std::size_t turns_of_session(const std::vector<std::string>& names, std::string_view session_id) {
  std::size_t n = 0;
  // The dash keeps "s-12" from matching "s-123-1.toml".
  const std::string prefix = std::string(session_id) + "-";
  for (const auto& name : names) {
    std::string_view v = name;
    if (!v.starts_with(prefix) || !v.ends_with(".toml")) continue;
    // 5 is the length of ".toml". The subtraction cannot wrap: the prefix ends in a dash and the
    // suffix has none, so the two never overlap.
    std::string_view number = v.substr(prefix.size(), v.size() - prefix.size() - 5);
    if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ++n;
  }
  return n;
}

Outcome distill(memory::MemoryRuntime& rt, provider::Provider& provider, session::Session& session,
                std::uint64_t pressure, const std::function<bool()>& keep_waiting, std::chrono::milliseconds limit) {
  Outcome out;
  auto turns = memory::distill::undistilled_turns(rt.root());
  // The outcome is still Skipped here, and no model is asked.
  if (turns.empty()) return out;
  std::vector<std::string> bodies, names;
  for (auto& t : turns) {
    bodies.push_back(std::move(t.body));
    names.push_back(std::move(t.file_name));
  }
  // Each failing path returns through this once, so a run adds at most one failure.
  auto failed = [&] {
    out.kind = Outcome::Kind::Failed;
    out.breaker_line = record_failure(rt);
    return out;
  };
  std::vector<ApiMessage> messages{ApiMessage::user_text(memory::distill::build_prompt(bodies))};
  auto rx = provider.stream("", messages, {}, std::nullopt, std::nullopt);
  if (!rx) return failed();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string summary;
  for (;;) {
    // Tested before every receive, so a model that keeps sending text cannot outlast the limit
    // either.
    if (std::chrono::steady_clock::now() >= deadline) return failed();
    auto item = rx->recv_for(std::chrono::milliseconds(50));
    if (item) {
      if (!*item) return failed();
      if (const auto* t = (*item)->as<provider::Event::TextDelta>()) summary += t->text;
      if ((*item)->as<provider::Event::Done>()) break;
      continue;
    }
    // A stream that ends without a Done event still counts as complete, with whatever text has
    // arrived.
    if (rx->finished()) break;
    // Asked only after a poll of 50 ms brought nothing; leaving here bypasses `failed`, so the
    // breaker is untouched.
    if (!keep_waiting()) {
      out.kind = Outcome::Kind::Abandoned;
      return out;
    }
  }
  summary = trimmed(summary);
  if (summary.empty()) return failed();
  auto files = memory::distill::write_outputs(rt.root(), summary, names, now_ms());
  if (!files) return failed();
  rt.refresh();
  rt.distill_failures = 0;
  rt.auto_distill_disabled = false;
  out.kind = Outcome::Kind::Done;
  out.distilled = names.size();
  // The files may come from several sessions, so only this session's are counted for the cut: of
  // three files with two from here, at most two turns go.
  out.cut = free_window(session, pressure, rt.distill_threshold, rt.truncate_buffer,
                        turns_of_session(names, session.id));
  return out;
}

}  // namespace vek::repl::auto_distill
