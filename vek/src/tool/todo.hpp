#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The model's checklist for the work in hand, one list per project, kept in
// ~/.vek/todos and read by the todo_write and todo_read tools and the
// terminal's todo dock.
namespace vek::tool::todo {

enum class TodoStatus { Pending, InProgress, Completed, Cancelled };

// "pending", "in_progress", "completed", "cancelled".
std::string_view status_text(TodoStatus s);
std::optional<TodoStatus> parse_status(std::string_view text);

struct TodoItem {
  std::string id;
  std::string content;
  TodoStatus status = TodoStatus::Pending;
  std::optional<std::string> priority;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// ~/.vek/todos/<project key>.toml: each project (by its full path) has its
// own file. Creates nothing.
std::filesystem::path todos_path(const std::filesystem::path& workdir);
// The file's stem, the project's key.
std::string project_name(const std::filesystem::path& workdir);

// The stored list; empty when there is no file or it cannot be read or
// parsed. Never fails.
std::vector<TodoItem> load_todos(const std::filesystem::path& workdir);

// Replaces the stored list (atomically; the file 0600 in a 0700 folder).
// Errors: "cannot create todos dir: {}", "cannot serialize todos: {}",
// "cannot write '{}': {}".
std::expected<void, std::string> save_todos(const std::filesystem::path& workdir,
                                            const std::vector<TodoItem>& items);

// One element of todo_write's `todos`, checked in the order id, content,
// status, priority.
std::expected<TodoItem, std::string> parse_todo_item(const nlohmann::json& value);

}  // namespace vek::tool::todo
