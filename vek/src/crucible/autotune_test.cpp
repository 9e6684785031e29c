/*
 * Checks the outcome rules, the rollback and the two ways to activate a staged candidate against a
 * fake engine. Each test builds a World, which makes temporary folders with a small candidate and
 * resets the fake's shared answers. The config file, the slot and its active link are real files
 * on disk, so the tests read them back to see what happened, while Fake::served records the calls
 * that would have reached a server.
 */
#include "crucible/autotune.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::crucible::autotune {
namespace {

using testing::write_file;

// A local engine whose answers a test sets, recording what it was asked to
// serve.
struct Fake {
  // The state is static because Engine holds plain function pointers: only lambdas without
  // captures convert to them, so the answers cannot live in an object the lambdas refer to.
  static inline Result<bool> smoke_answer = true;
  static inline bool ready = true;
  static inline bool idle = true;
  static inline bool up = true;
  // Smoke tests and bounces both append here in call order, so the last entry is the model the
  // fake was last told to serve.
  static inline std::vector<fs::path> served;
  static void reset() {
    smoke_answer = true;
    ready = idle = up = true;
    served.clear();
  }
};
// observe and give_back stay null, so capture_for_smoke() records no server and restore() takes
// the path through the link and the environment model.
const Engine kFake{
    [](const fs::path& m) -> Result<bool> {
      Fake::served.push_back(m);
      return Fake::smoke_answer;
    },
    [](const fs::path& m) -> Result<void> {
      Fake::served.push_back(m);
      return {};
    },
    [](const fs::path&) { return Fake::ready; },
    [] { return Fake::idle; },
    [] { return Fake::up; },
};

struct World {
  testing::TempHome home;
  // VEK_MLX_MODEL is guarded because capture() reads it, and a value from the outside could become
  // the model to restore.
  testing::EnvGuard env{{"VEK_SSD_CACHE_ROOT", "VEK_MLX_MODEL"}};
  testing::TempDir root;
  CrucibleConfig config;
  FusedCandidate candidate;
  World() {
    // The fake's answers outlive a test, so they are reset here; a test must set its own answers
    // after it builds its World.
    Fake::reset();
    config = *config::load_at(root.path());
    candidate = {"tiny", config.lanes.test / "tiny-fused-1"};
    write_file(candidate.fused_dir / "config.json", "{}");
    write_file(candidate.fused_dir / "model.safetensors", "weights");
  }
  // Loads the file again on each call, so a check sees what is on disk and not an earlier copy.
  CrucibleFile file() { return *save::load_file_at(root.path() / "crucible.toml"); }
  fs::path slot() { return config.lanes.final_ / "_auto"; }
};

// The whole word must match after trimming: "automatic" begins with "auto" and is still not
// automatic.
TEST(CrucibleAutoTune, ModeParsing) {
  struct Case {
    const char* text;
    bool automatic;
  };
  for (const auto& c : {Case{"auto", true}, Case{" Auto \t", true}, Case{"AUTO", true}, Case{"automatic", false},
                        Case{"yes", false}, Case{"", false}, Case{"manual", false}}) {
    EXPECT_EQ(parse_mode(c.text), c.automatic) << c.text;
  }
}

TEST(CrucibleAutoTune, Outcomes) {
  struct Case {
    const char* name;
    bool idle;
    Result<bool> smoke;
    bool automatic;
    std::string error_start;  // empty: succeeds
    bool pending;
    bool activated;
  };
  // Covers the four outcomes and a smoke test that gives an error instead of a verdict. The first
  // row would pass the smoke test and is automatic, yet it must defer, which shows that a live
  // session outranks both.
  const Case cases[] = {
      {"a live session defers without a smoke test", false, true, true, "", true, false},
      {"idle, failed smoke: rejected", true, false, true, "auto-tune: candidate 'tiny-fused-1' failed smoke eval", false,
       false},
      {"idle, passed, manual: ready", true, true, false, "", false, false},
      {"idle, passed, automatic: active", true, true, true, "", false, true},
      {"smoke error", true, Unexpected(Error::cli("arena down")), true, "arena down", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // What was served before: the prior _auto link.
    write_file(w.root.path() / "prior" / "config.json", "{}");
    fs::create_directories(w.slot());
    // The target is absolute, so the path that restore() passes to the fake can be compared with
    // it directly.
    fs::create_symlink(w.root.path() / "prior", w.slot() / "active");
    Fake::idle = c.idle;
    Fake::smoke_answer = c.smoke;
    auto r = evaluate(w.config, w.candidate, c.automatic, kFake);
    if (c.error_start.empty()) ASSERT_TRUE(r) << r.error().display();
    else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    }
    EXPECT_EQ(w.file().pending_auto.has_value(), c.pending);
    // An activation is recognised by the link no longer naming the prior folder.
    EXPECT_EQ(fs::read_symlink(w.slot() / "active") != w.root.path() / "prior", c.activated);
    if (!c.idle) EXPECT_TRUE(Fake::served.empty()) << "no smoke test while a session is live";
    else if (!c.activated) {
      // Every idle path that does not activate serves the prior model again,
      // errors included.
      ASSERT_FALSE(Fake::served.empty());
      // For a rejected candidate the record is the fused folder from the smoke test, then the
      // prior folder from restore(). Fake::up has to be true for this, as restore() does nothing
      // without a running server.
      EXPECT_EQ(Fake::served.back(), w.root.path() / "prior");
    }
    // Deferred and manual runs return the fused folder itself, an activation returns the path of
    // the link.
    if (r && !c.activated) { EXPECT_EQ(*r, w.candidate.fused_dir); }
    if (c.activated) { EXPECT_EQ(*r, w.slot() / "active"); }
  }
}

TEST(CrucibleAutoTune, FailedReadinessRollsBackToThePriorLink) {
  World w;
  // Bounces still succeed, so the failure comes from the readiness check alone and the message
  // must carry that reason.
  Fake::ready = false;
  // An empty slot: the new link stays, and the message still says so.
  auto first = activate(w.candidate.fused_dir, w.config, capture(w.slot()), kFake);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with(
      "auto-tune: activation failed (server did not come up at serving check); rolled back to prior active. failed "
      "weights: "));
  // The first activation had no prior link to restore, so its own target is still in place and
  // serves as the prior link of the second.
  auto new_target = fs::read_symlink(w.slot() / "active");
  // With a prior link, it comes back.
  write_file(w.candidate.fused_dir / "model.safetensors", "other weights");
  // The weights were changed above so that this candidate differs from the first one. capture() is
  // evaluated before activate() starts, so it records the link as the first attempt left it.
  auto second = activate(w.candidate.fused_dir, w.config, capture(w.slot()), kFake);
  ASSERT_FALSE(second);
  EXPECT_EQ(fs::read_symlink(w.slot() / "active"), new_target);
  // The rollback must reach the server as well as the link: its bounce comes after the one for the
  // failed candidate.
  EXPECT_EQ(Fake::served.back(), new_target);
}

// Each case runs the idle activation first and the resume second on the same staged value. All
// cases share one World, so the slot keeps its link from one case to the next and only
// pending_auto and the idle flag are set afresh.
TEST(CrucibleAutoTune, ResumeAndIdleActivation) {
  World w;
  struct Case {
    const char* name;
    std::optional<std::string> pending;
    bool idle;
    bool automatic;
    const char* resume_error;  // nullptr: activates
    const char* idle_err;
    bool idle_activates;
  };
  const std::string staged = w.candidate.fused_dir.string();
  // The manual row shows how the two differ: the idle activation leaves the candidate alone
  // without a message, while a resume activates it whatever the mode. The missing folder is
  // reported by both.
  const Case cases[] = {
      {"nothing staged", std::nullopt, true, true, "crucible resume: nothing staged (no pending_auto)", "", false},
      {"missing folder", "/no/such/fused", true, false, "crucible resume: staged candidate missing on disk: /no/such/fused",
       "crucible: pending_auto points at a missing dir — left for `crucible resume` to report\n", false},
      {"live session", staged, false, true, "crucible resume: a session is live — try again when idle (won't disrupt it)",
       "", false},
      {"manual mode leaves it", staged, true, false, nullptr, "", false},
      {"idle and automatic", staged, true, true, nullptr, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [&] {
      ASSERT_TRUE(save::update_at(w.root.path() / "crucible.toml", [&](CrucibleFile& f) -> Result<void> {
        f.pending_auto = c.pending;
        return {};
      }));
    };
    set();
    Fake::idle = c.idle;
    std::ostringstream out, err;
    auto_activate_on_idle(w.config, c.automatic ? "auto" : "manual", kFake, out, err);
    EXPECT_EQ(err.str(), c.idle_err);
    EXPECT_EQ(!out.str().empty(), c.idle_activates) << out.str();
    // Still pending unless this call activated it, so a skipped activation must not lose the
    // candidate.
    EXPECT_EQ(w.file().pending_auto.has_value(), c.pending.has_value() && !c.idle_activates);

    set();
    // The value was staged again just above, because a successful idle activation clears it and
    // the resume would find nothing.
    auto r = run_resume(w.config, kFake);
    if (c.resume_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.resume_error);
      // A refused resume leaves the stored value exactly as it was, so it can be tried again.
      EXPECT_EQ(w.file().pending_auto, c.pending);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, w.slot() / "active");
      EXPECT_FALSE(w.file().pending_auto);
    }
  }
}

}  // namespace
}  // namespace vek::crucible::autotune
