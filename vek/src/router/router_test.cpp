// Endpoint descriptors, placement and request counting of the router.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "router/endpoint.hpp"
#include "router/report.hpp"
#include "router/router.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::router {
namespace {

namespace fs = std::filesystem;

// Collects the router's messages for the lifetime of the object.
class Reports {
 public:
  // Swaps in a sink that appends to `lines` and keeps the one it displaces. The sink captures
  // `this`, so the object must stay where it is while installed.
  Reports() {
    old_ = set_report_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // Runs before the members are destroyed, so the sink is gone before `lines` is. Nested
  // collectors must end in reverse order, as scopes do, or an old sink would come back.
  ~Reports() { set_report_sink(std::move(old_)); }
  std::vector<std::string> lines;

 private:
  ReportSink old_;
};

// ---- Descriptor files

TEST(Descriptor, ReadsTheTableFormsAndTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
    Declared want;
  };
  // `want` follows the field order of Declared: tags, cost, online_only. The array form orders its
  // last three the other way round, so `true, 2.0, ["worker"]` becomes `{"worker"}, 2.0f, true`.
  const Case cases[] = {
      {"every key", R"(
[declared]
id = "box"
url = "http://127.0.0.1:9/v1"
adapter = "metal"
provider = "mlx"
online_only = true
cost_per_mtok = 1.5
tags = ["worker", "planner"]
)",
       {"box", "http://127.0.0.1:9/v1", "metal", "mlx", {"worker", "planner"}, 1.5f, true}},
      {"required keys only, unknown keys and tables ignored", R"(
note = "top-level keys are not ours"
[declared]
id = "a"
url = "u"
adapter = "metal"
provider = "lmstudio"
colour = "blue"
[other]
x = 1
)",
       {"a", "u", "metal", "lmstudio", {}, 0.0f, false}},
      {"array form, first four", R"(declared = ["a", "u", "metal", "mlx"])",
       {"a", "u", "metal", "mlx", {}, 0.0f, false}},
      {"array form, all seven", R"(declared = ["a", "u", "metal", "mlx", true, 2.0, ["worker"]])",
       {"a", "u", "metal", "mlx", {"worker"}, 2.0f, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_descriptor(c.text);
    // A refusal has to stop the test here, because the lines below read through `d`.
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->id, c.want.id);
    EXPECT_EQ(d->url, c.want.url);
    EXPECT_EQ(d->adapter, c.want.adapter);
    EXPECT_EQ(d->provider, c.want.provider);
    EXPECT_EQ(d->tags, c.want.tags);
    EXPECT_EQ(d->cost_per_mtok, c.want.cost_per_mtok);
    EXPECT_EQ(d->online_only, c.want.online_only);
  }
}

// Pairs a text with a fragment of the message it must give. The fragment is searched for rather
// than compared whole, so the wording around it may change.
TEST(Descriptor, RefusesBadDeclarationsWithTheReadersText) {
  const std::pair<const char*, const char*> cases[] = {
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"metal\"\n", "declared: missing field `provider`"},
      {"title = \"no table\"\n", "missing field `declared`"},
      {"[declared]\nid = 1\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\n", "invalid type: integer"},
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\ntags = \"worker\"\n",
       "invalid type"},
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\nonline_only = \"yes\"\n",
       "invalid type"},
      {"declared = [\"a\", \"u\", \"metal\"]\n", "invalid length 3"},
      {"[declared]\nid = \"a\"\nid = \"b\"\n", "cannot redefine existing string 'id' at line 3"},
      {"[declared\nid = \"a\"\n", "at line 1"},
      // A cost that is not a finite number would win every placement.
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\ncost_per_mtok = nan\n",
       "cost_per_mtok must be a finite number"},
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\ncost_per_mtok = -inf\n",
       "cost_per_mtok must be a finite number"},
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\ncost_per_mtok = -1.0\n",
       "cost_per_mtok must be a finite number"},
      // An id that would split or colour the router's log lines.
      {"[declared]\nid = \"a\\nrouter: picked evil\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\n",
       "declared.id holds a control character"},
      {"[declared]\nid = \"a\\u001b[31m\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\n",
       "declared.id holds a control character"},
      {"[declared]\nid = \"\"\nurl = \"u\"\nadapter = \"metal\"\nprovider = \"mlx\"\n", "declared.id is empty"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto d = parse_descriptor(text);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find(want), std::string::npos) << d.error().message();
  }
}

// TOML forbids raw control characters inside a string, so this text fails at the id. A message
// quoting the source would carry the escape sequence to the terminal.
TEST(Descriptor, ParserErrorsNeverShowTheFilesText) {
  auto d = parse_descriptor("[declared]\nid = \"\x1b]0;owned\x07\"\nurl = 5\nadapter = \"m\"\nprovider = \"p\"\n");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().find("owned"), std::string::npos) << d.error().message();
}

TEST(Descriptor, EndpointsFolderComesFromTheEnvironmentElseHome) {
  testing::TempHome home;
  testing::EnvGuard env({"VEK_ENDPOINTS_DIR"});
  // Holds only while the variable is unset, which is why the guard above names it before the first
  // check.
  EXPECT_EQ(endpoints_dir(), home.path() / ".vek" / "endpoints");
  env.set("VEK_ENDPOINTS_DIR", "rel/eps");
  EXPECT_EQ(endpoints_dir(), fs::path("rel/eps"));
  // Set but empty still counts as set: the result is an empty path, not the folder under home.
  env.set("VEK_ENDPOINTS_DIR", "");
  EXPECT_EQ(endpoints_dir(), fs::path(""));
}

// The `{}` is a marker that good() replaces by plain text search, not a format string.
const char* kGood = "[declared]\nid = \"{}\"\nurl = \"http://127.0.0.1:9/v1\"\nadapter = \"metal\"\nprovider = \"mlx\"\n";

// The id goes in unescaped, so callers must pass one without quotes or backslashes.
std::string good(const std::string& id) {
  std::string t = kGood;
  return t.replace(t.find("{}"), 2, id);
}

// Six entries sort into three groups: `a.toml` loads; the ones with another extension, `.TOML`
// included, are passed over silently; the two `.toml` entries that cannot be read give one report
// each.
TEST(Descriptor, LoadsOnlyTomlFilesAndReportsTheOnesThatFail) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.toml", good("a"));
  testing::write_file(dir.path() / "upper.TOML", good("upper"));
  testing::write_file(dir.path() / "b.toml.bak", good("bak"));
  testing::write_file(dir.path() / "noext", good("noext"));
  testing::write_file(dir.path() / "broken.toml", "[declared]\nid = \"x\"\n");
  // A folder with the right extension is tried like a file, so it ends as a report instead of
  // being ignored.
  fs::create_directory(dir.path() / "folder.toml");
  Reports reports;
  auto loaded = load_descriptors_from(dir.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, "a");
  ASSERT_EQ(reports.lines.size(), 2u);
  std::map<std::string, std::string> by_file;
  // Directory iteration has no fixed order, so the two reports are told apart by content and not
  // by position.
  for (const auto& l : reports.lines) by_file[l.find("broken") != std::string::npos ? "broken" : "folder"] = l;
  EXPECT_TRUE(by_file["broken"].starts_with("router: skipping " + (dir.path() / "broken.toml").string() + ": "));
  EXPECT_NE(by_file["broken"].find("missing field `url`"), std::string::npos);
  EXPECT_TRUE(by_file["folder"].starts_with("router: skipping " + (dir.path() / "folder.toml").string() + ": "));
}

// Covers three ways to end up with nothing: a folder that does not exist, one without a `.toml`
// file, and one whose single descriptor is invalid.
TEST(Descriptor, WithoutAnyLoadableFileTheLocalEngineIsTheOnlyEndpoint) {
  testing::TempDir dir;
  testing::EnvGuard env({"VEK_MLX_HOST", "VEK_MLX_PORT"});
  env.set("VEK_MLX_PORT", "9911");
  // This also leaves `dir` itself holding just a subfolder. Since the middle case must add no
  // report, the search may not descend into it.
  testing::write_file(dir.path() / "invalid" / "x.toml", "not toml at all [");
  Reports reports;
  for (const fs::path& p : {dir.path() / "missing", dir.path(), dir.path() / "invalid"}) {
    SCOPED_TRACE(p.string());
    auto loaded = load_descriptors_from(p);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, "varnix");
    EXPECT_EQ(loaded[0].url, "http://127.0.0.1:9911/v1");
    EXPECT_EQ(loaded[0].adapter, "metal");
    EXPECT_EQ(loaded[0].provider, "mlx");
    EXPECT_EQ(loaded[0].tags, (std::vector<std::string>{"planner", "worker"}));
  }
  EXPECT_EQ(reports.lines.size(), 1u) << "only the invalid file is reported";
}

// ---- Scoring and placement

Caps online(float tps, uint64_t free_mem, uint32_t latency_ms, uint32_t lanes = 1) {
  Caps c;
  // The tag the worker need asks for; without it `pick` would gate the endpoint out.
  c.tags = {"worker"};
  // Two names, so a test can tell that the first one is chosen.
  c.models = {"m1", "m2"};
  c.free_mem_bytes = free_mem;
  c.decode_tps = tps;
  c.latency_ms = latency_ms;
  c.lanes = lanes;
  c.online = true;
  return c;
}

Declared endpoint(const std::string& id, const std::string& provider = "mlx") {
  return Declared{id, "http://127.0.0.1:9/v1", "metal", provider, {"worker"}, 0.0f, false};
}

// The first value breaks down as 150/100 = 1.5 for speed, 0.8 for known memory and 0.04 for a
// latency of 9 ms, together 2.34. The other lines change one input at a time, so a failure points
// at one term.
TEST(Policy, ScoresSpeedMemoryLatencyCostAndLoad) {
  DefaultPolicy p;
  const Need need = worker_need();
  EXPECT_NEAR(p.score(need, online(150, 1, 9), 0), 2.34f, 1e-5);
  EXPECT_NEAR(p.score(need, online(150, 1, 9), 1), 1.84f, 1e-5);
  EXPECT_NEAR(p.score(need, online(900, 1, 9), 0), 2.84f, 1e-5) << "speed stops at 200 tokens/s";
  // A speed that is not a number scores like the cap, 2.0 + 0.8 + 0.04, so NaN never reaches the
  // comparison in `pick`.
  EXPECT_NEAR(p.score(need, online(std::numeric_limits<float>::quiet_NaN(), 1, 9), 0), 2.84f, 1e-5);
  EXPECT_NEAR(p.score(need, online(150, 0, 9), 0), 1.54f, 1e-5) << "unknown memory earns nothing";
  Need fat = need;
  fat.floor = 100;
  EXPECT_NEAR(p.score(fat, online(150, 100, 9), 0), 1.54f, 1e-5) << "memory must exceed the floor";
  EXPECT_NEAR(p.score(fat, online(150, 101, 9), 0), 2.34f, 1e-5);
  Need quick = need;
  // Doubles the latency share from 0.04 to 0.08, hence 2.38.
  quick.latency_sensitive = true;
  EXPECT_NEAR(p.score(quick, online(150, 1, 9), 0), 2.38f, 1e-5);
  Caps dear = online(150, 1, 9);
  // Cost takes 0.3 per unit: 2.34 - 0.6 = 1.74.
  dear.cost_per_mtok = 2.0f;
  EXPECT_NEAR(p.score(need, dear, 0), 1.74f, 1e-5);
  // The largest latency must not overflow on the way to the score, for instance if one is added to
  // it in 32 bits.
  EXPECT_TRUE(std::isfinite(p.score(need, online(1, 1, UINT32_MAX), 0)));
}

TEST(Pick, GatesOutEndpointsThatCannotServeTheNeed) {
  struct Case {
    const char* name;
    Caps caps;
    Need need;
  };
  Caps offline = online(100, 1, 1);
  offline.online = false;
  Caps planner = online(100, 1, 1);
  // The declared row still says `worker`; the gate goes by the tags in Caps.
  planner.tags = {"planner"};
  // Left unchanged on purpose: `tools` is off by default, and the need is what differs.
  Caps no_tools = online(100, 1, 1);
  Caps small = online(100, 1, 1);
  small.floor_limit = 10;
  Need tools = worker_need();
  tools.needs_tools = true;
  Need big = worker_need();
  big.floor = 11;
  const Case cases[] = {
      {"failed probe", offline, worker_need()},
      {"tag missing", planner, worker_need()},
      {"tools needed", no_tools, tools},
      {"floor above the limit", small, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router for each case, so that the gated row is alone at first and the error can be
    // seen.
    VekRouter r;
    r.add(endpoint("gated"), c.caps);
    auto none = r.pick(c.need);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "router: no eligible endpoint for need (pool empty or all gated out)");
    // Nearly the worst score possible, with slow decoding, unknown memory and a second of latency.
    // It wins because a gated row is not compared at all. It also shows that unknown memory does
    // not bar a need with a floor.
    Caps ok = online(1, 0, 1000);
    ok.tools = true;
    r.add(endpoint("ok"), ok);
    auto p = r.pick(c.need);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "ok");
  }
  Need within = big;
  within.floor = 10;
  VekRouter r;
  r.add(endpoint("small"), small);
  EXPECT_TRUE(r.pick(within)) << "a floor equal to the limit fits";
}

// Without the equal latency shares, `roomy` starts at 1.0 + 0.8 = 1.8 against 1.0 for
// `unknown-mem`. One counted request brings it to 1.3, still ahead; two bring it to 0.8, behind.
TEST(Pick, PrefersKnownFreeMemoryThenSpreadsOverBusyEndpoints) {
  VekRouter r;
  r.add(endpoint("unknown-mem", "lmstudio"), online(100, 0, 5));
  r.add(endpoint("roomy"), online(100, 8ull << 30, 5));
  auto first = r.pick(worker_need());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "roomy");
  EXPECT_EQ(first->provider, "mlx");
  EXPECT_EQ(first->model, "m1");
  EXPECT_EQ(first->url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(first->tier, Tier::Illusion);
  // Two requests already counted on the one lane: 0.5 per waiting request
  // outweighs the memory bonus.
  r.track_start("a#0", "roomy");
  EXPECT_EQ(r.pick(worker_need())->id, "roomy") << "one counted request runs; the next would wait 1 (-0.5 < 0.8)";
  r.track_start("a#1", "roomy");
  EXPECT_EQ(r.pick(worker_need())->id, "unknown-mem");
  r.track_end("a#1");
  EXPECT_EQ(r.pick(worker_need())->id, "roomy");
}

TEST(Pick, MoreLanesMeanThroughputAndRoomBeforeWaiting) {
  VekRouter r;
  r.add(endpoint("wide"), online(100, 1, 5, 2));
  r.add(endpoint("narrow"), online(100, 1, 5, 1));
  EXPECT_EQ(r.pick(worker_need())->tier, Tier::Throughput);
  r.track_start("t#0", "wide");
  EXPECT_EQ(r.pick(worker_need())->id, "wide") << "a second lane is free";
  r.track_start("t#1", "wide");
  EXPECT_EQ(r.pick(worker_need())->id, "narrow");
}

TEST(Pick, EqualScoresKeepTheFirstRowAndAnEmptyModelListGivesNoModel) {
  VekRouter r;
  Caps bare = online(100, 1, 5);
  // An endpoint without models stays eligible and scores the same; the caller gets an empty model
  // name.
  bare.models.clear();
  r.add(endpoint("first"), bare);
  r.add(endpoint("second"), online(100, 1, 5));
  auto p = r.pick(worker_need());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "first");
  EXPECT_EQ(p->model, "");
  EXPECT_FALSE(VekRouter().pick(worker_need())) << "an empty table";
}

// Keeping the queue matters when endpoints are reloaded while subagents run: their track_end must
// still find the entries counted earlier.
TEST(Pick, ALaterRowOfTheSameIdReplacesTheEarlierAndKeepsItsQueue) {
  VekRouter r;
  r.add(endpoint("a"), online(100, 1, 5));
  r.track_start("x#0", "a");
  Declared again = endpoint("a", "lmstudio");
  r.add(again, online(100, 1, 5));
  ASSERT_EQ(r.nodes().size(), 1u);
  EXPECT_EQ(r.node("a")->declared.provider, "lmstudio");
  ASSERT_EQ(r.node("a")->queue.size(), 1u);
  EXPECT_EQ(r.node("a")->queue[0].task, "x#0");
}

// ---- Counting

std::vector<std::string> tasks(const Node& n) {
  // Labels in queue order, running entries before waiting ones.
  std::vector<std::string> out;
  for (const auto& e : n.queue) out.push_back(e.task);
  return out;
}

TEST(Admit, WaitingRequestsAreCappedAtFourPerLane) {
  for (uint32_t lanes : {0u, 1u, 2u}) {
    SCOPED_TRACE(lanes);
    Node n{endpoint("e"), online(1, 1, 1, lanes), {}};
    // Zero lanes count as one. With 1 running and 4 waiting the sixth request is refused; with two
    // lanes it is 2 + 8, so the eleventh.
    const uint32_t running = std::max(lanes, 1u);
    for (uint32_t i = 0; i < running + 4 * running; ++i) ASSERT_TRUE(admit(n, "t" + std::to_string(i), "e"));
    auto full = admit(n, "over", "e");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().endpoint, "e");
    EXPECT_EQ(full.error().waiting, 4 * running);
    EXPECT_EQ(full.error().limit, 4 * running);
    EXPECT_EQ(n.queue.size(), 5u * running);
  }
}

TEST(Admit, WaitingRequestsGoRoundRobinAcrossKeys) {
  Node n{endpoint("e"), online(1, 1, 1, 1), {}};
  // `run` takes the lane and does not count as waiting. `a1` and `a2` get ranks 0 and 1 within
  // their key; `b1` has rank 0 and so goes ahead of `a2`, while `b2` with rank 1 goes behind it.
  for (auto [task, key] : std::vector<std::pair<std::string, std::string>>{
           {"run", "a"}, {"a1", "a"}, {"a2", "a"}, {"b1", "b"}, {"b2", "b"}}) {
    ASSERT_TRUE(admit(n, task, key));
  }
  EXPECT_EQ(tasks(n), (std::vector<std::string>{"run", "a1", "b1", "a2", "b2"}));
}

// With one lane, `a` holds five entries, t0 to t4, and t5 is dropped without an error.
TEST(Track, UnknownEndpointsAndFullQueuesLeaveTheTableAloneAndEndRemovesEverywhere) {
  VekRouter r;
  r.track_start("lost", "nobody");
  r.add(endpoint("a"), online(1, 1, 1));
  r.add(endpoint("b"), online(1, 1, 1));
  r.track_start("lost", "nobody");
  for (int i = 0; i < 6; ++i) r.track_start("t" + std::to_string(i), "a");
  EXPECT_EQ(r.node("a")->queue.size(), 5u) << "the sixth is not counted";
  // Puts the same label on two endpoints, so that one track_end has to clear both.
  r.track_start("t1", "b");
  r.track_start("t1", "a");  // refused too: still full
  r.track_end("t1");
  EXPECT_EQ(tasks(*r.node("a")), (std::vector<std::string>{"t0", "t2", "t3", "t4"}));
  EXPECT_TRUE(r.node("b")->queue.empty());
  r.track_end("never counted");
  EXPECT_EQ(r.node("a")->queue.size(), 4u);
}

// ---- Loading and routing, with an adapter whose answers the test sets

std::map<std::string, Result<Caps>>& scripted() {
  // Shared by the tests of this process and never cleared, so each test that probes assigns the
  // whole map first.
  static std::map<std::string, Result<Caps>> m;
  return m;
}

class ScriptedAdapter : public Adapter {
 public:
  Result<Caps> probe(const Declared& d) override {
    auto it = scripted().find(d.id);
    // An id without a script acts as a failed probe, which lets a test get an offline endpoint
    // from an empty map.
    if (it == scripted().end()) return Unexpected(Error::provider("no script"));
    return it->second;
  }
};

// A registrar's node holds a pointer to its definition, so these must live as long as the process
// and be initialized before the registrars below.
const AdapterDef kScripted{"scripted", []() -> std::unique_ptr<Adapter> { return std::make_unique<ScriptedAdapter>(); }};
// Stands for an adapter that is registered but cannot be made, such as one the platform lacks.
const AdapterDef kNothing{"nothing", []() -> std::unique_ptr<Adapter> { return nullptr; }};
const AdapterRegistrar scripted_registrar(kScripted), nothing_registrar(kNothing);

// The provider carries the id, so a routed provider of `mlx-a` shows which endpoint was taken.
Declared scripted_endpoint(const std::string& id, bool online_only = false, std::string adapter = "scripted") {
  return Declared{id, "http://127.0.0.1:9/v1", std::move(adapter), "mlx-" + id, {"worker"}, 0.0f, online_only};
}

// A failed probe keeps the row as offline, unless it is online_only. A missing or empty adapter
// drops the row even without that flag, since there was nothing to probe with.
TEST(Reload, ProbesEachEndpointAndKeepsFailedOnesUnlessOnlineOnly) {
  scripted() = {{"up", online(100, 1, 1)}, {"down", Unexpected(Error::provider("refused"))},
                {"gone", Unexpected(Error::provider("refused"))}};
  Reports reports;
  VekRouter r;
  EXPECT_TRUE(find_adapter("metal")) << "the product's adapter is registered";
  // The reports are compared as a whole list, so the order of these endpoints is part of the
  // check. `Scripted` shows that adapter names match by exact case.
  r.reload_from({scripted_endpoint("up"), scripted_endpoint("down"), scripted_endpoint("gone", true),
                 scripted_endpoint("odd", false, "Scripted"), scripted_endpoint("null", false, "nothing")});
  EXPECT_TRUE(r.loaded());
  ASSERT_NE(r.node("up"), nullptr);
  ASSERT_NE(r.node("down"), nullptr);
  EXPECT_FALSE(r.node("down")->caps.online);
  EXPECT_EQ(r.node("gone"), nullptr);
  EXPECT_EQ(r.node("odd"), nullptr);
  EXPECT_EQ(r.node("null"), nullptr);
  EXPECT_EQ(reports.lines, (std::vector<std::string>{
                               "router: probe down failed: provider error: refused",
                               "router: probe gone failed: provider error: refused",
                               "router: no adapter 'Scripted' for odd",
                               "router: no adapter 'nothing' for null",
                           }));
  EXPECT_EQ(r.pick(worker_need())->id, "up");
}

TEST(Route, OnlyTheExactProviderAutoIsRoutedAndAGivenModelStays) {
  scripted() = {{"a", online(100, 1, 1)}};
  Reports reports;
  VekRouter r;
  for (std::string other : {"Auto", " auto", "auto ", "", "mlx"}) {
    std::string provider = other, model;
    auto t = route_job_on(r, provider, model, "x#0");
    ASSERT_TRUE(t);
    // Success with an empty ticket: there is nothing to give back to route_done.
    EXPECT_FALSE(*t);
    EXPECT_EQ(provider, other);
    EXPECT_FALSE(r.loaded()) << "nothing is probed for a fixed provider";
  }
  // Loading by hand marks the router as loaded; otherwise route_job_on would load the machine's
  // own descriptors on first use.
  r.reload_from({scripted_endpoint("a")});

  std::string provider = "auto", model;
  auto t = route_job_on(r, provider, model, "explore#0");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::optional<std::string>("explore#0"));
  EXPECT_EQ(provider, "mlx-a");
  EXPECT_EQ(model, "m1");
  EXPECT_EQ(tasks(*r.node("a")), (std::vector<std::string>{"explore#0"}));
  EXPECT_EQ(reports.lines.back(), "router: explore#0 -> a [Illusion] model m1");

  provider = "auto";
  // A model the endpoint does not list is kept as given; the choice of endpoint does not check it.
  model = "mine";
  ASSERT_TRUE(route_job_on(r, provider, model, "explore#1"));
  EXPECT_EQ(provider, "mlx-a");
  EXPECT_EQ(model, "mine");
}

TEST(Route, NoEligibleEndpointLeavesProviderAndModelUntouched) {
  // With no script the probe fails, leaving one offline row: the table is not empty, yet
  // everything in it is gated out.
  scripted() = {};
  Reports reports;
  VekRouter r;
  r.reload_from({scripted_endpoint("down")});
  std::string provider = "auto", model;
  auto t = route_job_on(r, provider, model, "t#0");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "router: no eligible endpoint for need (pool empty or all gated out)");
  // The strings may change only after a pick succeeds, so the caller can still report or retry
  // with what it passed.
  EXPECT_EQ(provider, "auto");
  EXPECT_EQ(model, "");
}

TEST(Report, ControlCharactersFromDeclaredValuesAreNotWritten) {
  Reports reports;
  // Each control byte becomes one `?`. The printable rest of the escape sequence, `[2J`, stays,
  // harmless without its lead byte.
  report("router: no adapter 'x' for \x1b[2Jid\x07");
  EXPECT_EQ(reports.lines, std::vector<std::string>{"router: no adapter 'x' for ?[2Jid?"});
}

}  // namespace
}  // namespace vek::router
