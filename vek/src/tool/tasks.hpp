#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The model's record of larger pieces of work, with owners and dependency
// links, in one list per user (~/.vek/tasks/<list>.jsonl) shared by every
// project, engine and process: task_create, task_update, task_get, task_list.
namespace vek::tool::tasks {

enum class TaskStatus { Pending, InProgress, Completed };

// "Pending", "InProgress", "Completed": the file's spelling and the display.
std::string_view status_text(TaskStatus s);

struct Task {
  std::string id;
  std::string subject;
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> owner;
  std::vector<std::string> blocks;
  std::vector<std::string> blocked_by;
  std::optional<std::string> active_form;
  // Kept as read, members in their order.
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

// One task list's file, read whole when opened. A store that changes the
// file holds an advisory lock on "<file>.lock" from opening to writing, so
// that writers in other engines or processes do not undo each other's
// changes; the file itself is always replaced atomically.
class TaskStore {
 public:
  // ~/.vek/tasks/<list>.jsonl; `lock` for a store that will write.
  static std::expected<TaskStore, std::string> open(std::string_view list, bool lock);
  TaskStore(TaskStore&& other) noexcept;
  TaskStore& operator=(TaskStore&&) = delete;
  ~TaskStore();

  const std::filesystem::path& path() const { return path_; }
  // Every task, ascending by id (byte order).
  std::vector<const Task*> list() const;
  const Task* get(const std::string& id) const;
  Task* find(const std::string& id);
  // Adds a task (replacing one of the same id) or removes one; false when
  // there was none. Nothing is written until `flush`.
  void insert(Task task);
  bool erase(const std::string& id);
  // A "t<milliseconds>" id that no task of the list has yet: the clock's
  // reading, moved on by one millisecond while it is taken.
  std::string new_id() const;
  // Writes the whole list: one compact JSON line per task, lines that could
  // not be read kept as they were. Error: "cannot write '{}': {}".
  std::expected<void, std::string> flush() const;

 private:
  TaskStore(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
  std::map<std::string, Task> tasks_;
  // Lines that did not parse as a task: kept so that a write never drops
  // what another version of the agent, or a person, put there.
  std::vector<std::string> unread_lines_;
};

// One line of the file; nothing when it is not a task.
std::optional<Task> parse_task_line(std::string_view line);
std::string task_line(const Task& task);

}  // namespace vek::tool::tasks
