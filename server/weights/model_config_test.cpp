/*
 * Writes short config.json texts into a temporary directory, reads them back through load_config
 * and checks either the ModelConfig that results or the text of the exception. The fixture owns
 * the directory, and its load helper carries a test's JSON to the loader. Most checks are tables
 * walked by a loop, with SCOPED_TRACE naming the row that failed. The tests go from defaults and
 * field rules through llama3 rope scaling to values that must be refused with the field named. The
 * same file is overwritten for every row, so a row must hold its whole config.
 */
#include "server/weights/model_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace vnxp {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test and calls SetUp and TearDown around its
// body, so a test starts with an empty directory and sees no config.json written by an earlier
// one.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart. Tests within one process
    // get the same path again, which works because they run one after another and TearDown removes
    // the directory in between.
    dir_ = fs::temp_directory_path() / ("vnxp_cfg_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Exceptions from load_config pass straight through to the caller; the tests for refused values
  // depend on that.
  ModelConfig load(const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load_config opens the file. Opening it also truncates, so a short text after a long one
    // leaves no old tail behind.
    std::ofstream(dir_ / "config.json") << text;
    return load_config(dir_.string());
  }
  fs::path dir_;
};

// Pins what a caller sees for absent keys. Absent token ids read as -1, because 0 could be a real
// id, while head_dim, bits and sliding_window use 0.
TEST_F(ConfigDir, EmptyObjectGivesDefaults) {
  const ModelConfig c = load("{}");
  EXPECT_EQ(c.architecture, "");
  EXPECT_EQ(c.max_position_embeddings, 4096);
  EXPECT_EQ(c.head_dim, 0);
  EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-6f);
  EXPECT_FLOAT_EQ(c.rope_theta, 10000.0f);
  EXPECT_FLOAT_EQ(c.partial_rotary_factor, 1.0f);
  EXPECT_EQ(c.group_size, 64);
  EXPECT_EQ(c.quant_mode, "affine");
  EXPECT_EQ(c.bits, 0);
  EXPECT_EQ(c.eos_token_id, -1);
  EXPECT_TRUE(c.eos_token_ids.empty());
  EXPECT_EQ(c.bos_token_id, -1);
  EXPECT_EQ(c.pad_token_id, -1);
  EXPECT_TRUE(c.norm_topk_prob);
  EXPECT_FALSE(c.rope_traditional);
  EXPECT_FALSE(c.mla.has_value());
  EXPECT_EQ(c.sliding_window, 0);
  // No layer_types were given, so index 3 lies past the end of the list and must yield the
  // fallback instead of failing.
  EXPECT_EQ(c.layer_type(3), "full_attention");
}

struct Case {
  // Shown by SCOPED_TRACE when a check fails; it plays no part in the loading.
  const char* name;
  const char* json;
  // Each row brings its own lambda, and std::function gives these different closure types one type
  // that an array can hold.
  std::function<void(const ModelConfig&)> check;
};

TEST_F(ConfigDir, FieldRules) {
  const Case cases[] = {
      {"llama basics",
       R"({"architectures":["LlamaForCausalLM","X"],"model_type":"llama","hidden_size":4096,
           "num_hidden_layers":32,"num_attention_heads":32,"intermediate_size":11008,"vocab_size":32000,
           "rms_norm_eps":1e-5,"rope_theta":500000.0,"eos_token_id":2,"bos_token_id":1})",
       [](const ModelConfig& c) {
         EXPECT_EQ(c.architecture, "LlamaForCausalLM");
         EXPECT_EQ(c.model_type, "llama");
         // The JSON has no num_key_value_heads, so the expected value is the attention head count,
         // 32.
         EXPECT_EQ(c.num_key_value_heads, 32);
         // Not given in the JSON either: derived as hidden_size / num_attention_heads, 4096 / 32 =
         // 128. The next row shows that an explicit null turns this derivation off and gives 0.
         EXPECT_EQ(c.head_dim, 128);
         EXPECT_FLOAT_EQ(c.rms_norm_eps, 1e-5f);
         EXPECT_FLOAT_EQ(c.rope_theta, 500000.0f);
         EXPECT_EQ(c.eos_token_id, 2);
         // A single id must also appear as a list of one, so code that reads the list and code
         // that reads the scalar agree.
         EXPECT_EQ(c.eos_token_ids, std::vector<int32_t>{2});
         EXPECT_EQ(c.bos_token_id, 1);
         EXPECT_TRUE(c.is_eos(2));
         EXPECT_FALSE(c.is_eos(1));
       }},
      {"head_dim null is 0", R"({"hidden_size":4096,"num_attention_heads":32,"head_dim":null})",
       [](const ModelConfig& c) { EXPECT_EQ(c.head_dim, 0); }},
      {"fractional numbers truncate", R"({"hidden_size":7.9,"num_hidden_layers":-2.5,"vocab_size":"12"})",
       [](const ModelConfig& c) {
         EXPECT_EQ(c.hidden_size, 7);
         // Truncation goes toward zero: -2.5 becomes -2, where rounding down would give -3.
         EXPECT_EQ(c.num_hidden_layers, -2);
         // A string is not parsed as a number here; "12" counts as 0 and nothing is thrown. Fields
         // such as rope_theta are stricter and refuse a string, as the later tests show.
         EXPECT_EQ(c.vocab_size, 0);
       }},
      {"eos list keeps every id", R"({"eos_token_id":[128001,128008,128009]})",
       [](const ModelConfig& c) {
         // With a list, the scalar field takes the first entry and the list field keeps all three.
         EXPECT_EQ(c.eos_token_id, 128001);
         EXPECT_EQ(c.eos_token_ids, (std::vector<int32_t>{128001, 128008, 128009}));
         for (int id : {128001, 128008, 128009}) EXPECT_TRUE(c.is_eos(id));
         EXPECT_FALSE(c.is_eos(0));
       }},
      {"quantization without bits", R"({"quantization":{"group_size":32}})",
       [](const ModelConfig& c) {
         // group_size is read even when bits is missing, and bits then stays at its default of 0.
         EXPECT_EQ(c.bits, 0);
         EXPECT_EQ(c.group_size, 32);
         EXPECT_EQ(c.quant_mode, "affine");
       }},
      {"quantization full", R"({"quantization":{"bits":4,"group_size":64,"mode":"affine"}})",
       [](const ModelConfig& c) {
         EXPECT_EQ(c.bits, 4);
         EXPECT_EQ(c.group_size, 64);
       }},
      {"rope_parameters hide flat keys",
       R"({"rope_parameters":{"rope_theta":1000000},"partial_rotary_factor":0.25})",
       [](const ModelConfig& c) {
         EXPECT_FLOAT_EQ(c.rope_theta, 1e6f);
         // The flat 0.25 must not leak in: once rope_parameters exists, a key missing from it
         // falls back to the default 1.0, not to the top-level value.
         EXPECT_FLOAT_EQ(c.partial_rotary_factor, 1.0f);
       }},
      {"flat partial rotary", R"({"partial_rotary_factor":0.5})",
       [](const ModelConfig& c) { EXPECT_FLOAT_EQ(c.partial_rotary_factor, 0.5f); }},
      {"text_config section",
       R"({"hidden_size":1,"eos_token_id":5,"pad_token_id":3,"quantization":{"bits":8},
           "text_config":{"hidden_size":64,"eos_token_id":[7,8],"layer_types":["linear_attention","full_attention"]}})",
       [](const ModelConfig& c) {
         // Where both levels have a key, text_config wins: 64 over 1 here, and the list [7,8] over
         // 5 below.
         EXPECT_EQ(c.hidden_size, 64);
         EXPECT_EQ(c.eos_token_id, 7);
         EXPECT_EQ(c.eos_token_ids, (std::vector<int32_t>{7, 8}));
         // Keys that stand only at the top level, here pad_token_id and quantization, must still
         // be found when a text_config is present.
         EXPECT_EQ(c.pad_token_id, 3);
         EXPECT_EQ(c.bits, 8);
         EXPECT_EQ(c.layer_types.size(), 2u);
         EXPECT_EQ(c.layer_type(0), "linear_attention");
         // Index 5 is past the two listed layers, so this is the fallback and not the second
         // entry.
         EXPECT_EQ(c.layer_type(5), "full_attention");
       }},
      {"top-level tie true wins", R"({"tie_word_embeddings":true,"text_config":{"tie_word_embeddings":false}})",
       [](const ModelConfig& c) { EXPECT_TRUE(c.tie_word_embeddings); }},
      {"inner tie true overrides false", R"({"tie_word_embeddings":false,"text_config":{"tie_word_embeddings":true}})",
       [](const ModelConfig& c) { EXPECT_TRUE(c.tie_word_embeddings); }},
      {"mla engaged", R"({"kv_lora_rank":512,"qk_rope_head_dim":64,"qk_nope_head_dim":128,"v_head_dim":128,
                          "rope_scaling":{"factor":40,"mscale_all_dim":0.707}})",
       [](const ModelConfig& c) {
         // ASSERT leaves the lambda when the optional is empty, so the lines below never
         // dereference nothing.
         ASSERT_TRUE(c.mla.has_value());
         // q_lora_rank is absent from the JSON and is not one of the keys latent attention
         // requires, so 0 is accepted.
         EXPECT_EQ(c.mla->q_lora_rank, 0);
         EXPECT_FLOAT_EQ(c.mla->factor, 40.0f);
         // Default used because rope_scaling gives only factor and mscale_all_dim.
         EXPECT_FLOAT_EQ(c.mla->beta_fast, 32.0f);
         EXPECT_FLOAT_EQ(c.mla->mscale_all_dim, 0.707f);
       }},
      {"vision", R"({"image_token_id":9,"vision_config":{"model_type":"qwen3_5","patch_size":16,"image_token_id":4}})",
       [](const ModelConfig& c) {
         EXPECT_EQ(c.vision_model_type, "qwen2_5_vl");
         EXPECT_EQ(c.patch_size, 16);
         // The top-level id 9 takes precedence over the 4 inside vision_config.
         EXPECT_EQ(c.image_token_id, 9);
       }},
      {"image id ignored without vision", R"({"image_token_id":9})",
       [](const ModelConfig& c) { EXPECT_EQ(c.image_token_id, -1); }},
      {"mistral window", R"({"architectures":["MistralForCausalLM"],"sliding_window":4096})",
       [](const ModelConfig& c) { EXPECT_EQ(c.sliding_window, 4096); }},
      {"window null", R"({"sliding_window":null})", [](const ModelConfig& c) { EXPECT_EQ(c.sliding_window, 0); }},
      {"window switched off", R"({"sliding_window":4096,"use_sliding_window":false})",
       [](const ModelConfig& c) { EXPECT_EQ(c.sliding_window, 0); }},
      {"moe", R"({"num_experts":8,"num_experts_per_tok":2,"norm_topk_prob":false,"routed_scaling_factor":2.5})",
       [](const ModelConfig& c) {
         EXPECT_EQ(c.num_experts, 8);
         EXPECT_EQ(c.num_experts_per_tok, 2);
         // The default is true, so only an explicit false shows that the key is read.
         EXPECT_FALSE(c.norm_topk_prob);
         EXPECT_FLOAT_EQ(c.routed_scaling_factor, 2.5f);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Nothing catches an exception here, so a row that is refused ends the test and the rows after
    // it do not run.
    tc.check(load(tc.json));
  }
}

TEST_F(ConfigDir, Llama3RopeScaling) {
  const struct {
    const char* json;
    // Whether llama3_rope must be filled in; when false, the numbers of the row are placeholders
    // and are not compared.
    bool set;
    float factor, low, high, original;
  } cases[] = {
      {R"({"rope_scaling":{"rope_type":"llama3","factor":32.0,"low_freq_factor":1.0,"high_freq_factor":4.0,)"
       R"("original_max_position_embeddings":8192}})",
       true, 32, 1, 4, 8192},
      // The older key name, and defaults for the values left out.
      {R"({"rope_scaling":{"type":"llama3","factor":16}})", true, 16, 1, 4, 8192},
      // Newer checkpoints keep everything rotary under "rope_parameters".
      {R"({"rope_parameters":{"rope_theta":500000,"rope_type":"llama3","factor":8,"low_freq_factor":2,)"
       R"("high_freq_factor":8,"original_max_position_embeddings":4096}})",
       true, 8, 2, 8, 4096},
      {R"({"rope_scaling":{"rope_type":"linear","factor":2}})", false, 0, 0, 0, 0},
      {R"({"rope_scaling":null})", false, 0, 0, 0, 0},
      {R"({"rope_scaling":"llama3"})", false, 0, 0, 0, 0},
      // Only the scaling objects name a scaling.
      {R"({"rope_type":"llama3","factor":8})", false, 0, 0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const ModelConfig c = load(tc.json);
    // ASSERT rather than EXPECT, since the checks below dereference the optional. A mismatch ends
    // the whole test.
    ASSERT_EQ(c.llama3_rope.has_value(), tc.set);
    if (!tc.set) continue;
    // Exact comparison is fine because the numbers in the table are small whole numbers, which a
    // float holds without rounding.
    EXPECT_EQ(c.llama3_rope->factor, tc.factor);
    EXPECT_EQ(c.llama3_rope->low_freq_factor, tc.low);
    EXPECT_EQ(c.llama3_rope->high_freq_factor, tc.high);
    EXPECT_EQ(c.llama3_rope->original_max_position_embeddings, tc.original);
  }
}

// Values the forward passes divide by or take logarithms of, and numbers
// JSON cannot hold, are refused at load with the field named; the values
// models really use load.
TEST_F(ConfigDir, HostileValues) {
  // All four keys that latent attention needs, each nonzero, so the rope_scaling values that
  // follow are really checked. The trailing comma lets a row append its next member directly.
  const std::string mla = R"("kv_lora_rank":4,"qk_rope_head_dim":2,"qk_nope_head_dim":2,"v_head_dim":2,)";
  // Size decides which message a too-large number gets. 1e39 and 1e308 fit a double but not a
  // float, so they are reported as inf by the field's own check, while 1e400 fits neither and is
  // refused as something JSON cannot hold.
  const struct {
    // An owning string, because rows are built by concatenation and a pointer into such a
    // temporary would dangle.
    std::string json;
    const char* error;  // empty: loads
  } cases[] = {
      {"{" + mla + R"("rope_scaling":{"type":"yarn","factor":40,"original_max_position_embeddings":4096}})", ""},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","factor":0}})",
       "config.json: rope_scaling.factor must be a finite number above 0 (it is 0)"},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","factor":-4}})",
       "config.json: rope_scaling.factor must be a finite number above 0 (it is -4)"},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","factor":1e308}})",
       "config.json: rope_scaling.factor must be a finite number above 0 (it is inf)"},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","original_max_position_embeddings":0}})",
       "rope_scaling.original_max_position_embeddings must be a finite number above 0 (it is 0)"},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","beta_slow":-1}})", "rope_scaling.beta_slow must be"},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","mscale_all_dim":1e300}})",
       "rope_scaling.mscale_all_dim must be a finite number (it is inf)"},
      // Without latent attention the YaRN values are not used.
      {R"({"rope_scaling":{"type":"yarn","factor":0}})", ""},
      {R"({"rope_theta":-1})", "config.json: rope_theta must be a finite number above 0 (it is -1)"},
      {R"({"rope_theta":0})", "config.json: rope_theta must be a finite number above 0 (it is 0)"},
      {R"({"rope_theta":"10000"})", "config.json: rope_theta must be a number (it is a string)"},
      {R"({"rope_theta":1e39})", "config.json: rope_theta must be a finite number above 0 (it is inf)"},
      {R"({"rope_parameters":{"rope_theta":-5}})", "config.json: rope_theta must be"},
      {R"({"rope_theta":1000000})", ""},
      {R"({"routed_scaling_factor":2.5})", ""},
      {R"({"routed_scaling_factor":0})", "config.json: routed_scaling_factor must be a finite number above 0 (it is 0)"},
      {R"({"routed_scaling_factor":-1.5})", "routed_scaling_factor must be a finite number above 0 (it is -1.5)"},
      // Numbers JSON cannot hold: the reader's own message would say only "stod".
      {R"({"hidden_size":8,"routed_scaling_factor":NaN})",
       "config.json: the value of \"routed_scaling_factor\" is not a number JSON can hold (NaN, Infinity or beyond a "
       "double)"},
      {R"({"routed_scaling_factor": Infinity})", "the value of \"routed_scaling_factor\" is not a number"},
      {R"({"routed_scaling_factor":-Infinity})", "the value of \"routed_scaling_factor\" is not a number"},
      {R"({"model_type":"NaN: \"x\"","rope_theta":1e400})", "the value of \"rope_theta\" is not a number"},
      {R"({"rope_scaling":{"factor":NaN}})", "the value of \"factor\" is not a number"},
      {R"({"eos_token_id":[1,NaN]})", "the value of \"eos_token_id\" is not a number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    try {
      load(tc.json);
      // Reached only when load did not throw, so a row that expects an error fails here.
      EXPECT_STREQ(tc.error, "");
    } catch (const std::runtime_error& e) {
      // Needed besides the search below: an empty string is found in any text, so a row meant to
      // load would otherwise pass even when it threw.
      EXPECT_NE(std::string(tc.error), "") << e.what();
      // A substring match lets a row quote just the part that matters.
      EXPECT_NE(std::string(e.what()).find(tc.error), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(load(R"({"n_routed_experts":64})").n_routed_experts, 64);
  // null counts as absent and gives -1, unlike an explicit 0, which the next test expects to be
  // refused.
  EXPECT_EQ(load(R"({"n_routed_experts":null})").n_routed_experts, -1);
  EXPECT_EQ(load("{}").n_routed_experts, -1);
}

// Values the forward pass computes with, named when they cannot be used:
// every kind a JSON value can have, in each field that must be a number,
// and the ranges of the rotated share and the router's width.
TEST_F(ConfigDir, ValuesOfTheWrongKindOrRange) {
  // Turns latent attention on, so the YaRN fields in the table below are used and therefore
  // checked.
  const std::string mla = R"("kv_lora_rank":4,"qk_rope_head_dim":2,"qk_nope_head_dim":2,"v_head_dim":2,)";
  // Pairs a JSON value with the words the message must use for its kind.
  const std::pair<const char*, const char*> kinds[] = {
      {R"("4")", "a string"}, {"true", "a boolean"}, {"[4]", "an array"}, {R"({"v":4})", "an object"}};
  // before + value + after must form a complete JSON text: {"rope_theta": then true then } gives
  // {"rope_theta":true}.
  struct Field {
    std::string before;  // the config's text before the value
    std::string after;
    // The name as the message spells it. rope_theta appears bare even when it comes from
    // rope_parameters, while the scaling factors carry their section, as in
    // rope_parameters.low_freq_factor.
    std::string field;
  };
  const Field fields[] = {
      {R"({"rope_theta":)", "}", "rope_theta"},
      {R"({"rope_parameters":{"rope_theta":)", "}}", "rope_theta"},
      {R"({"partial_rotary_factor":)", "}", "partial_rotary_factor"},
      {R"({"routed_scaling_factor":)", "}", "routed_scaling_factor"},
      {"{" + mla + R"("rope_scaling":{"type":"yarn","factor":)", "}}", "rope_scaling.factor"},
      {"{" + mla + R"("rope_scaling":{"beta_fast":)", "}}", "rope_scaling.beta_fast"},
      {"{" + mla + R"("rope_scaling":{"mscale_all_dim":)", "}}", "rope_scaling.mscale_all_dim"},
      {R"({"rope_scaling":{"rope_type":"llama3","factor":)", "}}", "rope_scaling.factor"},
      {R"({"rope_scaling":{"rope_type":"llama3","high_freq_factor":)", "}}", "rope_scaling.high_freq_factor"},
      {R"({"rope_parameters":{"rope_type":"llama3","low_freq_factor":)", "}}", "rope_parameters.low_freq_factor"},
      {R"({"n_routed_experts":)", "}", "n_routed_experts"},
  };

  // Crosses 11 fields with 4 kinds, 44 texts in all; a field added to the table is tried with
  // every kind.
  for (const Field& f : fields) {
    for (const auto& [value, kind] : kinds) {
      const std::string text = f.before + value + f.after;
      SCOPED_TRACE(text);
      try {
        load(text);
        // Not fatal, so the remaining combinations still run and one pass reports all fields that
        // accept a wrong kind.
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& e) {
        const std::string said = e.what();
        // Anchored at the start, so the message must name this very field and not merely mention
        // it somewhere.
        EXPECT_TRUE(said.starts_with("config.json: " + f.field + " must be ")) << said;
        EXPECT_NE(said.find(std::string("(it is ") + kind + ")"), std::string::npos) << said;
      }
    }
  }
  // Range limits: the rotary share must lie above 0 and at most 1, so 1 loads and 1.5 does not;
  // the expert count must be whole and from 1 to 1000000, so 1 loads while 0 and 2.5 do not.
  const struct {
    std::string json;
    const char* error;  // empty: loads
  } cases[] = {
      {R"({"partial_rotary_factor":0.25})", ""},
      {R"({"partial_rotary_factor":1})", ""},
      {R"({"partial_rotary_factor":-1})", "config.json: partial_rotary_factor must be a number above 0 and at most 1 "
                                           "(it is -1)"},
      {R"({"partial_rotary_factor":0})", "partial_rotary_factor must be a number above 0 and at most 1 (it is 0)"},
      {R"({"partial_rotary_factor":1.5})", "partial_rotary_factor must be a number above 0 and at most 1 (it is 1.5)"},
      {R"({"rope_parameters":{"partial_rotary_factor":-0.5}})", "partial_rotary_factor must be"},
      {R"({"n_routed_experts":1})", ""},
      {R"({"n_routed_experts":-3})", "config.json: n_routed_experts must be a whole number from 1 to 1000000 (it is -3)"},
      {R"({"n_routed_experts":0})", "n_routed_experts must be a whole number from 1 to 1000000 (it is 0)"},
      {R"({"n_routed_experts":2.5})", "n_routed_experts must be a whole number from 1 to 1000000 (it is 2.5)"},
      {R"({"n_routed_experts":1e12})", "n_routed_experts must be a whole number from 1 to 1000000"},
      // Values nothing uses keep their rule: no latent attention, no YaRN.
      {R"({"rope_scaling":{"type":"yarn","factor":"4"}})", ""},
      {R"({"rope_scaling":{"type":"linear","factor":"4"}})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    try {
      load(tc.json);
      EXPECT_STREQ(tc.error, "");
    } catch (const std::runtime_error& e) {
      // Keeps a row meant to load from passing on the strength of the empty search text below.
      EXPECT_NE(std::string(tc.error), "") << e.what();
      EXPECT_NE(std::string(e.what()).find(tc.error), std::string::npos) << e.what();
    }
  }
}

// Covers settings whose values are acceptable one by one but not together, and a missing file.
TEST_F(ConfigDir, Errors) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"kv_lora_rank":512,"qk_rope_head_dim":64,"v_head_dim":128})",
       "config.json: MLA config is partially specified; missing/zero: qk_nope_head_dim (all four are required to "
       "reconstruct K/V from the latent)"},
      {R"({"qk_rope_head_dim":64})",
       "config.json: MLA config is partially specified; missing/zero: kv_lora_rank, qk_nope_head_dim, v_head_dim (all "
       "four are required to reconstruct K/V from the latent)"},
      // A band of no width would divide by zero.
      {R"({"rope_scaling":{"rope_type":"llama3","factor":8,"low_freq_factor":4,"high_freq_factor":4}})",
       "config.json: a llama3 rope_scaling needs factor > 0, 0 < low_freq_factor < high_freq_factor and "
       "original_max_position_embeddings > 0"},
      {R"({"rope_scaling":{"rope_type":"llama3","factor":0}})",
       "config.json: a llama3 rope_scaling needs factor > 0, 0 < low_freq_factor < high_freq_factor and "
       "original_max_position_embeddings > 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    try {
      load(tc.json);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      // The full text is compared here, so any rewording of these messages has to be made in the
      // table as well.
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
  }
  // The last row left its config.json behind; it has to go before the missing-file case can be
  // tested.
  fs::remove(dir_ / "config.json");
  try {
    // Calls load_config directly, because the load helper would write the file again.
    load_config(dir_.string());
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    // Only the start is fixed; the rest of the message is left open.
    EXPECT_TRUE(std::string(e.what()).starts_with("json: cannot open")) << e.what();
  }
}

}  // namespace
}  // namespace vnxp
