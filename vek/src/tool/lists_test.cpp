#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.hpp"
#include "tool/registry.hpp"
#include "tool/state_files.hpp"
#include "tool/tasks.hpp"
#include "tool/todo.hpp"

namespace vek::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ToolOutput run(std::string_view name, const json& input, const fs::path& workdir = "/") {
  // One registry serves all calls. The language makes the first initialisation of a local static
  // thread-safe, which the test with concurrent writers relies on.
  static const Registry reg;
  const Tool* t = reg.find(name);
  EXPECT_NE(t, nullptr) << name;
  // EXPECT_NE does not stop the test, so an unknown name has to return here before the null
  // pointer is used.
  if (!t) return ToolOutput::error("no tool");
  return t->call(input, workdir);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits, so that an unexpected one would show.
  return st.st_mode & 07777;
}

// --- todo list

json items(std::initializer_list<std::tuple<const char*, const char*>> rows) {
  json out = json::array();
  // Ids count up from "1" in the order of the rows; the expected files and answers below depend on
  // that.
  int n = 0;
  for (const auto& [content, status] : rows)
    out.push_back({{"id", std::to_string(++n)}, {"content", content}, {"status", status}});
  return out;
}

TEST(TodoTools, WriteThenReadRoundTripsThroughTheFile) {
  testing::TempHome home;
  testing::TempDir project;
  const fs::path w = project.path();
  json todos = items({{"plan", "in_progress"}, {"build", "pending"}});
  todos[0]["priority"] = "high";
  // An empty priority and an unknown key are accepted, yet neither may appear in the file or in
  // the answer.
  todos[1]["priority"] = "";
  todos[1]["extra"] = 7;
  auto out = run("todo_write", {{"todos", todos}}, w);
  ASSERT_FALSE(out.is_error) << out.text;
  const fs::path file = todo::todos_path(w);
  EXPECT_EQ(file.parent_path(), home.path() / ".vek" / "todos");
  EXPECT_EQ(testing::read_file(file),
            "[[todos]]\nid = \"1\"\ncontent = \"plan\"\nstatus = \"in_progress\"\npriority = \"high\"\n\n"
            "[[todos]]\nid = \"2\"\ncontent = \"build\"\nstatus = \"pending\"\n");
  // The list is private to its owner, and so are both folders that the first write creates.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(home.path() / ".vek"), 0700u);
  const json stored = json::array({{{"content", "plan"}, {"id", "1"}, {"priority", "high"}, {"status", "in_progress"}},
                                   {{"content", "build"}, {"id", "2"}, {"status", "pending"}}});
  EXPECT_EQ(json::parse(out.text),
            (json{{"message", "Todos have been modified successfully. Continue using the todo list to track progress."},
                  {"newTodos", stored},
                  {"oldTodos", json::array()},
                  {"path", file.string()},
                  {"project", file.stem().string()},
                  {"storedTodos", stored}}));
  // The parsed comparison above ignores layout, so the two-space indentation is checked here on
  // the raw text.
  EXPECT_TRUE(out.text.starts_with("{\n  \"message\": ")) << out.text;
  auto read = run("todo_read", json::object(), w);
  EXPECT_FALSE(read.is_error);
  EXPECT_EQ(json::parse(read.text), (json{{"path", file.string()}, {"project", file.stem().string()}, {"todos", stored}}));
  // The next write sees this list as the old one.
  auto again = run("todo_write", {{"todos", json::array()}}, w);
  EXPECT_EQ(json::parse(again.text)["oldTodos"], stored);
  // An emptied list leaves a file with an explicit empty array; the file is not removed.
  EXPECT_EQ(testing::read_file(file), "todos = []\n");
}

// Texts come back from the file exactly as the model gave them.
TEST(TodoTools, TextsSurviveTheFile) {
  testing::TempHome home;
  // These texts contain quotes, line ends, a zero byte and pieces of TOML syntax, which would
  // corrupt the file or change on reading if they were not escaped. The last needs its length of
  // 10 spelled out, since the literal would otherwise end at the zero byte.
  const std::vector<std::string> texts = {
      "say \"hi\"", "two\nlines\r\n", "tab\there", "back\\slash", "\u2713 done", "'single'", "[[todos]]",
      "# not a comment", "  spaced  ", "a = 1", std::string("nul\0inside", 10),
  };
  std::vector<todo::TodoItem> list;
  // The same text goes into id, content and priority, so the escaping of all three is covered.
  for (size_t i = 0; i < texts.size(); ++i)
    list.push_back({texts[i], texts[i], todo::TodoStatus::Pending, texts[i]});
  ASSERT_TRUE(todo::save_todos("/w", list));
  EXPECT_EQ(todo::load_todos("/w"), list);
}

TEST(TodoTools, WhatIsStored) {
  struct Case {
    const char* what;
    json todos;
    size_t stored;
  };
  // A list is cleared only when every item is completed; one cancelled item among completed ones
  // keeps all three.
  const std::vector<Case> cases = {
      {"empty list", json::array(), 0},
      {"all completed: cleared", items({{"a", "completed"}, {"b", "completed"}, {"c", "completed"}}), 0},
      {"a cancelled item is not done", items({{"a", "completed"}, {"b", "completed"}, {"c", "cancelled"}}), 3},
      {"mixed", items({{"a", "completed"}, {"b", "pending"}}), 2},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one case's list from being loaded in the next.
    testing::TempHome home;
    auto out = run("todo_write", {{"todos", c.todos}}, "/w");
    ASSERT_FALSE(out.is_error) << c.what << out.text;
    json j = json::parse(out.text);
    // newTodos repeats what was sent, even when the list was cleared, while storedTodos is what
    // the file now holds.
    EXPECT_EQ(j["newTodos"].size(), c.todos.size()) << c.what;
    EXPECT_EQ(j["storedTodos"].size(), c.stored) << c.what;
    EXPECT_EQ(todo::load_todos("/w").size(), c.stored) << c.what;
  }
}

TEST(TodoTools, BadInputIsRejectedBeforeTheFile) {
  struct Case {
    json input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::object(), "missing field 'todos'"},
      {{{"todos", "x"}}, "missing field 'todos'"},
      {{{"todos", json::array({{{"id", 1}, {"content", "c"}, {"status", "pending"}}})}},
       "todos[0]: each todo requires non-empty 'id'"},
      {{{"todos", json::array({"text"})}}, "todos[0]: each todo requires non-empty 'id'"},
      {{{"todos", json::array({{{"id", "a"}, {"content", ""}, {"status", "pending"}}})}},
       "todos[0]: each todo requires non-empty 'content'"},
      {{{"todos", json::array({{{"id", "a"}, {"content", "c"}}})}}, "todos[0]: each todo requires 'status'"},
      {{{"todos", json::array({{{"id", "a"}, {"content", "c"}, {"status", "pending"}},
                               {{"id", "b"}, {"content", "c"}, {"status", "done"}}})}},
       "todos[1]: invalid status 'done' (expected pending|in_progress|completed|cancelled)"},
      {{{"todos", json::array({{{"id", "a"}, {"content", "c"}, {"status", "Pending"}}})}},
       "todos[0]: invalid status 'Pending' (expected pending|in_progress|completed|cancelled)"},
  };
  static const Registry reg;
  const Tool* t = reg.find("todo_write");
  ASSERT_NE(t, nullptr);
  testing::TempHome home;
  for (const auto& c : cases) {
    // Validation and the call itself must refuse with the same words, so the tool does not depend
    // on validate_input having run.
    EXPECT_EQ(t->validate_input(c.input), ValidationResult::refuse(c.message, 1)) << c.input.dump();
    EXPECT_EQ(t->call(c.input, "/w"), ToolOutput::error(c.message)) << c.input.dump();
  }
  // Not even the .vek folder exists, which shows that the input was refused before any storage was
  // prepared.
  EXPECT_FALSE(fs::exists(home.path() / ".vek"));
  // A priority that is not a string is dropped and does not make the item fail, unlike a bad id,
  // content or status.
  auto number_priority = todo::parse_todo_item({{"id", "a"}, {"content", "c"}, {"status", "pending"}, {"priority", 2}});
  ASSERT_TRUE(number_priority);
  EXPECT_EQ(number_priority->priority, std::nullopt);
}

// Projects are told apart by their whole path, never by their folder name.
TEST(TodoTools, ProjectsWithTheSameFolderNameKeepSeparateLists) {
  testing::TempHome home;
  testing::TempDir a, b;
  fs::create_directories(a.path() / "app");
  fs::create_directories(b.path() / "app");
  // The link has a different name and parent from its target, so the lookup through it succeeds
  // only if the project is identified by the resolved path.
  fs::create_symlink(a.path() / "app", b.path() / "link-to-a");
  run("todo_write", {{"todos", items({{"first", "pending"}})}}, a.path() / "app");
  run("todo_write", {{"todos", items({{"second", "pending"}})}}, b.path() / "app");
  EXPECT_NE(todo::todos_path(a.path() / "app"), todo::todos_path(b.path() / "app"));
  EXPECT_EQ(todo::load_todos(a.path() / "app").at(0).content, "first");
  EXPECT_EQ(todo::load_todos(b.path() / "app").at(0).content, "second");
  // The same folder reached through a link is the same project.
  EXPECT_EQ(todo::load_todos(b.path() / "link-to-a").at(0).content, "first");

  // Several of these would collide if slashes were simply replaced by another character, such as
  // /a/b/app with /a_b/app or /a-b/app. The two paths with 300 letters exceed the key limit and
  // differ at the very end, so cutting them off would merge them.
  const std::vector<fs::path> paths = {
      "/", "/app", "/a/app", "/b/app", "/a/b/app", "/a%2Fb/app", "/a b/app", "/a_b/app", "/a-b/app", "/ä/app",
      "/" + std::string(300, 'x') + "/app", "/" + std::string(300, 'x') + "/app2", "/" + std::string(299, '/') + "y",
  };
  std::set<std::string> keys;
  for (const auto& p : paths) {
    std::string key = state_files::project_key(p);
    // insert reports false for a key that is already in the set, which means two projects would
    // share a list.
    EXPECT_TRUE(keys.insert(key).second) << p << " shares " << key;
    // Common file systems allow 255 bytes in a name, so this bound leaves room for a suffix.
    EXPECT_LE(key.size(), 200u) << p;
    EXPECT_EQ(key.find('/'), std::string::npos) << key;
    // As file names, these two would refer to folders.
    EXPECT_NE(key, ".");
    EXPECT_NE(key, "..");
  }
}

TEST(TodoTools, UnreadableFilesReadAsEmptyAndCreateNothing) {
  testing::TempHome home;
  const fs::path w = "/w";
  auto read = run("todo_read", json::object(), w);
  EXPECT_EQ(json::parse(read.text)["todos"], json::array());
  // Reading a list that was never written must not leave a folder behind.
  EXPECT_FALSE(fs::exists(home.path() / ".vek"));
  const std::vector<std::string> bad = {
      "[[todos]]\nid = \"1\"\ncontent = \"c\"\nstatus = \"Pending\"\n",
      "[[todos]]\nid = \"1\"\nstatus = \"pending\"\n",
      "[[todos]]\nid = 1\ncontent = \"c\"\nstatus = \"pending\"\n",
      "todos = 3\n",
      "not toml [[",
  };
  for (const auto& text : bad) {
    testing::write_file(todo::todos_path(w), text);
    EXPECT_TRUE(todo::load_todos(w).empty()) << text;
    EXPECT_EQ(json::parse(run("todo_read", json::object(), w).text)["todos"], json::array()) << text;
  }
  // An unknown key, in contrast, does no harm: the item loads.
  testing::write_file(todo::todos_path(w), "[[todos]]\nid = \"1\"\ncontent = \"c\"\nstatus = \"pending\"\nother = 1\n");
  EXPECT_EQ(todo::load_todos(w).size(), 1u);
}

// A list that cannot be saved is a failed call, and what was there stays.
TEST(TodoTools, FailedWritesAreErrors) {
  struct Case {
    const char* what;
    // Puts an obstacle in the way before the call. A plain file where the folder belongs stops its
    // creation; a folder with something in it cannot be replaced by a file.
    std::function<void(const fs::path& home, const fs::path& file)> spoil;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"the folder is a file",
       [](const fs::path& home, const fs::path&) { testing::write_file(home / ".vek" / "todos", "x"); },
       "cannot create todos dir: "},
      {"the file's place is a folder",
       [](const fs::path&, const fs::path& file) { fs::create_directories(file / "inside"); }, "cannot write '"},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    c.spoil(home.path(), todo::todos_path("/w"));
    auto out = run("todo_write", {{"todos", items({{"a", "pending"}})}}, "/w");
    EXPECT_TRUE(out.is_error) << c.what;
    // Just the beginning is compared, as the rest of the message varies with the path and the
    // system's error text.
    EXPECT_TRUE(out.text.starts_with(c.starts)) << c.what << ": " << out.text;
  }
}

// --- task list

fs::path task_file(const fs::path& home) { return home / ".vek" / "tasks" / "default.jsonl"; }

std::string created_id(const ToolOutput& out) {
  // "Task #<id> created: <subject>"
  auto hash = out.text.find('#'), colon = out.text.find(" created: ");
  // In "Task #t17 created: x" the hash is at 5 and " created: " at 9, so three characters from 6
  // give "t17". The first match is the right one even if the subject contains the same text,
  // because the id comes before it. Meant for a successful answer.
  return out.text.substr(hash + 1, colon - hash - 1);
}

TEST(TaskTools, CreateUpdateGetListDelete) {
  testing::TempHome home;
  auto a = run("task_create", {{"subject", "Write parser"}, {"description", "Handle\nall cases"}, {"active_form", "Writing"}});
  ASSERT_FALSE(a.is_error) << a.text;
  const std::string ida = created_id(a);
  EXPECT_EQ(a.text, fmt::format("Task #{} created: Write parser", ida));
  // An id is a "t" followed by digits and nothing else; the search starts at 1 to pass over the
  // letter.
  EXPECT_TRUE(ida.size() >= 2 && ida[0] == 't' && ida.find_first_not_of("0123456789", 1) == std::string::npos) << ida;
  // One JSON object without a line feed at the end. Fields that were not given are still written,
  // as null or as empty lists, and the status is stored capitalised although the tool takes it in
  // lower case.
  EXPECT_EQ(testing::read_file(task_file(home.path())),
            fmt::format("{{\"id\":\"{}\",\"subject\":\"Write parser\",\"description\":\"Handle\\nall cases\","
                        "\"status\":\"Pending\",\"owner\":null,\"blocks\":[],\"blocked_by\":[],\"active_form\":\"Writing\","
                        "\"metadata\":{{}}}}",
                        ida));
  EXPECT_EQ(mode_of(task_file(home.path())), 0600u);
  EXPECT_EQ(mode_of(task_file(home.path()).parent_path()), 0700u);
  // An active_form that is not a string does not stop the task from being created.
  auto b = run("task_create", {{"subject", "Test"}, {"description", ""}, {"active_form", 3}});
  const std::string idb = created_id(b);
  // This compares text, which agrees with the order of creation while both ids have the same
  // number of digits.
  EXPECT_LT(ida, idb);

  struct Step {
    json input;
    ToolOutput expected;
  };
  // The steps build on one another and must run in this order. A repeated id in add_blocks is
  // added once and the 5 is passed over. The statuses 7 and "COMPLETED" are not recognised, yet
  // the update succeeds and leaves the status alone.
  const std::vector<Step> steps = {
      {{{"task_id", ida}, {"status", "in_progress"}, {"owner", "ann"}, {"add_blocks", {idb, idb, 5}}},
       ToolOutput::ok(fmt::format("Task #{} updated", ida))},
      {{{"task_id", ida}, {"add_blocks", {"t1", idb}}, {"status", 7}}, ToolOutput::ok(fmt::format("Task #{} updated", ida))},
      {{{"task_id", idb}, {"status", "COMPLETED"}, {"owner", ""}}, ToolOutput::ok(fmt::format("Task #{} updated", idb))},
      {{{"task_id", "t0"}, {"status", "completed"}}, ToolOutput::error("Task #t0 not found")},
      {{{"task_id", 5}}, ToolOutput::error("tool error [input]: missing field 'task_id'")},
  };
  for (const auto& s : steps) EXPECT_EQ(run("task_update", s.input), s.expected) << s.input.dump();
  // t1 is listed although no such task exists: ids in add_blocks are not checked against the list.
  EXPECT_EQ(run("task_get", {{"task_id", ida}}),
            ToolOutput::ok(fmt::format("#{}: Write parser\n  status: InProgress\n  owner: ann\n  blocks: {}, t1\n"
                                       "  blocked_by: none\n  Handle\nall cases",
                                       ida, idb)));
  // The status is still Pending after "COMPLETED". The empty owner was stored as such, so the
  // owner line stays blank, and the empty description leaves two blanks at the end.
  EXPECT_EQ(run("task_get", {{"task_id", idb}}),
            ToolOutput::ok(fmt::format("#{}: Test\n  status: Pending\n  owner: \n  blocks: none\n  blocked_by: none\n  ", idb)));
  // The first mark stands for a task in progress, the second for a pending one. An empty owner
  // shows as "[]", while a task without an owner has no brackets.
  EXPECT_EQ(run("task_list", json::object()),
            ToolOutput::ok(fmt::format("\u25B6 #{} Write parser [ann]\n\u25CF #{} Test []", ida, idb)));
  run("task_update", {{"task_id", idb}, {"status", "completed"}});
  EXPECT_TRUE(run("task_list", json::object()).text.ends_with(fmt::format("\u2713 #{} Test []", idb)));
  // Deleting takes precedence over the other changes in the same input.
  EXPECT_EQ(run("task_update", {{"task_id", idb}, {"status", "deleted"}, {"owner", "x"}}),
            ToolOutput::ok(fmt::format("Task #{} deleted", idb)));
  EXPECT_EQ(run("task_get", {{"task_id", idb}}), ToolOutput::error(fmt::format("task #{} not found", idb)));
  // The other task keeps the deleted id among those it blocks.
  EXPECT_NE(run("task_get", {{"task_id", ida}}).text.find(idb), std::string::npos);
  EXPECT_EQ(run("task_update", {{"task_id", ida}, {"status", "deleted"}}), ToolOutput::ok(fmt::format("Task #{} deleted", ida)));
  // Removing the last task leaves an empty file in place.
  EXPECT_EQ(testing::read_file(task_file(home.path())), "");
  EXPECT_EQ(run("task_list", json::object()), ToolOutput::ok("(no tasks)"));
  EXPECT_EQ(run("task_create", {{"subject", "x"}}), ToolOutput::error("tool error [input]: missing field 'description'"));
}

// Reading, updating or deleting in a list that does not exist must fail or answer "(no tasks)"
// without creating the folder, and so without leaving a lock file there.
TEST(TaskTools, NothingIsWrittenWithoutATask) {
  testing::TempHome home;
  EXPECT_EQ(run("task_list", json::object()), ToolOutput::ok("(no tasks)"));
  EXPECT_EQ(run("task_get", {{"task_id", "t1"}}), ToolOutput::error("task #t1 not found"));
  EXPECT_EQ(run("task_update", {{"task_id", "t1"}, {"status", "deleted"}}), ToolOutput::error("Task #t1 not found"));
  EXPECT_EQ(run("task_update", {{"task_id", "t1"}}), ToolOutput::error("Task #t1 not found"));
  EXPECT_FALSE(fs::exists(home.path() / ".vek"));
}

// Lines that are not tasks are skipped when reading but written back as
// they were; of two lines with one id the later counts.
TEST(TaskTools, FileLinesAreReadStrictlyAndKept) {
  testing::TempHome home;
  // The metadata keys are deliberately not in alphabetical order; the line must be written back
  // with z still before a.
  const std::string good = R"({"id":"t10","subject":"ten","description":"d","status":"Completed","owner":"bo","blocks":[],"blocked_by":["t9"],"active_form":null,"metadata":{"z":1,"a":[true]}})";
  // In turn: a status in lower case, no metadata, a number among the blocks, and text that is not
  // JSON.
  const std::vector<std::string> unread = {
      R"({"id":"t5","subject":"s","description":"d","status":"pending","blocks":[],"blocked_by":[],"metadata":{}})",
      R"({"id":"t6","subject":"s","description":"d","status":"Pending","blocks":[],"blocked_by":[]})",
      R"({"id":"t7","subject":"s","description":"d","status":"Pending","blocks":[1],"blocked_by":[],"metadata":{}})",
      "not json",
  };
  // The owner and active_form keys are absent here and may be, unlike metadata. The line ends in
  // CRLF and a blank line follows the next task, so both are covered as well.
  std::string text = R"({"id":"t9","subject":"old nine","description":"d","status":"Pending","blocks":[],"blocked_by":[],"metadata":{}})";
  text += "\r\n" + good + "\n\n";
  for (const auto& u : unread) text += u + "\n";
  text += R"({"id":"t9","subject":"nine","description":"d","status":"InProgress","owner":null,"blocks":[],"blocked_by":[],"metadata":{}})";
  testing::write_file(task_file(home.path()), text);
  // Ids are ordered as text, which puts t10 before t9. The second t9 line supplies both the
  // subject and the status.
  EXPECT_EQ(run("task_list", json::object()), ToolOutput::ok("\u2713 #t10 ten [bo]\n\u25B6 #t9 nine"));
  // An update without any change still rewrites the file, which is what the comparison below
  // needs.
  ASSERT_FALSE(run("task_update", {{"task_id", "t10"}}).is_error);
  // Tasks come first, in id order and with missing optional fields filled in as null. The unread
  // lines follow in their old order, and the blank line is gone.
  std::string expected = good + "\n" +
                         R"({"id":"t9","subject":"nine","description":"d","status":"InProgress","owner":null,"blocks":[],"blocked_by":[],"active_form":null,"metadata":{}})";
  for (const auto& u : unread) expected += "\n" + u;
  EXPECT_EQ(testing::read_file(task_file(home.path())), expected);
}

TEST(TaskTools, IdsStayUniqueWithinOneMillisecond) {
  testing::TempHome home;
  auto store = tasks::TaskStore::open("default", false);
  ASSERT_TRUE(store);
  std::vector<std::string> ids;
  // Fifty rounds are quick enough for many ids to fall into the same millisecond. Each task is
  // inserted before the next id is requested.
  for (int i = 0; i < 50; ++i) {
    tasks::Task t;
    t.id = store->new_id();
    ids.push_back(t.id);
    store->insert(std::move(t));
  }
  // is_sorted also accepts equal neighbours, so the set on the next line is needed to show that no
  // id repeats.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(store->list().size(), ids.size());
}

// Writers in several engines at once: each change is made under the lock
// beside the file, so none undoes another.
TEST(TaskTools, ConcurrentWritersLoseNothing) {
  testing::TempHome home;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      // w is captured by value, because the loop variable changes while the thread runs. The four
      // threads share one home and therefore one task file.
      for (int i = 0; i < 10; ++i) run("task_create", {{"subject", fmt::format("{}-{}", w, i)}, {"description", ""}});
    });
  for (auto& t : writers) t.join();
  auto store = tasks::TaskStore::open("default", false);
  ASSERT_TRUE(store);
  // Four writers with ten tasks each. A change overwritten by another writer, or an id given out
  // twice, would leave fewer than 40.
  EXPECT_EQ(store->list().size(), 40u);
}

TEST(TaskTools, FailedWritesAreErrors) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& home)> spoil;
    std::string starts;
  };
  // Each case blocks a different step of a write: creating the folder, reading the present list,
  // and opening the lock file. The message must name the step that failed.
  const std::vector<Case> cases = {
      {"the folder is a file", [](const fs::path& home) { testing::write_file(home / ".vek" / "tasks", "x"); },
       "cannot create tasks dir: "},
      {"the file's place is a folder", [](const fs::path& home) { fs::create_directories(task_file(home) / "x"); },
       "cannot read task list '"},
      {"the lock's place is a folder",
       [](const fs::path& home) { fs::create_directories(task_file(home).string() + ".lock"); }, "cannot lock '"},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    // The obstacle has to be in place before the call, in a home of its own, so that one case
    // cannot cause the failure expected of another.
    c.spoil(home.path());
    auto out = run("task_create", {{"subject", "s"}, {"description", "d"}});
    EXPECT_TRUE(out.is_error) << c.what;
    EXPECT_TRUE(out.text.starts_with(c.starts)) << c.what << ": " << out.text;
  }
}

}  // namespace
}  // namespace vek::tool
