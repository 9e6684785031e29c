/*
 * Cuts the tools offered for one model request down to what the user's wording, the widened
 * families and the family table let through, and builds the prompt line naming what was held back.
 * apply picks the shaping from the mode; c_project then drops familied tools and has
 * fam_line::build compare the full and kept name sets. The widen functions read the model's reply
 * and name a family, which affects a projection once the caller passes it in widened. The mode is
 * read afresh for each request, while the default table stays as first loaded.
 */
#include "engine/tool_projection.hpp"


#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "engine/tool_budget.hpp"
#include "record/record.hpp"
#include "util/env.hpp"

namespace vek::engine::tool_projection {

namespace {

using provider::ToolDef;

constexpr std::string_view kBuiltin = R"(# Capability families for tool projection.
#
# This table is data, loaded at run time; override it at
# ~/.vek/tool_families.toml with the same [[family]] shape.
#
# A tool absent from every family is unfamilied and projection never drops
# it, so a capability this table does not know can never silently
# disappear. One use of the FAMILY:<name> protocol, or a direct call to a
# family's tool, widens exactly that family for the rest of the turn.
#
# Only the token-heavy common tools are listed (grep's schema alone measured
# about 275 tokens). Niche and dynamic tools (desktop_*, lsp_*, image_view,
# quadrel_pane, MCP tools, computer.*) stay unfamilied: they are rarely all
# present and are never hidden from a request.

[[family]]
name = "files"
tools = ["read", "write", "edit", "list", "multi_edit", "apply_patch", "notebook_edit"]

[[family]]
name = "search"
tools = ["grep", "glob", "code_search", "codemap"]

[[family]]
name = "shell"
tools = ["bash"]

[[family]]
name = "web"
tools = ["web_fetch", "web_search"]

[[family]]
name = "tasks"
tools = ["todo_write", "todo_read", "task_create", "task_get", "task_list", "task_update"]
)";

struct File {
  std::optional<FamilyTable> family;
};

const record::Codec<File>& file_codec() {
  static const auto codec = [] {
    auto family = record::Record<Family>("Family")
                      .field("name", &Family::name, record::string())
                      .field("tools", &Family::tools, record::list(record::string()))
                      .codec();
    return record::Record<File>("File").field("family", &File::family, record::optional(record::list(family))).codec();
  }();
  return codec;
}

using util::utf8::lower;

// Plain substring search with no word boundaries: "already" contains "read" and "profile" contains
// "file".
bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The first family in table order that lists the tool.
const Family* family_of(const FamilyTable& families, std::string_view tool) {
  for (const auto& f : families)
    if (std::find(f.tools.begin(), f.tools.end(), tool) != f.tools.end()) return &f;
  return nullptr;
}

}  // namespace

namespace table {

std::string_view builtin_text() { return kBuiltin; }

std::optional<FamilyTable> parse(std::string_view text) {
  auto file = record::read_text(file_codec(), text, record::Source::Toml);
  // An empty list is refused like a bad document, so load falls through to the built-in table
  // instead of leaving every tool unfamilied.
  if (!file || !file->family || file->family->empty()) return std::nullopt;
  return std::move(*file->family);
}

FamilyTable load() {
  // A usable user file replaces the built-in table whole, with no merging: tools that only the
  // built-in table lists become unfamilied.
  if (auto text = tool_budget::store::read_home_file("tool_families.toml"))
    if (auto families = parse(*text)) return std::move(*families);
  return parse(kBuiltin).value_or(FamilyTable{});
}

const FamilyTable& table() {
  static const FamilyTable loaded = load();
  return loaded;
}

}  // namespace table

namespace mode {

ProjectionMode parse(std::optional<std::string_view> value) {
  if (!value) return ProjectionMode::Auto;
  if (*value == "off" || *value == "Off") return ProjectionMode::Off;
  if (*value == "on" || *value == "On") return ProjectionMode::On;
  return ProjectionMode::Auto;
}

ProjectionMode read() {
  auto v = util::env::get("VEK_TOOL_PROJECTION");
  if (!v) return ProjectionMode::Auto;
  return parse(std::string_view(*v));
}

}  // namespace mode

namespace select {

// The order of the tests decides when wording fits several: "read the file and replace foo" gives
// read, not edit.
std::vector<std::string> rules_select(std::string_view user_text) {
  const std::string t = lower(user_text);
  if ((has(t, "create") || has(t, "write")) && (has(t, "file") || has(t, ".txt"))) return {"write"};
  if (has(t, "read") && has(t, "file")) return {"read"};
  if (has(t, "replace")) return {"edit"};
  if (has(t, "find") || has(t, "search")) return {"grep", "glob"};
  if (has(t, "list") && (has(t, "directory") || has(t, "folder"))) return {"list"};
  return {};
}

}  // namespace select

namespace fam_line {

// Follows table order for families and for the tools inside them, not the order of the offer. Each
// family is checked by its own list, so a held-back tool listed in two families appears under
// both.
std::string build(const std::set<std::string>& all, const std::set<std::string>& kept, const FamilyTable& families) {
  std::vector<std::string> entries;
  for (const auto& f : families) {
    std::vector<std::string_view> held;
    for (const auto& t : f.tools)
      if (all.contains(t) && !kept.contains(t)) held.push_back(t);
    if (!held.empty()) entries.push_back(fmt::format("{}({})", f.name, fmt::join(held, ",")));
  }
  if (entries.empty()) return {};
  return fmt::format(
      "\n\nOther capability families exist but their tools are not attached this turn: {}. If the task needs "
      "one, reply with exactly FAMILY:<name> and it will be attached.",
      fmt::join(entries, ", "));
}

}  // namespace fam_line

namespace project {

// A tool is dropped only if it has a family, the wording did not select it and that family is not
// in widened; the survivors keep their order. Widened names are matched exactly, so "Web" does not
// widen "web".
Projection c_project(std::vector<ToolDef> defs, std::string_view user_text, const std::set<std::string>& widened,
                     const FamilyTable& families) {
  auto chosen = select::rules_select(user_text);
  std::set<std::string> selected(chosen.begin(), chosen.end());
  std::set<std::string> all;
  // The full name set has to be complete before the loop below moves definitions out of defs.
  for (const auto& d : defs) all.insert(d.name);

  Projection out;
  std::set<std::string> kept;
  for (auto& d : defs) {
    const Family* f = family_of(families, d.name);
    if (f && !selected.contains(d.name) && !widened.contains(f->name)) continue;
    // The name is copied before the move, which may leave d without it.
    kept.insert(d.name);
    out.tools.push_back(std::move(d));
  }
  std::string line = fam_line::build(all, kept, families);
  if (!line.empty()) out.family_line = std::move(line);
  return out;
}

}  // namespace project

namespace widen {

std::optional<std::string> detect(std::string_view reply, const std::vector<std::string>& call_names,
                                  const std::vector<std::string>& offered, const FamilyTable& families) {
  const std::string text = lower(reply);
  // Mentions are tried before calls. Matching is by substring, so "FAMILY:web_search" yields web,
  // while "FAMILY: web" fails on the blank.
  for (const auto& f : families)
    if (has(text, "family:" + lower(f.name))) return f.name;
  for (const auto& name : call_names) {
    // An offered tool needs no widening; a name that no family lists yields nothing either, so the
    // search goes on to the next call.
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) continue;
    if (const Family* f = family_of(families, name)) return f->name;
  }
  return std::nullopt;
}

bool may_ask(std::string_view reply, const std::vector<std::string>& call_names,
             const std::vector<std::string>& offered) {
  for (const auto& name : call_names)
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) return true;
  return has(lower(reply), "family:");
}

// Compares the first non-blank bytes, seven at most, with the start of the tag: "Fam" is still
// open, "Fine" is ruled out at "fi". A reply of nothing but blanks stays open, and so does a full
// tag, whatever follows it.
bool may_be_request(std::string_view reply_so_far) {
  constexpr std::string_view kTag = "family:";
  size_t start = reply_so_far.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return true;
  std::string head = lower(reply_so_far.substr(start, kTag.size()));
  return kTag.starts_with(head);
}

}  // namespace widen

namespace choice {

provider::ToolChoice compute(bool requires_tool, const std::vector<std::string>& offered,
                             const FamilyTable& families) {
  if (!requires_tool) return provider::ToolChoice::auto_choice();
  std::vector<std::string> familied;
  for (const auto& n : offered)
    if (family_of(families, n)) familied.push_back(n);
  // Unfamilied tools are ignored when there is a familied one, so image_view plus write forces
  // write by name. With nothing offered, a required choice would have no tool to satisfy it, hence
  // auto.
  const auto& pool = familied.empty() ? offered : familied;
  if (pool.empty()) return provider::ToolChoice::auto_choice();
  if (pool.size() == 1) return provider::ToolChoice::named(pool.front());
  return provider::ToolChoice::required();
}

}  // namespace choice

// The used set matters only in Off, where the budget takes it; user_text and widened matter only
// where c_project runs.
project::Projection apply(std::string_view provider_id, std::vector<ToolDef> defs, std::string_view user_text,
                          const std::set<std::string>& used, const std::set<std::string>& widened) {
  switch (mode::read()) {
    case ProjectionMode::Off:
      return project::Projection{tool_budget::apply(provider_id, std::move(defs), used), std::nullopt};
    case ProjectionMode::Auto:
      if (!tool_budget::is_local(tool_budget::store::load_config(), provider_id))
        return project::Projection{std::move(defs), std::nullopt};
      return project::c_project(std::move(defs), user_text, widened);
    case ProjectionMode::On:
      break;
  }
  return project::c_project(std::move(defs), user_text, widened);
}

}  // namespace vek::engine::tool_projection
