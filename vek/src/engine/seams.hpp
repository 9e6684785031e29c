#pragma once

// Interfaces through which the engine reaches services that other parts of
// the program provide. Each is a seam: the engine works with the no-op
// default until the owning module plugs in its real implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/embed.hpp"
#include "error/error.hpp"
#include "provider/json_value.hpp"

namespace vek::engine {

// Seam for the memory store: recall into the system prompt and capture of
// finished exchanges. The engine holds none when memory is disabled.
class MemorySeam {
 public:
  virtual ~MemorySeam() = default;
  // Whether recalled memory goes into the prompt.
  virtual bool inject() const = 0;
  // The recalled hits for `query` rendered as a prompt section; empty when
  // nothing was recalled.
  virtual std::string context_for(std::string_view query) = 0;
  // Records one finished exchange.
  virtual void capture_turn_now(std::string_view session_id, uint64_t turn, std::string transcript) = 0;
};

// Seam for the session's tap log: every `EmbedEvent` and every narration
// line is recorded here. Write errors are the log's own business.
class TapSeam {
 public:
  virtual ~TapSeam() = default;
  virtual void append(const EmbedEvent& event) = 0;
  virtual void append_narration(std::string_view line) = 0;
};

// Seam for the teaching narrator: one line for an event, or none. Unset
// while teaching is off.
using NarratorSeam = std::function<std::optional<std::string>(const EmbedEvent&)>;

// Seam for the model catalog: the context window of a model id, 0 when the
// catalog does not know it.
using ContextWindowSeam = std::function<uint64_t(std::string_view model)>;

// Seam for lifecycle hooks around a tool call.
class HookSeam {
 public:
  struct PreOutcome {
    // Absent: the call goes on with `input`.
    std::optional<std::string> block_reason;
    provider::JsonValue input;
  };
  virtual ~HookSeam() = default;
  // Runs the PreToolUse hooks for the tool's own name; may replace the input
  // or block the call.
  virtual PreOutcome pre_tool_use(std::string_view tool_name, std::string_view call_id,
                                  provider::JsonValue input) = 0;
  // Runs the PostToolUse hooks; their outcome does not change the result.
  // Gives the failure text of each hook that failed, for a warning line.
  virtual std::vector<std::string> post_tool_use(std::string_view tool_name, std::string_view call_id,
                                                 const provider::JsonValue& input, std::string_view content,
                                                 bool is_error) = 0;
  // What the hooks have to tell the user (a bad entry of the hooks file),
  // once; the engine shows it with its other notices at a turn's start.
  virtual std::vector<std::string> take_notices() { return {}; }
};

// Seam for the shadow checkpoint: the tools whose calls are preceded by a
// snapshot, and the snapshot itself. The engine holds none while no
// checkpoint is attached.
class CheckpointSeam {
 public:
  virtual ~CheckpointSeam() = default;
  // Tool names (as the model writes them) that change files.
  virtual std::vector<std::string> tool_names() const = 0;
  virtual Result<void> snap(std::string_view label, uint64_t turn) = 0;
};

// A model that can see images: its provider id and model id.
struct ImageModelChoice {
  std::string provider_id;
  std::string model_id;
  friend bool operator==(const ImageModelChoice&, const ImageModelChoice&) = default;
};

// Seam for the model catalog's choice of an image-capable model; none while
// no catalog is installed.
using ImageModelSeam = std::function<std::optional<ImageModelChoice>()>;

}  // namespace vek::engine
