/*
 * Runs header parsing, range merging and slab reading against small shard files written for each
 * test. The fixture owns a temporary directory and a helper that writes a shard, optionally with a
 * false header length. Expected offsets are worked out from the header text, so they follow any
 * change to it. The merging test needs no files and builds its ranges directly.
 */
#include "server/moe/slab_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace vnxp {
namespace {

namespace fs = std::filesystem;

class SlabFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; removing the directory
    // first clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("vnxp_slab_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A shard: 8-byte little-endian header length, the header, then `data`.
  std::string shard(const std::string& header, const std::string& data, uint64_t claimed_len = UINT64_MAX) {
    // The counter gives each shard its own file, so one test can hold several at once.
    const std::string p = (dir_ / ("s" + std::to_string(n_++) + ".safetensors")).string();
    std::ofstream f(p, std::ios::binary);
    // UINT64_MAX stands for the true header length; another value is written as given, whatever
    // the header's size.
    uint64_t len = claimed_len == UINT64_MAX ? header.size() : claimed_len;
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>((len >> (8 * i)) & 0xFF));
    f << header << data;
    return p;
  }
  fs::path dir_;
  int n_ = 0;
};

TEST_F(SlabFiles, SpecsComeFromTheParsedHeader) {
  const std::string header =
      R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
      R"("b":{"dtype":"U8","shape":[2],"data_offsets":[4,6]},)"
      R"("__metadata__":{"note":"\"c\":{\"data_offsets\":[0,1]}"},)"
      R"("d":{"dtype":"U8","shape":[0]},)"
      R"("e":{"data_offsets":[5,2]}})";
  const std::string p = shard(header, "abcdef");
  // Data begins after the 8 length bytes and the header, so "b" at [4,6] is expected at base + 4
  // with 2 bytes.
  const uint64_t base = 8 + header.size();
  struct Case {
    std::vector<std::string> names;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> want;
  };
  // Results follow the order of the requested names, not the file's. "zz" is absent and skipped,
  // and "d", which has no offsets, comes back as zero bytes at the data start.
  const Case cases[] = {
      {{"b", "a"}, {{"b", base + 4, 2}, {"a", base, 4}}},
      // "c" appears only inside a string value; "e" has a reversed pair.
      {{"c", "a", "zz", "e"}, {{"a", base, 4}}},
      {{"d"}, {{"d", base, 0}}},
  };
  for (const auto& c : cases) {
    const auto got = expert_tensor_specs(p, c.names);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, std::get<0>(c.want[i]));
      EXPECT_EQ(got[i].offset, std::get<1>(c.want[i]));
      EXPECT_EQ(got[i].nbytes, std::get<2>(c.want[i]));
    }
  }
}

TEST_F(SlabFiles, BadHeadersGiveNothing) {
  const std::string ok = R"({"a":{"data_offsets":[0,1]}})";
  struct Case {
    const char* what;
    std::string path;
    bool empty;
  };
  // One byte above 64 MiB is refused by the limit itself; exactly 64 MiB passes it and fails only
  // because the file is too short. The good shard shows that the same header works with its true
  // length.
  const Case cases[] = {
      {"length 0", shard(ok, "x", 0), true},
      {"length above 64 MiB", shard(ok, "x", (64ull << 20) + 1), true},
      {"length 64 MiB but short file", shard(ok, "x", 64ull << 20), true},
      {"not JSON", shard("{\"a\":", "x"), true},
      {"not an object", shard("[1,2]", "x"), true},
      {"missing file", (dir_ / "absent").string(), true},
      {"good", shard(ok, "x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(expert_tensor_specs(c.path, {"a"}).empty(), c.empty) << c.what;
}

TEST(CoalesceExpert, OrdersAndSpansTheSpecs) {
  struct Case {
    std::vector<uint64_t> offsets;
    uint64_t begin, end;
    bool contiguous;
  };
  // Each tensor is 100 bytes long. Offsets 100, 200 and 320 leave a gap of 20 after 300, so the
  // span ends at 420 and is not contiguous.
  const Case cases[] = {
      {{300, 100, 200}, 100, 400, true},
      {{100, 200, 320}, 100, 420, false},
      {{}, 0, 0, true},
  };
  for (const auto& c : cases) {
    std::vector<ExpertTensorSpec> specs;
    for (uint64_t o : c.offsets) specs.push_back({"t" + std::to_string(o), o, 100});
    const SlabPlan plan = coalesce_expert(specs);
    EXPECT_EQ(plan.begin, c.begin);
    EXPECT_EQ(plan.end, c.end);
    EXPECT_EQ(plan.contiguous, c.contiguous);
    for (size_t i = 1; i < plan.specs.size(); ++i) EXPECT_LT(plan.specs[i - 1].offset, plan.specs[i].offset);
  }
}

TEST_F(SlabFiles, ReadsOneSlabAndViewsInsideIt) {
  const std::string header = R"({"a":{"data_offsets":[0,3]},"b":{"data_offsets":[5,8]}})";
  const std::string p = shard(header, "abcXYdef");
  for (bool no_cache : {false, true}) {
    SlabReader r(p, no_cache);
    ASSERT_TRUE(r.is_open());
    const auto specs = expert_tensor_specs(p, {"b", "a"});
    // The specs are passed by value, so `specs` keeps the requested order here: index 0 is "b" and
    // index 1 is "a".
    const SlabPlan plan = coalesce_expert(specs);
    EXPECT_FALSE(plan.contiguous);
    ASSERT_TRUE(r.read(plan));
    // The slab covers "XY" between the two tensors as well: 3 + 2 + 3 = 8 bytes.
    EXPECT_EQ(r.slab_len(), 8u);
    EXPECT_EQ(std::memcmp(r.view(specs[0]), "def", 3), 0);
    EXPECT_EQ(std::memcmp(r.view(specs[1]), "abc", 3), 0);
    // Ending exactly at the slab's end is inside; one byte more is not.
    ExpertTensorSpec edge{"e", plan.end - 2, 2};
    EXPECT_NE(r.view(edge), nullptr);
    edge.nbytes = 3;
    EXPECT_EQ(r.view(edge), nullptr);
    // An offset below the slab's start must be refused before the unsigned subtraction, which
    // would wrap.
    EXPECT_EQ(r.view({"before", plan.begin - 1, 1}), nullptr);
    // A read past the end of the file fails and keeps the previous slab.
    EXPECT_FALSE(r.read(SlabPlan{{}, plan.begin, plan.end + 100, true}));
    EXPECT_EQ(r.slab_len(), 8u);
    // An empty plan reads nothing and succeeds.
    ASSERT_TRUE(r.read(SlabPlan{{}, plan.begin, plan.begin, true}));
    EXPECT_EQ(r.slab_len(), 0u);
    EXPECT_EQ(r.view(specs[1]), nullptr);
  }
  SlabReader missing((dir_ / "absent").string(), false);
  EXPECT_FALSE(missing.is_open());
  // Even an empty plan fails here, because the descriptor is checked before the range.
  EXPECT_FALSE(missing.read(SlabPlan{}));
  // A link is not followed.
  fs::create_symlink(p, dir_ / "link");
  EXPECT_FALSE(SlabReader((dir_ / "link").string(), false).is_open());
}

}  // namespace
}  // namespace vnxp
