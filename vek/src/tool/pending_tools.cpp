// Tools whose subsystems are not built yet. Each is registered under its real
// name, aliases, description and input schema so that listings, lookups and
// the permission gate see the final tool set; a call answers one clear error.
// When a tool's own module registers the real tool, it replaces the entry here.

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tool/registry.hpp"

namespace vek::tool {

namespace {

struct PendingSpec {
  std::string_view name;
  std::array<std::string_view, 2> aliases;
  bool concurrency_safe;
  std::string_view search_hint;  // empty: none
  std::string_view description;
  std::string_view schema;       // JSON text
  bool vision_only = false;
};

constexpr PendingSpec kPending[] = {
    {"codemap", {}, true, "project structure map and file tree digest",
     "Project file-tree digest cached in ~/.vek/codemaps/<project>/. v1: tree only; symbol/xref "
     "layers activate when LSP is configured.",
     R"J({"type":"object","required":["action"],"properties":{
       "action":{"type":"string","enum":["build","tree","query"],"description":"build=refresh cache, tree=print digest, query=summary stats"},
       "refresh":{"type":"boolean","description":"Force rebuild when true (tree/query only)"}}})J"},
};

class PendingTool : public Tool {
 public:
  explicit PendingTool(const PendingSpec& spec) : spec_(spec) {}
  std::string name() const override { return std::string(spec_.name); }
  std::string description() const override { return std::string(spec_.description); }
  std::vector<std::string> aliases() const override {
    std::vector<std::string> out;
    for (auto a : spec_.aliases)
      if (!a.empty()) out.emplace_back(a);
    return out;
  }
  std::optional<std::string> search_hint() const override {
    if (spec_.search_hint.empty()) return std::nullopt;
    return std::string(spec_.search_hint);
  }
  bool redundant_with_native_vision() const override { return spec_.vision_only; }
  nlohmann::json input_schema() const override { return nlohmann::json::parse(spec_.schema); }
  bool is_concurrency_safe() const override { return spec_.concurrency_safe; }
  ToolOutput call(nlohmann::json, const std::filesystem::path&) const override {
    return ToolOutput::error(
        fmt::format("the `{}` tool is not available yet in this build", spec_.name));
  }

 private:
  const PendingSpec& spec_;
};

template <size_t I>
ToolPtr make_pending() {
  return std::make_unique<PendingTool>(kPending[I]);
}

template <size_t... I>
struct PendingRegistrars {
  std::array<ToolRegistrar, sizeof...(I)> registrars{ToolRegistrar(&make_pending<I>, true)...};
};

template <size_t... I>
PendingRegistrars<I...> make_registrars(std::index_sequence<I...>);

decltype(make_registrars(std::make_index_sequence<std::size(kPending)>())) g_pending_registrars;

}  // namespace

}  // namespace vek::tool
