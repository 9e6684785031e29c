#pragma once

#include <filesystem>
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

// The rule an "always" answer to this call saves, and the one the question
// names: a shell command's exact text as "Bash(<command>)", which allows that
// one command and nothing else; for the other tools always_pattern_for's
// rule ("Edit(*)", or the one file outside the working folder). Nothing when
// no rule may be saved for the call, or none would apply (asked_every_time);
// "always" is then not offered.
std::optional<std::string> always_rule(std::string_view tool_name, const nlohmann::json& input,
                                       const std::optional<std::filesystem::path>& workdir,
                                       const std::optional<std::filesystem::path>& active);

// Everything the call will do, for the question to show whole: a shell
// command's full text, a file tool's path with its change as a unified diff
// (an edit's old and new text, a write's new content, a patch as written),
// and for other tools their input as indented JSON. The text is the model's
// own: whoever shows it makes it visible first.
std::string call_detail(std::string_view tool_name, const nlohmann::json& input);

// The yellow question line, without a line end. It names the rule "always"
// saves; without one it offers yes and no only.
std::string question_line(std::string_view tool_name, const nlohmann::json& input);
std::string question_line_for(std::string_view summary,
                              const std::optional<std::string>& rule = std::nullopt);

// Prints the question line and makes `sender` the one waiting answer slot;
// a question waiting before is dropped (its side reads that as no).
void install_perm_reply(std::string_view tool_name, const nlohmann::json& input,
                        ChoiceSender sender);
// The same with the summary already made (the engine's names the paths) and
// the rule an "always" answer saves, when one is offered.
void install_perm_reply_text(std::string_view summary, ChoiceSender sender,
                             const std::optional<std::string>& rule = std::nullopt);

// Delivers an answer to the waiting question, echoing "y", "a" or "n".
// False when there is no answer, no question, or the slot is busy.
bool route_choice_to_perm(std::optional<PromptChoice> choice);
// Maps typed text (trimmed; y/yes/a/always/n/no in three spellings each).
std::optional<PromptChoice> parse_choice(std::string_view text);
bool route_text_to_perm(std::string_view text);
// The keyboard reader's router for one read while a question may wait. A
// single "y" or "n" answers yes or no at once; a single "a" is not taken (a
// stray key never grants a standing "always": the letter reaches the line
// editor, and the loop may pass the whole line to `route_text_to_perm` on
// Enter). A read of several bytes is taken only as a whole answer line:
// valid UTF-8 ending in a line break whose trimmed text is an answer
// (y/yes/a/always/n/no). True when the read was taken.
bool route_typed_answer(std::string_view read);
// True while a question waits for its answer.
bool question_waiting();

// Where the question line and the echo go; standard output by default.
// Tests and front ends that own the terminal may redirect it.
void set_answer_output(std::function<void(std::string_view)> writer);

}  // namespace vek::permissions
