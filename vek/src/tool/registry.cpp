/*
 * Gathers tools through two linked lists that registrar objects fill at load time, one of
 * factories for built-in tools and one of contributors. Building a Registry runs the factories,
 * drops placeholders that have a real counterpart, sorts the rest by a fixed name order and
 * appends the contributed tools. Lookups scan the result in that order, while own_tool_name keeps
 * its own table of built-in names.
 */
#include "tool/registry.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

namespace vek::tool {

namespace {

// A function-local static makes the head usable whichever source file's registrars run first.
std::atomic<const ToolDescriptor*>& descriptor_head() {
  static std::atomic<const ToolDescriptor*> head{nullptr};
  return head;
}

std::atomic<const DynamicToolContributor*>& contributor_head() {
  static std::atomic<const DynamicToolContributor*> head{nullptr};
  return head;
}

// Prepends the node without copying or allocating, so the node must stay alive and in place while
// the list is in use. The latest registration comes first when the list is walked.
template <class Node>
void push(std::atomic<const Node*>& head, Node* node) {
  const Node* old = head.load(std::memory_order_relaxed);
  do {
    // Set again on each try, since a failed exchange loads the new head into old. The release
    // order on success makes the node's fields visible to readers that load the head with acquire.
    node->next = old;
  } while (!head.compare_exchange_weak(old, node, std::memory_order_release,
                                       std::memory_order_relaxed));
}

// Built-in tools, created from their registrations, in listing order.
std::vector<ToolPtr> builtin_tools() {
  struct Made {
    ToolPtr tool;
    bool placeholder;
    std::string name;
    // Set for a placeholder whose name a real tool also carries. Names alone decide this, not
    // aliases or registration order.
    bool replaced = false;
  };
  std::vector<Made> made;
  for (const ToolDescriptor* d = descriptor_head().load(std::memory_order_acquire); d;
       d = d->next) {
    ToolPtr tool = d->factory();
    // Read before the pointer is moved into the entry; afterwards tool is null.
    std::string name = tool->name();
    made.push_back({std::move(tool), d->placeholder, std::move(name)});
  }

  // A real tool replaces the placeholder registered under its name.
  for (auto& m : made)
    if (m.placeholder)
      m.replaced = std::any_of(made.begin(), made.end(),
                               [&](const Made& other) { return !other.placeholder && other.name == m.name; });

  const auto& order = builtin_tool_order();
  std::vector<std::pair<size_t, ToolPtr>> ranked;
  ranked.reserve(made.size());
  for (auto& m : made) {
    if (m.replaced) continue;
    // The rank is the position in the order list: "list" gets 0 and "bash" 2. A name not found
    // there gets the list's size and so lands after the listed ones.
    auto r = static_cast<size_t>(std::find(order.begin(), order.end(), m.name) - order.begin());
    ranked.emplace_back(r, std::move(m.tool));
  }
  // Stable, so tools of equal rank, such as two unlisted ones, keep their order from the
  // registration list.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ToolPtr> out;
  out.reserve(ranked.size());
  for (auto& [r, t] : ranked) out.push_back(std::move(t));
  return out;
}

}  // namespace

std::optional<nlohmann::json> Tool::output_schema() const { return std::nullopt; }

ValidationResult Tool::validate_input(const nlohmann::json&) const { return ValidationResult::ok(); }

// A tool that does not override this is allowed whatever its input.
PermissionDecision Tool::check_permissions(const nlohmann::json&) const {
  return PermissionDecision::allow();
}

ToolRegistrar::ToolRegistrar(ToolDescriptor::Factory factory, bool placeholder) {
  descriptor.factory = factory;
  descriptor.placeholder = placeholder;
  // Comes last because the descriptor can be read by others as soon as it is linked.
  push(descriptor_head(), &descriptor);
}

ContributorRegistrar::ContributorRegistrar(DynamicToolContributor::Contribute contribute) {
  contributor.contribute = contribute;
  push(contributor_head(), &contributor);
}

// Adding a name here only sets a position; the tool still needs a registrar to appear.
const std::vector<std::string_view>& builtin_tool_order() {
  // The listing order users see and the base order of the tools offered to
  // the model. It is fixed here rather than left to the order in which
  // registrations happen to run.
  static const std::vector<std::string_view> order = {
      "list",
      "glob",
      "bash",
      "code_search",
      "web_search",
      "web_fetch",
      "edit",
      "ask_user",
      "desktop_decompile_function",
      "desktop_open_binary",
      "lsp_diagnostics",
      "desktop_show_xrefs",
      "desktop_view",
      "quadrel_pane",
      "notebook_edit",
      "lsp_symbols",
      "todo_write",
      "lsp_rename",
      "todo_read",
      "computer.get_app_state",
      "computer.type_text",
      "computer.press_key",
      "computer.drag",
      "computer.scroll",
      "computer.select_text",
      "computer.set_value",
      "computer.perform_secondary_action",
      "computer.click",
      "computer.list_apps",
      "codemap",
      "desktop_goto_address",
      "lsp_references",
      "write",
      "image_view",
      "Multitask",
      "Task",
      "grep",
      "task_get",
      "task_list",
      "read",
      "multi_edit",
      "task_update",
      "task_create",
      "apply_patch",
  };
  return order;
}

// Contributed tools are not ranked or checked for duplicate names. If one shares a built-in's
// name, find returns the built-in, which stands earlier.
Registry::Registry() : tools_(builtin_tools()) {
  for (const DynamicToolContributor* c = contributor_head().load(std::memory_order_acquire); c;
       c = c->next)
    for (auto& t : c->contribute()) tools_.push_back(std::move(t));
}

// The pointer belongs to the registry and is valid only as long as that lives. An alias of an
// earlier tool wins over the name of a later one.
const Tool* Registry::find(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t->name() == name) return t.get();
    for (const auto& a : t->aliases())
      if (a == name) return t.get();
  }
  return nullptr;
}

std::string own_tool_name(std::string_view name) {
  struct Entry {
    std::string name;
    std::vector<std::string> aliases;
  };
  // Built once, on the first call, so tools registered after that are not seen here. Only the
  // strings are kept; the tool objects are dropped.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    for (const auto& t : builtin_tools()) out.push_back({t->name(), t->aliases()});
    return out;
  }();
  for (const auto& e : entries) {
    if (e.name == name) return e.name;
    for (const auto& a : e.aliases)
      if (a == name) return e.name;
  }
  return std::string(name);
}

}  // namespace vek::tool
