/*
 * Checks the registry of architectures and the process-wide hooks beside it: lookups by name, the
 * traits and batch callables kept per name, the snapshot, copy and draft-head functions, and the
 * guard that ties work to one thread. This state outlives a test, so one that fills a hook with a
 * lambda over its own locals empties or replaces it before it ends. Names registered through
 * instance() stay for the rest of the process, so no test there expects a fixed list of names.
 */
#include "server/arch/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/arch/qwen35_mtp.h"
#include "server/array/ops.hpp"

namespace vnxp {
namespace {

// Stands in where a test needs a registered function but never calls it.
mx::array fake_forward(const mx::array& t, const WeightMap&, const ModelConfig&) { return t; }

// The registry is process-wide and already holds the Llama family's names,
// so these tests use their own names and compare against the full list.
TEST(ArchRegistry, LookupsAndUnknownNameMessage) {
  auto& reg = ArchRegistry::instance();
  reg.reg("TestB", fake_forward);
  reg.reg("TestA", [](const mx::array&, const WeightMap&, const ModelConfig&) { return mx::array(1.0f); });
  reg.reg("TestA", [](const mx::array&, const WeightMap&, const ModelConfig&) { return mx::array(2.0f); });
  EXPECT_TRUE(reg.has("TestA"));
  EXPECT_FALSE(reg.has("testa"));  // byte-wise, case-sensitive
  EXPECT_EQ(reg.get("TestA")(mx::array(0.0f), {}, {}).item<float>(), 2.0f);  // second registration wins

  const auto names = reg.names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::string joined;
  // Built from names(), so the expected message holds whatever families are linked in and whatever
  // earlier tests registered.
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  try {
    reg.get("Nope");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ArchRegistry: unknown arch 'Nope'; registered archs: " + joined);
  }
}

TEST(ArchRegistry, UnknownNameListsRegisteredNames) {
  const struct {
    std::vector<std::string> names;
    const char* message;
  } cases[] = {
      {{}, "ArchRegistry: unknown arch 'X'; registered archs: (none \xE2\x80\x94 no arch pack registered; check "
           "-force_load)"},
      {{"b", "B", "a"}, "ArchRegistry: unknown arch 'X'; registered archs: B, a, b"},
  };
  for (const auto& tc : cases) {
    // A registry of its own per case: the shared one already holds names, so the empty-list
    // message could not be reached through it. The names b, B, a come back as B, a, b because
    // upper-case letters sort before lower-case ones in byte order.
    ArchRegistry reg;
    for (const auto& n : tc.names) reg.reg(n, fake_forward);
    try {
      reg.get("X");
      // Unlike FAIL(), this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

TEST(ArchRegistry, LlamaFamilyRegisteredWithAllLogits) {
  for (const char* name : {"LlamaForCausalLM", "MistralForCausalLM"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ArchRegistry::instance().has(name));
    EXPECT_TRUE(arch_honours_all_logits(name));
    EXPECT_NE(arch_kv_access(name), nullptr);
    // The family decodes rows together, each row with its own cache.
    EXPECT_NE(arch_batch_fn(name), nullptr);
    EXPECT_NE(arch_new_row_state(name), nullptr);
    // Each call must make a new state, or two rows of a batch would share one cache. Both results
    // live until the comparison ends, so equal pointers could not come from a reused address.
    EXPECT_NE(arch_new_row_state(name), arch_new_row_state(name));
    EXPECT_TRUE(arch_supports_batch(name));
    EXPECT_NE(arch_row_kv_access(name), nullptr);
  }
  EXPECT_EQ(arch_row_kv_access("Unknown"), nullptr);
  EXPECT_FALSE(arch_honours_all_logits("Unknown"));
  ArchRegistry::instance().reg("TestAll", fake_forward, ArchTraits{.honours_all_logits = true});
  EXPECT_TRUE(arch_honours_all_logits("TestAll"));
}

// RowA and RowB differ in type so that a dynamic_cast can tell which of two registered factories
// made a row.
struct RowA : ArchRowState {
  int tag = 1;
};
struct RowB : ArchRowState {
  int tag = 2;
};

TEST(ArchRegistry, BatchCapabilitiesReplaceBothCallables) {
  arch_register_batch("TestBatch", [](auto&, auto&, auto&, auto&) { return mx::array(1.0f); },
                      [] { return std::make_shared<RowA>(); });
  // The same name again with a different result and row type: 2.0f and RowB below show that
  // neither callable of the first registration is left.
  arch_register_batch("TestBatch", [](auto&, auto&, auto&, auto&) { return mx::array(2.0f); },
                      [] { return std::make_shared<RowB>(); });
  ASSERT_NE(arch_batch_fn("TestBatch"), nullptr);
  EXPECT_EQ((*arch_batch_fn("TestBatch"))({}, {}, {}, {}).item<float>(), 2.0f);
  auto row = arch_new_row_state("TestBatch");
  ASSERT_NE(dynamic_cast<RowB*>(row.get()), nullptr);
  EXPECT_TRUE(arch_supports_batch("TestBatch"));
}

// The restore function below adds v to a counter, so 7 there means exactly one restore and 0 means
// none.
struct Snap : ArchCacheSnapshot {
  int v = 7;
};

TEST(ArchHooks, SlotsSnapshotsAndDraftHead) {
  EXPECT_EQ(*arch_draft_exit_layer(), -1);
  *arch_active_seq() = -1;
  // -1 must read back as all 64 bits set once cast to unsigned.
  EXPECT_EQ(static_cast<uint64_t>(*arch_active_seq()), ~uint64_t{0});
  *arch_active_seq() = 0;

  // Nothing registered: empty snapshot, restore is a no-op.
  EXPECT_EQ(arch_snapshot(), nullptr);
  int restored = 0;
  arch_restore(std::make_shared<Snap>());
  // The restore lambda refers to the local counter, so the pair is cleared again further down,
  // before the counter goes out of scope.
  arch_register_snapshot_fns([] { return std::make_shared<Snap>(); },
                             [&](const std::shared_ptr<ArchCacheSnapshot>& s) { restored += static_cast<Snap&>(*s).v; });
  auto snap = arch_snapshot();
  ASSERT_NE(snap, nullptr);
  // A null snapshot must stop before the registered function, which dereferences its argument
  // without a check.
  arch_restore(nullptr);
  EXPECT_EQ(restored, 0);
  arch_restore(snap);
  EXPECT_EQ(restored, 7);
  arch_register_snapshot_fns({}, {});
  EXPECT_EQ(arch_snapshot(), nullptr);

  int copies = 0;
  // With no copy function registered this does nothing; the count of 1 below comes from the second
  // call alone.
  arch_copy_to_draft();
  arch_register_copy_cache_fn([&] { ++copies; });
  arch_copy_to_draft();
  EXPECT_EQ(copies, 1);
  arch_register_copy_cache_fn({});

  // The last hidden state is shared, not copied.
  mx::array h = mx::ones({2, 3});
  arch_set_last_hidden(h);
  ASSERT_TRUE(arch_last_hidden().has_value());
  EXPECT_EQ(arch_last_hidden()->id(), h.id());
  arch_set_last_hidden(h);
  EXPECT_EQ(arch_last_hidden()->id(), h.id());

  // A linked family may have filled the draft-head slots before main.
  arch_register_mtp_draft_fn({});
  arch_register_mtp_reset_fn({});
  EXPECT_FALSE(arch_has_mtp_draft());
  try {
    // Calling without a draft function throws, whereas the reset below is silently skipped when
    // none is registered.
    arch_mtp_draft(h, h, {}, {});
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MTP draft function is not registered");
  }
  arch_reset_mtp_draft();  // nothing stored: does nothing
  int resets = 0;
  arch_register_mtp_draft_fn([](const mx::array& a, const mx::array& b, const WeightMap&, const ModelConfig&) {
    return std::vector<mx::array>{a, b};
  });
  arch_register_mtp_reset_fn([&] { ++resets; });
  EXPECT_TRUE(arch_has_mtp_draft());
  EXPECT_EQ(arch_mtp_draft(h, h, {}, {}).size(), 2u);
  arch_reset_mtp_draft();
  EXPECT_EQ(resets, 1);
  // The hybrid family's head, linked into this program, is registered again
  // for the tests that follow.
  arch_register_mtp_draft_fn(qwen35_mtp::draft);
  arch_register_mtp_reset_fn(qwen35_mtp::reset);
}

TEST(ArchHooks, StreamOwnerGuard) {
  // Unclaimed: any thread passes.
  stream_owner_slot().store(0);
  std::thread([] { EXPECT_NO_THROW(assert_stream_owner("generate")); }).join();
  claim_stream_owner();
  EXPECT_NO_THROW(assert_stream_owner("generate"));
  // The counter is shared by the whole process and is not reset here, so the test compares against
  // its value beforehand.
  const uint32_t before = stream_affinity_violations().load();
  for (const char* where : {"generate", "batch_step"}) {
    // The exception is caught inside the thread, since one that leaves a thread's function ends
    // the process. Joining at once keeps the loop variable and the count in step.
    std::thread([where] {
      try {
        assert_stream_owner(where);
        ADD_FAILURE() << "no throw";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("varnix stream-affinity violation at '") + where +
                      "': MLX op ran off the stream-owning worker thread. MLX streams are thread-local; dispatch "
                      "this op via InferenceWorker::submit()/submit_batch(). See PLAN12 10.87.");
      }
    }).join();
  }
  // One violation for each of the two call sites tried; the owner's own call added none.
  EXPECT_EQ(stream_affinity_violations().load(), before + 2);
  // Zero means unclaimed, so later tests may run guarded calls from any thread.
  stream_owner_slot().store(0);
}

}  // namespace
}  // namespace vnxp
