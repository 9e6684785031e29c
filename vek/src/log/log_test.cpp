/*
 * Tests the event log from both ends: events go in through sinks, traces and the session tap, and
 * the files are read back raw or through the reader and compared. The fixture gives each test its
 * own temporary home folder and resets the process-wide switches, the trace sink and the console
 * buffer around it. Files are checked for exact line text, numbering, permissions and location,
 * and deferred sinks also for the moment their file appears.
 */
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/read.hpp"
#include "log/sink.hpp"
#include "log/tap.hpp"
#include "log/trace.hpp"
#include "testing/test_support.hpp"
#include "util/idle.hpp"

namespace vek::log {
namespace {

using sink::EventSink;

// The 07777 mask drops the file type and keeps the permission, set-id and sticky bits, so a plain
// folder compares equal to 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Splits the raw file at line feeds without parsing, so tests see the exact bytes. An empty file
// gives an empty list.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::string text = testing::read_file(p);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "every line ends with a line feed";
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Resets the process-wide switches, the trace sink and the console buffer.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Runs before and after each test because the switches are globals: a test that leaves DEBUG on
  // could change where a later test's traces go. Draining throws away lines still held in the
  // console buffer.
  static void reset() {
    debug_flag::DEBUG = false;
    debug_flag::PROVIDER = false;
    debug_flag::TOOLS = false;
    debug_flag::BACKEND = false;
    console::CONSOLE = false;
    trace::set_sink(nullptr);
    console::drain();
  }
  testing::TempHome home;
};

// All cases go to one sink in order, so the seq in each expected line is the case's position
// counting from 1; inserting a case in the middle means renumbering those after it.
TEST_F(LogTest, EveryKindIsOneCompactLineWithSortedKeys) {
  struct Case {
    LogEvent event;
    std::string want;  // with "ts" left out
  };
  const Case cases[] = {
      {{LogEvent::Text{"hi \"there\"\n"}}, R"({"kind":"text","seq":1,"text":"hi \"there\"\n"})"},
      {{LogEvent::Thinking{"hm"}}, R"({"kind":"thinking","seq":2,"text":"hm"})"},
      {{LogEvent::ToolCall{"read", R"({"path":"a.txt"})"}},
       R"({"input":"{\"path\":\"a.txt\"}","kind":"tool_call","name":"read","seq":3})"},
      {{LogEvent::Usage{10, 20, 3}}, R"({"kind":"usage","reasoning_tokens":3,"seq":4,"tokens_in":10,"tokens_out":20})"},
      {{LogEvent::Error{"boom"}}, R"({"kind":"error","message":"boom","seq":5})"},
      {{LogEvent::Done{}}, R"({"kind":"done","seq":6})"},
      {{LogEvent::Trace{"tools", "call", "read a.txt"}},
       R"({"component":"tools","detail":"read a.txt","event":"call","kind":"trace","seq":7})"},
      {{LogEvent::Teaching{"tip"}}, R"({"kind":"teaching","seq":8,"text":"tip"})"},
      {{LogEvent::MonitorStart{4, "build", "make -j3"}},
       R"({"command":"make -j3","id":4,"kind":"monitor_start","label":"build","seq":9})"},
      {{LogEvent::MonitorDone{4, -1, 18446744073709551615ull}},
       R"({"bytes":18446744073709551615,"code":-1,"id":4,"kind":"monitor_done","seq":10})"},
      {{LogEvent::MonitorCancel{4}}, R"({"id":4,"kind":"monitor_cancel","seq":11})"},
      {{LogEvent::Text{"caf\xc3\xa9 \xff"}}, "{\"kind\":\"text\",\"seq\":12,\"text\":\"caf\xc3\xa9 \xef\xbf\xbd\"}"},
  };
  auto s = EventSink::open("s1");
  ASSERT_TRUE(s) << s.error().display();
  // The clock is read on both sides of the appends, which bounds every line's ts without fixing
  // its value.
  uint64_t before = sink::now_millis();
  for (const auto& c : cases) ASSERT_TRUE((*s)->append(c.event));
  uint64_t after = sink::now_millis();

  auto path = home.path() / ".vek/logs/s1.jsonl";
  EXPECT_EQ((*s)->path(), path);
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex ts(R"re(,"ts":(\d+))re");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, ts)) << lines[i];
    uint64_t t = std::stoull(m[1]);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // "ts" sorts last among these keys: it closes the object.
    EXPECT_EQ(m.suffix().str(), "}") << lines[i];
    // Putting the brace back rebuilds the line without its time: {"kind":"done","seq":6,"ts":5}
    // has the prefix {"kind":"done","seq":6 and compares as {"kind":"done","seq":6}.
    EXPECT_EQ(m.prefix().str() + "}", cases[i].want) << "kind " << cases[i].event.kind();
  }
}

TEST_F(LogTest, LogsArePrivateAndReopeningNumbersFromOne) {
  auto dir = home.path() / ".vek/logs";
  // A folder and a file left with wide bits by an older run are tightened.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  testing::write_file(dir / "old.jsonl", "{\"kind\":\"done\",\"seq\":1,\"ts\":5}\n");
  ::chmod((dir / "old.jsonl").c_str(), 0644);

  // The first id has no file yet and the second has one with mode 0644; both must end at 0600.
  for (const char* id : {"new", "old"}) {
    auto a = EventSink::open(id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(mode_of(dir / fmt::format("{}.jsonl", id)), 0600u) << id;
  }
  EXPECT_EQ(mode_of(dir), 0700u);

  // Two sinks on one id (a resumed session) append to the same file, each
  // numbering from 1.
  auto a = EventSink::open("old");
  auto b = EventSink::open("old");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->append({LogEvent::Done{}}));
  ASSERT_TRUE((*b)->append({LogEvent::Done{}}));
  ASSERT_TRUE((*a)->append({LogEvent::Done{}}));
  auto events = read::read_events(dir / "old.jsonl");
  ASSERT_TRUE(events);
  std::vector<uint64_t> seqs;
  for (auto& e : *events) seqs.push_back(e.get()["seq"].get<uint64_t>());
  // In file order: the line written by hand, then the first line of a, the first of b and the
  // second of a.
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 1, 1, 2}));
}

TEST_F(LogTest, FreshHomeGetsPrivateFolder) {
  auto s = EventSink::open("x");
  ASSERT_TRUE(s);
  EXPECT_EQ(mode_of(home.path() / ".vek/logs"), 0700u);
}

// The same ids are refused for writing and for reading. "x..y" is refused too, although it names a
// single file, because two dots in a row are rejected anywhere; single dots, even leading ones,
// are allowed.
TEST_F(LogTest, IdsThatWouldLeaveTheLogsFolderAreRefused) {
  for (const char* id : {"", "..", "../escape", "a/b", "/abs", "a\\b", "x..y"}) {
    auto s = EventSink::open(id);
    EXPECT_FALSE(s) << id;
    EXPECT_FALSE(read::session_log_path(id)) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "escape.jsonl"));
  for (const char* id : {"abc", "1f2e-33", "sub.agent_1", ".x"}) {
    EXPECT_TRUE(is_valid_log_id(id)) << id;
  }
}

TEST_F(LogTest, ManyThreadsAppendGapFreeWholeLines) {
  auto s = EventSink::open("busy");
  ASSERT_TRUE(s);
  constexpr int kThreads = 8, kEach = 200;
  {
    // The threads join when the vector leaves this block, so the lines below are read after the
    // last append has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          (void)(*s)->append({LogEvent::Text{fmt::format("thread {} line {} {}", t, i, std::string(100, 'x'))}});
        }
      });
    }
  }
  auto lines = lines_of(home.path() / ".vek/logs/busy.jsonl");
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << lines[i];
    EXPECT_EQ(j["seq"].get<uint64_t>(), i + 1);
  }
}

// The limit is 60 characters, ellipsis included: 60 pass unchanged, while 61 are cut to 59 plus
// the ellipsis.
TEST_F(LogTest, ConsoleDetailCountsCharacters) {
  const std::string e59(59, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), e59 + "…"},
      {std::string(200, 'b'), std::string(59, 'b') + "…"},
      // Multi-byte characters count as one each.
      {[] { std::string s; for (int i = 0; i < 60; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 60; ++i) s += "é"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 61; ++i) s += "日"; return s; }(),
       [] { std::string s; for (int i = 0; i < 59; ++i) s += "日"; return s + "…"; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::console_detail(c.in), c.want) << c.in;
}

// A trace reaches the file when DEBUG and the switch of its category are both on; the console
// depends on CONSOLE alone. BACKEND has no column here and stays false from the reset.
TEST_F(LogTest, TraceLinesGoWhereTheSwitchesSay) {
  struct Case {
    const char* name;
    bool debug, provider, tools, console;
    TraceCategory category;
    bool want_file, want_console;
  };
  const Case cases[] = {
      {"all off", false, false, false, false, TraceCategory::Provider, false, false},
      {"debug without category", true, false, true, false, TraceCategory::Provider, false, false},
      {"category without debug", false, true, false, false, TraceCategory::Provider, false, false},
      {"debug and category", true, true, false, false, TraceCategory::Provider, true, false},
      {"tools category", true, false, true, false, TraceCategory::Tools, true, false},
      {"backend off", true, true, true, false, TraceCategory::Backend, false, false},
      {"console only", false, false, false, true, TraceCategory::Tools, false, true},
      {"both", true, false, true, true, TraceCategory::Tools, true, true},
  };
  const std::string detail(70, 'd');
  for (const auto& c : cases) {
    reset();
    // The case's index gives each one its own log, so a line from an earlier case can't be
    // counted.
    auto s = EventSink::open(fmt::format("trace-{}", &c - cases));
    ASSERT_TRUE(s);
    trace::set_sink(*s);
    debug_flag::DEBUG = c.debug;
    debug_flag::PROVIDER = c.provider;
    debug_flag::TOOLS = c.tools;
    console::CONSOLE = c.console;
    // The category picks the switch, while the component written is this string: the provider case
    // still logs "tools".
    trace::emit(c.category, "tools", "call", detail);
    auto events = read::read_events((*s)->path());
    ASSERT_TRUE(events);
    if (c.want_file) {
      ASSERT_EQ(events->size(), 1u) << c.name;
      const auto& j = (*events)[0].get();
      EXPECT_EQ(j["kind"], "trace");
      EXPECT_EQ(j["component"], "tools");
      EXPECT_EQ(j["event"], "call");
      EXPECT_EQ(j["detail"], detail) << "the sink gets the whole detail";
    } else {
      // Opening the sink already created the file, so the read succeeds with no events.
      EXPECT_TRUE(events->empty()) << c.name;
    }
    auto lines = console::drain();
    if (c.want_console) {
      EXPECT_THAT(lines, ::testing::ElementsAre("tools · call · " + std::string(59, 'd') + "…")) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST_F(LogTest, TraceWithoutSinkWritesNothing) {
  debug_flag::DEBUG = true;
  debug_flag::BACKEND = true;
  trace::emit(TraceCategory::Backend, "backend", "spawn", "x");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vek/logs"));
  EXPECT_TRUE(console::drain().empty());
}

TEST_F(LogTest, ConsoleBufferDropsNewLinesWhileFull) {
  for (int i = 0; i < 300; ++i) console::push(fmt::format("line {}", i));
  auto first = console::drain();
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first.front(), "line 0");
  EXPECT_EQ(first.back(), "line 255");
  EXPECT_TRUE(console::drain().empty());
  for (int i = 0; i < 257; ++i) console::push(fmt::format("again {}", i));
  auto second = console::drain();
  ASSERT_EQ(second.size(), 256u);
  EXPECT_EQ(second.back(), "again 255");
}

TEST_F(LogTest, ReadEventsFiltersAndSkipsBrokenLines) {
  auto p = home.path() / "log.jsonl";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> kind;
    std::vector<uint64_t> seqs;  // empty with fails: the read fails
    bool fails = false;
  };
  // Holds four JSON lines among blank and unparsable ones. The line with seq 3 has a number as its
  // kind: an unfiltered read returns it, a filter skips it.
  const std::string body =
      "{\"kind\":\"text\",\"seq\":1}\n"
      "\n"
      "   \t\n"
      "{\"kind\":\"tool_call\",\"seq\":2}\n"
      "not json\n"
      "{\"kind\":7,\"seq\":3}\n"
      "{\"kind\":\"tool_call\",\"seq\":4}\n";
  // A final line cut in the middle of its JSON is skipped, but one cut inside a multi-byte
  // character is no longer valid UTF-8 and fails the whole read.
  const Case cases[] = {
      {"all", body, std::nullopt, {1, 2, 3, 4}},
      {"by kind", body, "tool_call", {2, 4}},
      {"no match", body, "usage", {}},
      {"last line cut short", body + "{\"kind\":\"text\",\"se", std::nullopt, {1, 2, 3, 4}},
      {"cut inside a character", body + "{\"text\":\"\xe6\x97", std::nullopt, {}, true},
      {"empty file", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    testing::write_file(p, c.text);
    auto events = read::read_events(p, c.kind);
    if (c.fails) {
      EXPECT_FALSE(events) << c.name;
      continue;
    }
    ASSERT_TRUE(events) << c.name;
    std::vector<uint64_t> seqs;
    for (auto& e : *events) seqs.push_back(e.get()["seq"].get<uint64_t>());
    EXPECT_EQ(seqs, c.seqs) << c.name;
  }
  // A missing file is an error, unlike an empty one, which gives an empty list.
  EXPECT_FALSE(read::read_events(home.path() / "missing.jsonl"));
}

TEST_F(LogTest, LastN) {
  std::vector<provider::JsonValue> all;
  for (int i = 1; i <= 4; ++i) all.emplace_back(nlohmann::json(i));
  const struct {
    size_t n;
    std::vector<int> want;
  } cases[] = {{0, {}}, {1, {4}}, {3, {2, 3, 4}}, {4, {1, 2, 3, 4}}, {99, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    std::vector<int> got;
    for (auto& v : read::last_n(all, c.n)) got.push_back(v.get().get<int>());
    EXPECT_EQ(got, c.want) << c.n;
  }
}

TEST_F(LogTest, SessionLogPath) {
  EXPECT_EQ(read::session_log_path("abc"), home.path() / ".vek/logs/abc.jsonl");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vek"));
}

TEST_F(LogTest, SessionTapConvertsEngineEvents) {
  auto tap = tap::open_for_session("tapped");
  ASSERT_TRUE(tap);
  const EmbedEvent events[] = {
      {EmbedEvent::Text{"answer"}},
      {EmbedEvent::Thinking{"hmm"}},
      {EmbedEvent::ToolCall{"read", R"({"path":"a.txt"})"}},
      {EmbedEvent::Usage{100, 20, 7, 8, 3}},
      {EmbedEvent::Error{"bad"}},
      {EmbedEvent::Done{}},
  };
  for (const auto& e : events) tap::append(tap, e);
  tap::append(nullptr, events[0]);  // an absent tap does nothing

  auto got = read::read_events(tap->path());
  ASSERT_TRUE(got);
  std::vector<std::string> lines;
  for (auto& e : *got) {
    auto j = e.get();
    j.erase("ts");
    lines.push_back(j.dump());
  }
  // Of the usage values 100, 20, 7, 8 and 3, the cache counts 7 and 8 have no place in the log;
  // the other three are kept.
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         R"({"kind":"text","seq":1,"text":"answer"})", R"({"kind":"thinking","seq":2,"text":"hmm"})",
                         R"({"input":"{\"path\":\"a.txt\"}","kind":"tool_call","name":"read","seq":3})",
                         R"({"kind":"usage","reasoning_tokens":3,"seq":4,"tokens_in":100,"tokens_out":20})",
                         R"({"kind":"error","message":"bad","seq":5})", R"({"kind":"done","seq":6})"));
}

TEST_F(LogTest, ADeferredLogOpensAtItsFirstLineOrWhenTheThreadWaits) {
  const auto dir = home.path() / ".vek/logs";
  {
    // Opened by its first line: private folder, private file, numbered from 1.
    auto s = EventSink::open_deferred("first-line");
    ASSERT_TRUE(s) << s.error().display();
    // Not even the folder exists until something opens the file, though the path is already known.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ((*s)->path(), dir / "first-line.jsonl");
    ASSERT_TRUE((*s)->append({LogEvent::Done{}}));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "first-line.jsonl"), 0600u);
    ASSERT_TRUE((*s)->append({LogEvent::Done{}}));
    auto events = read::read_events(dir / "first-line.jsonl");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[1].get()["seq"], 2);
    util::idle::run();  // the queued open finds the file open
    EXPECT_EQ(read::read_events(dir / "first-line.jsonl")->size(), 2u);
  }
  {
    // Opened when the thread waits on a peer, before any line.
    auto s = EventSink::open_deferred("idle");
    ASSERT_TRUE(s);
    EXPECT_FALSE(std::filesystem::exists(dir / "idle.jsonl"));
    // Running the idle work performs the queued open, which creates the file while it is still
    // empty.
    util::idle::run();
    EXPECT_TRUE(std::filesystem::exists(dir / "idle.jsonl"));
    EXPECT_EQ(mode_of(dir / "idle.jsonl"), 0600u);
  }
  {
    // A sink already gone when the thread waits opens nothing.
    (void)EventSink::open_deferred("gone");
    // The returned sink died at the end of the previous statement, and the queued callback holds
    // just a weak pointer, so it finds nothing to open.
    util::idle::run();
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.jsonl"));
  }
  // A bad id is refused at the call and not put off until the file is opened.
  for (const char* id : {"", "../escape", "a/b"}) EXPECT_FALSE(EventSink::open_deferred(id)) << id;
}

TEST_F(LogTest, TapWritesNothingWhenTheLogCannotBeOpened) {
  // A file where the logs folder should be.
  testing::write_file(home.path() / ".vek/logs", "not a folder");
  // The tap is returned although its log can't be opened, since that shows up at the first append;
  // a bad id, in contrast, gives a null tap.
  auto tap = tap::open_for_session("s");
  ASSERT_TRUE(tap);
  tap::append(tap, {EmbedEvent::Text{"answer"}});  // the error is ignored
  // The sink keeps the error of its first failed open, so this append fails as well.
  EXPECT_FALSE(tap->append({LogEvent::Done{}}));
  EXPECT_EQ(testing::read_file(home.path() / ".vek/logs"), "not a folder");
  EXPECT_EQ(tap::open_for_session("../s"), nullptr);
}

}  // namespace
}  // namespace vek::log
