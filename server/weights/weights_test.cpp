/*
 * Exercises weight look-up, model folder resolution, loading and the draft head's sidecar against
 * small folders built under the system's temp directory. TempTree gives a test its own root and a
 * HOME inside it, and MtpSidecar adds a checkpoint and the folder where its sidecar belongs. A
 * sidecar test usually takes draft_head(), alters the tensors or the file's surroundings, saves it
 * at side_, then calls load() and judges the merged map together with the captured log.
 * Environment variables, the working folder and stderr belong to the whole process, so the
 * fixtures and tests put back what they change, and these tests cannot share a process in
 * parallel.
 */
#include "server/weights/weights.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"
#include "server/weights/model_config.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

TEST(WeightLookup, JoinsTheNamesParts) {
  WeightMap weights;
  weights.emplace("model.layers.0.mlp.gate_proj.weight", mx::array(1.0f));
  weights.emplace("model.norm.weight", mx::array(2.0f));
  // The same name is split in several ways, so that the place of the cuts cannot matter. The
  // misses differ from a held name by one part: another suffix, another layer number, or a bare
  // prefix such as "model.norm".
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
      // Addresses are compared, not values: need_weight has to return the map's own element, not a
      // copy of it.
      EXPECT_EQ(&need_weight(weights, c.a, c.b, c.c), &weights.at(name));
      continue;
    }
    // A try block instead of EXPECT_THROW, because the message must carry the full joined name and
    // not just one of its parts.
    try {
      need_weight(weights, c.a, c.b, c.c);
      ADD_FAILURE() << "a missing weight was found";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "weight missing: " + name);
    }
  }
  // A longer name and then a shorter one: nothing of the first is left over.
  EXPECT_NE(find_weight(weights, "model.layers.0.mlp.gate_proj.weight"), nullptr);
  // The first name has 35 characters and this one 17. Had the reused buffer kept its old length,
  // the key would end in 18 characters of the earlier name and the look-up would miss.
  EXPECT_NE(find_weight(weights, "model.norm", ".weight"), nullptr);
}

TEST(NormModelId, Cases) {
  // Only the text after the last '-' is looked at. "model-bits-x" keeps everything because its
  // tail is "x", and "no_dash_bit" because it has no '-' at all; "Qwen3-8B-MLX-8bit" loses "-8bit"
  // but not "-MLX".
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
    // The process id keeps test processes that run side by side out of each other's trees. A tree
    // left by an earlier process with the same id is removed before the new one is made.
    root_ = fs::temp_directory_path() / ("vnxp_weights_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* home = std::getenv("HOME");
    // Copied into a string before HOME is replaced, since setenv may invalidate the pointer getenv
    // returned.
    old_home_ = home ? home : "";
    had_home_ = home != nullptr;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    // HOME now points into the tree, so the folder searches see only what a test puts there and
    // not the models of whoever runs it.
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("VNXM_MTP");
    ::unsetenv("VNXM_NO_MTP");
    ::unsetenv("VNXM_MTP_SIDECAR_DIR");
    fs::remove_all(root_);
  }
  // Makes `dir` count as a model folder: resolving needs a config.json to be there, and an empty
  // object is enough.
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
  // The ".." detour shows that the result is the canonical path and not the argument's own text.
  EXPECT_EQ(resolve_model_dir((root_ / "plain" / ".." / "plain").string()), fs::canonical(root_ / "plain").string());

  model_at(home / ".x-crucible" / "qwen3-8b");
  model_at(home / ".lmstudio" / "models" / "org" / "Qwen3-8B-4bit");
  // Two folders fit this id: the crucible one under the normalized name "qwen3-8b", and the model
  // store one under the exact name. The crucible folder wins because those roots are searched
  // first.
  EXPECT_EQ(resolve_model_dir("Qwen3-8B-4bit"), fs::canonical(home / ".x-crucible" / "qwen3-8b").string());
  // Any path component may match inside a crucible root; the smaller path wins.
  model_at(home / ".a-crucible" / "llama-3b" / "snapshots" / "abc");
  model_at(home / ".b" / "crucible" / "llama-3b");
  // The id is reduced to "llama-3b": the "org/" part and "-8bit" are dropped. Both crucible
  // folders match, one through a component two levels above the model, and ".a-crucible" sorts
  // before ".b".
  EXPECT_EQ(resolve_model_dir("org/Llama-3B-8bit"),
            fs::canonical(home / ".a-crucible" / "llama-3b" / "snapshots" / "abc").string());
  // In the model store only the folder's own name counts.
  model_at(home / ".lmstudio" / "models" / "org" / "Mistral-7B-4bit");
  // The id has no suffix and the folder has "-4bit", so the folder's name must be normalized as
  // well before the two are compared.
  EXPECT_EQ(resolve_model_dir("mistral-7b"), (home / ".lmstudio" / "models" / "org" / "Mistral-7B-4bit").string());
  EXPECT_EQ(resolve_model_dir("unknown-model"), "unknown-model");
  ::unsetenv("HOME");
  // Without HOME there is nowhere to search, so the id comes back unchanged although a match was
  // found for it above.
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
  // The index has no entries, yet the shards must load: its presence selects them, and the names
  // come from the folder.
  std::ofstream(sharded / "model.safetensors.index.json") << "{}";
  // The second shard is written first, so that neither the order of writing nor the last file read
  // can pass for name order. "x" is in both and must come out as 1 from shard 00001; "y" is only
  // here.
  mx::save_safetensors((sharded / "model-00002-of-00002.safetensors").string(),
                       {{"x", mx::full({1}, 2.0f)}, {"y", mx::full({1}, 3.0f)}});
  mx::save_safetensors((sharded / "model-00001-of-00002.safetensors").string(), {{"x", mx::full({1}, 1.0f)}});
  w = load_weights(sharded.string());
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.at("x").item<float>(), 1.0f);
  EXPECT_EQ(w.at("y").item<float>(), 3.0f);

  EXPECT_THROW(load_weights((root_ / "missing").string()), std::runtime_error);
}

// A draft head shaped for kHeadConfig: hidden 64, two heads of 32 (one
// key-value head), an MLP of 96, 4-bit codes in groups of 32.
constexpr const char* kHeadConfig =
    R"({"hidden_size": 64, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32,
        "intermediate_size": 96, "quantization": {"bits": 4, "group_size": 32}})";

// Builds a head that mtp_head_problem accepts, as a fresh map the caller may alter. It holds 31
// tensors: five norms of the hidden width, two per-head norms, and three tensors for each of the
// eight linears.
std::unordered_map<std::string, mx::array> draft_head() {
  std::unordered_map<std::string, mx::array> h;
  for (const char* n : {"mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
                        "mtp.layers.0.input_layernorm.weight", "mtp.layers.0.post_attention_layernorm.weight",
                        "mtp.norm.weight"})
    h.emplace(n, mx::ones({64}));
  h.emplace("mtp.layers.0.self_attn.q_norm.weight", mx::ones({32}));
  h.emplace("mtp.layers.0.self_attn.k_norm.weight", mx::ones({32}));
  struct Linear {
    const char* name;
    int in, out;
  };
  // Input and output widths before quantization. "mtp.fc" takes 128 values, twice the hidden width
  // of 64, and the key and value products give 32, one head of 32.
  const Linear linears[] = {{"mtp.fc", 128, 64},
                            {"mtp.layers.0.self_attn.q_proj", 64, 128},
                            {"mtp.layers.0.self_attn.k_proj", 64, 32},
                            {"mtp.layers.0.self_attn.v_proj", 64, 32},
                            {"mtp.layers.0.self_attn.o_proj", 64, 64},
                            {"mtp.layers.0.mlp.gate_proj", 64, 96},
                            {"mtp.layers.0.mlp.up_proj", 64, 96},
                            {"mtp.layers.0.mlp.down_proj", 96, 64}};
  for (const Linear& l : linears) {
    const std::string n = l.name;
    // Codes of 4 bits are packed into 32-bit words, eight to a word, so a row has in * 4 / 32
    // words: 16 for the 128 inputs of "mtp.fc", 12 for the 96 of the down product.
    h.emplace(n + ".weight", mx::zeros({l.out, l.in * 4 / 32}, mx::uint32));
    // One scale and one bias for each group of 32 inputs in a row: 128 inputs give 4 columns, 96
    // give 3.
    h.emplace(n + ".scales", mx::ones({l.out, l.in / 32}));
    h.emplace(n + ".biases", mx::zeros({l.out, l.in / 32}));
  }
  return h;
}

// A model folder whose checkpoint holds two tensors, with an empty sidecar folder ready for it. A
// result of size 2 therefore means that nothing was merged. Tests write the side file themselves.
class MtpSidecar : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    model_ = root_ / "m";
    fs::create_directories(model_);
    std::ofstream(model_ / "config.json") << kHeadConfig;
    // The checkpoint's own tensors: one of the head's, and the model's.
    mx::save_safetensors((model_ / "model.safetensors").string(),
                         {{"mtp.norm.weight", mx::zeros({64})}, {"model.norm.weight", mx::full({64}, 5.0f)}});
    ::setenv("VNXM_MTP_SIDECAR_DIR", (root_ / "side").c_str(), 1);
    // mtp_sidecar_path reads VNXM_MTP_SIDECAR_DIR, so the variable has to be set before this call;
    // otherwise side_ would lie in the user's cache folder.
    side_ = mtp_sidecar_path(model_.string());
    fs::create_directories(side_.parent_path());
    ::setenv("VNXM_MTP", "0", 1);
  }
  // load_weights with its log.
  WeightMap load(std::string* log) {
    ::testing::internal::CaptureStderr();
    // Runs between the start and the end of the stderr capture, so `log` holds the output of this
    // one load and nothing from earlier ones.
    WeightMap w = load_weights(model_.string());
    *log = ::testing::internal::GetCapturedStderr();
    return w;
  }
  fs::path model_, side_;
};

TEST_F(MtpSidecar, MergesOnlyTheHeadsOwnTensors) {
  EXPECT_EQ(side_.filename(), "mtp.safetensors");
  EXPECT_EQ(side_.parent_path().parent_path(), (root_ / "side").lexically_normal());
  EXPECT_TRUE(side_.parent_path().filename().string().starts_with("m-"));
  // "m-" and the 16 hex digits of the 64-bit digest.
  EXPECT_EQ(side_.parent_path().filename().string().size(), 2u + 16u);

  auto head = draft_head();
  // Names outside the head would change the model itself: a bias on the
  // output head, a replacement for a model tensor, a layer the head lacks.
  head.emplace("lm_head.bias", mx::full({8}, 1000.0f));
  head.emplace("model.embed_tokens.bias", mx::full({8}, 1000.0f));
  head.emplace("model.norm.weight", mx::zeros({64}));
  head.emplace("mtp.layers.1.input_layernorm.weight", mx::ones({64}));
  // Saved without metadata, which leaves the norms to be shifted at load; the second save below
  // marks them as shifted already.
  mx::save_safetensors(side_.string(), head);

  std::string log;
  ::unsetenv("VNXM_MTP");
  EXPECT_EQ(load(&log).size(), 2u);  // VNXM_MTP not defined
  ::setenv("VNXM_MTP", "0", 1);
  WeightMap w = load(&log);
  EXPECT_NE(log.find("loaded MTP sidecar: "), std::string::npos) << log;
  EXPECT_NE(log.find("MTP sidecar: 4 tensors that are not the draft head's left out"), std::string::npos) << log;
  // The checkpoint's 2 and the head's 31, less "mtp.norm.weight", which both hold: 32. The four
  // foreign names add nothing.
  EXPECT_EQ(w.size(), 2u + draft_head().size() - 1);
  for (const char* absent : {"lm_head.bias", "model.embed_tokens.bias", "mtp.layers.1.input_layernorm.weight"})
    EXPECT_EQ(w.count(absent), 0u) << absent;
  EXPECT_EQ(w.at("model.norm.weight").data<float>()[0], 5.0f);
  // It is also still 0 and not 1: the shift by 1 touches the sidecar's norms, not a tensor the
  // checkpoint brought.
  EXPECT_EQ(w.at("mtp.norm.weight").data<float>()[0], 0.0f);  // the checkpoint's own tensor wins
  // Stored as 1 and raised by 1 while merging, as the file does not say the shift was done.
  EXPECT_EQ(w.at("mtp.layers.0.input_layernorm.weight").data<float>()[0], 2.0f);
  EXPECT_EQ(w.at("mtp.layers.0.self_attn.q_norm.weight").data<float>()[0], 2.0f);
  EXPECT_EQ(w.count("mtp.fc.biases"), 1u);

  // With "norm_shift" set to "applied" in the metadata the stored values are taken as they are, so
  // the norm stays 1. A second shift would change the head without any shape check noticing.
  mx::save_safetensors(side_.string(), draft_head(), {{"norm_shift", "applied"}});
  w = load(&log);
  EXPECT_EQ(w.at("mtp.layers.0.input_layernorm.weight").data<float>()[0], 1.0f);
  ::setenv("VNXM_NO_MTP", "0", 1);
  // VNXM_MTP is still defined here, so VNXM_NO_MTP takes precedence. Its value "0" turns drafting
  // off all the same: being defined is what counts, for both variables.
  EXPECT_EQ(load(&log).size(), 2u);
}

// A head whose tensors do not fit the model is refused whole at load, with
// the tensor named, and the model runs without one.
TEST_F(MtpSidecar, MisshapenHeadsAreRefused) {
  using Edit = std::function<void(std::unordered_map<std::string, mx::array>&)>;
  // The name and the array are captured by value, because the returned Edit runs long after this
  // call has ended. The name is kept as a bare pointer, so it must be a string literal.
  auto set = [](const char* name, mx::array a) -> Edit {
    return [name, a](auto& h) { h.insert_or_assign(name, a); };
  };
  auto drop = [](const char* name) -> Edit { return [name](auto& h) { h.erase(name); }; };
  struct Case {
    const char* what;
    Edit edit;
    std::string named;
  };
  // Each case spoils one tensor, and `named` is the text the log must contain. For example,
  // "mtp.fc" codes of [64, 8] hold 8 * 8 = 64 inputs where 128 are needed, and one scale column
  // for "v_proj" covers 32 of its 64 inputs.
  const Case cases[] = {
      {"a norm of 32 where 64 is needed", set("mtp.norm.weight", mx::ones({32})), "mtp.norm.weight is [32]"},
      {"a two-dimensional norm", set("mtp.pre_fc_norm_hidden.weight", mx::ones({64, 1})),
       "mtp.pre_fc_norm_hidden.weight"},
      {"an integer norm", set("mtp.layers.0.input_layernorm.weight", mx::ones({64}, mx::int32)),
       "mtp.layers.0.input_layernorm.weight"},
      {"a per-head norm of the hidden width", set("mtp.layers.0.self_attn.k_norm.weight", mx::ones({64})),
       "mtp.layers.0.self_attn.k_norm.weight is [64], [32] needed"},
      {"a missing norm", drop("mtp.pre_fc_norm_embedding.weight"), "mtp.pre_fc_norm_embedding.weight is missing"},
      {"missing scales", drop("mtp.fc.scales"), "mtp.fc.scales is missing"},
      {"missing codes", drop("mtp.layers.0.self_attn.o_proj.weight"), "mtp.layers.0.self_attn.o_proj.weight is missing"},
      {"codes of the wrong input width", set("mtp.fc.weight", mx::zeros({64, 8}, mx::uint32)), "mtp.fc.weight is [64, 8]"},
      {"codes as floats", set("mtp.fc.weight", mx::zeros({64, 16})), "mtp.fc.weight"},
      {"a query of one head", set("mtp.layers.0.self_attn.q_proj.weight", mx::zeros({64, 8}, mx::uint32)),
       "mtp.layers.0.self_attn.q_proj.weight"},
      {"scales of the wrong group count", set("mtp.layers.0.self_attn.v_proj.scales", mx::ones({32, 1})),
       "mtp.layers.0.self_attn.v_proj.scales is [32, 1], [32, 2] needed"},
      {"biases unlike the scales", set("mtp.layers.0.mlp.up_proj.biases", mx::ones({96})),
       "mtp.layers.0.mlp.up_proj.biases"},
      {"an MLP whose down product disagrees with its gate",
       set("mtp.layers.0.mlp.down_proj.weight", mx::zeros({64, 16}, mx::uint32)), "mtp.layers.0.mlp.down_proj.weight"},
      {"an up product wider than the gate", set("mtp.layers.0.mlp.up_proj.weight", mx::zeros({128, 8}, mx::uint32)),
       "mtp.layers.0.mlp.up_proj.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new head for every case, so that a refusal comes from this case's edit and not from one
    // before it.
    auto head = draft_head();
    c.edit(head);
    mx::save_safetensors(side_.string(), head);
    std::string log;
    const WeightMap w = load(&log);
    // Just the checkpoint's two tensors: one bad tensor keeps out the 30 good ones too, as a
    // half-merged head could not run.
    EXPECT_EQ(w.size(), 2u);
    EXPECT_NE(log.find("MTP sidecar refused: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.named), std::string::npos) << log;
    EXPECT_EQ(mtp_head_problem(head, load_config(model_.string())).empty(), false);
  }
  // The unedited head passes, which ties the refusals above to the edits.
  EXPECT_EQ(mtp_head_problem(draft_head(), load_config(model_.string())), "");
}

// A side file another user could have written is never read.
TEST_F(MtpSidecar, FilesOthersCanWriteAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> arrange;
    const char* why;
  };
  const fs::path open_dir = root_ / "open";
  // The cases move outwards: the file, its folder, the root, a parent of the root. Write
  // permission on a folder is enough to replace what lies in it, whatever the mode of the file
  // itself. In 0646, 0757 and 0777 the last digit grants writing to others.
  const Case cases[] = {
      {"the file writable by others", [](const fs::path& f) { fs::permissions(f, fs::perms(0646)); },
       "is writable by other users"},
      {"its folder writable by others",
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms(0777)); }, "is writable by other users"},
      {"the root writable by others",
       [](const fs::path& f) { fs::permissions(f.parent_path().parent_path(), fs::perms(0757)); },
       "is writable by other users"},
      {"a parent of the root writable by others", [this](const fs::path&) { fs::permissions(root_, fs::perms(0777)); },
       "is writable by other users"},
      {"a link to a file in a folder open to others",
       [open_dir](const fs::path& f) {
         // The real file goes to the open folder and a link takes its place. The link's own
         // folders are still closed to others, so the refusal has to come from checking where the
         // link leads.
         fs::create_directories(open_dir);
         fs::rename(f, open_dir / "mtp.safetensors");
         fs::permissions(open_dir, fs::perms(0777));
         fs::create_symlink(open_dir / "mtp.safetensors", f);
       },
       "is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mx::save_safetensors(side_.string(), draft_head());
    c.arrange(side_);
    std::string log;
    const WeightMap w = load(&log);
    // The checkpoint has no "mtp.fc.weight", so its absence shows that the side file was not
    // merged.
    EXPECT_EQ(w.count("mtp.fc.weight"), 0u);
    EXPECT_NE(log.find("MTP sidecar refused: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    // Put back what the case changed.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(side_.parent_path().parent_path(), fs::perms(0755));
    fs::permissions(side_.parent_path(), fs::perms(0755));
    // Removing the file also drops its mode, which overwriting it in place would keep. After the
    // link case this removes the link and not its target, so the next save makes an ordinary file
    // at side_.
    fs::remove(side_);
    fs::remove_all(open_dir);
  }
  // A sticky folder open to all, as /tmp, is a parent that may hold it.
  fs::permissions(root_, fs::perms(01777));
  // In a sticky folder only the owner of an entry, the folder's owner or root may rename or delete
  // it, so others cannot swap the sidecar's folders although they may write beside them.
  mx::save_safetensors(side_.string(), draft_head());
  std::string log;
  EXPECT_EQ(load(&log).count("mtp.fc.weight"), 1u) << log;
  fs::permissions(root_, fs::perms(0755));
}

// Without VNXM_MTP_SIDECAR_DIR the root is in the user's cache folder,
// never in the working folder.
TEST_F(MtpSidecar, DefaultRootIsTheUsersCache) {
  ::unsetenv("VNXM_MTP_SIDECAR_DIR");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Copied now, because the loop below overwrites the variable and the pointer may not survive
  // that.
  const std::string old_xdg = xdg ? xdg : "";
  const bool had_xdg = xdg != nullptr;
  struct Case {
    const char* xdg;  // null: unset
    const char* home;
    std::string root;
  };
  // XDG_CACHE_HOME counts only as an absolute path; a relative or empty one falls through to HOME,
  // which must be absolute too. With neither there is no root, rather than one relative to the
  // working folder.
  const Case cases[] = {
      {"/x/cache", "/h", "/x/cache/varnix-mtp"},
      {"relative/cache", "/h", "/h/.cache/varnix-mtp"},
      {"", "/h", "/h/.cache/varnix-mtp"},
      {nullptr, "/h/", "/h/.cache/varnix-mtp"},
      {nullptr, "h", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    c.xdg ? ::setenv("XDG_CACHE_HOME", c.xdg, 1) : ::unsetenv("XDG_CACHE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(mtp_sidecar_root().string(), c.root);
    // An empty root must give an empty path. Joining the key to it would yield a relative path,
    // looked up in the working folder.
    EXPECT_EQ(mtp_sidecar_path(model_.string()).empty(), c.root.empty());
  }
  // A side file under the working folder's "mtp-sidecar" is not read.
  const fs::path cwd = fs::current_path();
  // The last case left both variables unset, so the load below has no sidecar root. The planted
  // file is a well-formed head, so only its place can keep it out.
  fs::current_path(root_);
  const fs::path planted = fs::path("mtp-sidecar") / mtp_sidecar_model_key(model_.string()) / "mtp.safetensors";
  fs::create_directories(planted.parent_path());
  mx::save_safetensors(planted.string(), draft_head());
  std::string log;
  EXPECT_EQ(load(&log).count("mtp.fc.weight"), 0u) << log;
  // Done before TearDown deletes the tree, which would otherwise be the working folder of the
  // tests that follow.
  fs::current_path(cwd);
  // TearDown restores HOME but knows nothing of XDG_CACHE_HOME, so it is put back here.
  had_xdg ? ::setenv("XDG_CACHE_HOME", old_xdg.c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace vnxp

namespace vnxp {
namespace {

// The sidecar folder of a model: its folder name with every run of other
// bytes turned into one '-', then the FNV-1a hash of the whole path.
TEST(MtpSidecarKey, Names) {
  // The readable part of the key keeps letters, digits, '.', '_' and '-'. The two bytes of the
  // accented letter and the space after it form one run and give one '-'. Dashes at the ends are
  // trimmed, a name with nothing left becomes "model", and 130 characters are cut to 120.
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
    // One '-' and 16 hex digits follow the name. ASSERT stops the test here on a shorter key, for
    // which the substr calls below could throw.
    ASSERT_EQ(key.size(), c.name.size() + 17);
    EXPECT_EQ(key.substr(0, c.name.size() + 1), c.name + "-");
    const std::string hex = key.substr(c.name.size() + 1);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  // The hash covers the path: two folders of one name get two keys.
  EXPECT_NE(mtp_sidecar_model_key("/a/m"), mtp_sidecar_model_key("/b/m"));
  // The path is normalized before hashing, so a "." component or a trailing slash does not lead
  // one model to two sidecar folders.
  EXPECT_EQ(mtp_sidecar_model_key("/a/m"), mtp_sidecar_model_key("/a/./m"));
  EXPECT_EQ(mtp_sidecar_model_key("/a/m"), mtp_sidecar_model_key("/a/m/"));
  // FNV-1a of "/a/m", the path as given (it does not exist, so nothing resolves).
  uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned, since a negative char would be sign-extended and flip the upper
  // bits of the hash. FNV-1a mixes in the byte first and multiplies after.
  for (unsigned char ch : std::string("/a/m")) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  // Sixteen digits and the terminating null. The zero padding in the format keeps the key's length
  // fixed when the hash begins with zeros.
  char want[17];
  std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(mtp_sidecar_model_key("/a/m"), std::string("m-") + want);
}

}  // namespace
}  // namespace vnxp
