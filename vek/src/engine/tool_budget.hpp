#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.hpp"

// Shapes the tool block of a request for small local models, which stop
// calling tools once the block grows too heavy: tools outside a core set
// that were never called go out with a one-sentence description and no
// schema, then the block is trimmed to a token ceiling by priority.
namespace vek::engine::tool_budget {

// The [tools] table of ~/.vek/tools.toml.
struct ToolBudgetConfig {
  // Ceiling, in estimated tokens, of the offered block; 0: no trimming.
  std::uint64_t max_tool_tokens = 0;
  // Kept-first order when trimming.
  std::vector<std::string> priority;
  // Provider ids the shaping applies to (exact bytes); empty: none.
  std::vector<std::string> local_providers;
  // Tools always sent in full (older key: "advertise"); empty: no depth
  // shaping.
  std::vector<std::string> core;

  friend bool operator==(const ToolBudgetConfig&, const ToolBudgetConfig&) = default;
};

namespace store {

// The whole document: the [tools] table, all defaults when absent.
struct File {
  ToolBudgetConfig tools;
};

// The compiled-in document used when the user's file is missing or invalid.
std::string_view builtin_text();
// Reads a tools.toml document; nothing when it is not a valid one.
std::optional<ToolBudgetConfig> parse(std::string_view text);
// The user's ~/.vek/tools.toml when it reads and parses, else the built-in
// values. Read anew at every call, so edits apply to the next request.
ToolBudgetConfig load_config();

// The bytes of ~/.vek/<name> when the home folder is known and the file
// reads as valid UTF-8.
std::optional<std::string> read_home_file(std::string_view name);

}  // namespace store

namespace estimate {
// About one token per 4.66 bytes of compact schema, name and description,
// plus 15 or 16 per tool.
std::uint64_t tool_tokens(const provider::ToolDef& def);
// The sum over a whole block.
std::uint64_t block_tokens(const std::vector<provider::ToolDef>& defs);
}  // namespace estimate

namespace depth {
// Keeps names and order; tools neither in `core` nor in `used` lose their
// schema and all but the first sentence of their description. Unchanged
// when `core` is empty.
std::vector<provider::ToolDef> shape(std::vector<provider::ToolDef> defs, const ToolBudgetConfig& config,
                                     const std::set<std::string>& used);
// The first sentence, cut at a space before byte 72 when longer. Computed
// once per distinct text; the view stays valid for the whole process.
std::string_view brief(std::string_view description);
}  // namespace depth

namespace trim {
// Drops tools in reverse priority order until the block's estimate fits
// under `max_tool_tokens`; a block that already fits comes back unchanged.
std::vector<provider::ToolDef> trim(std::vector<provider::ToolDef> defs, const ToolBudgetConfig& config);
}  // namespace trim

// The budget for one request: unchanged unless the provider id is listed as
// local, else depth-shaped (when a core set is given) and then trimmed.
std::vector<provider::ToolDef> apply(std::string_view provider_id, std::vector<provider::ToolDef> defs,
                                     const std::set<std::string>& used);
// `apply` with an already loaded configuration.
std::vector<provider::ToolDef> apply_with(const ToolBudgetConfig& config, std::string_view provider_id,
                                          std::vector<provider::ToolDef> defs, const std::set<std::string>& used);

// Whether the configuration names the provider id as local.
bool is_local(const ToolBudgetConfig& config, std::string_view provider_id);

}  // namespace vek::engine::tool_budget
