/*
 * Keeps a task list as a file with one JSON object per line and offers tools to create, update,
 * show and list its tasks. Each call opens its own TaskStore, which loads the whole file into
 * memory. A writing call opens it with the lock, changes the loaded tasks and calls flush, which
 * replaces the file; the lock lasts until the store is destroyed, so read, change and write form
 * one step. Reading calls take no lock and rely on the file being replaced whole. Lines that
 * cannot be parsed are carried along and written back.
 */
#include "tool/tasks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "tool/state_files.hpp"
#include "util/files.hpp"

namespace vek::tool::tasks {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The index is the numeric value of TaskStatus, both here and in kMarkers of TaskListTool, so a
// new status needs its place in both arrays. These are the spellings in the file; the tool input
// uses others, such as "in_progress" for "InProgress".
constexpr std::string_view kStatuses[] = {"Pending", "InProgress", "Completed"};
constexpr std::uint64_t kMaxTaskFileBytes = 16ull * 1024 * 1024;
constexpr auto kLockWait = std::chrono::seconds(10);

std::optional<TaskStatus> parse_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatuses); ++i)
    if (kStatuses[i] == text) return static_cast<TaskStatus>(i);
  return std::nullopt;
}

// Unlike the optional texts, an absent or null list fails the line. Ids read before a bad element
// stay in out, which does not matter because parse_task_line then drops the whole Task.
bool read_ids(const ojson& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return false;
  for (const ojson& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// Absent or null: nothing; a text: it; anything else fails the line.
bool read_optional_text(const ojson& j, std::string_view key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string_view status_text(TaskStatus s) { return kStatuses[static_cast<size_t>(s)]; }

// Returns nothing unless all the required fields are present with the right type, and open then
// keeps the line as raw text. An accepted line is later written again from the Task alone, so a
// new field has to be added both here and in task_line.
std::optional<Task> parse_task_line(std::string_view line) {
  ojson j = ojson::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Task t;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string status;
  if (!text("id", t.id) || !text("subject", t.subject) || !text("description", t.description) ||
      !text("status", status))
    return std::nullopt;
  auto s = parse_status(status);
  if (!s) return std::nullopt;
  t.status = *s;
  if (!read_optional_text(j, "owner", t.owner) || !read_optional_text(j, "active_form", t.active_form))
    return std::nullopt;
  if (!read_ids(j, "blocks", t.blocks) || !read_ids(j, "blocked_by", t.blocked_by)) return std::nullopt;
  auto meta = j.find("metadata");
  if (meta == j.end() || !meta->is_object()) return std::nullopt;
  t.metadata = *meta;
  return t;
}

// The keys come out in the order they are set, as ordered_json keeps insertion order. An absent
// owner or active_form is written as null, which read_optional_text reads back as absent.
std::string task_line(const Task& t) {
  ojson j;
  j["id"] = t.id;
  j["subject"] = t.subject;
  j["description"] = t.description;
  j["status"] = std::string(status_text(t.status));
  j["owner"] = t.owner ? ojson(*t.owner) : ojson(nullptr);
  j["blocks"] = t.blocks;
  j["blocked_by"] = t.blocked_by;
  j["active_form"] = t.active_form ? ojson(*t.active_form) : ojson(nullptr);
  j["metadata"] = t.metadata;
  // The compact dump escapes line breaks inside texts, so a task always takes exactly one line of
  // the file. Invalid UTF-8 is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Pass lock as true when the store will be flushed: the lock is taken before the file is read, so
// the loaded tasks cannot be outdated by another writer that uses the same lock. Without it
// nothing is created on disk.
std::expected<TaskStore, std::string> TaskStore::open(std::string_view list, bool lock) {
  const fs::path dir = state_files::vek_dir() / "tasks";
  const fs::path path = dir / (std::string(list) + ".jsonl");
  int fd = -1;
  if (lock) {
    if (auto made = state_files::make_private_dir(dir); !made)
      return std::unexpected(fmt::format("cannot create tasks dir: {}", made.error()));
    // The lock has its own file because flush replaces the list file, and a lock on that would
    // stay with the replaced one.
    const fs::path lock_path = path.string() + ".lock";
    // O_NOFOLLOW refuses a symbolic link at this name. O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile, which would otherwise go on holding the lock after it is closed
    // here.
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
      return std::unexpected(fmt::format("cannot lock '{}': {}", lock_path.string(), std::strerror(errno)));
    // Another writer holds a list for one read-change-write; a holder that
    // never lets go is waited for only so long.
    const auto give_up = std::chrono::steady_clock::now() + kLockWait;
    // A blocking flock could not keep to the deadline, so the lock is tried about every 10 ms, up
    // to 10 seconds. A held lock or an interrupted call is tried again; other errors end the wait
    // at once. errno is saved first because later calls may change it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if ((err != EWOULDBLOCK && err != EINTR) || std::chrono::steady_clock::now() >= give_up) {
        ::close(fd);
        return std::unexpected(fmt::format("cannot lock '{}': {}", lock_path.string(),
                                           err == EWOULDBLOCK ? "another writer holds it" : std::strerror(err)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // From here the store owns the descriptor, so the error return below also releases the lock.
  TaskStore store(path, fd);
  struct stat st {};
  // A list that was never written is an empty store, not an error. lstat does not follow links, so
  // a dangling link is not mistaken for a missing list and goes on to the read.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return store;
  auto text = util::read_file_bounded(path, kMaxTaskFileBytes);
  if (!text) return std::unexpected(fmt::format("cannot read task list '{}': {}", path.string(), text.error()));
  std::string_view rest = *text;
  // The last line may lack a line break, as it does in files written by flush: find then gives
  // npos, substr takes all that is left and rest becomes empty.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Lets a file with CRLF line ends parse too; a line kept as raw text also loses its "\r".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto task = parse_task_line(line)) {
      std::string id = task->id;
      // When two lines have the same id, the later one wins.
      store.tasks_.insert_or_assign(std::move(id), std::move(*task));
    } else if (line.find_first_not_of(" \t") != std::string_view::npos) {
      // Kept so that the next flush writes the line back instead of losing it; blank lines are
      // dropped.
      store.unread_lines_.emplace_back(line);
    }
  }
  return store;
}

// The source's descriptor is set to -1, so its destructor does not close the lock that the new
// store now holds. Returning a store from open depends on this.
TaskStore::TaskStore(TaskStore&& other) noexcept
    : path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      tasks_(std::move(other.tasks_)),
      unread_lines_(std::move(other.unread_lines_)) {}

// Closing the descriptor gives up the flock, so a writer must let its store live until flush has
// returned.
TaskStore::~TaskStore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The pointers lead into tasks_ and must not be used once the store is gone or the task erased.
std::vector<const Task*> TaskStore::list() const {
  std::vector<const Task*> out;
  for (const auto& [id, t] : tasks_) out.push_back(&t);
  return out;
}

const Task* TaskStore::get(const std::string& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

Task* TaskStore::find(const std::string& id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : &it->second;
}

// The id is copied first because the task, which holds it, is moved in the same call. A task with
// the same id is replaced.
void TaskStore::insert(Task task) {
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
}

bool TaskStore::erase(const std::string& id) { return tasks_.erase(id) > 0; }

// The id is "t" and the time in milliseconds, counted up while it is taken: if t1000 exists, the
// next try is t1001. It is compared with the loaded tasks only, so it must be chosen under the
// lock, or two writers could pick the same one. A clock set before the epoch counts as 0.
std::string TaskStore::new_id() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::string id = fmt::format("t{}", ms);
  while (tasks_.contains(id)) id = fmt::format("t{}", ++ms);
  return id;
}

// Writes the whole list, tasks first and unparsed lines after them, with line breaks between lines
// and none at the end. It does not check for the lock; from a store opened without it, this would
// overwrite what others wrote since. An empty store gives an empty file, which open reads as no
// tasks.
std::expected<void, std::string> TaskStore::flush() const {
  std::string text;
  for (const auto& [id, t] : tasks_) {
    if (!text.empty()) text += '\n';
    text += task_line(t);
  }
  for (const auto& line : unread_lines_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (auto written = state_files::write_private(path_, text); !written)
    return std::unexpected(fmt::format("cannot write '{}': {}", path_.string(), written.error()));
  return {};
}

namespace {

// All four tools share this list, so they work on tasks/default.jsonl in the .vek folder, with
// default.jsonl.lock beside it.
constexpr std::string_view kList = "default";

// The tool's answer when the store cannot be opened or written.
ToolOutput store_error(std::string why) { return ToolOutput::error(std::move(why)); }

class TaskCreateTool : public Tool {
 public:
  std::string name() const override { return "task_create"; }
  std::string description() const override { return "Create a task in the task list with subject and description."; }
  // The pieces join into one line without spaces. The registry test compares this text with the
  // sorted, compact dump of its own value, so a new property must go in at its alphabetical place.
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("active_form":{"description":"Present continuous for spinner.","type":"string"},)J"
           R"J("description":{"description":"Detailed requirements.","type":"string"},)J"
           R"J("subject":{"description":"Brief title for the task (imperative).","type":"string"}},"required":["subject","description"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  // The required texts are checked before the store is opened, so bad input neither waits for the
  // lock nor creates a file.
  ToolOutput call(json input, const fs::path&) const override {
    auto subject = helpers::get_str(input, "subject");
    if (!subject) return ToolOutput::error(subject.error().display());
    auto description = helpers::get_str(input, "description");
    if (!description) return ToolOutput::error(description.error().display());
    auto store = TaskStore::open(kList, true);
    if (!store) return store_error(store.error());
    Task t;
    t.id = store->new_id();
    t.subject = *subject;
    t.description = *description;
    // Anything but a text is ignored here, not reported.
    if (auto af = input.find("active_form"); af != input.end() && af->is_string()) t.active_form = af->get<std::string>();
    // Copied now because the task is moved into the store before the answer is made.
    const std::string id = t.id;
    store->insert(std::move(t));
    if (auto flushed = store->flush(); !flushed) return store_error(flushed.error());
    return ToolOutput::ok(fmt::format("Task #{} created: {}", id, *subject));
  }
};

// Appends in input order and skips ids already present and elements that are not text: ["t1"] with
// input ["t1","t2","t2",5] becomes ["t1","t2"]. An absent key changes nothing, and ids are never
// removed.
void add_ids(const json& input, std::string_view key, std::vector<std::string>& list) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return;
  for (const json& v : *it) {
    if (!v.is_string()) continue;
    const auto& id = v.get_ref<const std::string&>();
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
}

class TaskUpdateTool : public Tool {
 public:
  std::string name() const override { return "task_update"; }
  std::string description() const override {
    return "Update a task's status, owner, or dependencies. Set status='deleted' to remove.";
  }
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("add_blocked_by":{"description":"Task IDs blocking this.","items":{"type":"string"},"type":"array"},)J"
           R"J("add_blocks":{"description":"Task IDs this blocks.","items":{"type":"string"},"type":"array"},)J"
           R"J("owner":{"description":"Assign owner (agent name).","type":"string"},)J"
           R"J("status":{"description":"New status.","enum":["pending","in_progress","completed","deleted"],"type":"string"},)J"
           R"J("task_id":{"description":"The task ID to update.","type":"string"}},"required":["task_id"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  ToolOutput call(json input, const fs::path&) const override {
    auto id = helpers::get_str(input, "task_id");
    if (!id) return ToolOutput::error(id.error().display());
    // An id that names no task writes nothing, not even the lock file.
    auto seen = TaskStore::open(kList, false);
    if (!seen) return store_error(seen.error());
    if (!seen->get(*id)) return ToolOutput::error(fmt::format("Task #{} not found", *id));
    // The file is read again under the lock, because it may have changed since the first look. The
    // task can be gone by now, which is why both branches below test for it once more.
    auto store = TaskStore::open(kList, true);
    if (!store) return store_error(store.error());
    auto status = input.find("status");
    const bool has_status = status != input.end() && status->is_string();
    // "deleted" is a request and not a TaskStatus, so it is handled before the mapping below, and
    // the other fields of the input are then ignored.
    if (has_status && *status == "deleted") {
      if (!store->erase(*id)) return ToolOutput::error(fmt::format("Task #{} not found", *id));
      if (auto flushed = store->flush(); !flushed) return store_error(flushed.error());
      return ToolOutput::ok(fmt::format("Task #{} deleted", *id));
    }
    // Points into the store, so the changes below are made in place and reach the file through
    // flush.
    Task* t = store->find(*id);
    if (!t) return ToolOutput::error(fmt::format("Task #{} not found", *id));
    if (has_status) {
      const auto& s = status->get_ref<const std::string&>();
      // "pending" has no test of its own: it is what remains when the text is neither "completed"
      // nor "in_progress".
      t->status = s == "completed"     ? TaskStatus::Completed
                  : s == "in_progress" ? TaskStatus::InProgress
                                       : TaskStatus::Pending;
    }
    if (auto owner = input.find("owner"); owner != input.end() && owner->is_string())
      t->owner = owner->get<std::string>();
    add_ids(input, "add_blocks", t->blocks);
    add_ids(input, "add_blocked_by", t->blocked_by);
    if (auto flushed = store->flush(); !flushed) return store_error(flushed.error());
    return ToolOutput::ok(fmt::format("Task #{} updated", *id));
  }
};

std::string joined_or_none(const std::vector<std::string>& ids) {
  return ids.empty() ? std::string("none") : fmt::format("{}", fmt::join(ids, ", "));
}

class TaskGetTool : public Tool {
 public:
  std::string name() const override { return "task_get"; }
  std::string description() const override { return "Get details of a specific task by ID."; }
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("task_id":{"description":"The task ID.","type":"string"}},"required":["task_id"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json input, const fs::path&) const override {
    auto id = helpers::get_str(input, "task_id");
    if (!id) return ToolOutput::error(id.error().display());
    auto store = TaskStore::open(kList, false);
    if (!store) return store_error(store.error());
    const Task* t = store->get(*id);
    if (!t) return ToolOutput::error(fmt::format("task #{} not found", *id));
    // The status appears in the file's spelling, such as InProgress. A missing owner shows as
    // "unassigned" and an empty id list as "none".
    return ToolOutput::ok(fmt::format("#{}: {}\n  status: {}\n  owner: {}\n  blocks: {}\n  blocked_by: {}\n  {}", t->id,
                                      t->subject, status_text(t->status), t->owner.value_or("unassigned"),
                                      joined_or_none(t->blocks), joined_or_none(t->blocked_by), t->description));
  }
};

class TaskListTool : public Tool {
 public:
  std::string name() const override { return "task_list"; }
  std::string description() const override { return "List all tasks in the task list."; }
  std::string_view schema_text() const override {
    return R"J({"properties":{},"required":[],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json, const fs::path&) const override {
    auto store = TaskStore::open(kList, false);
    if (!store) return store_error(store.error());
    std::string out;
    for (const Task* t : store->list()) {
      static constexpr std::string_view kMarkers[] = {"\u25CF", "\u25B6", "\u2713"};
      if (!out.empty()) out += '\n';
      out += fmt::format("{} #{} {}{}", kMarkers[static_cast<size_t>(t->status)], t->id, t->subject,
                         t->owner ? fmt::format(" [{}]", *t->owner) : std::string());
    }
    return ToolOutput::ok(out.empty() ? std::string("(no tasks)") : out);
  }
};

// These objects exist for what their constructors do: each hands over a factory for one tool.
// Their order here is not the listing order, since the registry test expects task_get and
// task_list before task_update and task_create.
ToolRegistrar task_create_registrar([]() -> ToolPtr { return std::make_unique<TaskCreateTool>(); });
ToolRegistrar task_update_registrar([]() -> ToolPtr { return std::make_unique<TaskUpdateTool>(); });
ToolRegistrar task_get_registrar([]() -> ToolPtr { return std::make_unique<TaskGetTool>(); });
ToolRegistrar task_list_registrar([]() -> ToolPtr { return std::make_unique<TaskListTool>(); });

}  // namespace

}  // namespace vek::tool::tasks
