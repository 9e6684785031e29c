/*
 * Decides which tool definitions a request carries and in how much detail. For a provider listed
 * as local, the configuration is loaded, tools that are neither core nor already used are reduced
 * to a brief form, and the block is then cut to a token ceiling. Reduction must come before the
 * cut, so that the cut counts the smaller sizes and keeps more tools. Other providers get their
 * definitions back untouched. The one piece of lasting state is a mutex-guarded cache of shortened
 * descriptions.
 */
#include "engine/tool_budget.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::engine::tool_budget {

namespace {

using provider::ToolDef;

// A change to these values must also be made in `load_config`, which returns them from a literal
// and does not parse this text.
constexpr std::string_view kBuiltin = R"(# Tool budget for small local models.
#
# Override this file at ~/.vek/tools.toml with the same [tools] table; the
# user's file replaces these values as a whole.
#
# Measured with a small local model on the local engine, 8 trials per
# setting: tool calls fired 8 of 8 times with a tool block of about 1045
# tokens (8 tools) and about 1146 tokens (33 tools with schemas stripped),
# 6 of 8 at about 1921 tokens (16 tools), 5 of 8 at about 3020 tokens
# (33 tools with short descriptions) and 0 of 8 at about 3560 tokens
# (33 tools in full).

[tools]
# 1200 sits above both 8-of-8 settings and well under the 1921-token one.
max_tool_tokens = 1200

# The ceiling is meant for small local models only: remote models handle the
# full block.
local_providers = ["mlx"]

# Kept-first order when trimming. Tools absent from this list rank last in
# registry order, so a newly added tool cannot push out core file work. The
# order is declared here, never inferred from the user's wording.
priority = [
    "write",
    "read",
    "edit",
    "multi_edit",
    "apply_patch",
    "list",
    "glob",
    "grep",
    "bash",
    "todo_write",
    "todo_read",
    "code_search",
    "codemap",
    "web_fetch",
    "web_search",
]

# Tools always sent in full; the others carry one sentence and no schema
# until first used. This replaces an earlier fixed allow-list whose key name
# "advertise" still parses. An empty list switches depth shaping off.
core = ["read", "write", "edit", "list"]
)";

// The table as read: `core` and its older name `advertise` are separate
// fields so that a table holding both can be refused.
struct RawTable {
  std::uint64_t max_tool_tokens = 0;
  std::vector<std::string> priority;
  std::vector<std::string> local_providers;
  // An optional keeps an absent key apart from an empty list. Parsing needs this to notice both
  // names in one table, even if one of the lists is empty.
  std::optional<std::vector<std::string>> core;
  std::optional<std::vector<std::string>> advertise;
};

struct RawFile {
  RawTable tools;
};

const record::Codec<RawFile>& file_codec() {
  // Built once, on the first call; C++ makes the initialisation of a local static safe across
  // threads.
  static const auto codec = [] {
    using record::list;
    using record::optional;
    using record::string;
    auto table = record::Record<RawTable>("ToolBudgetConfig")
                     .field("max_tool_tokens", &RawTable::max_tool_tokens, record::u64("usize"), std::uint64_t{0})
                     .field("priority", &RawTable::priority, list(string()), std::vector<std::string>{})
                     .field("local_providers", &RawTable::local_providers, list(string()), std::vector<std::string>{})
                     .field("core", &RawTable::core, optional(list(string())))
                     .field("advertise", &RawTable::advertise, optional(list(string())))
                     .codec();
    // A document without a [tools] table reads as the empty table and is not an error.
    return record::Record<RawFile>("File").field("tools", &RawFile::tools, table, RawTable{}).codec();
  }();
  return codec;
}

// The sentence ends at the first full stop followed by a space, and the stop is kept: "A.B. C"
// gives "A.B.". Text without such a stop counts as one sentence.
std::string cut_brief(std::string_view d) {
  constexpr size_t kLimit = 72;
  size_t stop = d.find(". ");
  size_t len = stop == std::string_view::npos ? d.size() : stop + 1;
  if (len > kLimit) {
    std::string_view head = d.substr(0, kLimit);
    size_t space = head.rfind(' ');
    // A space is a single byte, so cutting there cannot split a character. Only text with no space
    // in its first 72 bytes needs the UTF-8 boundary.
    len = space == std::string_view::npos ? util::utf8::boundary_before(d, kLimit) : space;
  }
  return std::string(d.substr(0, len));
}

}  // namespace

namespace store {

std::string_view builtin_text() { return kBuiltin; }

std::optional<ToolBudgetConfig> parse(std::string_view text) {
  auto file = record::read_text(file_codec(), text, record::Source::Toml);
  if (!file) return std::nullopt;
  RawTable& t = file->tools;
  // Both names of one field in one table: a duplicate field.
  if (t.core && t.advertise) return std::nullopt;
  ToolBudgetConfig c;
  c.max_tool_tokens = t.max_tool_tokens;
  c.priority = std::move(t.priority);
  c.local_providers = std::move(t.local_providers);
  if (t.core) c.core = std::move(*t.core);
  else if (t.advertise) c.core = std::move(*t.advertise);
  return c;
}

std::optional<std::string> read_home_file(std::string_view name) {
  auto path = util::home_path(".vek/" + std::string(name));
  if (!path) return std::nullopt;
  auto text = util::read_file_bounded(*path, 0);
  if (!text || !util::utf8::valid(*text)) return std::nullopt;
  return std::move(*text);
}

// A valid user file replaces everything, with no merging. A file that sets only `max_tool_tokens`
// therefore leaves `local_providers` empty, and no provider is shaped or trimmed.
ToolBudgetConfig load_config() {
  if (auto text = read_home_file("tools.toml"))
    if (auto config = parse(*text)) return std::move(*config);
  // The values the built-in text reads as, written out so that a turn
  // without the file parses no TOML (the store's tests check that the two
  // agree).
  return ToolBudgetConfig{.max_tool_tokens = 1200,
                          .priority = {"write", "read", "edit", "multi_edit", "apply_patch", "list", "glob", "grep",
                                       "bash", "todo_write", "todo_read", "code_search", "codemap", "web_fetch",
                                       "web_search"},
                          .local_providers = {"mlx"},
                          .core = {"read", "write", "edit", "list"}};
}

}  // namespace store

namespace estimate {

std::uint64_t tool_tokens(const ToolDef& def) {
  std::uint64_t schema = 0;
  try {
    // The strict handler throws on invalid UTF-8. Such a schema counts as 0 bytes, while name and
    // description still count.
    schema = def.input_schema.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size();
  } catch (const nlohmann::json::exception&) {
    schema = 0;
  }
  std::uint64_t bytes = schema + def.name.size() + def.description.size();
  // Integer form of bytes / 4.66 plus about 15.9, rounded down. For 304 bytes: (30400 + 7400) /
  // 466 = 81.
  return (100 * bytes + 7400) / 466;
}

std::uint64_t block_tokens(const std::vector<ToolDef>& defs) {
  std::uint64_t sum = 0;
  for (const auto& d : defs) sum += tool_tokens(d);
  return sum;
}

}  // namespace estimate

namespace depth {

std::string_view brief(std::string_view description) {
  // Never emptied: each distinct description is cut once, and the views
  // handed out stay valid (node-based map; values are never replaced).
  static std::mutex m;
  // Allocated with `new` and not deleted, so no destructor at exit frees text that a returned view
  // still points to.
  static auto* cache = new std::unordered_map<std::string, std::string>();
  std::lock_guard l(m);
  auto it = cache->find(std::string(description));
  if (it == cache->end()) it = cache->emplace(std::string(description), cut_brief(description)).first;
  return it->second;
}

std::vector<ToolDef> shape(std::vector<ToolDef> defs, const ToolBudgetConfig& config,
                           const std::set<std::string>& used) {
  if (config.core.empty()) return defs;
  for (auto& d : defs) {
    if (std::find(config.core.begin(), config.core.end(), d.name) != config.core.end()) continue;
    // A tool that was called before keeps its full schema and description.
    if (used.contains(d.name)) continue;
    d.description = std::string(brief(d.description));
    // Still an object schema, but one that names no properties. It takes 33 bytes in compact form.
    d.input_schema = nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  return defs;
}

}  // namespace depth

namespace trim {

// Takes tools greedily in priority order as long as they fit. A block that has to be cut comes
// back in priority order, while one that fits keeps the order it came in.
std::vector<ToolDef> trim(std::vector<ToolDef> defs, const ToolBudgetConfig& config) {
  const std::uint64_t limit = config.max_tool_tokens;
  if (limit == 0 || defs.empty()) return defs;
  std::vector<std::uint64_t> cost;
  cost.reserve(defs.size());
  std::uint64_t sum = 0;
  for (const auto& d : defs) {
    cost.push_back(estimate::tool_tokens(d));
    sum += cost.back();
  }
  if (sum <= limit) return defs;

  // Position in the priority list, where the first mention counts if a name appears twice.
  // Unlisted names share the largest value and so sort last.
  auto rank = [&](const std::string& name) {
    auto it = std::find(config.priority.begin(), config.priority.end(), name);
    return it == config.priority.end() ? std::numeric_limits<size_t>::max()
                                       : static_cast<size_t>(it - config.priority.begin());
  };
  std::vector<size_t> order(defs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<size_t> key(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) key[i] = rank(defs[i].name);
  // The sort has to be stable, because unlisted tools all have the same key and must keep their
  // registry order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });

  std::vector<ToolDef> kept;
  std::uint64_t total = 0;
  for (size_t i : order) {
    // Skips the tool and does not stop, so a smaller one further down can still fit. With a
    // ceiling of 400 and costs 300, 200, 100 in priority order, the first and third are kept.
    if (total + cost[i] > limit) continue;
    total += cost[i];
    // Moving out of `defs` works because the names were ranked beforehand and each index occurs
    // once in `order`.
    kept.push_back(std::move(defs[i]));
  }
  return kept;
}

}  // namespace trim

// Compares exact bytes, so "MLX" does not match "mlx".
bool is_local(const ToolBudgetConfig& config, std::string_view provider_id) {
  return std::find(config.local_providers.begin(), config.local_providers.end(), provider_id) !=
         config.local_providers.end();
}

std::vector<ToolDef> apply_with(const ToolBudgetConfig& config, std::string_view provider_id,
                                std::vector<ToolDef> defs, const std::set<std::string>& used) {
  if (!is_local(config, provider_id)) return defs;
  if (!config.core.empty()) defs = depth::shape(std::move(defs), config, used);
  return trim::trim(std::move(defs), config);
}

std::vector<ToolDef> apply(std::string_view provider_id, std::vector<ToolDef> defs,
                           const std::set<std::string>& used) {
  // The configuration is loaded again for each request, so an edited file takes effect without a
  // restart.
  return apply_with(store::load_config(), provider_id, std::move(defs), used);
}

}  // namespace vek::engine::tool_budget
