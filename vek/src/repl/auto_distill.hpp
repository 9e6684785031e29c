#pragma once

// Automatic distillation after a turn: when the conversation has grown past
// the memory threshold, the captured turns no distillation has consumed yet
// are condensed by the model into one note, and past a further buffer the
// distilled turns are cut from the session. A breaker turns it off after a
// run of failures.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::memory {
class MemoryRuntime;
}
namespace vek::provider {
class Provider;
struct ApiMessage;
}  // namespace vek::provider
namespace vek::session {
class Session;
}

namespace vek::repl::auto_distill {

// The longest the loop waits for the model's summary.
inline constexpr std::chrono::seconds kTimeLimit{90};

// What decides whether a distillation starts after a turn.
struct Gate {
  bool memory_on = false;
  bool disabled = false;       // the breaker tripped
  bool composer_empty = true;  // the user is not typing
  bool steer_empty = true;     // no queued steer text or prompt
  std::uint64_t pressure = 0;
  std::uint64_t threshold = 0;
};
bool should_start(const Gate& gate);

// How many of the oldest prompt turns can be cut, at most `wanted` and never
// the newest one: fewer when cutting that many would part a tool result
// kept in the session from the call that asked for it.
std::size_t cuttable_turns(const std::vector<provider::ApiMessage>& messages, std::size_t wanted);

// Past threshold + buffer, cuts up to `count` of the oldest whole turns and
// marks the cut with "[N turn(s) compacted → memory]". Returns how many
// turns were cut.
std::size_t free_window(session::Session& session, std::uint64_t pressure, std::uint64_t threshold,
                        std::uint64_t buffer, std::size_t count);

// Counts one failure; returns the line to show when this failure trips the
// breaker (once: later failures cannot happen while it is off). A limit of
// 0 trips at the first failure.
std::optional<std::string> record_failure(memory::MemoryRuntime& runtime);

// The number of turn file names captured from the session `session_id`
// ("<id>-<n>.toml").
std::size_t turns_of_session(const std::vector<std::string>& names, std::string_view session_id);

struct Outcome {
  enum class Kind { Skipped, Done, Failed, Abandoned } kind = Kind::Skipped;
  std::size_t distilled = 0;                // turn files consumed
  std::size_t cut = 0;                      // turns cut from the session
  std::optional<std::string> breaker_line;  // set when this failure tripped the breaker
};

// One distillation, the gate already passed. `keep_waiting` is called while
// the model's answer is awaited (about every 50 ms); when it returns false
// the stream is dropped (which cancels it) and nothing counts as failed. A
// summary not complete within `limit` is a failure.
Outcome distill(memory::MemoryRuntime& runtime, provider::Provider& provider, session::Session& session,
                std::uint64_t pressure, const std::function<bool()>& keep_waiting,
                std::chrono::milliseconds limit = kTimeLimit);

}  // namespace vek::repl::auto_distill
