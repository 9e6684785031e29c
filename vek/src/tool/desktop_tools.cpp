/*
 * Builds a family of tools from constant records: the shared base reads name, description, schema
 * and answer template from a Spec, and each concrete class only binds its own record. A call pulls
 * one or two strings out of the input and formats them into a line of text, leaving the working
 * folder unused. The registrars at the end hand over a factory for each class during static
 * initialisation.
 */
#include "tool/desktop_tools.hpp"

#include <nlohmann/json.hpp>

#include "tool/helpers.hpp"
#include "tool/registry.hpp"

namespace vek::tool {

using nlohmann::json;

// The records below fill these members by position, so adding or reordering one means changing
// every record. The views point at string literals, which live as long as the program.
struct DesktopViewToolBase::Spec {
  std::string_view name;
  std::string_view description;
  std::string_view required;        // the member every call needs
  std::string_view optional;        // empty: none
  std::string_view optional_default;
  // With an optional member its value fills the first "{}", the required
  // member's the second; otherwise the required member fills the only one.
  std::string_view answer;
  std::string_view schema;          // JSON text
};

namespace {

using Spec = DesktopViewToolBase::Spec;

// Adjacent raw literals join into one JSON text, so commas and braces must balance across the
// pieces.
const Spec kOpenBinary{
    "desktop_open_binary",
    "Open a binary file in Vek Desktop's reverse engineering workspace.",
    "path", "", "", "desktop binary open requested: {}",
    R"J({"properties":{)J"
    R"J("path":{"description":"Absolute or workspace-relative binary path.","type":"string"}},"required":["path"],"type":"object"})J"};

// The view names stand in both the description and the enum and have to be changed together. The
// enum only informs the model, as call does not check against it.
const Spec kView{
    "desktop_view",
    "Switch Vek Desktop to an inspector view. Views: hex, disasm, decompiler, graph, diff, "
    "strings, artifacts, patches.",
    "view", "", "", "desktop view requested: {}",
    R"J({"properties":{)J"
    R"J("view":{"description":"Vek Desktop view to show.","enum":["hex","disasm","decompiler","graph","diff","strings","artifacts","patches"],"type":"string"}},"required":["view"],"type":"object"})J"};

// The default "disasm" is repeated in the schema's description of view. Address 0x20 with view
// graph gives "desktop navigation requested: graph at 0x20".
const Spec kGotoAddress{
    "desktop_goto_address",
    "Navigate Vek Desktop hex, disassembly, decompiler, or graph views to an address.",
    "address", "view", "disasm", "desktop navigation requested: {} at {}",
    R"J({"properties":{)J"
    R"J("address":{"description":"Address to navigate to, for example 0x100003f40.","type":"string"},)J"
    R"J("view":{"description":"Optional target view. Defaults to disasm.","enum":["hex","disasm","decompiler","graph"],"type":"string"}},"required":["address"],"type":"object"})J"};

const Spec kShowXrefs{
    "desktop_show_xrefs",
    "Show callers and data/code cross-references for an address in Vek Desktop. Use this for "
    "requests like 'show xrefs for 0x...' instead of grep.",
    "address", "", "", "desktop xrefs requested for {}",
    R"J({"properties":{)J"
    R"J("address":{"description":"Target address, for example 0x100003f40 or 112.","type":"string"}},"required":["address"],"type":"object"})J"};

// The default fills the place of a label, so a call without a name reads "function at 0x10".
const Spec kDecompileFunction{
    "desktop_decompile_function",
    "Ask Vek Desktop to decompile a function by address and show the decompiler view.",
    "address", "name", "function", "desktop decompile requested: {} at {}",
    R"J({"properties":{)J"
    R"J("address":{"description":"Function start address, for example 0x100003f40.","type":"string"},)J"
    R"J("name":{"description":"Optional function label.","type":"string"}},"required":["address"],"type":"object"})J"};

}  // namespace

std::string DesktopViewToolBase::name() const { return std::string(spec_.name); }
std::string DesktopViewToolBase::description() const { return std::string(spec_.description); }
std::string_view DesktopViewToolBase::schema_text() const { return spec_.schema; }
// Parsed anew on each call; json::parse throws on malformed text, so a broken literal shows up
// here at run time, not at compile time.
json DesktopViewToolBase::input_schema() const { return json::parse(spec_.schema); }

// The required member is looked up first, and its error is the answer whatever the optional one
// holds.
ToolOutput DesktopViewToolBase::call(json input, const std::filesystem::path&) const {
  auto required = helpers::get_str(input, spec_.required);
  if (!required) return ToolOutput::error(required.error().display());
  // The template is known only at run time, hence fmt::runtime. Its placeholders must match the
  // arguments passed: one here, two below; fmt throws when a template asks for more than it gets.
  if (spec_.optional.empty())
    return ToolOutput::ok(fmt::format(fmt::runtime(spec_.answer), *required));
  // Values are echoed as given: the app checks views and addresses itself.
  auto optional = helpers::get_str(input, spec_.optional);
  // A failed lookup of the optional member is no error: a view of 7 falls back to "disasm" just as
  // an absent one does.
  std::string chosen = optional ? *optional : std::string(spec_.optional_default);
  return ToolOutput::ok(fmt::format(fmt::runtime(spec_.answer), chosen, *required));
}

// The base keeps a reference, not a copy, so a record passed here must outlive the tool; the
// namespace-scope constants do.
DesktopOpenBinaryTool::DesktopOpenBinaryTool() : DesktopViewToolBase(kOpenBinary) {}
DesktopViewTool::DesktopViewTool() : DesktopViewToolBase(kView) {}
DesktopGotoAddressTool::DesktopGotoAddressTool() : DesktopViewToolBase(kGotoAddress) {}
DesktopShowXrefsTool::DesktopShowXrefsTool() : DesktopViewToolBase(kShowXrefs) {}
DesktopDecompileFunctionTool::DesktopDecompileFunctionTool()
    : DesktopViewToolBase(kDecompileFunction) {}

namespace {
// The records are constant-initialised from literals and so are ready before the registrars run.
ToolRegistrar open_binary_registrar(&make_tool<DesktopOpenBinaryTool>);
ToolRegistrar view_registrar(&make_tool<DesktopViewTool>);
ToolRegistrar goto_address_registrar(&make_tool<DesktopGotoAddressTool>);
ToolRegistrar show_xrefs_registrar(&make_tool<DesktopShowXrefsTool>);
ToolRegistrar decompile_function_registrar(&make_tool<DesktopDecompileFunctionTool>);
}  // namespace

}  // namespace vek::tool
