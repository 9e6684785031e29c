#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.hpp"
#include "provider/request_controls.hpp"

// Capability-family projection for small local models: a turn offers only
// the tools the user's wording evidently needs plus every tool outside the
// families; the system prompt names the held-back families, and a reply
// "FAMILY:<name>" (or a call to a held-back tool) attaches one for the rest
// of the turn.
namespace vek::engine::tool_projection {

// One [[family]] entry of tool_families.toml.
struct Family {
  std::string name;
  std::vector<std::string> tools;

  friend bool operator==(const Family&, const Family&) = default;
};

using FamilyTable = std::vector<Family>;

enum class ProjectionMode { Off, Auto, On };

namespace table {
// The compiled-in table, used when ~/.vek/tool_families.toml is missing,
// invalid or lists no family.
std::string_view builtin_text();
// The families of a tool_families.toml document; nothing when the document
// is invalid or holds no family.
std::optional<FamilyTable> parse(std::string_view text);
// Reads the user's file (else the built-in one) now.
FamilyTable load();
// The process's table: loaded once at first use, read-only afterwards.
const FamilyTable& table();
}  // namespace table

namespace mode {
// "off"/"Off" and "on"/"On" exactly; anything else (unset too) is Auto.
ProjectionMode parse(std::optional<std::string_view> value);
// VEK_TOOL_PROJECTION, read at every call.
ProjectionMode read();
}  // namespace mode

namespace select {
// The tool names the user's wording selects (first matching rule).
std::vector<std::string> rules_select(std::string_view user_text);
}  // namespace select

namespace project {
struct Projection {
  std::vector<provider::ToolDef> tools;
  std::optional<std::string> family_line;
};
// Keeps unfamilied tools, tools the wording selects and tools of widened
// families; names the held-back families in the family line.
Projection c_project(std::vector<provider::ToolDef> defs, std::string_view user_text,
                     const std::set<std::string>& widened, const FamilyTable& families = table::table());
}  // namespace project

namespace fam_line {
// The system-prompt line naming, per family, the offered tools that the
// projection held back; empty when nothing was held back.
std::string build(const std::set<std::string>& all, const std::set<std::string>& kept,
                  const FamilyTable& families = table::table());
}  // namespace fam_line

namespace widen {
// The family a reply asks for: a "FAMILY:<name>" mention (first family in
// table order wins, any letter case), else the first family listing a
// called tool that was not offered.
std::optional<std::string> detect(std::string_view reply, const std::vector<std::string>& call_names,
                                  const std::vector<std::string>& offered,
                                  const FamilyTable& families = table::table());
// Whether a reply can ask for a family at all: it mentions "family:" (in
// any letter case) or calls a tool that was not offered. When it does
// not, detect finds nothing whatever the table, so the table need not be
// loaded.
bool may_ask(std::string_view reply, const std::vector<std::string>& call_names,
             const std::vector<std::string>& offered);
// Whether a reply streamed so far may still be a family request in the form
// the family line asks for: the whole reply "FAMILY:<name>" (any letter
// case, blanks before it). Text for which this is false can be shown.
bool may_be_request(std::string_view reply_so_far);
}  // namespace widen

namespace choice {
// The first request's tool choice: auto unless a tool is required; then
// the one familied tool offered by name, else required (or, when no
// familied tool is offered, the one offered tool by name).
provider::ToolChoice compute(bool requires_tool, const std::vector<std::string>& offered,
                             const FamilyTable& families = table::table());
}  // namespace choice

// The offer for one request: the tool budget when the mode is Off, the
// projection when it is On, and in Auto the projection for providers
// listed as local in tools.toml (others get the list unchanged).
project::Projection apply(std::string_view provider_id, std::vector<provider::ToolDef> defs,
                          std::string_view user_text, const std::set<std::string>& used,
                          const std::set<std::string>& widened);

}  // namespace vek::engine::tool_projection
