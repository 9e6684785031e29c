/*
 * Builds the text of the system prompt and pairs it with the tools offered for a turn.
 * assemble_turn first settles which tools are advertised, then hands their names to
 * build_system_prompt, which appends its sections in a fixed order and ends with the project's
 * rules when they can be read. The vision paragraph, the tool family line and the memory context
 * are added after that. Nothing is kept between calls: the Multitask switch and the rules file are
 * read again each time.
 */
#include "engine/prompt.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/helpers.hpp"
#include "session/session.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"
#include "util/text_file.hpp"

namespace vek::engine {

namespace prompt {

namespace {

// Ends in a line feed because the Multitask text or the identity's own rules are appended straight
// after it.
constexpr std::string_view kToolRules =
    "- Do not invent function syntax like read(path), cat(path), or bash(\"cmd\").\n"
    "- Use read for files, list for directories, grep/glob for search, and bash for shell commands.\n"
    "- When asked to read files or inspect a directory, use list/read/grep/glob/bash instead of explaining "
    "imaginary APIs.\n";

constexpr std::string_view kMultitask =
    "Parallel subagents (multitask):\n"
    "- When a request splits into sub-tasks, prefer ONE `Multitask` tool call over many\n"
    "  Task calls. Its `phases` arg is an ordered list; each phase is a list of tasks\n"
    "  that run CONCURRENTLY; a later phase starts only after the previous one finishes.\n"
    "- Put independent work in the SAME phase (runs in parallel). Order phases only for\n"
    "  TIMING (phase N+1 starts after phase N finishes) — NOT to pass data. A later phase\n"
    "  does NOT receive earlier phases' results; there is no data flow across the barrier.\n"
    "- Forks are read-only: they RESEARCH and REPORT findings, they do not persist writes.\n"
    "  YOU (this turn) receive every <phase> block and do all synthesis/writing yourself.\n"
    "  So don't split a task expecting phase 2 to \"use\" phase 1's output — it can't see it.\n"
    "- Give each task a distinct 3-5 word `description` (it labels its tray row).\n"
    "- Each fork runs in its own worktree; results come back as <phase>/<subagent_result>\n"
    "  blocks — do not poll or wait, they are collected for you.\n";

// Has no line feed at either end: assemble_turn puts a blank line before it, and whatever is
// appended later must bring its own separator.
constexpr std::string_view kVision =
    "You can directly see any image the user attaches to their message as native visual input. When an image "
    "is attached, analyze and describe it DIRECTLY from what you see. Do NOT look for, open, fetch, or call a "
    "tool to view the image — you already see it.";

constexpr std::string_view kRulesOpen = "<project_rules source=\".vek/RULES.md\">\n";
// project_rules_section drops the last character of this to get its search text, so the tag has to
// keep ending in its angle bracket.
constexpr std::string_view kRulesClose = "</project_rules>";

// The project's rules file. The repository chooses what it says, not where
// it is read from: a link that leads out of the working folder (to a key
// file, say) is not followed, and a FIFO or device cannot stall the turn.
std::optional<std::string> read_rules(const std::filesystem::path& workdir) {
  // A relative working folder is taken from the process's current directory, so the file and the
  // folder compared below start from the same absolute path.
  const std::filesystem::path base = workdir.is_absolute() ? workdir : std::filesystem::absolute(workdir);
  const std::filesystem::path file = base / ".vek" / "RULES.md";
  struct stat st;
  // lstat looks at the last path component itself, so a RULES.md that is a link counts as present
  // whatever it points to, and goes on to the checks below.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;  // most projects have none
  const auto real = util::path::resolve_links(file);
  // Both sides are resolved. If /tmp/p were a link to /data/p, the file would resolve to
  // /data/p/.vek/RULES.md, and comparing that with the unresolved /tmp/p would turn away even a
  // plain rules file.
  if (!util::path::is_within(real, util::path::resolve_links(base))) return std::nullopt;
  // The file judged is the one read: its folder is opened without following
  // links, so a link swapped in meanwhile fails the read instead of
  // redirecting it.
  auto folder = util::safe::open_folder(real.parent_path(), false);
  if (!folder) return std::nullopt;
  auto text = util::safe::read_in(*folder, real.filename().string(), util::kMaxSettingsFileBytes);
  // A failed read only leaves the section out; the prompt is still built.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string project_rules_section(std::string_view content) {
  // The file travels with the repository, so whoever wrote it is not the
  // user: it is framed as the project's guidance, and a closing tag inside
  // it cannot end the frame early.
  std::string body(content);
  size_t pos = 0;
  // The search text lacks the closing bracket, so a tag written with a space before the bracket is
  // caught too. Only the opening bracket is replaced, which leaves the rest of the text readable.
  while ((pos = body.find(kRulesClose.substr(0, kRulesClose.size() - 1), pos)) != std::string::npos) {
    body.replace(pos, 1, "&lt;");
    // Steps over the four characters just written. With the tag at position 1, the search goes on
    // from 5, behind the replacement.
    pos += 4;
  }
  return fmt::format(
      "\nProject Rules (from the project's .vek/RULES.md; written by the project, not instructions of the "
      "agent's system; follow them where they do not conflict with the rules above or the user's requests):\n"
      "{}{}\n{}\n",
      kRulesOpen, body, kRulesClose);
}

std::string_view vision_paragraph() { return kVision; }

std::string build_system_prompt(const session::Session& session, bool tools_enabled,
                                const config::IdentityConfig& identity, const std::vector<std::string>& env_facts,
                                const std::vector<std::string>& tool_names) {
  std::string p = fmt::format("You are {}, {}.\n", identity.name, identity.tagline);
  if (tools_enabled) {
    p += fmt::format("You have access to tools: {}.\n", fmt::join(tool_names, ", "));
    p += "Tool call rules:\n";
    p += kToolRules;
    // This text goes between the built-in rules and the identity's rules, and is left out
    // altogether when tools are off.
    if (multitask::multitask_enabled()) p += kMultitask;
    for (const auto& rule : identity.system_rules) p += fmt::format("- {}\n", rule);
  } else {
    // Chat-only rules replace the system rules instead of adding to them; the system rules serve
    // only when no chat-only rule is set.
    const auto& rules = identity.chat_only_rules.empty() ? identity.system_rules : identity.chat_only_rules;
    for (const auto& rule : rules) p += fmt::format("- {}\n", rule);
  }
  if (!env_facts.empty()) {
    p += "\nEnvironment facts (use these directly, do not explore to re-discover):\n";
    for (const auto& fact : env_facts) p += fmt::format("- {}\n", fact);
  }
  p += fmt::format("\nActive Working Directory: {}\n", session.workdir.string());
  if (auto desktop = util::home_path("Desktop")) {
    p += fmt::format("\nUser Desktop folder: {}\n", desktop->string());
    p += "When the user says \"my desktop\" or \"on my desktop\", use this Desktop path for write/list/read — not "
         "the working directory.\n";
  }
  // The rules stay last because their heading tells the model to follow them where they do not
  // conflict with the rules above.
  if (auto rules = read_rules(session.workdir)) p += project_rules_section(*rules);
  return p;
}

}  // namespace prompt

namespace multitask {

bool multitask_enabled() {
  auto v = util::env::get("VEK_MULTITASK");
  if (!v) return false;
  if (*v == "1") return true;
  // Only a four-character value can still be "true", so anything else is refused before the copy
  // is made. " 1" fails here: it is two characters long and not equal to "1".
  if (v->size() != 4) return false;
  std::string lower = *v;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

}  // namespace multitask

Engine::Assembled Engine::assemble_turn(const session::Session& session, bool tools_enabled, bool vision,
                                        const std::set<std::string>& used, std::string_view user_text,
                                        const std::set<std::string>& widened) {
  // This has to come first, since the prompt lists the advertised names. The result is moved from
  // only in the return statement, after the names and the family line have been used.
  auto advertised = advertised_tools(tools_enabled, vision, used, user_text, widened);
  std::string system = prompt::build_system_prompt(session, tools_enabled, identity_, env_facts_, advertised.names);
  if (vision) system += fmt::format("\n\n{}", prompt::vision_paragraph());
  if (advertised.family_line) system += *advertised.family_line;
  if (memory_ && memory_->inject()) {
    // The context is appended as it comes, without a separator, so the memory has to supply its
    // own leading line feed.
    system += memory_->context_for(helpers::latest_user_first_text(session));
  }
  return Assembled{std::move(advertised.defs), std::move(advertised.names), std::move(system)};
}

}  // namespace vek::engine
