#include "server/weights/weights.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

TEST(WeightLookup, JoinsTheNamesParts) {
  WeightMap weights;
  weights.emplace("model.layers.0.mlp.gate_proj.weight", mx::array(1.0f));
  weights.emplace("model.norm.weight", mx::array(2.0f));
  struct Case {
    const char *a, *b, *c;
    bool found;
  };
  const Case cases[] = {
      {"model.layers.0.", "mlp.gate_proj", ".weight", true},
      {"model.layers.0.mlp.gate_proj.weight", "", "", true},
      {"model.norm.weight", "", "", true},
      {"model.layers.0.", "mlp.gate_proj", ".scales", false},
      {"model.layers.1.", "mlp.gate_proj", ".weight", false},
      {"model.norm", "", "", false},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.a) + c.b + c.c;
    SCOPED_TRACE(name);
    EXPECT_EQ(find_weight(weights, c.a, c.b, c.c) != nullptr, c.found);
    EXPECT_EQ(optional_weight(weights, c.a, c.b, c.c).has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(&need_weight(weights, c.a, c.b, c.c), &weights.at(name));
      continue;
    }
    try {
      need_weight(weights, c.a, c.b, c.c);
      ADD_FAILURE() << "a missing weight was found";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "weight missing: " + name);
    }
  }
  // A longer name and then a shorter one: nothing of the first is left over.
  EXPECT_NE(find_weight(weights, "model.layers.0.mlp.gate_proj.weight"), nullptr);
  EXPECT_NE(find_weight(weights, "model.norm", ".weight"), nullptr);
}

TEST(NormModelId, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"Qwen3-8B-4bit", "qwen3-8b"},         {"Qwen3-8B-MLX-8bit", "qwen3-8b-mlx"},
      {"model-bits-x", "model-bits-x"},      {"Llama-3.2-3B", "llama-3.2-3b"},
      {"no_dash_bit", "no_dash_bit"},        {"NO_DASH", "no_dash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_model_id(in), want) << in;
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vnxp_weights_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* home = std::getenv("HOME");
    old_home_ = home ? home : "";
    had_home_ = home != nullptr;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("VNXM_MTP");
    ::unsetenv("VNXM_NO_MTP");
    ::unsetenv("VNXM_MTP_SIDECAR_DIR");
    fs::remove_all(root_);
  }
  static void model_at(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
  }
  fs::path root_;
  std::string old_home_;
  bool had_home_ = false;
};

TEST_F(TempTree, ResolveModelDir) {
  const fs::path home = root_ / "home";
  model_at(root_ / "plain");
  // A folder with a config.json is taken as is (canonical), even when a
  // crucible copy of the same name exists.
  model_at(home / ".x-crucible" / "plain");
  EXPECT_EQ(resolve_model_dir((root_ / "plain" / ".." / "plain").string()), fs::canonical(root_ / "plain").string());

  model_at(home / ".x-crucible" / "qwen3-8b");
  model_at(home / ".lmstudio" / "models" / "org" / "Qwen3-8B-4bit");
  EXPECT_EQ(resolve_model_dir("Qwen3-8B-4bit"), fs::canonical(home / ".x-crucible" / "qwen3-8b").string());
  // Any path component may match inside a crucible root; the smaller path wins.
  model_at(home / ".a-crucible" / "llama-3b" / "snapshots" / "abc");
  model_at(home / ".b" / "crucible" / "llama-3b");
  EXPECT_EQ(resolve_model_dir("org/Llama-3B-8bit"),
            fs::canonical(home / ".a-crucible" / "llama-3b" / "snapshots" / "abc").string());
  // In the model store only the folder's own name counts.
  model_at(home / ".lmstudio" / "models" / "org" / "Mistral-7B-4bit");
  EXPECT_EQ(resolve_model_dir("mistral-7b"), (home / ".lmstudio" / "models" / "org" / "Mistral-7B-4bit").string());
  EXPECT_EQ(resolve_model_dir("unknown-model"), "unknown-model");
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_model_dir("Qwen3-8B-4bit"), "Qwen3-8B-4bit");
}

TEST_F(TempTree, LoadWeightsSingleAndSharded) {
  const fs::path single = root_ / "single";
  fs::create_directories(single);
  mx::save_safetensors((single / "model.safetensors").string(), {{"a", mx::ones({2})}});
  // An index file without shards beside it falls back to the single file.
  std::ofstream(single / "model.safetensors.index.json") << "{}";
  auto w = load_weights(single.string());
  EXPECT_EQ(w.size(), 1u);

  const fs::path sharded = root_ / "sharded";
  fs::create_directories(sharded);
  std::ofstream(sharded / "model.safetensors.index.json") << "{}";
  mx::save_safetensors((sharded / "model-00002-of-00002.safetensors").string(),
                       {{"x", mx::full({1}, 2.0f)}, {"y", mx::full({1}, 3.0f)}});
  mx::save_safetensors((sharded / "model-00001-of-00002.safetensors").string(), {{"x", mx::full({1}, 1.0f)}});
  w = load_weights(sharded.string());
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.at("x").item<float>(), 1.0f);
  EXPECT_EQ(w.at("y").item<float>(), 3.0f);

  EXPECT_THROW(load_weights((root_ / "missing").string()), std::runtime_error);
}

TEST_F(TempTree, MtpSidecar) {
  const fs::path model = root_ / "m";
  fs::create_directories(model);
  mx::save_safetensors((model / "model.safetensors").string(), {{"mtp.norm.weight", mx::zeros({2})}});
  ::setenv("VNXM_MTP_SIDECAR_DIR", (root_ / "side").c_str(), 1);
  const fs::path p = mtp_sidecar_path(model.string());
  EXPECT_EQ(p.filename(), "mtp.safetensors");
  EXPECT_EQ(p.parent_path().parent_path(), (root_ / "side").lexically_normal());
  EXPECT_TRUE(p.parent_path().filename().string().starts_with("m-"));
  EXPECT_EQ(p.parent_path().filename().string().size(), 2u + 16u);
  fs::create_directories(p.parent_path());
  mx::save_safetensors(p.string(), {{"mtp.norm.weight", mx::ones({2})},
                                    {"mtp.layers.0.input_layernorm.weight", mx::ones({2})},
                                    {"mtp.fc.weight", mx::ones({2, 2})},
                                    {"mtp.x.q_norm.weight", mx::ones({2, 2})}});

  EXPECT_EQ(load_weights(model.string()).size(), 1u);  // VNXM_MTP not defined
  ::setenv("VNXM_MTP", "0", 1);
  auto w = load_weights(model.string());
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w.at("mtp.norm.weight").data<float>()[0], 0.0f);  // the checkpoint's own tensor wins
  EXPECT_EQ(w.at("mtp.layers.0.input_layernorm.weight").data<float>()[0], 2.0f);
  EXPECT_EQ(w.at("mtp.fc.weight").data<float>()[0], 1.0f);
  EXPECT_EQ(w.at("mtp.x.q_norm.weight").data<float>()[0], 1.0f);  // not 1-D: left alone

  mx::save_safetensors(p.string(), {{"mtp.layers.0.input_layernorm.weight", mx::ones({2})}},
                       {{"norm_shift", "applied"}});
  w = load_weights(model.string());
  EXPECT_EQ(w.at("mtp.layers.0.input_layernorm.weight").data<float>()[0], 1.0f);
  ::setenv("VNXM_NO_MTP", "0", 1);
  EXPECT_EQ(load_weights(model.string()).size(), 1u);
}

}  // namespace
}  // namespace vnxp

namespace vnxp {
namespace {

// The sidecar folder of a model: its folder name with every run of other
// bytes turned into one '-', then the FNV-1a hash of the whole path.
TEST(MtpSidecarKey, Names) {
  struct Case {
    std::string dir;
    std::string name;
  } cases[] = {
      {"/models/My Model (beta)", "My-Model-beta"},
      {"/models/()[]{} !", "model"},
      {"/models/qwen3.5_9b-q4", "qwen3.5_9b-q4"},
      {"/models/caf\xc3\xa9 x", "caf-x"},
      {"/models/--a--b--/", "a-b"},
      {"/models/" + std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string key = mtp_sidecar_model_key(c.dir);
    ASSERT_EQ(key.size(), c.name.size() + 17);
    EXPECT_EQ(key.substr(0, c.name.size() + 1), c.name + "-");
    const std::string hex = key.substr(c.name.size() + 1);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  // The hash covers the path: two folders of one name get two keys.
  EXPECT_NE(mtp_sidecar_model_key("/a/m"), mtp_sidecar_model_key("/b/m"));
  EXPECT_EQ(mtp_sidecar_model_key("/a/m"), mtp_sidecar_model_key("/a/./m"));
  EXPECT_EQ(mtp_sidecar_model_key("/a/m"), mtp_sidecar_model_key("/a/m/"));
  // FNV-1a of "/a/m", the path as given (it does not exist, so nothing resolves).
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : std::string("/a/m")) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  char want[17];
  std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(mtp_sidecar_model_key("/a/m"), std::string("m-") + want);
}

}  // namespace
}  // namespace vnxp
