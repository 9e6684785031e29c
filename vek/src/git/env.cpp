/*
 * Builds the environment for a git run in three steps: drop inherited variables, set fixed values,
 * then append the numbered configuration. The order matters, since GIT_PAGER, the editors and the
 * configuration count are first removed and then set anew.
 */
#include "git/env.hpp"

#include <fmt/format.h>

namespace vek::git {

std::map<std::string, std::string> hardened_env(std::map<std::string, std::string> base,
                                                std::span<const std::pair<const char*, const char*>> config) {
  static constexpr const char* kLocating[] = {
      "GIT_DIR",          "GIT_WORK_TREE",     "GIT_INDEX_FILE",    "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",      "GIT_COMMON_DIR",    "GIT_NAMESPACE",
      "GIT_CONFIG",       "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
      "GIT_EXTERNAL_DIFF", "GIT_PAGER",        "GIT_EDITOR",        "GIT_SEQUENCE_EDITOR",
      "GPG_TTY"};
  for (const char* name : kLocating) base.erase(name);
  // Numbered configuration from the caller's environment would shift ours.
  for (auto it = base.begin(); it != base.end();)
    it = it->first.starts_with("GIT_CONFIG_KEY_") || it->first.starts_with("GIT_CONFIG_VALUE_") ||
                 it->first == "GIT_CONFIG_COUNT"
             ? base.erase(it)
             : std::next(it);
  // An inherited PATH is kept; the fallback only lets programs be found when there is none.
  if (!base.contains("PATH")) base["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  base["LC_ALL"] = "C";
  base["GIT_TERMINAL_PROMPT"] = "0";
  base["GIT_PAGER"] = "cat";
  base["PAGER"] = "cat";
  // The program "true" succeeds without touching the file, so git carries on with the text it
  // prepared.
  base["GIT_EDITOR"] = "true";
  base["GIT_SEQUENCE_EDITOR"] = "true";
  base["GIT_LITERAL_PATHSPECS"] = "1";
  // Git reads indexes 0 to count - 1, so the count must match the pairs written below; an empty
  // config gives "0".
  base["GIT_CONFIG_COUNT"] = std::to_string(config.size());
  for (size_t i = 0; i < config.size(); ++i) {
    base[fmt::format("GIT_CONFIG_KEY_{}", i)] = config[i].first;
    base[fmt::format("GIT_CONFIG_VALUE_{}", i)] = config[i].second;
  }
  return base;
}

}  // namespace vek::git
