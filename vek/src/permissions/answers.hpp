#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "permissions/oneshot.hpp"

namespace vek::permissions {

// The user's answer to a permission question.
enum class PromptChoice { Yes, Always, No };

using ChoiceSender = OneShot<PromptChoice>::Sender;
using ChoiceReceiver = OneShot<PromptChoice>::Receiver;

// "bash(<command>)", "write(<path>)" ("?" for a missing member), else the
// tool name. An alias is shown as the tool it stands for, so the user sees
// the command or path whatever name the model used.
std::string format_summary(std::string_view tool_name, const nlohmann::json& input);
std::string format_summary_pub(std::string_view tool_name, const nlohmann::json& input);

// The yellow question line, without a line end.
std::string question_line(std::string_view tool_name, const nlohmann::json& input);
std::string question_line_for(std::string_view summary);

// Prints the question line and makes `sender` the one waiting answer slot;
// a question waiting before is dropped (its side reads that as no).
void install_perm_reply(std::string_view tool_name, const nlohmann::json& input,
                        ChoiceSender sender);
// The same with the summary already made (the engine's names the paths).
void install_perm_reply_text(std::string_view summary, ChoiceSender sender);

// Delivers an answer to the waiting question, echoing "y", "a" or "n".
// False when there is no answer, no question, or the slot is busy.
bool route_choice_to_perm(std::optional<PromptChoice> choice);
// Maps typed text (trimmed; y/yes/a/always/n/no in three spellings each).
std::optional<PromptChoice> parse_choice(std::string_view text);
bool route_text_to_perm(std::string_view text);
// True while a question waits for its answer.
bool question_waiting();

// Where the question line and the echo go; standard output by default.
// Tests and front ends that own the terminal may redirect it.
void set_answer_output(std::function<void(std::string_view)> writer);

}  // namespace vek::permissions
