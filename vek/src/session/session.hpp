#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/json_value.hpp"
#include "provider/message.hpp"

namespace vek::session {

// A tool call as the model produced it, for `push_assistant`.
struct ToolCall {
  std::string id;
  std::string name;
  provider::JsonValue input;
};

// The outcome of one tool call, for `push_tool_results`.
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};

// One conversation of the agent: the messages sent to the model on every
// round plus a few descriptive fields. A plain value owned by the front end
// that runs it; the engine borrows it exclusively for a turn. Nothing here
// touches the disk.
class Session {
 public:
  std::string id;
  std::filesystem::path workdir;
  std::vector<provider::ApiMessage> messages;
  std::optional<std::string> title;
  std::optional<std::string> tag;
  bool archived = false;
  std::optional<std::string> forked_from;
  std::optional<std::string> branch;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> checkpoint_ref;
  std::optional<std::filesystem::path> compaction_summary_path;
  // In memory only.
  std::optional<std::vector<provider::ApiMessage>> snapshot;
  uint64_t last_input_tokens = 0;
  uint64_t last_output_tokens = 0;

  // A new empty session for `workdir`; its id is "s-" and the wall-clock
  // milliseconds since the Unix epoch.
  static Session create(std::filesystem::path workdir);

  // Appends a user prompt (one text block), setting the title from it when
  // the session has none.
  void push_user(std::string text);
  // A user prompt with an image after its text.
  void push_user_image(std::string text, provider::ImageSource image);
  // One assistant message: a text block when `text` is not empty, then one
  // tool-use block per call. Nothing when both are empty.
  void push_assistant(std::string_view text, const std::vector<ToolCall>& tool_calls);
  // One user message of tool-result blocks in the given order; `is_error` is
  // present only when true. Nothing for an empty list.
  void push_tool_results(std::vector<ToolResult> results);

  // Copies the messages for a later undo (replacing an earlier copy).
  void take_snapshot();
  // Puts the copy back; false when there is none.
  bool restore_snapshot();

  // Keeps the first `n` user prompts and everything before the next one.
  void truncate_to_prompt_turns(size_t n);
  // Drops the oldest `n` prompt turns (never the newest prompt) and puts
  // `marker` in front of the first remaining prompt.
  void truncate_oldest_distilled(size_t n, std::string marker);

  // The texts of the newest user message that holds a text block, joined
  // with single spaces; empty when there is none.
  std::string last_user_text() const;
  // The number of user messages, tool-result messages included.
  size_t turns() const;
};

// A user message with at least one text block (tool-result messages are not
// prompts).
bool is_user_prompt(const provider::ApiMessage& message);

namespace metadata {

void stamp_provider_model(Session& session, std::string provider, std::string model);
// The first prompt that yields a non-empty text becomes the title: line
// feeds as spaces, trimmed, at most 200 characters (then "…").
void maybe_set_title_from_prompt(Session& session, std::string_view prompt);

}  // namespace metadata

}  // namespace vek::session
