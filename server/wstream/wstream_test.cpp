/*
 * Checks weight streaming from the bottom up: settings and layout packs, the split folder,
 * persisters with their cache and prefetch worker, the codecs, and at last the streamed forward
 * and the per-request stage. The later tests build on one path: a tiny random Llama model is
 * saved, split into group shards, read back through a persister and run, and its logits are
 * compared with the resident forward's. Most expectations sit in tables whose rows carry a label
 * that is printed on failure. Several pieces of state belong to the whole process: environment
 * variables, the family's reset flag and the metrics switch. A test that depends on one of them
 * has to set it before the call, and the variables are unset again at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "server/arch/llama.h"
#include "server/arch/registry.h"
#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"
#include "server/json/json.h"
#include "server/weights/weights.h"
#include "server/wstream/arch_pack.h"
#include "server/wstream/compress.h"
#include "server/wstream/metrics.h"
#include "server/wstream/persister.h"
#include "server/wstream/qz.h"
#include "server/wstream/settings.h"
#include "server/wstream/split.h"
#include "server/wstream/stream.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder and removes it with its contents when it goes out of scope. A copy would
// name the same folder and remove it while the first object still uses it, so objects are declared
// in place and passed on by path.
class TempDir {
 public:
  // mkdtemp replaces the six X characters inside the buffer it is given, so the template has to be
  // a writable string and not a literal or a temporary path.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wstream_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a link placed in one
  // temporary folder leaves its target in another alone.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins by text only: the leaf may hold several levels, such as "a/Qwen", and nothing is
  // created. The result is a string, which suits both the file helpers and the C calls that need
  // c_str().
  std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

// Replaces whatever the file held. The stream is closed by its destructor, so the bytes are on
// file when the call returns and the next line may read or split them.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A missing file reads as an empty string and not as an error, so a check such as "the marker
// holds ok" fails by comparison when the marker was never written.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Records the model folder's weights as the split folder's source, as a
// split does.
void record_source(const std::string& split, const std::string& model_dir) {
  write_file(split + "/" + kSplitSourceFile, weights_source_fingerprint(model_dir) + "\n");
}

// ---------------------------------------------------------------- settings

using Env = std::map<std::string, std::string>;
// The table that fake_lookup searches. The lookup receives just a name, so the table has to reach
// it through this pointer. It is set before each parse and goes on pointing at a dead table
// afterwards; a new call must set it again first.
Env* g_env = nullptr;
// Answers as getenv does: null for a variable that is not set, otherwise a pointer into the table,
// valid for as long as the table lives.
const char* fake_lookup(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}
// The table is taken by value so that it lives until the settings are parsed; g_env points to this
// parameter, not to the caller's object.
WeightStreamSettings from(Env env) {
  g_env = &env;
  return settings_from_env(fake_lookup);
}

// Each row sets at most one variable and then compares six fields, so a variable that disturbs a
// neighbouring setting shows up as well as one that is misread.
TEST(WeightStreamSettings, EnvironmentValues) {
  struct Case {
    Env env;
    WeightStreamMode mode;
    StreamTier tier;
    bool prefetch;
    uint64_t budget;
    bool resident;
    CompressFormat compress;
  };
  const auto Off = WeightStreamMode::Off, On = WeightStreamMode::On, Auto = WeightStreamMode::Auto;
  const auto Ssd = StreamTier::Ssd, Ram = StreamTier::Ram;
  const auto None = CompressFormat::None;
  // The spellings accepted differ by variable, and the rows pin that down. The mode takes "ON" and
  // "Auto" but leaves "1" and "true" at Off; the tier takes "RAM" but not "Ram"; a prefetch value
  // of "0" still turns prefetch on; resident embeddings are dropped by "OFF" but not by "no" or
  // "False". Budgets follow their unit: "8GB" is 8 * 10^9 bytes, "2GiB" is 2 * 2^30 = 2147483648,
  // and "lots" leaves 0.
  const Case cases[] = {
      {{}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM", "1"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM", "true"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM", "ON"}}, On, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM", "Auto"}}, Auto, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_TIER", "Ram"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_TIER", "RAM"}}, Off, Ram, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_PREFETCH", "0"}}, Off, Ssd, true, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_BUDGET", "4096"}}, Off, Ssd, false, 4096, true, None},
      // A unit is honoured, never read as the bare number.
      {{{"VNXM_WEIGHT_STREAM_BUDGET", "8GB"}}, Off, Ssd, false, 8000000000ull, true, None},
      {{{"VNXM_WEIGHT_STREAM_BUDGET", "2GiB"}}, Off, Ssd, false, 2ull << 30, true, None},
      {{{"VNXM_WEIGHT_STREAM_BUDGET", "lots"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_RESIDENT_EMBED", "no"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_RESIDENT_EMBED", "False"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_RESIDENT_EMBED", "OFF"}}, Off, Ssd, false, 0, false, None},
      {{{"VNXM_WEIGHT_STREAM_COMPRESS", "INT8"}}, Off, Ssd, false, 0, true, CompressFormat::Int8},
      {{{"VNXM_WEIGHT_STREAM_COMPRESS", "Nf4"}}, Off, Ssd, false, 0, true, None},
      {{{"VNXM_WEIGHT_STREAM_COMPRESS", "NF4"}}, Off, Ssd, false, 0, true, CompressFormat::NF4},
  };
  for (const Case& c : cases) {
    const WeightStreamSettings s = from(c.env);
    // A row holds no more than one variable, so the first map entry names it. The empty row has no
    // first entry to read and gets its own label.
    const std::string label = c.env.empty() ? "(empty)" : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(s.mode, c.mode) << label;
    EXPECT_EQ(s.tier, c.tier) << label;
    EXPECT_EQ(s.prefetch, c.prefetch) << label;
    EXPECT_EQ(s.budget_bytes, c.budget) << label;
    EXPECT_EQ(s.resident_embeddings, c.resident) << label;
    EXPECT_EQ(s.compress, c.compress) << label;
  }
}

// A budget with an unknown unit must not vanish silently: the text collected through the second
// argument has to name the variable, so that whoever set it can find it.
TEST(WeightStreamSettings, UnitBudgetIsReported) {
  Env env{{"VNXM_WEIGHT_STREAM_BUDGET", "8 parsecs"}};
  g_env = &env;
  std::string problems;
  settings_from_env(fake_lookup, &problems);
  EXPECT_NE(problems.find("VNXM_WEIGHT_STREAM_BUDGET"), std::string::npos);
}

TEST(WeightStreamSettings, RequestOverrideAndPrecedence) {
  struct Case {
    const char* body;
    WeightStreamSettings want;
  };
  // The base differs from the defaults in two fields, mode On instead of Off and budget 7 instead
  // of 0. An ignored request value must leave exactly these, so a parser that fell back to the
  // defaults would be caught.
  WeightStreamSettings env;
  env.mode = WeightStreamMode::On;
  env.budget_bytes = 7;
  // Builds a row's expected settings as the base with just the named fields changed. The parameter
  // is generic because each lambda in the table has a type of its own.
  auto with = [&](auto change) {
    WeightStreamSettings s = env;
    change(s);
    return s;
  };
  // A value of the wrong type or an unknown word leaves its field unset, and the base shows
  // through: a negative budget, the string "100", prefetch 1, "nf-4" and "disk". Numbers are
  // fitted to the range instead: 1.9 becomes 1 and 1e30 becomes UINT64_MAX. Unlike in the
  // environment table, "Ram" and "nf4" are accepted here.
  const Case cases[] = {
      {R"({"weight_stream": {"mode": "off"}})", with([](auto& s) { s.mode = WeightStreamMode::Off; })},
      {R"({"weight_stream": {"mode": "maybe"}})", env},
      {R"({"weight_stream": {"mode": "AUTO", "tier": "Ram"}})", with([](auto& s) {
         s.mode = WeightStreamMode::Auto;
         s.tier = StreamTier::Ram;
       })},
      {R"({"weight_stream": {"budget_bytes": -1}})", env},
      {R"({"weight_stream": {"budget_bytes": 1.9}})", with([](auto& s) { s.budget_bytes = 1; })},
      {R"({"weight_stream": {"budget_bytes": "100"}})", env},
      {R"({"weight_stream": {"budget_bytes": 1e30}})", with([](auto& s) { s.budget_bytes = UINT64_MAX; })},
      {R"({"weight_stream": true})", env},
      {R"({"weight_stream": [1]})", env},
      {R"({})", env},
      {R"({"weight_stream": {"prefetch": true, "resident_embeddings": false, "compress": "nf4"}})",
       with([](auto& s) {
         s.prefetch = true;
         s.resident_embeddings = false;
         s.compress = CompressFormat::NF4;
       })},
      {R"({"weight_stream": {"prefetch": 1, "compress": "nf-4", "tier": "disk"}})", env},
  };
  for (const Case& c : cases) {
    const json::Value body = json::parse(c.body);
    const StreamOverride o = parse_stream_override(body["weight_stream"]);
    // The request goes into the last place, the one with the highest precedence; the two empty
    // overrides between it and the base must change nothing.
    const WeightStreamSettings s = resolve_stream_precedence(env, {}, {}, o);
    EXPECT_EQ(s.mode, c.want.mode) << c.body;
    EXPECT_EQ(s.tier, c.want.tier) << c.body;
    EXPECT_EQ(s.prefetch, c.want.prefetch) << c.body;
    EXPECT_EQ(s.budget_bytes, c.want.budget_bytes) << c.body;
    EXPECT_EQ(s.resident_embeddings, c.want.resident_embeddings) << c.body;
    EXPECT_EQ(s.compress, c.want.compress) << c.body;
  }
  // The last override that has a field wins.
  StreamOverride a, b;
  a.mode = WeightStreamMode::Auto;
  a.tier = StreamTier::Ram;
  b.mode = WeightStreamMode::Off;
  // Precedence is settled field by field. Both a and b set the mode, so b's Off wins over a's
  // Auto, while the tier is set by a alone and stays Ram; b does not replace a as a whole.
  const WeightStreamSettings s = resolve_stream_precedence(env, a, b, {});
  EXPECT_EQ(s.mode, WeightStreamMode::Off);
  EXPECT_EQ(s.tier, StreamTier::Ram);
}

TEST(WeightStreamSettings, Policy) {
  struct Case {
    WeightStreamMode mode;
    uint64_t bytes, budget;
    bool stream, forced;
  };
  // Auto streams when the model is larger than the budget, not when it equals it: 100 bytes
  // against 100 stay resident, 101 stream. A size of 0 with a budget of 0 therefore stays resident
  // too. On ignores both numbers and is the one mode marked as forced, and a mode value outside
  // the enumeration must behave like Off.
  const Case cases[] = {
      {WeightStreamMode::On, 0, 100, true, true},
      {WeightStreamMode::Auto, 100, 100, false, false},
      {WeightStreamMode::Auto, 101, 100, true, false},
      {WeightStreamMode::Auto, 0, 0, false, false},
      {WeightStreamMode::Off, 1000, 0, false, false},
      {static_cast<WeightStreamMode>(9), 1000, 0, false, false},
  };
  for (const Case& c : cases) {
    const StreamPolicy p = resolve_stream_policy(c.mode, c.bytes, c.budget);
    EXPECT_EQ(p.stream, c.stream) << static_cast<int>(c.mode) << " " << c.bytes;
    EXPECT_EQ(p.forced, c.forced) << static_cast<int>(c.mode) << " " << c.bytes;
  }
}

// ---------------------------------------------------------------- packs

TEST(ArchPacks, PackFileLines) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<std::string> archs;
    std::string prefix;
    bool tied;
  };
  // Quotes are the subtle part. A value that begins and ends with a quote loses that outer pair
  // before it is cut at commas, so "A", "B" turns into A", "B and yields the items A" and "B, each
  // with a stray quote. In A, "B" the value does not begin with a quote, and the item B is
  // stripped by itself. A # inside quotes belongs to the value, a carriage return is dropped,
  // "True" does not count as true, and the last of two equal keys wins.
  const Case cases[] = {
      {"architectures = LlamaForCausalLM, MistralForCausalLM\nlayer_prefix = \"m.l.\"\n", true,
       {"LlamaForCausalLM", "MistralForCausalLM"}, "m.l.", false},
      {"architectures = \"A, B\"\nlayer_prefix = p.\n", true, {"A", "B"}, "p.", false},
      {"architectures = \"A\", \"B\"\nlayer_prefix = p.\n", true, {"A\"", "\"B"}, "p.", false},
      {"architectures = A, \"B\"\nlayer_prefix = p.\n", true, {"A", "B"}, "p.", false},
      {"architectures = [\"A\"]\nlayer_prefix = p.\n", true, {"[\"A\"]"}, "p.", false},
      {"architectures = A\nlayer_prefix = \"x.y.\" # trailing comment\n", true, {"A"}, "x.y.", false},
      {"architectures = A\nlayer_prefix = \"x#y.\"\n", true, {"A"}, "x#y.", false},
      {"[section]\n# comment\narchitectures = A\r\nlayer_prefix = p.\r\ntied_default = true\n", true, {"A"}, "p.",
       true},
      {"architectures = A\nlayer_prefix = p.\ntied_default = True\n", true, {"A"}, "p.", false},
      {"architectures = A\n", false, {}, "", false},
      {"layer_prefix = p.\n", false, {}, "", false},
      {"architectures = A\nlayer_prefix = p.\nlayer_prefix = q.\n", true, {"A"}, "q.", false},
  };
  for (const Case& c : cases) {
    ArchPack p;
    EXPECT_EQ(parse_arch_pack_text(c.text, "x.toml", p), c.valid) << c.text;
    // A rejected pack has no promised contents, so its fields are compared for valid rows alone.
    if (!c.valid) continue;
    EXPECT_EQ(p.architectures, c.archs) << c.text;
    EXPECT_EQ(p.layer_prefix, c.prefix) << c.text;
    EXPECT_EQ(p.tied_default, c.tied) << c.text;
  }
  // The input is two quote characters. It gives a list with one empty item, not an empty list,
  // which callers that test for emptiness have to know.
  EXPECT_EQ(archcompat::split_csv("\"\""), std::vector<std::string>{""});
}

TEST(ArchPacks, Resolution) {
  TempDir dir;
  // b.toml is written before a.toml although both claim LlamaForCausalLM. The table expects the
  // prefix "first." from a.toml, so the winner depends on the file name and not on the order of
  // creation.
  write_file(dir / "b.toml", "architectures = LlamaForCausalLM\nlayer_prefix = second.\n");
  write_file(dir / "a.toml", "architectures = LlamaForCausalLM, FancyNet\nlayer_prefix = first.\nembed = emb\n");
  write_file(dir / "c.txt", "architectures = Other\nlayer_prefix = x.\n");
  write_file(dir / "d.toml", "architectures = Broken\n");
  struct Case {
    std::string arch;
    std::string packs;
    bool streamable;
    std::string name, prefix;
  };
  // With a pack the layout is named after the architecture; without one a known dense family gets
  // the built-in layout named "generic". c.txt is passed over for its extension and d.toml because
  // it lacks a layer prefix, and in both cases the architecture ends up as not streamable. A pack
  // folder that does not exist counts as having no packs.
  const Case cases[] = {
      {"LlamaForCausalLM", dir.path(), true, "LlamaForCausalLM", "first."},
      {"FancyNet", dir.path(), true, "FancyNet", "first."},
      {"Other", dir.path(), false, "Other", ""},
      {"Broken", dir.path(), false, "Broken", ""},
      {"LlamaForCausalLM", dir / "missing", true, "generic", "model.layers."},
      {"MistralForCausalLM", "", true, "generic", "model.layers."},
      // Mixture-of-experts and other families are not streamed by the dense layer math.
      {"Qwen3MoeForCausalLM", "", false, "Qwen3MoeForCausalLM", ""},
      {"MixtralForCausalLM", "", false, "MixtralForCausalLM", ""},
      {"Qwen3_5ForConditionalGeneration", "", false, "Qwen3_5ForConditionalGeneration", ""},
      {"", "", false, "", ""},
  };
  for (const Case& c : cases) {
    const LayerLayout l = resolve_arch_compat(c.arch, false, c.packs);
    EXPECT_EQ(l.streamable, c.streamable) << c.arch;
    EXPECT_EQ(l.name, c.name) << c.arch;
    EXPECT_EQ(l.layer_prefix, c.prefix) << c.arch;
    if (!c.streamable) {
      EXPECT_TRUE(l.reason.starts_with("architecture '" + c.arch + "'")) << l.reason;
    }
  }
  // The architecture name alone would pass as a dense Llama. The expert count in the configuration
  // has to turn it down, since the dense layer math would compute a mixture-of-experts layer
  // wrongly.
  ModelConfig moe;
  moe.architecture = "LlamaForCausalLM";
  moe.num_experts = 8;
  EXPECT_FALSE(detect_stream_capability(moe, "").streamable);
}

TEST(ArchPacks, LoadOrder) {
  ModelConfig c;
  c.num_hidden_layers = 3;
  LayerLayout l;
  EXPECT_EQ(trace_load_order(l, c),
            (std::vector<std::string>{"embed", "layer.0", "layer.1", "layer.2", "norm", "head"}));
  // A tied model reuses the embedding matrix as its output head, so the order must end at the norm
  // and ask for no "head" group. With zero layers as well, just embed and norm are left.
  l.tied = true;
  c.num_hidden_layers = 0;
  EXPECT_EQ(trace_load_order(l, c), (std::vector<std::string>{"embed", "norm"}));
}

// ---------------------------------------------------------------- split

TEST(Split, GroupKeys) {
  const LayerLayout generic = resolve_arch_compat("LlamaForCausalLM", false, "");
  // The layer number is kept as it is written, so "07" gives "layer.07" and not "layer.7". A part
  // after the prefix that is not a number sends the tensor to "other", and the scales of a
  // quantized embedding go with its weight, as the two must be loaded together.
  const std::pair<const char*, const char*> cases[] = {
      {"model.layers.12.self_attn.q_proj.weight", "layer.12"},
      {"model.layers.07.mlp.up_proj.weight", "layer.07"},
      {"model.layers.x.foo", "other"},
      {"model.layersX", "other"},
      {"model.embed_tokens.weight", "embed"},
      {"model.embed_tokens.scales", "embed"},
      {"lm_head.weight", "head"},
      {"model.norm.weight", "norm"},
      {"model.rotary.inv_freq", "other"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(layer_group_key(name, generic), key) << name;
  // Shows why a layer prefix needs its final dot. After "model.layers" the rest of the name is
  // ".3.x", which begins with a dot and not a digit, so no layer number is found and the tensor
  // falls into "other".
  LayerLayout no_dot = generic;
  no_dot.layer_prefix = "model.layers";
  EXPECT_EQ(layer_group_key("model.layers.3.x", no_dot), "other");
}

TEST(Split, FolderNaming) {
  TempDir dir;
  fs::create_directories(dir / "a/Qwen");
  fs::create_directories(dir / "b/Qwen");
  fs::create_directory_symlink(dir / "a/Qwen", dir / "link");
  ::setenv("VNXM_SPLIT_DIR", (dir / "splits").c_str(), 1);
  // The folder name carries the model's last path part plus something that depends on the resolved
  // path. A trailing slash and a symbolic link lead to the same split folder, while a/Qwen and
  // b/Qwen, which share their last part, must not share one, or one model would be served the
  // other's groups.
  const std::string a = split_dir_for(dir / "a/Qwen");
  EXPECT_TRUE(a.starts_with(dir / "splits/vnxm-split-Qwen-")) << a;
  EXPECT_EQ(split_dir_for(dir / "a/Qwen/"), a);
  EXPECT_EQ(split_dir_for(dir / "link"), a);
  EXPECT_NE(split_dir_for(dir / "b/Qwen"), a);
  ::unsetenv("VNXM_SPLIT_DIR");
  // The private default: 0700, ours; one open to others is refused.
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  // With VNXM_SPLIT_DIR unset the root falls under XDG_CACHE_HOME. The call creates that root as a
  // side effect, which is what the stat below relies on.
  const std::string p = split_dir_for(dir / "a/Qwen");
  EXPECT_TRUE(p.starts_with(dir / "varnix-splits/")) << p;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "varnix-splits").c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits before the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod((dir / "varnix-splits").c_str(), 0755);
  // An existing root that others may enter is refused and not quietly tightened, so the caller has
  // to handle an exception from what looks like a plain path lookup.
  EXPECT_THROW(split_dir_for(dir / "a/Qwen"), std::runtime_error);
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(Split, SourceShards) {
  TempDir dir;
  write_file(dir / "model.safetensors.index.json", "{}");
  write_file(dir / "model-00002-of-00002.safetensors", "");
  write_file(dir / "model-00001-of-00002.safetensors", "");
  write_file(dir / "extra.safetensors", "");
  // The index is an empty JSON object, so the selection cannot come from its entries: the numbered
  // shards are chosen by name and extra.safetensors is left out. The shards were written in
  // reverse, and the result must still be sorted.
  EXPECT_EQ(enumerate_source_shards(dir.path()),
            (std::vector<std::string>{dir / "model-00001-of-00002.safetensors", dir / "model-00002-of-00002.safetensors"}));
  TempDir pickle;
  write_file(pickle / "pytorch_model.bin", "");
  EXPECT_THROW(
      {
        try {
          enumerate_source_shards(pickle.path());
        } catch (const std::runtime_error& e) {
          // The message is checked inside and the exception thrown on, so that the surrounding
          // EXPECT_THROW can also check the type. A folder with pickle weights has to be told
          // apart from an empty one, which fails further down.
          EXPECT_NE(std::string(e.what()).find("pickle"), std::string::npos);
          throw;
        }
      },
      std::runtime_error);
  TempDir empty;
  EXPECT_THROW(enumerate_source_shards(empty.path()), std::runtime_error);
}

// Builds the bytes of a safetensors file: eight bytes of header length, lowest byte first, then
// the JSON header, then filler data. A header of 300 bytes gives 0x2C, 0x01 and six zeros. The
// header is not checked here, which lets the callers describe tensors that contradict the data.
std::string st_file(const std::string& header, size_t data_bytes) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return out + header + std::string(data_bytes, '\x01');
}

TEST(Split, HostileSourceHeaders) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string bytes;
  };
  std::string huge_len(8, '\0');
  huge_len[3] = 0x05;  // 83886080 > 64 MiB
  std::string zero_len(8, '\0');
  // Each row breaks one rule and keeps the others. Four F32 values need 16 bytes, so with 8 bytes
  // of data the offsets run past the end, and with shape [3], which needs 12, shape and offsets
  // disagree. The overflow row asks for 2^32 * 2^32 * 16 = 2^68 elements, more than 64 bits can
  // count. In the reversed row an unsigned 1 - 9 would wrap to a huge size. The literal with zero
  // bytes is given its length, as it would otherwise end at the first zero.
  const Case cases[] = {
      {"zero length", zero_len + "{}"},
      {"length past 64 MiB", huge_len + "{}"},
      {"header past the end", std::string("\x20\0\0\0\0\0\0\0", 8) + "{}"},
      {"not json", st_file("{\"a\":", 0)},
      {"offsets past the end", st_file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8)},
      {"shape disagrees", st_file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", 16)},
      {"overflowing shape",
       st_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})", 16)},
      {"unknown dtype", st_file(R"({"a":{"dtype":"Q9","shape":[4],"data_offsets":[0,16]}})", 16)},
      {"reversed offsets", st_file(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[9,1]}})", 16)},
  };
  for (const Case& c : cases) {
    write_file(dir / "x.safetensors", c.bytes);
    EXPECT_THROW(read_st_header(dir / "x.safetensors"), std::runtime_error) << c.label;
  }
}

// A tiny Llama model, float32, with reproducible random weights.
struct TinyModel {
  ModelConfig config;
  WeightMap weights;
};

// The generator has a fixed seed, so two calls with the same arguments give the same weights. The
// values depend on the order of the draws; moving an emplace line changes each tensor after it.
// The head is drawn last, which is why tied and untied models agree in the rest of their weights.
// Values are drawn as float32 and converted afterwards, so a bfloat16 model is the rounded float32
// one.
TinyModel tiny_llama(bool tied, mx::Dtype dtype = mx::float32) {
  TinyModel m;
  ModelConfig& c = m.config;
  c.architecture = "LlamaForCausalLM";
  c.hidden_size = 32;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.intermediate_size = 48;
  c.vocab_size = 40;
  c.tie_word_embeddings = tied;
  c.rms_norm_eps = 1e-5f;
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 0.2f);
  auto rnd = [&](mx::Shape shape) {
    size_t n = 1;
    for (int32_t d : shape) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (float& x : v) x = nd(rng);
    return mx::astype(mx::array(v, shape, mx::float32), dtype);
  };
  // Norm scales are drawn close to 1, with a spread of 0.2 * 0.1 = 0.02, so that the layers
  // neither wipe out nor blow up the activations, while a norm that was skipped or swapped would
  // still change the logits.
  auto ones = [&](int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = 1.0f + nd(rng) * 0.1f;
    return mx::astype(mx::array(v, {n}, mx::float32), dtype);
  };
  // D is the width of one head, 32 / 4 = 8. The query projection has 4 * 8 = 32 rows, the key and
  // value projections 2 * 8 = 16, since two key-value heads serve four query heads. These shapes
  // have to follow the configuration set above.
  const int H = 32, D = 8;
  m.weights.emplace("model.embed_tokens.weight", rnd({c.vocab_size, H}));
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string P = "model.layers." + std::to_string(i) + ".";
    m.weights.emplace(P + "input_layernorm.weight", ones(H));
    m.weights.emplace(P + "post_attention_layernorm.weight", ones(H));
    m.weights.emplace(P + "self_attn.q_proj.weight", rnd({4 * D, H}));
    m.weights.emplace(P + "self_attn.k_proj.weight", rnd({2 * D, H}));
    m.weights.emplace(P + "self_attn.v_proj.weight", rnd({2 * D, H}));
    m.weights.emplace(P + "self_attn.o_proj.weight", rnd({H, 4 * D}));
    m.weights.emplace(P + "mlp.gate_proj.weight", rnd({48, H}));
    m.weights.emplace(P + "mlp.up_proj.weight", rnd({48, H}));
    m.weights.emplace(P + "mlp.down_proj.weight", rnd({H, 48}));
  }
  m.weights.emplace("model.norm.weight", ones(H));
  // A tied model must have no head tensor at all; its logits come from the embedding matrix.
  if (!tied) m.weights.emplace("lm_head.weight", rnd({c.vocab_size, H}));
  return m;
}

// Widening bfloat16 to float32 loses nothing, so comparing the resulting vectors is as strict as
// comparing the arrays. The converted array keeps a name because the copy reads from its buffer.
std::vector<float> floats(const mx::array& a) {
  const mx::array f = mx::astype(a, mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Seven token ids below the vocabulary size of 40. Both ends of the table, 0 and 39, are among
// them, so an embedding lookup that is off by one row would show.
mx::array prompt() { return mx::array(std::vector<int32_t>{3, 17, 5, 39, 0, 22, 8}, {7}, mx::int32); }

// Runs `first` as the prefill, then two resident decode steps; returns
// every step's logits.
std::vector<std::vector<float>> run_steps(const TinyModel& m, const std::function<mx::array(const mx::array&)>& first) {
  *arch_reset_flag() = true;
  std::vector<std::vector<float>> out;
  out.push_back(floats(first(prompt())));
  // These steps run on the resident weights but continue the cache that the prefill left behind. A
  // streamed prefill with correct logits and a wrongly filled cache would be found out here. The
  // reset flag raised above keeps the cache of an earlier run from leaking in.
  for (int32_t t : {11, 29}) out.push_back(floats(llama::forward(mx::array(std::vector<int32_t>{t}, {1}, mx::int32), m.weights, m.config)));
  return out;
}

TEST(Split, SplitFolderAndResume) {
  TempDir src, out;
  const TinyModel m = tiny_llama(false);
  mx::save_safetensors(src / "model.safetensors", m.weights);
  const LayerLayout layout = resolve_arch_compat("LlamaForCausalLM", false, "");
  const SplitReport r = split_checkpoint(src.path(), out.path(), layout);
  // The report lists the groups sorted by name, so "head" comes second; the order in which a
  // forward loads them is a different one.
  EXPECT_EQ(r.groups, (std::vector<std::string>{"embed", "head", "layer.0", "layer.1", "norm"}));
  uint64_t total = 0;
  for (const auto& [n, a] : m.weights) total += a.nbytes();
  // The total counts tensor data alone; the shard files are larger by their headers.
  EXPECT_EQ(r.total_bytes, total);
  for (const auto& g : r.groups) {
    EXPECT_EQ(read_file(out / (g + ".safetensors.done")), "ok");
    // Every shard reads back with the loader's own checks.
    const auto loaded = mx::load_safetensors(out / (g + ".safetensors")).first;
    for (const auto& [name, a] : loaded) EXPECT_EQ(floats(a), floats(m.weights.at(name))) << name;
  }
  const std::string hdr = read_file(out / "norm.safetensors");
  // The norm group holds a single tensor of 32 float32 values, hence the offsets 0 to 128. The
  // format metadata must follow the tensors as the last key of the header.
  EXPECT_NE(hdr.find("\"data_offsets\":[0,128]},\"__metadata__\":{\"format\":\"pt\"}}"), std::string::npos);
  // A second run rewrites only a group without its marker.
  const auto before = fs::last_write_time(out / "layer.0.safetensors");
  // Without its marker a group counts as unfinished, whatever its shard contains. The shard is
  // overwritten with garbage as well, so that a run which merely put the marker back would fail at
  // the load below.
  fs::remove(out / "layer.1.safetensors.done");
  write_file(out / "layer.1.safetensors", "garbage");
  // Lets the clock move on past the file system's time resolution. Without the pause a needless
  // rewrite of layer.0 could carry the same time as before and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const SplitReport again = split_checkpoint(src.path(), out.path(), layout);
  // The resumed run reports the full set of groups, not just the one it had to write again.
  EXPECT_EQ(again.groups, r.groups);
  EXPECT_EQ(fs::last_write_time(out / "layer.0.safetensors"), before);
  EXPECT_EQ(read_file(out / "layer.1.safetensors.done"), "ok");
  EXPECT_NO_THROW(mx::load_safetensors(out / "layer.1.safetensors"));
  // Tensors are copied, never decoded; no temporary file is left.
  for (const auto& e : fs::directory_iterator(out.path())) EXPECT_EQ(e.path().extension() == ".tmp", false);
}

// ---------------------------------------------------------------- persisters, cache, prefetch

class CountingPersister : public ModelPersister {
 public:
  // Atomic because the prefetch worker may call load_layer on another thread while the test reads
  // the count.
  std::atomic<int> loads{0};
  std::string fail_key;
  // The count goes up before the failure check, so failed attempts are counted too. The one value
  // returned is the length of the key, 1.0 for "b", which lets a caller check that it got a loaded
  // group. With fail_key left empty, no key used here fails.
  GroupMap load_layer(const std::string& key) override {
    ++loads;
    if (key == fail_key) throw std::runtime_error("load failed: " + key);
    GroupMap g;
    g.emplace(key, mx::array(std::vector<float>{static_cast<float>(key.size())}, {1}, mx::float32));
    return g;
  }
  bool split_exists(const std::string&) override { return true; }
};

TEST(LayerCache, LeastRecentlyUsed) {
  auto map = [](float v) {
    GroupMap g;
    g.emplace("t", mx::array(std::vector<float>{v}, {1}, mx::float32));
    return g;
  };
  // With room for two groups the steps run as follows. After a and b are stored, reading a makes b
  // the oldest, so storing c drops b. The two reads that follow leave a older than c; replacing a
  // turns that round, so storing d drops c. The get calls inside the expectations count as uses,
  // and adding or reordering one changes what is evicted later.
  LRULayerCache c(2);
  c.put("a", map(1));
  c.put("b", map(2));
  ASSERT_TRUE(c.get("a"));
  c.put("c", map(3));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.get("b"));
  EXPECT_TRUE(c.get("a"));
  EXPECT_TRUE(c.get("c"));
  // Replacing a cached key evicts nothing and makes it most recent.
  c.put("a", map(9));
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(floats(c.get("a")->at("t"))[0], 9.0f);
  c.put("d", map(4));
  EXPECT_FALSE(c.get("c"));
  // A miss leaves the order alone.
  EXPECT_FALSE(c.get("zz"));
  c.evict("a");
  EXPECT_EQ(c.size(), 1u);
  c.clear();
  EXPECT_EQ(c.size(), 0u);

  auto inner = std::make_unique<CountingPersister>();
  // The tier takes over ownership of the inner persister, so a plain pointer is kept to read its
  // count. It is valid while t lives. The second load of the same key has to be answered from the
  // cache and leave the count at 1.
  CountingPersister* raw = inner.get();
  TieredPersister t(std::move(inner), 3);
  t.load_layer("layer.0");
  t.load_layer("layer.0");
  EXPECT_EQ(raw->loads.load(), 1);
  EXPECT_EQ(t.cache_size(), 1u);
}

// Which files make each persister report a group's shard as present.
TEST(Persisters, ShardPresence) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // created in the split folder
    bool safetensors, int8, nf4, native;
  };
  // A safetensors shard counts as present just when its marker is there too, since a split that
  // was cut short can leave a partial shard behind. The compressed and native formats go by their
  // one file. The four kinds do not see one another's files.
  const Case cases[] = {
      {"nothing", {}, false, false, false, false},
      {"shard without marker", {"layer.0.safetensors"}, false, false, false, false},
      {"shard and marker", {"layer.0.safetensors", "layer.0.safetensors.done"}, true, false, false, false},
      {"marker alone", {"layer.0.safetensors.done"}, false, false, false, false},
      {"int8 shard", {"layer.0.int8.qz"}, false, true, false, false},
      {"nf4 shard", {"layer.0.nf4.qz"}, false, false, true, false},
      {"native shard", {"layer.0.mlx.npz"}, false, false, false, true},
      {"other group's native shard", {"layer.1.mlx.npz"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    TempDir d;
    // The files hold a single byte and no valid shard, so presence must be decided without opening
    // or parsing them.
    for (const char* f : c.files) write_file(d / f, "x");
    SafetensorsPersister st(d.path());
    CompressedPersister i8(d.path(), CompressFormat::Int8);
    CompressedPersister n4(d.path(), CompressFormat::NF4);
    MLXShardPersister native(d.path());
    EXPECT_EQ(st.split_exists("layer.0"), c.safetensors) << c.name;
    EXPECT_EQ(i8.split_exists("layer.0"), c.int8) << c.name;
    EXPECT_EQ(n4.split_exists("layer.0"), c.nf4) << c.name;
    EXPECT_EQ(native.split_exists("layer.0"), c.native) << c.name;
  }
  // The native format has no reader: a load fails whether or not its shard
  // is there, and through the cache nothing is kept.
  TempDir d;
  write_file(d / "layer.0.mlx.npz", "x");
  for (const char* key : {"layer.0", "layer.7"}) {
    // The message is the same for the shard that exists and the one that does not, which shows
    // that a load fails before it looks at the file.
    MLXShardPersister native(d.path());
    try {
      native.load_layer(key);
      ADD_FAILURE() << "no throw for " << key;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "MLXShardPersister::load_layer: not yet implemented");
    }
  }
  // A compressed persister without a codec has no shard to name.
  CompressedPersister none(d.path(), CompressFormat::None);
  // The constructor accepts None; it is the first use that fails. Both calls go through the same
  // naming of the shard file and so give the same message.
  for (const auto& call : std::vector<std::function<void()>>{[&] { none.split_exists("layer.0"); },
                                                             [&] { none.load_layer("layer.0"); }}) {
    try {
      call();
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "compressed_shard_path: CompressFormat::None has no .qz shard");
    }
  }
  // The cache must not keep an entry for a load that threw, or the next request would get an empty
  // group in place of the error. Presence is still answered by the inner persister.
  TieredPersister tiered(std::make_unique<MLXShardPersister>(d.path()), 4);
  EXPECT_THROW(tiered.load_layer("layer.0"), std::runtime_error);
  EXPECT_EQ(tiered.cache_size(), 0u);
  EXPECT_TRUE(tiered.split_exists("layer.0"));
}

TEST(Prefetch, States) {
  CountingPersister p;
  {
    // The load count tells which calls did work. Taking a loads once (1), the two prefetches of a
    // start one load (2), taking b in between loads directly (3), and taking a collects the
    // pending group without a new load. The next prefetch of a (4) is given up for b (5). The
    // count is read after a take wherever a background load could still be running.
    PrefetchWorker w(p);
    w.take("a");  // idle: synchronous
    EXPECT_EQ(p.loads.load(), 1);
    EXPECT_FALSE(w.has_pending("a"));
    w.prefetch("a");
    w.prefetch("a");  // no second load
    EXPECT_TRUE(w.has_pending("a"));
    w.take("b");  // other key: synchronous, a stays pending
    EXPECT_TRUE(w.has_pending("a"));
    w.take("a");
    EXPECT_FALSE(w.has_pending("a"));
    EXPECT_EQ(p.loads.load(), 3);
    w.prefetch("a");
    w.prefetch("b");  // waits for a, drops it
    EXPECT_FALSE(w.has_pending("a"));
    EXPECT_TRUE(w.has_pending("b"));
    EXPECT_EQ(floats(w.take("b").at("b"))[0], 1.0f);
    EXPECT_EQ(p.loads.load(), 5);
  }
  // The count and the failing key are changed after the block has ended and destroyed the first
  // worker. fail_key is a plain string without a lock, so it must not be written while a worker
  // may still be loading.
  p.loads = 0;
  p.fail_key = "x";
  PrefetchWorker w(p);
  w.prefetch("x");
  EXPECT_THROW(w.take("x"), std::runtime_error);
  EXPECT_FALSE(w.has_pending("x"));
  // After a failure the worker remembers the key and does not try it again in the background, so
  // the count stays at 1. The take that follows loads directly, throws to its caller and makes it
  // 2. Asking for another key, y, clears the state.
  w.prefetch("x");  // failed(x): nothing starts
  EXPECT_EQ(p.loads.load(), 1);
  EXPECT_THROW(w.take("x"), std::runtime_error);  // synchronous
  EXPECT_EQ(p.loads.load(), 2);
  w.prefetch("y");
  // The test ends with y still pending. p is declared before w and is therefore destroyed after
  // it, so the persister outlives whatever the worker still has to do.
  EXPECT_TRUE(w.has_pending("y"));
}

// ---------------------------------------------------------------- codecs and .qz

TEST(Codecs, Rounding) {
  // R is the step that one int8 code stands for under a scale of 1. It is given by its bits
  // because the decoded values are compared exactly, and a step that was rounded otherwise would
  // fail the first row.
  const float R = std::bit_cast<float>(0x3C010204u);
  struct Case {
    const char* label;
    std::vector<float> in;
    CompressFormat format;
    std::vector<uint8_t> codes;
    std::vector<float> absmax;
    std::vector<float> out;
  };
  // In the first row the scale is 1, so -1.0 becomes code -127, stored as the byte 0x81, and 0.5
  // becomes 63.5, rounded to 64. NF4 packs two codes into a byte with the earlier element in the
  // low half: -2 and 2 under scale 2 are codes 0 and 15, giving 0xF0, and the lone third element,
  // 0, is code 7, giving 0x07. A block of zeros has scale 0 and must decode to zeros, and an empty
  // input has neither codes nor scales.
  const Case cases[] = {
      {"int8 away from zero", {-1.0f, 0.5f}, CompressFormat::Int8, {0x81, 64}, {1.0f}, {-127.0f * R, 64.0f * R}},
      {"int8 zeros", {0.0f, 0.0f, 0.0f}, CompressFormat::Int8, {0, 0, 0}, {0.0f}, {0, 0, 0}},
      {"int8 empty", {}, CompressFormat::Int8, {}, {}, {}},
      {"nf4 extremes, odd count", {-2.0f, 2.0f, 0.0f}, CompressFormat::NF4, {0xF0, 0x07}, {2.0f}, {-2.0f, 2.0f, 0.0f}},
      {"nf4 zeros", {0.0f, 0.0f}, CompressFormat::NF4, {0x77}, {0.0f}, {0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const QuantBlock b = quantize(c.in.data(), c.in.size(), c.format, {c.in.size()});
    EXPECT_EQ(b.codes, c.codes) << c.label;
    EXPECT_EQ(b.absmax, c.absmax) << c.label;
    EXPECT_TRUE(block_consistent(b)) << c.label;
    EXPECT_EQ(dequantize(b), c.out) << c.label;
  }
  // A scalar (a tensor without dimensions) decodes to one value in either
  // codec, though an NF4 code byte has room for two.
  for (const CompressFormat f : {CompressFormat::Int8, CompressFormat::NF4}) {
    const float one = 1.5f;
    const QuantBlock b = quantize(&one, 1, f, {});
    EXPECT_TRUE(block_consistent(b));
    EXPECT_EQ(dequantize(b).size(), 1u);
  }
  // A tie between two NF4 levels takes the lower code.
  const float mid = (NF4_LEVELS[8] + NF4_LEVELS[9]) / 2;
  const std::vector<float> tie{mid, 1.0f};
  // The second element, 1.0, sets the scale to 1, so mid reaches the level search unchanged. The
  // midpoint is itself rounded to a float and may lie nearer to one level; then there is no tie to
  // test, and the check is left out. The low half of the first byte is the code of mid.
  if ((mid - NF4_LEVELS[8]) == (NF4_LEVELS[9] - mid)) {
    EXPECT_EQ(quantize_nf4(tie.data(), 2, {2}).codes[0] & 0xF, 8);
  }
  // Over Gaussian weights the codecs' relative RMS error is about 0.8 %
  // (int8) and 9 % (nf4).
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 0.2f);
  std::vector<float> gauss(64 * 1024);
  for (float& x : gauss) x = nd(rng);
  for (const auto& [f, bound] : {std::pair{CompressFormat::Int8, 0.01}, std::pair{CompressFormat::NF4, 0.1}}) {
    const std::vector<float> back = dequantize(quantize(gauss.data(), gauss.size(), f, {gauss.size()}));
    ASSERT_EQ(back.size(), gauss.size());
    double err = 0, norm = 0;
    for (size_t i = 0; i < gauss.size(); ++i) {
      err += (back[i] - gauss[i]) * (back[i] - gauss[i]);
      norm += gauss[i] * gauss[i];
    }
    EXPECT_LT(std::sqrt(err / norm), bound) << compress_name(f);
  }
  // 4097 elements under Int8: three blocks.
  std::vector<float> many(4097, 0.25f);
  // The outlier at index 4096 may raise the third scale alone; the first two blocks keep 0.25 and
  // with it their fine steps. The scale is a magnitude, so -3 is recorded as 3.
  many[4096] = -3.0f;
  const QuantBlock b = quantize_int8(many.data(), many.size(), {4097});
  EXPECT_EQ(b.absmax, (std::vector<float>{0.25f, 0.25f, 3.0f}));
  EXPECT_THROW(quantize(many.data(), 1, CompressFormat::None, {1}), std::invalid_argument);
  QuantBlock none;
  EXPECT_THROW(dequantize(none), std::invalid_argument);
  // Decoders never read past what they are given.
  QuantBlock lying;
  // The block claims 1000 elements and brings three scales, but it has a single code byte. Under
  // NF4 one byte holds two values, so two come out: the decoder is bounded by the data, and
  // block_consistent is the check that reports the contradiction.
  lying.format = CompressFormat::NF4;
  lying.block_size = 64;
  lying.shape = {1000};
  lying.codes = {0x12};
  lying.absmax = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(dequantize(lying).size(), 2u);
  EXPECT_FALSE(block_consistent(lying));
  CompressFormat f = CompressFormat::None;
  EXPECT_TRUE(parse_compress_name("NF4", f));
  EXPECT_EQ(f, CompressFormat::NF4);
  EXPECT_FALSE(parse_compress_name("nf-4", f));
  EXPECT_FALSE(parse_compress_name("", f));
  // A name that is not recognised must leave the output as it was, so f still holds the format
  // from the successful parse.
  EXPECT_EQ(f, CompressFormat::NF4);
  EXPECT_TRUE(prefetch_allowed(CompressFormat::None));
  EXPECT_FALSE(prefetch_allowed(CompressFormat::Int8));
  EXPECT_THROW(compressed_shard_path("d", "k", CompressFormat::None), std::runtime_error);
}

// Values decoded by ranges (as the compressed persister splits a record
// across threads) equal the whole record's decoding bit for bit, for every
// cut, for blocks missing scales and without a block size; and the
// persister's arrays hold exactly those values, across its slices.
TEST(Codecs, RangesMatchWholeDecoding) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = nd(rng);
    return v;
  };
  for (const CompressFormat f : {CompressFormat::Int8, CompressFormat::NF4}) {
    const std::vector<float> data = random(1001);
    // 7 * 143 = 1001 is odd, so under NF4 the last byte carries one element and a spare half.
    QuantBlock whole = quantize(data.data(), data.size(), f, {7, 143});
    QuantBlock short_scales = whole;
    // Half of the scales are missing, as in a damaged record. The range decoder has to treat the
    // uncovered blocks exactly as the whole decoder does; the comparison does not say which values
    // those are.
    short_scales.absmax.resize(short_scales.absmax.size() / 2);
    QuantBlock no_block = whole;
    no_block.block_size = 0;
    for (const QuantBlock* b : {&whole, &short_scales, &no_block}) {
      const std::vector<float> want = dequantize(*b);
      ASSERT_EQ(dequantized_count(*b), want.size());
      // Under NF4 an odd cut falls inside a byte: the first call must take its low half and the
      // second its high half. The cuts 63, 64 and 65 lie on and beside a multiple of 64, and 1000
      // leaves a single element for the second call.
      for (const size_t cut : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{333}, size_t{1000}}) {
        // The buffer starts out filled with -7, so an element that neither range writes differs
        // from the expected value and does not pass as a zero.
        std::vector<float> got(want.size(), -7.0f);
        dequantize_range(*b, got.data(), 0, cut);
        dequantize_range(*b, got.data(), cut, got.size() + 5);  // cut to the count
        EXPECT_EQ(got, want) << compress_name(f) << " cut " << cut << " block " << b->block_size;
      }
    }
    // More than one slice of a million values, an odd tail, a repeated name.
    TempDir dir;
    const std::vector<float> big = random((size_t{1} << 20) + 4099);
    const std::vector<float> small = random(5);
    QzRecords records;
    records.emplace_back("big", quantize(big.data(), big.size(), f, {static_cast<uint64_t>(big.size())}));
    records.emplace_back("small", quantize(small.data(), small.size(), f, {5}));
    // A second record named "small" with other data. The group must end up with two tensors, and
    // the value check below expects the earlier record to win.
    records.emplace_back("small", quantize(big.data(), 5, f, {5}));
    write_compressed_shard(compressed_shard_path(dir.path(), "layer.0", f), records, f);
    // The persister is a temporary and is gone after this statement, so the arrays in the group
    // cannot lean on it when their values are read below.
    const GroupMap g = CompressedPersister(dir.path(), f).load_layer("layer.0");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(floats(g.at("big")), dequantize(records[0].second)) << compress_name(f);
    EXPECT_EQ(floats(g.at("small")), dequantize(records[1].second)) << compress_name(f);
  }
}

// Goes through a real file, so the bytes are those the writer leaves on disk. They are read before
// the temporary folder is removed on return.
std::string qz_bytes(const QzRecords& records, CompressFormat f) {
  TempDir dir;
  write_compressed_shard(dir / "x.qz", records, f);
  return read_file(dir / "x.qz");
}

TEST(QzFormat, RoundTripAndLayout) {
  std::vector<float> v(130);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i));
  QzRecords recs;
  recs.emplace_back("w", quantize_nf4(v.data(), v.size(), {10, 13}));
  recs.emplace_back("b", quantize_nf4(v.data(), 2, {2}));
  const std::string bytes = qz_bytes(recs, CompressFormat::NF4);
  // magic, format, count, then "w": name length 1.
  EXPECT_EQ(bytes.substr(0, 4), "QZ01");
  EXPECT_EQ(bytes[4], 2);
  // The record count is four bytes, lowest first. The literal contains zeros and is given its
  // length, or the string would stop after one byte.
  EXPECT_EQ(bytes.substr(5, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(bytes.substr(9, 3), std::string("\x01\0w", 3));
  // The terms follow the record layout: name length 2, name 1, dimension count 1, two dimensions
  // of 4, block size 2, scale count 4, three scales of 4, code count 4, and 130 / 2 = 65 code
  // bytes, 99 in all. The second record comes to 23, so the file has 9 + 99 + 23 = 131 bytes.
  const size_t rec_w = 2 + 1 + 1 + 8 + 2 + 4 + 3 * 4 + 4 + 65;
  const size_t rec_b = 2 + 1 + 1 + 4 + 2 + 4 + 4 + 4 + 1;
  EXPECT_EQ(bytes.size(), 9 + rec_w + rec_b);
  const QzRecords back = parse_compressed_shard(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "t");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, "w");
  EXPECT_EQ(back[0].second.shape, (std::vector<uint64_t>{10, 13}));
  EXPECT_EQ(dequantize(back[0].second), dequantize(recs[0].second));
}

TEST(QzFormat, HostileFiles) {
  std::vector<float> v(8, 1.0f);
  QzRecords recs;
  recs.emplace_back("layer.w", quantize_int8(v.data(), v.size(), {2, 4}));
  const std::string good = qz_bytes(recs, CompressFormat::Int8);
  // Overwrites bytes without changing the file's length, so the offsets listed below stay valid
  // for each row.
  auto patched = [&](size_t at, const std::string& with) {
    std::string b = good;
    b.replace(at, with.size(), with);
    return b;
  };
  // Record layout: 9 header bytes; name len @9, name @11 (7), ndim @18,
  // dims @19, block @27, scale count @29, scales @33, code count @37, codes @41.
  struct Case {
    const char* label;
    std::string bytes;
    const char* message;
  };
  // Every message names the file, and the tensor once its name is read.
  const Case cases[] = {
      {"bad magic", patched(0, "QZ02"), "bad magic in /s/layer.0.int8.qz"},
      {"empty", "", "bad magic in /s/layer.0.int8.qz"},
      {"record count 2^32-1", patched(5, "\xff\xff\xff\xff"), "truncated field in /s/layer.0.int8.qz"},
      {"unknown format", patched(4, "\x07"), "unknown format 7 in /s/layer.0.int8.qz"},
      {"huge name length", patched(9, "\xff\xff"), "truncated name of record 1 in /s/layer.0.int8.qz"},
      {"huge scale count", patched(29, "\xff\xff\xff\x7f"),
       "truncated absmax of tensor 'layer.w' in /s/layer.0.int8.qz"},
      {"huge code count", patched(37, "\xff\xff\xff\xff"), "truncated codes of tensor 'layer.w' in /s/layer.0.int8.qz"},
      {"shape disagrees", patched(19, "\x03"), "tensor 'layer.w' has counts that disagree with its shape in /s/"},
      {"block size disagrees", patched(27, std::string("\x40\0", 2)), "disagree"},
      {"cut in the codes", good.substr(0, good.size() - 1), "truncated codes of tensor 'layer.w' in /s/layer.0.int8.qz"},
      {"cut in a dimension", good.substr(0, 21), "truncated field in /s/layer.0.int8.qz"},
      {"dimensions past the end", patched(18, "\xff"), "truncated field of tensor 'layer.w' in /s/layer.0.int8.qz"},
  };
  for (const Case& c : cases) {
    try {
      parse_compressed_shard(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), "/s/layer.0.int8.qz");
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.label << ": " << e.what();
      // The fixed start of the message tells the reader's own refusals from other runtime errors,
      // for example one thrown by a library underneath.
      EXPECT_TRUE(std::string(e.what()).starts_with("read_compressed_shard: ")) << e.what();
    }
  }
  // An inconsistent record names its tensor.
  try {
    const std::string b = patched(19, "\x03");
    parse_compressed_shard(reinterpret_cast<const uint8_t*>(b.data()), b.size(), "t");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'layer.w'"), std::string::npos);
  }
}

// ---------------------------------------------------------------- the streamed forward

struct SplitModel {
  // The folders are owned here together with the model, so the shards stay on disk for as long as
  // the object lives.
  TempDir src, split;
  TinyModel model;
  LayerLayout layout;
};

// Returned by pointer so that the two temporary folders are never copied. The layout is resolved
// with the same tied flag as the model, because it decides whether a head group is looked for.
std::unique_ptr<SplitModel> split_model(bool tied, mx::Dtype dtype = mx::float32) {
  auto s = std::make_unique<SplitModel>();
  s->model = tiny_llama(tied, dtype);
  mx::save_safetensors(s->src / "model.safetensors", s->model.weights);
  s->layout = resolve_arch_compat("LlamaForCausalLM", tied, "");
  split_checkpoint(s->src.path(), s->split.path(), s->layout);
  return s;
}

TEST(StreamForward, AnswersAsTheResidentForward) {
  for (const bool tied : {false, true}) {
    for (const mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      const auto s = split_model(tied, dtype);
      const TinyModel& m = s->model;
      // The reference run. run_steps raises the reset flag itself, so the reference and the
      // streamed runs each begin with an empty cache, whatever ran before.
      const auto resident = run_steps(m, [&](const mx::array& t) { return llama::forward(t, m.weights, m.config); });
      struct Case {
        const char* label;
        bool ram, prefetch, resident_embed;
      };
      const Case cases[] = {{"ssd", false, false, true},
                            {"ssd prefetch", false, true, true},
                            {"ram prefetch", true, true, true},
                            {"embeddings dropped", false, false, false}};
      // stream_forward is called directly, without select_forward_path. The row that drops the
      // embeddings therefore also runs on the tied model, a pair that mode On would refuse, and it
      // must still give the right logits.
      for (const Case& c : cases) {
        std::unique_ptr<ModelPersister> p = std::make_unique<SafetensorsPersister>(s->split.path());
        // Room for five groups holds the whole untied model: embed, two layers, norm and head.
        // Nothing is evicted in this run.
        if (c.ram) p = std::make_unique<TieredPersister>(std::move(p), 5);
        StreamConfig sc;
        sc.prefetch = c.prefetch;
        sc.resident_embeddings = c.resident_embed;
        const auto streamed =
            run_steps(m, [&](const mx::array& t) { return stream_forward(t, *p, s->layout, m.config, sc); });
        // Compared for exact equality and not within a tolerance: streaming changes where the
        // weights come from and may not change a bit of the result, nor of the two decode steps
        // after it.
        EXPECT_EQ(streamed, resident) << c.label << " tied=" << tied << " dtype=" << mx::dtype_name(dtype);
      }
    }
  }
}

TEST(StreamForward, CompressedShardsWithinTolerance) {
  const auto s = split_model(false);
  const TinyModel& m = s->model;
  const auto resident = run_steps(m, [&](const mx::array& t) { return llama::forward(t, m.weights, m.config); });
  struct Case {
    CompressFormat f;
    float tol;
  };
  for (const Case& c : {Case{CompressFormat::Int8, 0.05f}, Case{CompressFormat::NF4, 0.7f}}) {
    const CompressReport r = compress_split(s->split.path(), s->layout, m.config, c.f);
    // Compression reports its groups in load order, head last, whereas the split's report is
    // sorted by name.
    EXPECT_EQ(r.groups, (std::vector<std::string>{"embed", "layer.0", "layer.1", "norm", "head"}));
    EXPECT_LT(r.compressed_bytes, r.source_bytes);
    CompressedPersister p(s->split.path(), c.f);
    for (const auto& [name, a] : p.load_layer("layer.0")) EXPECT_EQ(a.dtype(), mx::float32) << name;
    const auto streamed =
        run_steps(m, [&](const mx::array& t) { return stream_forward(t, p, s->layout, m.config, StreamConfig{}); });
    ASSERT_EQ(streamed.size(), resident.size());
    // Per step, the logits' error norm relative to their norm: the codec's
    // weight error (about 1 % for int8, 9 % for nf4) grown through the layers.
    float worst = 0;
    // Stays true only if each logit equals the resident one. With lossy shards that would mean the
    // codec's output was never used, for instance because the original shards were read, so the
    // test requires it to end up false.
    bool exact = true;
    for (size_t k = 0; k < resident.size(); ++k) {
      double norm = 0, err = 0;
      for (size_t j = 0; j < resident[k].size(); ++j) {
        norm += static_cast<double>(resident[k][j]) * resident[k][j];
        const double e = static_cast<double>(streamed[k][j]) - resident[k][j];
        err += e * e;
        exact = exact && streamed[k][j] == resident[k][j];
      }
      // The worst of the three steps counts. The two decode steps use the resident weights, so
      // their error comes entirely from the cache that the lossy prefill filled.
      worst = std::max(worst, static_cast<float>(std::sqrt(err / norm)));
    }
    std::printf("%s: worst relative logit error %.4f\n", compress_name(c.f), worst);
    EXPECT_LT(worst, c.tol) << compress_name(c.f);
    EXPECT_FALSE(exact) << "compressed shards were read";
  }
}

TEST(StreamForward, DamageFailsAndRaisesTheReset) {
  const auto s = split_model(false);
  const TinyModel& m = s->model;
  // The context is filled by hand in place of the stage builder, with a persister that lives on
  // this stack; the context merely points to it.
  WeightStreamContext ctx;
  SafetensorsPersister p(s->split.path());
  ctx.persister = &p;
  ctx.layout = s->layout;
  ctx.active = true;
  ctx.forced = true;
  const ForwardDecision d = select_forward_path(&ctx);
  ASSERT_EQ(d.path, 1u);
  // The shard is damaged after the path has been chosen, so the failure arises in the middle of
  // the pass, when layer.0 has already been through the cache.
  write_file(s->split / "layer.1.safetensors", "\x10\0\0\0\0\0\0\0{\"x\":");
  *arch_reset_flag() = true;
  ResidentForward resident = [](const mx::array& t, const WeightMap& w, const ModelConfig& c) {
    return llama::forward(t, w, c);
  };
  EXPECT_THROW(run_prefill(d, prompt(), m.weights, m.config, resident, &ctx), std::runtime_error);
  // The cache then holds part of a prompt. The raised flag makes the next request start afresh
  // instead of continuing from it.
  EXPECT_TRUE(*arch_reset_flag());
  // The path is recorded for a pass that failed as well, so the value tells which forward was
  // tried, not which one succeeded.
  EXPECT_EQ(last_forward_path(), 1u);
  // A group without its input norm is refused.
  SafetensorsPersister p2(s->split.path());
  fs::remove(s->split / "layer.1.safetensors");
  // This shard is a valid file that loads without complaint but lacks one tensor of the layer. The
  // pass has to refuse it and not compute the layer without its norm.
  WeightMap partial;
  for (const auto& [n, a] : m.weights)
    if (n.starts_with("model.layers.1.") && n != "model.layers.1.input_layernorm.weight") partial.emplace(n, a);
  mx::save_safetensors(s->split / "layer.1.safetensors", partial);
  EXPECT_THROW(stream_forward(prompt(), p2, s->layout, m.config, StreamConfig{}), std::runtime_error);
  // The resident path runs the given forward.
  const ForwardDecision none = select_forward_path(nullptr);
  EXPECT_EQ(none.path, 0u);
  *arch_reset_flag() = true;
  run_prefill(none, prompt(), m.weights, m.config, resident, nullptr);
  EXPECT_EQ(last_forward_path(), 0u);
}

TEST(StreamForward, Decisions) {
  struct Case {
    const char* label;
    bool forced, streamable, tied, resident_embed;
    uint32_t path;
    bool fell_back;
    const char* text;  // reason prefix, or the error's
    bool throws;
  };
  // The forced flag decides what an unsuitable model leads to: with it the call throws, without it
  // the decision is path 0 with fell_back set. A tied model without resident embeddings is refused
  // under force but still streams under auto.
  const Case cases[] = {
      {"on, streamable", true, true, false, true, 1, false, "streaming: ", false},
      {"auto, streamable", false, true, false, true, 1, false, "streaming: ", false},
      {"auto, not streamable", false, false, false, true, 0, true, "fell back to resident: architecture '", false},
      {"on, not streamable", true, false, false, true, 0, false, "weight-streaming unsupported: architecture '", true},
      {"on, tied, no resident embeddings", true, true, true, false, 0, false,
       "weight-streaming: non-resident embeddings impossible", true},
      {"auto, tied, no resident embeddings", false, true, true, false, 1, false, "streaming: ", false},
  };
  for (const Case& c : cases) {
    // No persister is set, so the decision has to come from the flags, the layout and the settings
    // alone.
    WeightStreamContext ctx;
    ctx.active = true;
    ctx.forced = c.forced;
    ctx.layout = resolve_arch_compat(c.streamable ? "LlamaForCausalLM" : "Qwen3MoeForCausalLM", c.tied, "");
    ctx.config.resident_embeddings = c.resident_embed;
    if (c.throws) {
      try {
        select_forward_path(&ctx);
        ADD_FAILURE() << c.label;
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << c.label << ": " << e.what();
      }
      continue;
    }
    const ForwardDecision d = select_forward_path(&ctx);
    EXPECT_EQ(d.path, c.path) << c.label;
    EXPECT_EQ(d.fell_back, c.fell_back) << c.label;
    EXPECT_TRUE(d.reason.starts_with(c.text)) << c.label << ": " << d.reason;
  }
  // A context that is present but not active must count as none. Callers may therefore pass on
  // whatever is installed without checking the flag.
  WeightStreamContext inactive;
  EXPECT_EQ(select_forward_path(&inactive).path, 0u);
  // Guards nest and restore.
  WeightStreamContext a, b;
  {
    // Each guard remembers the context it replaced and puts it back, so the inner block ends with
    // a installed again and the outer one with none. This relies on guards being destroyed in
    // reverse order, which block scope ensures.
    ScopedWeightStream ga(&a);
    {
      ScopedWeightStream gb(&b);
      EXPECT_EQ(current_weight_stream(), &b);
    }
    EXPECT_EQ(current_weight_stream(), &a);
  }
  EXPECT_EQ(current_weight_stream(), nullptr);
}

TEST(StreamForward, RequestStage) {
  const auto s = split_model(false);
  TempDir splits, model_dir;
  ::setenv("VNXM_SPLIT_DIR", splits.path().c_str(), 1);
  fs::copy_file(s->src / "model.safetensors", model_dir / "model.safetensors");
  const std::string split = split_dir_for(model_dir.path());
  ModelConfig cfg = s->model.config;
  auto stage = [&](WeightStreamSettings env, const char* body) {
    // The body is the weight_stream object itself, not a whole request that wraps it. cfg is
    // captured by reference.
    return build_stream_stage_with(env, parse_stream_override(json::parse(body)), model_dir.path(), cfg);
  };
  WeightStreamSettings off;
  WeightStreamSettings on;
  on.mode = WeightStreamMode::On;
  // No split folder yet: resident.
  EXPECT_FALSE(stage(on, "{}").context);
  fs::create_directories(split);
  // The split folder holds nothing but the source record, and the rows below still expect a stage.
  // Missing shards are thus not noticed here but when the forward loads them.
  record_source(split, model_dir.path());
  struct Case {
    const char* label;
    WeightStreamSettings env;
    const char* body;
    bool streams, forced, prefetch, ram;
  };
  // The two Auto settings sit on either side of the model: 2^40 bytes is far above its size, and
  // with a budget of 0 any model that has bytes at all is over it.
  WeightStreamSettings big_budget = on;
  big_budget.mode = WeightStreamMode::Auto;
  big_budget.budget_bytes = 1ull << 40;
  WeightStreamSettings auto0 = big_budget;
  auto0.budget_bytes = 0;
  const Case cases[] = {
      {"env off", off, "{}", false, false, false, false},
      {"request on", off, R"({"mode":"on"})", true, true, false, false},
      {"request off over env on", on, R"({"mode":"off"})", false, false, false, false},
      {"auto under the budget", big_budget, "{}", false, false, false, false},
      {"auto over the budget", auto0, "{}", true, false, false, false},
      {"ram with prefetch", off, R"({"mode":"on","tier":"ram","prefetch":true})", true, true, true, true},
      {"nf4 turns prefetch off", off, R"({"mode":"on","compress":"nf4","prefetch":true})", true, true, false, false},
  };
  for (const Case& c : cases) {
    const RequestStreamStage st = stage(c.env, c.body);
    EXPECT_EQ(st.context.has_value(), c.streams) << c.label;
    if (!st.context) continue;
    // The context points at the persister that the stage owns. The persister lives on the heap, so
    // the pointer stays right when the stage is returned or moved, but not after the stage is
    // destroyed.
    EXPECT_EQ(st.context->persister, st.persister.get()) << c.label;
    EXPECT_EQ(st.context->forced, c.forced) << c.label;
    EXPECT_EQ(st.context->config.prefetch, c.prefetch) << c.label;
    EXPECT_EQ(dynamic_cast<TieredPersister*>(st.persister.get()) != nullptr, c.ram) << c.label;
  }
  // A folder without safetensors bytes never streams under auto.
  TempDir empty_model;
  // A folder without weights has a size of 0, which is not over the budget of 0, so even the most
  // willing Auto setting stays resident.
  EXPECT_FALSE(build_stream_stage_with(auto0, {}, empty_model.path(), cfg).context);

  // Mode On for a family that cannot stream is the request's fault, with
  // or without a split folder; Auto answers from resident weights.
  const std::string moe_split = split_dir_for(empty_model.path());
  // The run without a split folder comes first because the second one creates it. Both must give
  // the same refusals: the check has to come before the folder is looked for, or a missing folder
  // would hide the client's mistake behind a resident answer.
  for (const bool with_split : {false, true}) {
    if (with_split) {
      fs::copy_file(s->src / "model.safetensors", empty_model / "model.safetensors");
      fs::create_directories(moe_split);
      record_source(moe_split, empty_model.path());
    }
    struct Refusal {
      const char* label;
      const char* architecture;
      int32_t experts;
      bool tied;
      const char* body;
      const char* message;  // empty: not refused
    };
    const Refusal refusals[] = {
        {"mixture of experts", "Qwen3MoeForCausalLM", 8, false, R"({"mode":"on"})",
         "weight-streaming unsupported: architecture 'Qwen3MoeForCausalLM'"},
        {"hybrid", "Qwen3_5ForConditionalGeneration", 0, false, R"({"mode":"on"})",
         "weight-streaming unsupported: architecture 'Qwen3_5ForConditionalGeneration'"},
        {"tied without resident embeddings", "LlamaForCausalLM", 0, true,
         R"({"mode":"on","resident_embeddings":false})", "weight-streaming: non-resident embeddings impossible"},
        {"auto on mixture of experts", "Qwen3MoeForCausalLM", 8, false, R"({"mode":"auto"})", ""},
        {"llama", "LlamaForCausalLM", 0, false, R"({"mode":"on"})", ""},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(r.label) + (with_split ? ", split folder present" : ", no split folder"));
      ModelConfig other = cfg;
      other.architecture = r.architecture;
      other.num_experts = r.experts;
      other.tie_word_embeddings = r.tied;
      try {
        const RequestStreamStage st =
            build_stream_stage_with(off, parse_stream_override(json::parse(r.body)), empty_model.path(), other);
        // Reached just when nothing was thrown, so the row must be one that expects no refusal.
        EXPECT_STREQ(r.message, "");
      } catch (const WeightStreamRefused& e) {
        // Any text starts with an empty string, so the second condition is needed to fail a row
        // that expected no refusal and got one. Another kind of exception is not caught here and
        // fails the test.
        EXPECT_TRUE(std::string(e.what()).starts_with(r.message) && *r.message != '\0') << e.what();
      }
    }
  }
  ::unsetenv("VNXM_SPLIT_DIR");
}

// A split folder, or the root holding it, that another user owns or can
// write is never read: mode On fails naming it, Auto stays resident.
TEST(StreamForward, SplitFoldersOfOthersAreRefused) {
  const auto s = split_model(false);
  TempDir top, model_dir;
  fs::copy_file(s->src / "model.safetensors", model_dir / "model.safetensors");
  // The split folders' root lies one level below `top`, a parent of it.
  const std::string root = top / "root";
  fs::create_directories(root);
  ::setenv("VNXM_SPLIT_DIR", root.c_str(), 1);
  const std::string split = split_dir_for(model_dir.path());
  fs::create_directories(split);
  ::chmod(split.c_str(), 0755);
  WeightStreamSettings on, auto0;
  on.mode = WeightStreamMode::On;
  auto0.mode = WeightStreamMode::Auto;
  // Holds the folder that the link cases point the split folder at. It lies outside `top`, so the
  // modes set there do not affect it.
  TempDir elsewhere;
  const std::string linked = elsewhere / "target";
  fs::create_directories(linked);
  struct Case {
    const char* label;
    std::function<void()> arrange;
    const char* problem;  // empty: read
  };
  // Giving a file to another user or group takes root. Without root the chown is skipped, the
  // folder remains acceptable, and the same rows expect no problem.
  const bool root_user = ::geteuid() == 0;
  // Write permission on a parent matters because it lets others rename the folder and put their
  // own in its place. The sticky bit prevents that for entries they do not own, so mode 01777 is
  // accepted on the root and above it, while 0777 is not. Shards and markers are judged one by
  // one, and a shard that is a link is refused even though its target is ours.
  const Case cases[] = {
      {"ours, 0755", [] {}, ""},
      {"split open to everyone", [&] { ::chmod(split.c_str(), 0777); }, "is writable by other users"},
      {"split writable by others only", [&] { ::chmod(split.c_str(), 0757); }, "is writable by other users"},
      {"root open to everyone", [&] { ::chmod(root.c_str(), 0777); }, "is writable by other users"},
      {"root open to everyone but sticky", [&] { ::chmod(root.c_str(), 01777); }, ""},
      {"a parent of the root open to everyone", [&] { ::chmod(top.path().c_str(), 0777); },
       "is writable by other users"},
      {"a parent of the root open to everyone but sticky", [&] { ::chmod(top.path().c_str(), 01777); }, ""},
      {"a shard open to everyone",
       [&] {
         write_file(split + "/layer.0.safetensors", "x");
         ::chmod((split + "/layer.0.safetensors").c_str(), 0666);
       },
       "layer.0.safetensors is writable by other users"},
      {"a marker writable by another group",
       [&] {
         write_file(split + "/layer.0.safetensors.done", "ok");
         ::chmod((split + "/layer.0.safetensors.done").c_str(), 0664);
         if (root_user) (void)::chown((split + "/layer.0.safetensors.done").c_str(), 0, 65534);
       },
       root_user ? "layer.0.safetensors.done is writable by another group" : ""},
      {"a shard a link", [&] { fs::create_symlink(s->src / "model.safetensors", split + "/layer.0.safetensors"); },
       "layer.0.safetensors is neither a file nor a folder"},
      {"a shard of another user",
       [&] {
         write_file(split + "/embed.safetensors", "x");
         if (root_user) (void)::chown((split + "/embed.safetensors").c_str(), 65534, 65534);
       },
       root_user ? "embed.safetensors is owned by another user" : ""},
      {"split a link to an open folder",
       [&] {
         // remove takes an empty folder only, which the split folder still is at this point: the
         // source record is written after the arrangement, and then through the link into the
         // target.
         fs::remove(split);
         ::chmod(linked.c_str(), 0777);
         fs::create_directory_symlink(linked, split);
       },
       "is writable by other users"},
      {"split a link to a folder of ours",
       [&] {
         fs::remove(split);
         ::chmod(linked.c_str(), 0700);
         ::chmod(elsewhere.path().c_str(), 0700);
         fs::create_directory_symlink(linked, split);
       },
       ""},
      {"split of another user", [&] { if (root_user) (void)::chown(split.c_str(), 65534, 65534); },
       root_user ? "is owned by another user" : ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from the same state: an empty folder of ours in place of whatever the last
    // row left, and the three modes set back. A change made by one row would otherwise cause the
    // refusal expected of the next.
    if (fs::is_symlink(split)) fs::remove(split);
    fs::remove_all(split);
    fs::create_directories(split);
    ::chmod(split.c_str(), 0755);
    ::chmod(root.c_str(), 0700);
    ::chmod(top.path().c_str(), 0700);
    if (root_user) (void)::chown(split.c_str(), 0, 0);
    c.arrange();
    // Recorded last so that the folder is in order apart from what the row arranged. A folder
    // without a source record is refused for that reason too, and the accepted rows would fail.
    record_source(split, model_dir.path());
    const std::string problem = split_folder_problem(split);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
      const RequestStreamStage st = build_stream_stage_with(on, {}, model_dir.path(), s->model.config);
      EXPECT_TRUE(st.context.has_value());
      continue;
    }
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    try {
      (void)build_stream_stage_with(on, {}, model_dir.path(), s->model.config);
      ADD_FAILURE() << "mode on read the folder";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("weight streaming: split folder refused: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    }
    // Auto must not fail the request, so the one sign of the refusal is the line on standard
    // error. The capture has to start before the call and is ended by reading it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build_stream_stage_with(auto0, {}, model_dir.path(), s->model.config).context.has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("split folder refused"), std::string::npos);
  }
  if (fs::is_symlink(split)) fs::remove(split);
  ::chmod(root.c_str(), 0700);
  ::chmod(top.path().c_str(), 0700);
  ::unsetenv("VNXM_SPLIT_DIR");
}

// A split folder made from other weights than the model's is never read:
// mode On fails naming it, Auto stays resident; vnxm-tool split writes it
// anew from the weights as they are.
TEST(StreamForward, StaleSplitFoldersAreRefusedAndRebuilt) {
  TempDir root, model_dir;
  ::setenv("VNXM_SPLIT_DIR", root.path().c_str(), 1);
  const TinyModel m = tiny_llama(false);
  const std::string weights = model_dir / "model.safetensors";
  mx::save_safetensors(weights, m.weights);
  const LayerLayout layout = resolve_arch_compat("LlamaForCausalLM", false, "");
  const std::string split = split_dir_for(model_dir.path());
  WeightStreamSettings on, auto0;
  on.mode = WeightStreamMode::On;
  auto0.mode = WeightStreamMode::Auto;
  // Other weights of the same names and shapes: the split's groups would
  // still load, and answer wrongly.
  WeightMap other = m.weights;
  // Just the final norm differs, with the same name and shape, so no check of names, shapes or
  // sizes could tell the two models apart.
  other.insert_or_assign("model.norm.weight", mx::full({32}, 3.0f));
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* why;  // empty: the split stands for the weights
  };
  const Case cases[] = {
      {"unchanged", [] {}, ""},
      {"model.safetensors replaced by other weights",
       [&] {
         mx::save_safetensors(model_dir / "new.safetensors", other);
         fs::rename(model_dir / "new.safetensors", weights);
       },
       "was made from other weights"},
      {"rewritten in place with its time kept",
       [&] {
         // The time is read before the write and restored after the close, because closing writes
         // out the buffered byte and would set a new time. Size and modification time are then as
         // before, and the fingerprint has to notice the change by something else. Byte 9 is the
         // second byte of the JSON header, after the eight length bytes.
         const auto when = fs::last_write_time(weights);
         std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(9);
         f.put('#');
         f.close();
         fs::last_write_time(weights, when);
       },
       "was made from other weights"},
      {"touched", [&] { fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::seconds(5)); },
       "was made from other weights"},
      {"grown", [&] { std::ofstream(weights, std::ios::app | std::ios::binary) << '\0'; },
       "was made from other weights"},
      {"sharded instead",
       [&] {
         write_file(model_dir / "model.safetensors.index.json", "{}");
         mx::save_safetensors(model_dir / "model-00001-of-00001.safetensors", m.weights);
       },
       "was made from other weights"},
      {"no source recorded", [&] { fs::remove(split + "/" + kSplitSourceFile); }, "records no source weights"},
      {"a source record that is no fingerprint", [&] { write_file(split + "/" + kSplitSourceFile, "stale\n"); },
       "records no source weights"},
      {"the model's weights gone", [&] { fs::remove(weights); }, "was made from other weights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the sharded row, then saves and splits again. A split left stale by the previous row
    // has to be rebuilt by this call, which the assertion that follows confirms before the next
    // change is made.
    fs::remove_all(model_dir / "model.safetensors.index.json");
    fs::remove_all(model_dir / "model-00001-of-00001.safetensors");
    mx::save_safetensors(weights, m.weights);
    split_checkpoint(model_dir.path(), split, layout);
    ASSERT_EQ(stale_split_problem(split, model_dir.path()), "");
    c.change();
    const std::string why = stale_split_problem(split, model_dir.path());
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
      EXPECT_TRUE(build_stream_stage_with(on, {}, model_dir.path(), m.config).context.has_value());
      continue;
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    try {
      (void)build_stream_stage_with(on, {}, model_dir.path(), m.config);
      ADD_FAILURE() << "mode on read a stale split";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("weight streaming: split folder refused: "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build_stream_stage_with(auto0, {}, model_dir.path(), m.config).context.has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("split folder refused"), std::string::npos);
  }

  // A split over a stale folder writes every group anew from the weights as
  // they are, and drops what was made from the old ones.
  fs::remove_all(model_dir / "model.safetensors.index.json");
  fs::remove_all(model_dir / "model-00001-of-00001.safetensors");
  mx::save_safetensors(weights, m.weights);
  split_checkpoint(model_dir.path(), split, layout);
  // Stands for a compressed shard made from the old weights. It has no source record of its own,
  // so a rebuild that left it in place would pair it with the new fingerprint and let it be
  // served.
  write_file(split + "/layer.0.int8.qz", "old");
  mx::save_safetensors(model_dir / "new.safetensors", other);
  fs::rename(model_dir / "new.safetensors", weights);
  const SplitReport r = split_checkpoint(model_dir.path(), split, layout);
  EXPECT_EQ(r.groups, (std::vector<std::string>{"embed", "head", "layer.0", "layer.1", "norm"}));
  EXPECT_EQ(stale_split_problem(split, model_dir.path()), "");
  EXPECT_FALSE(fs::exists(split + "/layer.0.int8.qz"));
  // Reading the norm back shows that the group was written again from the new file; its old marker
  // alone would have let a resumed split skip it.
  const auto norm = mx::load_safetensors(split + "/norm.safetensors").first;
  EXPECT_EQ(floats(norm.at("model.norm.weight")), floats(other.at("model.norm.weight")));

  // Weights this process loaded before the folder's files changed are what
  // it serves: a split of the new files does not stand for them.
  mx::save_safetensors(weights, m.weights);
  const WeightMap loaded = load_weights(model_dir.path());
  split_checkpoint(model_dir.path(), split, layout);
  EXPECT_EQ(stale_split_problem(split, model_dir.path()), "");
  mx::save_safetensors(model_dir / "new.safetensors", other);
  fs::rename(model_dir / "new.safetensors", weights);
  split_checkpoint(model_dir.path(), split, layout);
  EXPECT_NE(stale_split_problem(split, model_dir.path()).find("was made from other weights"), std::string::npos);
  ::unsetenv("VNXM_SPLIT_DIR");
}

// Splitting refuses to write where another user could plant groups.
TEST(Split, RefusesFoldersOthersCanWrite) {
  TempDir src, top;
  const TinyModel m = tiny_llama(false);
  mx::save_safetensors(src / "model.safetensors", m.weights);
  const LayerLayout layout = resolve_arch_compat("LlamaForCausalLM", false, "");
  struct Case {
    const char* what;
    mode_t top_mode;
    bool exists;  // the split folder exists before
    mode_t split_mode;
    bool refused;
  };
  // The rows without a folder make the split create two levels below `top`, so it is the mode of
  // `top` that counts. Mode 0702 grants others write access without read access, and that is
  // enough to be refused.
  const Case cases[] = {
      {"ours", 0700, false, 0700, false},
      {"under a folder open to everyone", 0777, false, 0700, true},
      {"under a sticky folder open to everyone", 01777, false, 0700, false},
      {"an existing folder open to everyone", 0700, true, 0777, true},
      {"an existing folder writable by others", 0700, true, 0702, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = top / "splits/model";
    // Removes what the previous row wrote, so that a shard found after this row can come from this
    // row alone.
    fs::remove_all(top / "splits");
    ::chmod(top.path().c_str(), c.top_mode);
    if (c.exists) {
      fs::create_directories(out);
      ::chmod(out.c_str(), c.split_mode);
    }
    try {
      split_checkpoint(src.path(), out, layout);
      EXPECT_FALSE(c.refused);
      EXPECT_TRUE(split_exists(out + "/layer.0.safetensors"));
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_NE(std::string(e.what()).find("checkpoint split: split folder refused: "), std::string::npos) << e.what();
      // The refusal must come before the first write: no shard may be left in a folder that others
      // can change.
      EXPECT_FALSE(fs::exists(out + "/layer.0.safetensors"));
    }
    ::chmod(top.path().c_str(), 0700);
  }
}

TEST(StreamMetrics, RowsAndReport) {
  const auto s = split_model(false);
  const TinyModel& m = s->model;
  SafetensorsPersister p(s->split.path());
  // Recording is switched on for the whole process, so it is reset and switched off again below;
  // otherwise later tests would add their own rows.
  wsm::set_enabled(true);
  StreamConfig sc;
  sc.prefetch = true;
  *arch_reset_flag() = true;
  stream_forward(prompt(), p, s->layout, m.config, sc);
  std::vector<std::string> names;
  std::vector<bool> hits;
  for (const auto& r : wsm::rows()) {
    names.push_back(r.name);
    hits.push_back(r.prefetch_hit);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"embed", "layer.0", "layer.1", "norm", "head"}));
  // A hit needs an earlier layer during which the group could be loaded. With two layers that is
  // true of layer.1 alone; embed, layer.0, norm and head are loaded when they are needed.
  EXPECT_EQ(hits, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_GT(wsm::peak_rss(), 0u);
  char* buf = nullptr;
  size_t len = 0;
  // Lets the report print to memory. buf and len are dependable after the stream is closed, and
  // the buffer then belongs to the caller and has to be freed, once for each of the two reports.
  FILE* f = open_memstream(&buf, &len);
  wsm::report(f);
  std::fclose(f);
  const std::string text(buf, len);
  std::free(buf);
  EXPECT_NE(text.find("  layer.1      y "), std::string::npos) << text;
  EXPECT_NE(text.find("TTFT / prefill:"), std::string::npos);
  wsm::reset();
  wsm::set_enabled(false);
  EXPECT_EQ(wsm::peak_rss(), 0u);
  f = open_memstream(&buf, &len);
  wsm::report(f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len), "[stream-metrics] no rows (profile OFF?)\n");
  std::free(buf);
}

// With prefetch the next layer's group is loading while this layer
// computes: a layer that fails to compute has already started the next
// load (issued after the computation, it would never be).
TEST(Prefetch, NextGroupLoadsDuringThisLayer) {
  const auto s = split_model(false);
  // Layer 0 without its input norm: the shard loads, and the failure comes in the computation.
  // That places the error after the point where the next load should already have started.
  WeightMap broken;
  for (const auto& [n, a] : s->model.weights)
    if (n.starts_with("model.layers.0.") && n != "model.layers.0.input_layernorm.weight") broken.emplace(n, a);
  fs::remove(s->split / "layer.0.safetensors");
  mx::save_safetensors(s->split / "layer.0.safetensors", broken);
  // Notes the key of each load and passes the call on. The lock is needed because a prefetched
  // load runs on another thread than the direct ones, and it is released before the slow read so
  // that the loads do not wait for each other.
  struct Recording : ModelPersister {
    SafetensorsPersister inner;
    std::mutex mu;
    std::vector<std::string> keys;
    explicit Recording(const std::string& f) : inner(f) {}
    GroupMap load_layer(const std::string& key) override {
      {
        std::lock_guard<std::mutex> lock(mu);
        keys.push_back(key);
      }
      return inner.load_layer(key);
    }
    bool split_exists(const std::string& key) override { return inner.split_exists(key); }
  };
  for (const bool prefetch : {false, true}) {
    Recording p(s->split.path());
    StreamConfig sc;
    sc.prefetch = prefetch;
    *arch_reset_flag() = true;
    EXPECT_THROW(stream_forward(prompt(), p, s->layout, s->model.config, sc), std::runtime_error);
    // Without prefetch the failure in layer.0 ends the pass before layer.1 is asked for. With
    // prefetch layer.1 has to be in the list, which is possible just when its load was started
    // before layer.0 was computed.
    const std::vector<std::string> want =
        prefetch ? std::vector<std::string>{"embed", "layer.0", "layer.1"} : std::vector<std::string>{"embed", "layer.0"};
    EXPECT_EQ(p.keys, want) << "prefetch=" << prefetch;
  }
}

}  // namespace
}  // namespace vnxp
