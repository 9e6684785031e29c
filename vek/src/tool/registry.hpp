#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.hpp"

namespace vek::tool {

// A tool's load-time registration: a factory for a fresh tool object.
struct ToolDescriptor {
  using Factory = ToolPtr (*)();
  Factory factory = nullptr;
  // Stands in for a tool whose subsystem is not built yet; a real tool of the
  // same name takes its place.
  bool placeholder = false;
  const ToolDescriptor* next = nullptr;
};

// A load-time source of tools computed when a registry is built (the MCP
// servers' tools).
struct DynamicToolContributor {
  using Contribute = std::vector<ToolPtr> (*)();
  Contribute contribute = nullptr;
  const DynamicToolContributor* next = nullptr;
};

// Registrar objects: define one at namespace scope per tool.
struct ToolRegistrar {
  explicit ToolRegistrar(ToolDescriptor::Factory factory, bool placeholder = false);
  // The registration list points at this object; it must never move.
  ToolRegistrar(const ToolRegistrar&) = delete;
  ToolRegistrar& operator=(const ToolRegistrar&) = delete;
  ToolDescriptor descriptor;
};
// The factory of a tool type built without arguments.
template <class T>
ToolPtr make_tool() {
  return std::make_unique<T>();
}
struct ContributorRegistrar {
  explicit ContributorRegistrar(DynamicToolContributor::Contribute contribute);
  ContributorRegistrar(const ContributorRegistrar&) = delete;
  ContributorRegistrar& operator=(const ContributorRegistrar&) = delete;
  DynamicToolContributor contributor;
};

// An ordered, read-only list of tools. Built-in tools come in their fixed
// listing order (see builtin_tool_order), then every contributed tool.
class Registry {
 public:
  Registry();
  static Registry build() { return Registry(); }

  const std::vector<ToolPtr>& tools() const { return tools_; }
  // The first tool whose name equals `name`, or else whose aliases hold it;
  // for each tool its name is compared before its aliases. Exact bytes.
  const Tool* find(std::string_view name) const;

 private:
  std::vector<ToolPtr> tools_;
};

// The built-in tool names in the order tools are listed and offered.
const std::vector<std::string_view>& builtin_tool_order();

// The tool's own name for a name or alias the model used; the text itself
// when no built-in tool claims it.
std::string own_tool_name(std::string_view name);

}  // namespace vek::tool
