#include "crucible/lanes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "crucible/stage.hpp"
#include "local/test_fakes.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible::lanes {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(CrucibleLaneFlip, NextVersion) {
  struct Case {
    std::vector<std::string> entries;
    const char* next;
  };
  const Case cases[] = {
      {{}, "v1"},
      {{"v1", "v3", "notes"}, "v4"},
      {{"v0"}, "v1"},
      {{"v+3", "v-4", "vx", "v"}, "v4"},
      {{"v18446744073709551616"}, "v1"},  // overflows: ignored
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& e : c.entries) fs::create_directories(d.path() / e);
    EXPECT_EQ(next_version(d.path()), c.next);
  }
  EXPECT_EQ(next_version("/no/such/folder"), "v1");
}

TEST(CrucibleLaneFlip, StaleTemporaryLinkIsReplacedAndFailedSwapRestoresActive) {
  TempDir d;
  const fs::path slot = d.path() / "slot";
  fs::create_directories(slot);
  fs::create_directories(d.path() / "a");
  fs::create_directories(d.path() / "b");
  ASSERT_TRUE(flip(slot, d.path() / "a"));
  EXPECT_FALSE(fs::exists(slot / "history")) << "the first flip has nothing to rotate";
  // A link left by an interrupted flip to a target of the same name.
  fs::create_symlink(d.path() / "elsewhere", slot / "active.tmp-b");
  ASSERT_TRUE(flip(slot, d.path() / "b"));
  EXPECT_EQ(fs::read_symlink(slot / "active"), d.path() / "b");
  EXPECT_EQ(fs::read_symlink(slot / "history" / "v1"), d.path() / "a");

  // Something that is not our link at the temporary name: the swap fails and
  // the old link is put back instead of leaving the slot without one.
  write_file(slot / "active.tmp-a", "not a link");
  auto failed = flip(slot, d.path() / "a");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("symlink ")) << failed.error().message();
  EXPECT_EQ(fs::read_symlink(slot / "active"), d.path() / "b");
  EXPECT_FALSE(fs::exists(fs::symlink_status(slot / "history" / "v2")));
}

// While the link is flipped back and forth, `active` is there at every
// moment: the old link is never moved away before the new one is in.
TEST(CrucibleLaneFlip, ActiveNamesATargetAtEveryMoment) {
  TempDir d;
  const fs::path slot = d.path() / "slot";
  fs::create_directories(slot);
  for (const char* t : {"a", "b"}) fs::create_directories(d.path() / t);
  ASSERT_TRUE(flip(slot, d.path() / "a"));
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; i < 1500; ++i) (void)flip(slot, d.path() / (i % 2 ? "a" : "b"));
    done = true;
  });
  std::size_t missing = 0, looks = 0;
  struct stat sb{};
  while (!done) {
    ++looks;
    if (::lstat((slot / "active").c_str(), &sb) != 0) ++missing;
  }
  flipper.join();
  EXPECT_EQ(missing, 0u) << "of " << looks << " looks";
  EXPECT_EQ(fs::read_symlink(slot / "active"), d.path() / "a");
  EXPECT_EQ(fs::read_symlink(slot / "history" / "v1500"), d.path() / "b");
  // Undone, the flip leaves the link as it was and no history entry.
  auto kept = flip(slot, d.path() / "b");
  ASSERT_TRUE(kept);
  undo_flip(slot, *kept);
  EXPECT_EQ(fs::read_symlink(slot / "active"), d.path() / "a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(slot / "history" / "v1501")));
  const fs::path fresh = d.path() / "fresh";
  fs::create_directories(fresh);
  auto first = flip(fresh, d.path() / "a");
  ASSERT_TRUE(first);
  undo_flip(fresh, *first);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh / "active")));
}

// Only the server process vek itself starts is one the crucible may stop
// and start again: its exact argument vector at the configured address.
TEST(CrucibleServer, OnlyVekStartedServersAreRecognised) {
  auto cmd = [](std::vector<std::string> words) {
    std::string out;
    for (const auto& w : words) out += w + '\0';
    return out;
  };
  struct Case {
    std::string cmdline;
    bool vek;
  };
  const Case cases[] = {
      {cmd({"varnix-server", "--model", "/m", "--host", "127.0.0.1", "--port", "8765"}), true},
      {cmd({"varnix-server", "--model", "/m", "--host", "127.0.0.1", "--port", "8766"}), false},
      {cmd({"varnix-server", "--model", "/m", "--host", "::1", "--port", "8765"}), false},
      {cmd({"/usr/bin/varnix-server", "--model", "/m", "--host", "127.0.0.1", "--port", "8765"}), false},
      {cmd({"varnix-server", "--model", "/m", "--host", "127.0.0.1", "--port", "8765", "--x"}), false},
      {cmd({"python3", "--model", "/m", "--host", "127.0.0.1", "--port", "8765"}), false},
      {cmd({"varnix-server", "--port", "8765", "--host", "127.0.0.1", "--model", "/m"}), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_vek_started_server(c.cmdline, "127.0.0.1", 8765), c.vek) << c.cmdline;
  // The program by the path the local engine starts it by (here the one on
  // PATH): that one, and no other of the same name.
  testing::TempHome home;
  const std::filesystem::path bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  testing::write_file(bin / "varnix-server", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "varnix-server", std::filesystem::perms::owner_all);
  testing::EnvGuard env;
  env.set("PATH", bin.string());
  const std::string found = (bin / "varnix-server").string();
  EXPECT_TRUE(is_vek_started_server(cmd({found, "--model", "/m", "--host", "127.0.0.1", "--port", "8765"}),
                                    "127.0.0.1", 8765));
  EXPECT_FALSE(is_vek_started_server(
      cmd({(home.path() / "varnix-server").string(), "--model", "/m", "--host", "127.0.0.1", "--port", "8765"}),
      "127.0.0.1", 8765));
}

TEST(CrucibleGate, ScoreAgainstThreshold) {
  struct Case {
    std::optional<double> score;
    const char* error;
  };
  const Case cases[] = {
      {0.85, nullptr},
      {1.0, nullptr},
      {0.849, "candidate 'm' score 0.849 < gate.min_score 0.850 — not promoted"},
      {std::nullopt, "candidate 'm' has no recorded score — run scoring before promote (gate.min_score=0.85)"},
  };
  for (const auto& c : cases) {
    CrucibleFile f;
    f.candidates = {{"other", std::nullopt, 1.0}, {"m", std::nullopt, c.score}};
    auto ok = gate_check(f, "m");
    if (!c.error) EXPECT_TRUE(ok);
    else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
  CrucibleFile none;
  EXPECT_FALSE(gate_check(none, "m"));
}

struct World {
  testing::TempHome home;
  testing::EnvGuard env{{"VEK_SSD_CACHE_ROOT", "VEK_MLX_MODEL"}};
  TempDir root;
  CrucibleConfig config;
  World() {
    // Nothing listens on port 1: the local server counts as down.
    env.set("VEK_MLX_PORT", "1");
    env.set("VEK_MLX_AUTOSTART", "0");
    config = *config::load_at(root.path());
  }
  void candidate(const std::string& name, char fill, std::optional<double> score) {
    write_file(config.lanes.test / name / "config.json", "{}");
    write_file(config.lanes.test / name / "model.safetensors", std::string(100, fill));
    auto ok = save::update_at(root.path() / "crucible.toml", [&](CrucibleFile& f) -> Result<void> {
      f.candidates.push_back({name, std::nullopt, score});
      return {};
    });
    ASSERT_TRUE(ok);
  }
  fs::path served_file() {
    auto f = save::load_file_at(root.path() / "crucible.toml");
    CrucibleConfig c = config;
    c.file = *f;
    auto p = serve_path::served_path_for(c);
    return p ? *p / "model.safetensors" : fs::path();
  }
};

TEST(CruciblePromote, PromotesRollsBackAndRestagesAReclaimedCopy) {
  World w;
  w.candidate("tiny", 'a', 1.0);
  auto first = run_promote(w.config, "tiny");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, w.config.lanes.final_ / "tiny" / "active");
  EXPECT_TRUE(fs::is_directory(w.config.lanes.final_ / "tiny" / "weights" / "v1"));
  EXPECT_EQ(fs::read_symlink(*first).parent_path(), stage::cache_root());
  EXPECT_EQ(testing::read_file(w.served_file()), std::string(100, 'a'));

  // A second version of the same candidate.
  write_file(w.config.lanes.test / "tiny" / "model.safetensors", std::string(100, 'b'));
  ASSERT_TRUE(run_promote(w.config, "tiny"));
  EXPECT_EQ(testing::read_file(w.served_file()), std::string(100, 'b'));

  // The first version's staged copy was reclaimed: rollback stages it again
  // from its frozen weights instead of pointing at nothing.
  auto v1_target = fs::read_symlink(w.config.lanes.final_ / "tiny" / "history" / "v1");
  fs::remove_all(v1_target);
  auto back = run_rollback(w.config, "tiny");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(testing::read_file(w.served_file()), std::string(100, 'a'));
  auto again = run_rollback(w.config, "tiny");
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::read_file(w.served_file()), std::string(100, 'b'));

  auto f = save::load_file_at(w.root.path() / "crucible.toml");
  EXPECT_EQ(f->active_model, "tiny");
}

TEST(CruciblePromote, Refusals) {
  World w;
  w.candidate("low", 'a', 0.5);
  struct Case {
    const char* name;
    std::string error_start;
  };
  const Case cases[] = {
      {"missing", "candidate not found: "},
      {"low", "candidate 'low' score 0.500"},
  };
  for (const auto& c : cases) {
    auto r = run_promote(w.config, c.name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(w.config.lanes.final_ / "low"));
  auto none = run_rollback(w.config, "low");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no history to roll back to for slot 'low'");

  // A final lane placed inside the base lane is refused before any write.
  CrucibleConfig inside = w.config;
  inside.lanes.final_ = w.config.lanes.base / "final";
  w.candidate("good", 'g', 1.0);
  auto refused = run_promote(inside, "good");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::PermissionDenied);
  EXPECT_FALSE(fs::exists(inside.lanes.final_));
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

// A Ctrl-C while the local server switches to the promoted model gives that
// wait up: the promotion is not applied, and the signal is raised again
// once the promotion is over.
TEST(CruciblePromote, AnInterruptWhileTheServerSwitchesLeavesItUnapplied) {
  World w;
  w.candidate("tiny", 'a', 1.0);
  // A server that serves another model and, asked to switch, never answers.
  TempDir dir;
  write_file(dir.path() / "server.py", R"(import http.server, json, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = json.dumps({"status": "ready", "model": "old"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        time.sleep(60)
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
open(sys.argv[2], "w").write("up")
server.serve_forever()
)");
  const int port = local::testing::closed_port();
  w.env.set("VEK_MLX_PORT", std::to_string(port));
  std::string script = (dir.path() / "server.py").string(), up = (dir.path() / "up").string();
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>("python3"), script.data(), const_cast<char*>(port_text.c_str()), up.data(),
                  nullptr};
  pid_t server = -1;
  ASSERT_EQ(::posix_spawnp(&server, "python3", nullptr, nullptr, argv, environ), 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{server};
  ASSERT_TRUE(local::testing::wait_for_file(dir.path() / "up"));

  struct sigaction counting{}, before{};
  counting.sa_handler = &count_interrupt;
  sigemptyset(&counting.sa_mask);
  ::sigaction(SIGINT, &counting, &before);
  g_interrupts = 0;
  std::jthread press([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(::getpid(), SIGINT);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_promote(w.config, "tiny");
  const auto took = std::chrono::steady_clock::now() - t0;
  press.join();
  ::sigaction(SIGINT, &before, nullptr);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "crucible promote: tiny was not applied: provider error: the wait for the local server was interrupted");
  EXPECT_LT(took, std::chrono::seconds(30));  // the switch's own limit is minutes
  EXPECT_EQ(g_interrupts.load(), 1);  // held, then raised again
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.config.lanes.final_ / "tiny" / "active")));
  EXPECT_FALSE(save::load_file_at(w.root.path() / "crucible.toml")->active_model);
}

}  // namespace
}  // namespace vek::crucible::lanes
