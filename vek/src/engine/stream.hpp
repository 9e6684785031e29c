#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/records.hpp"
#include "engine/usage_snapshot.hpp"

namespace vek::engine {

// What one round's stream produced.
struct StreamAccumulator {
  // Every visible text delta as received (internal markers not removed).
  std::string text;
  std::vector<ToolCallRecord> tool_calls;
  // The provider's stop reason, or "interrupted" after an interrupt.
  std::string stop_reason = "end_turn";
  // The round's last usage report, when one arrived.
  std::optional<UsageRecord> usage;
  // While set, text deltas are not shown: the reply may still be a request
  // for a held-back tool family ("FAMILY:<name>"), which is dropped unseen
  // when it widens the offer. Cleared (and the text shown) as soon as the
  // reply cannot be one; the turn loop shows a reply still held at its end
  // unless it widened the offer.
  bool held_for_family = false;
  // Tool calls are shown once the reply is judged, when it could still
  // widen the offer (a call of a tool not offered drops it).
  bool calls_held = false;
  // The text a dropped attempt of this round showed: while this reply
  // repeats it (`repeating`), nothing is shown again. `shown_upto` is how
  // much of `text` the user has seen.
  std::string shown_before;
  bool repeating = false;
  size_t shown_upto = 0;
};

}  // namespace vek::engine
