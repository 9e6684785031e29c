/*
 * Stores a checklist per project as a TOML file and offers it to the model through one tool that
 * replaces it and one that reads it. On a write, the JSON input becomes a list of items, the old
 * list is loaded for the reply, and the new one is saved as TOML. On a read, the TOML is parsed
 * back into items and rendered as JSON. The working directory alone decides which file is used,
 * and nothing is kept in memory between calls, so the file is the only shared state.
 */
#include "tool/todo.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "record/record.hpp"
#include "tool/registry.hpp"
#include "tool/state_files.hpp"
#include "util/files.hpp"

namespace vek::tool::todo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kStatuses[] = {"pending", "in_progress", "completed", "cancelled"};
// A checklist is short; a larger file is not one of ours.
constexpr std::uint64_t kMaxTodoFileBytes = 4ull * 1024 * 1024;

// Gives null both for an absent key and for a value that is not a string, so callers test once.
// The result points into `table` and is valid only as long as that tree is.
const record::Value* text_member(const record::Value& table, std::string_view key) {
  const record::Value* v = table.find(key);
  return v && v->is_string() ? v : nullptr;
}

// All or nothing: a single malformed entry or unknown status rejects the whole text instead of
// giving a shortened list. load_todos turns that rejection into an empty list.
std::optional<std::vector<TodoItem>> parse_file(std::string_view text) {
  auto tree = record::parse_toml(text);
  if (!tree || !tree->is_map()) return std::nullopt;
  const record::Value* todos = tree->find("todos");
  if (!todos || !todos->is_seq()) return std::nullopt;
  std::vector<TodoItem> out;
  for (const record::Value& t : todos->items) {
    if (!t.is_map()) return std::nullopt;
    const record::Value* id = text_member(t, "id");
    const record::Value* content = text_member(t, "content");
    const record::Value* status = text_member(t, "status");
    if (!id || !content || !status) return std::nullopt;
    auto s = parse_status(status->text);
    if (!s) return std::nullopt;
    TodoItem item{id->text, content->text, *s, std::nullopt};
    // An absent priority is fine, but one of another type rejects the file. This is stricter than
    // parse_todo_item, which ignores such a priority in the model's input.
    if (const record::Value* p = t.find("priority")) {
      if (!p->is_string()) return std::nullopt;
      item.priority = p->text;
    }
    out.push_back(std::move(item));
  }
  return out;
}

json item_json(const TodoItem& item) {
  json j = {{"id", item.id}, {"content", item.content}, {"status", status_text(item.status)}};
  // The key is left out, not set to null, when the item has no priority.
  if (item.priority) j["priority"] = *item.priority;
  return j;
}

json list_json(const std::vector<TodoItem>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item_json(item));
  return out;
}

// With the default error handler, dump throws on invalid UTF-8. `replace` puts U+FFFD there
// instead, so odd bytes in a stored item or a path still give a reply.
std::string render(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

constexpr std::string_view kMissingTodos = "missing field 'todos'";

// The new list of a todo_write input, or the message that rejects it.
std::expected<std::vector<TodoItem>, std::string> parse_input(const json& input) {
  // The order of the tests matters: `[]` on a const object must not be used with a key that is
  // absent, so `contains` has to come first.
  if (!input.is_object() || !input.contains("todos") || !input["todos"].is_array())
    return std::unexpected(std::string(kMissingTodos));
  // An empty array is accepted and gives an empty list. Ids are not compared with each other, so
  // two items with the same id are both kept.
  std::vector<TodoItem> items;
  size_t index = 0;
  for (const json& v : input["todos"]) {
    auto item = parse_todo_item(v);
    if (!item) return std::unexpected(fmt::format("todos[{}]: {}", index, item.error()));
    items.push_back(std::move(*item));
    ++index;
  }
  return items;
}

}  // namespace

// The index is not checked, so `s` must be one of the four enumerators.
std::string_view status_text(TodoStatus s) { return kStatuses[static_cast<size_t>(s)]; }

// The match is exact, including case: "Pending" or "in-progress" gives nothing.
std::optional<TodoStatus> parse_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatuses); ++i)
    if (kStatuses[i] == text) return static_cast<TodoStatus>(i);
  return std::nullopt;
}

std::string project_name(const fs::path& workdir) { return state_files::project_key(workdir); }

fs::path todos_path(const fs::path& workdir) {
  return state_files::vek_dir() / "todos" / (project_name(workdir) + ".toml");
}

std::vector<TodoItem> load_todos(const fs::path& workdir) {
  auto text = util::read_file_bounded(todos_path(workdir), kMaxTodoFileBytes);
  if (!text) return {};
  return parse_file(*text).value_or(std::vector<TodoItem>{});
}

std::expected<void, std::string> save_todos(const fs::path& workdir, const std::vector<TodoItem>& items) {
  const fs::path file = todos_path(workdir);
  // The folder has to exist before write_private puts the file in it.
  if (auto made = state_files::make_private_dir(file.parent_path()); !made)
    return std::unexpected(fmt::format("cannot create todos dir: {}", made.error()));
  record::Value root = record::Value::map();
  record::Value list = record::Value::seq();
  for (const auto& item : items) {
    record::Value t = record::Value::map();
    t.set("id", record::Value::of_string(item.id));
    t.set("content", record::Value::of_string(item.content));
    t.set("status", record::Value::of_string(std::string(status_text(item.status))));
    if (item.priority) t.set("priority", record::Value::of_string(*item.priority));
    list.items.push_back(std::move(t));
  }
  root.set("todos", std::move(list));
  // The text is complete before the file is touched, so a list that cannot be serialized leaves
  // the stored one as it was.
  auto text = record::emit_toml(root);
  if (!text) return std::unexpected(fmt::format("cannot serialize todos: {}", text.error()));
  if (auto written = state_files::write_private(file, *text); !written)
    return std::unexpected(fmt::format("cannot write '{}': {}", file.string(), written.error()));
  return {};
}

std::expected<TodoItem, std::string> parse_todo_item(const json& value) {
  // Returns null for an element that is not an object as well as for a missing or non-string
  // member. An element such as 5 is therefore reported as lacking its 'id', the first member
  // checked.
  auto text_of = [&](std::string_view key) -> const std::string* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* id = text_of("id");
  if (!id || id->empty()) return std::unexpected("each todo requires non-empty 'id'");
  const std::string* content = text_of("content");
  if (!content || content->empty()) return std::unexpected("each todo requires non-empty 'content'");
  const std::string* status = text_of("status");
  if (!status) return std::unexpected("each todo requires 'status'");
  auto s = parse_status(*status);
  if (!s)
    return std::unexpected(
        fmt::format("invalid status '{}' (expected pending|in_progress|completed|cancelled)", *status));
  TodoItem item{*id, *content, *s, std::nullopt};
  // Priority is only a hint: an empty or non-string one counts as absent and does not refuse the
  // item.
  if (const std::string* p = text_of("priority"); p && !p->empty()) item.priority = *p;
  return item;
}

namespace {

// Keeps the base class's false for is_concurrency_safe, since a call replaces the project's file.
class TodoWriteTool : public Tool {
 public:
  std::string name() const override { return "todo_write"; }
  std::string description() const override {
    return "Update the session task checklist. Replaces the stored todo list for the current project "
           "(persisted to ~/.vek/todos/<project>.toml).";
  }
  std::optional<std::string> search_hint() const override { return "manage the session task checklist"; }
  // The status names are repeated here and in parse_todo_item's message, so a new status must be
  // added to both as well as to kStatuses. Keep the text compact and its keys ascending, as
  // Tool::schema_text demands.
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("todos":{"description":"The updated todo list.","items":{"properties":{"content":{"description":"Task description.","type":"string"},"id":{"description":"Stable todo identifier.","type":"string"},"priority":{"description":"Optional priority hint.","type":"string"},"status":{"enum":["pending","in_progress","completed","cancelled"],"type":"string"}},"required":["id","content","status"],"type":"object"},"type":"array"}},"required":["todos"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  // Runs the same parser as `call`, so both refuse the same inputs with the same message.
  ValidationResult validate_input(const json& input) const override {
    auto items = parse_input(input);
    if (!items) return ValidationResult::refuse(items.error(), 1);
    return ValidationResult::ok();
  }
  ToolOutput call(json input, const fs::path& workdir) const override {
    // Parses again and does not rely on validate_input having been run first.
    auto items = parse_input(input);
    if (!items) return ToolOutput::error(items.error());
    // Must come before the save, or `oldTodos` would show the new list.
    std::vector<TodoItem> old = load_todos(workdir);
    // A list whose every item is done is cleared.
    const bool all_done = !items->empty() && std::all_of(items->begin(), items->end(), [](const TodoItem& t) {
      // Cancelled does not count as done: one completed and one cancelled item are stored as they
      // are.
      return t.status == TodoStatus::Completed;
    });
    // With two completed items the file gets an empty list and `storedTodos` is empty, while
    // `newTodos` still shows both.
    std::vector<TodoItem> stored = all_done ? std::vector<TodoItem>{} : *items;
    if (auto saved = save_todos(workdir, stored); !saved) return ToolOutput::error(saved.error());
    json out = {
        {"oldTodos", list_json(old)},
        {"newTodos", list_json(*items)},
        {"storedTodos", list_json(stored)},
        {"project", project_name(workdir)},
        {"path", todos_path(workdir).string()},
        {"message", "Todos have been modified successfully. Continue using the todo list to track progress."},
    };
    return ToolOutput::ok(render(out));
  }
};

class TodoReadTool : public Tool {
 public:
  std::string name() const override { return "todo_read"; }
  std::string description() const override {
    return "Read the persisted task checklist for the current project from ~/.vek/todos/<project>.toml.";
  }
  std::optional<std::string> search_hint() const override { return "read the session task checklist"; }
  std::string_view schema_text() const override {
    return R"J({"properties":{},"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  // A call only loads and renders, so several may run at once.
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json, const fs::path& workdir) const override {
    json out = {
        {"todos", list_json(load_todos(workdir))},
        {"project", project_name(workdir)},
        {"path", todos_path(workdir).string()},
    };
    return ToolOutput::ok(render(out));
  }
};

// Namespace-scope objects are constructed during static initialization. Each registrar is handed a
// factory, not a finished tool.
ToolRegistrar todo_write_registrar([]() -> ToolPtr { return std::make_unique<TodoWriteTool>(); });
ToolRegistrar todo_read_registrar([]() -> ToolPtr { return std::make_unique<TodoReadTool>(); });

}  // namespace

}  // namespace vek::tool::todo
