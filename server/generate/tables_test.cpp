// The toggle catalogue and the oracle comparisons.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/array/ops.hpp"
#include "server/generate/oracle.h"
#include "server/generate/toggles.h"

namespace vnxp {
namespace {

TEST(ToggleRegistry, ListsTheCatalogueInByteOrder) {
  const ToggleRegistry& r = ToggleRegistry::instance();
  EXPECT_EQ(r.names(), (std::vector<std::string>{"cross_request_prefix_reuse", "draft_self_disable",
                                                 "gdn_blocked_staging", "grammar_forced_drafts", "idot_i4i8",
                                                 "kv_storage_quant", "moe_async_io_pipeline", "moe_expert_streaming",
                                                 "moe_router_prefetch", "tiered_kv_storage"}));
  struct Case {
    const char* name;
    int kind;
    double bound;
  } cases[] = {
      {"draft_self_disable", 0, 0}, {"kv_storage_quant", 1, 0.01}, {"idot_i4i8", 1, 0.003}, {"tiered_kv_storage", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.has(c.name));
    EXPECT_EQ(r.get(c.name).kind, c.kind);
    EXPECT_EQ(r.get(c.name).bound, c.bound);
    EXPECT_FALSE(r.get(c.name).note.empty());
  }
  EXPECT_EQ(r.get("tiered_kv_storage").note, "11.xx tier demote/promote is relocation only; read-back byte-identical");
}

TEST(ToggleRegistry, UnknownNamesAndReplacement) {
  ToggleRegistry& r = ToggleRegistry::instance();
  EXPECT_FALSE(r.has("Draft_Self_Disable"));
  try {
    r.get("no_such");
    FAIL() << "expected an error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "ToggleRegistry: no toggle 'no_such'");
  }
  r.reg({"test_toggle", 0, 0, "first"});
  r.reg({"test_toggle", 1, 0.5, "second"});
  EXPECT_EQ(r.get("test_toggle").kind, 1);
  EXPECT_EQ(r.get("test_toggle").bound, 0.5);
  EXPECT_EQ(r.get("test_toggle").note, "second");
  EXPECT_EQ(r.names().size(), 11u);
}

TEST(Oracle, CompareTokens) {
  struct Case {
    std::vector<int32_t> candidate, oracle;
    bool ok;
    int32_t index;
    std::string detail;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true, -1, ""},
      {{}, {}, true, -1, ""},
      {{1, 2, 3}, {1, 2}, false, 2, "length mismatch: candidate=3 oracle=2"},
      {{1, 5}, {1, 2}, false, 1, "token[1] candidate=5 oracle=2"},
      {{9, 5}, {1}, false, 0, "token[0] candidate=9 oracle=1"},
  };
  for (const auto& c : cases) {
    OracleReport r = compare_tokens(c.candidate, c.oracle);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.max_diff, 0.0f);
  }
}

TEST(Oracle, CompareLogits) {
  struct Case {
    std::vector<float> candidate, oracle;
    float tol;
    bool ok;
    int32_t index;
    float max_diff;
    std::string detail;
  } cases[] = {
      {{1.05f, 2.2f, 3.3f}, {1, 2, 3}, 0.1f, false, 1, 0.3f, "logit[1] diff=0.200000 > tol"},
      {{1, 2}, {1, 2.05f}, 0.1f, true, -1, 0.05f, ""},
      {{1, 2}, {1}, 0.1f, false, 0, 0, "logit count mismatch"},
  };
  for (const auto& c : cases) {
    OracleReport r = compare_logits(c.candidate, c.oracle, c.tol);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.index, c.index);
    EXPECT_NEAR(r.max_diff, c.max_diff, 1e-5);
    EXPECT_EQ(r.detail, c.detail);
  }
  EXPECT_TRUE(oracle_fixture_ok(true));
  EXPECT_FALSE(oracle_fixture_ok(false));
}

TEST(Oracle, ArgmaxRows) {
  const mx::array logits(std::vector<float>{0, 3, 1, 9, 2, 2, -1, -2, -0.5f}, {3, 3});
  EXPECT_EQ(argmax_rows(logits), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(argmax_rows(mx::astype(logits, mx::bfloat16)), (std::vector<int32_t>{1, 0, 2}));
  EXPECT_THROW(argmax_rows(mx::array(std::vector<float>{1, 2}, {2})), std::invalid_argument);
}

}  // namespace
}  // namespace vnxp
