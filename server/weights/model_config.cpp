/*
 * Turns a model folder's config.json into a ModelConfig and refuses values the forward pass could
 * not compute with. load_config parses the file, then copies fields in order, because some
 * defaults derive from fields read earlier and some keys are read at the top level first and again
 * inside "text_config". The small read helpers differ in what a missing, null or wrongly typed
 * value does to the default, so the choice of helper is part of each field's meaning. Checks run
 * after the reads and throw with the field's name. If the parser refuses a number, the raw text is
 * scanned again to find its key.
 */
#include "server/weights/model_config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "server/json/json.h"

namespace vnxp {

namespace {

using json::Kind;
using json::Value;

// Whole numbers truncate toward zero; every other kind reads as 0.
int32_t as_i32(const Value& v) {
  // Truncation means 2.7 gives 2 and -2.7 gives -2. Integral values are taken from the integer
  // member instead of going through the double.
  if (v.kind != Kind::Number) return 0;
  if (v.integral) return static_cast<int32_t>(v.integer);
  return static_cast<int32_t>(v.number);
}
float as_f32(const Value& v) { return v.kind == Kind::Number ? static_cast<float>(v.number) : 0.0f; }
// Only a JSON true counts; 1 or "true" reads as false.
bool as_bool(const Value& v) { return v.kind == Kind::Bool && v.boolean; }
std::string as_str(const Value& v) { return v.kind == Kind::String ? v.string : std::string(); }

// Treats an explicit null like an absent key. The read helpers below that test has() alone do not.
bool is_set(const Value& obj, const std::string& key) { return obj.has(key) && obj[key].kind != Kind::Null; }

// An absent key keeps the default already in out, but a present one of the wrong kind, null
// included, overwrites it with 0. "max_position_embeddings": null therefore yields 0, not 4096.
void read_i32(const Value& obj, const std::string& key, int32_t& out) {
  if (obj.has(key)) out = as_i32(obj[key]);
}
void read_f32(const Value& obj, const std::string& key, float& out) {
  if (obj.has(key)) out = as_f32(obj[key]);
}
void read_bool(const Value& obj, const std::string& key, bool& out) {
  if (obj.has(key)) out = as_bool(obj[key]);
}
// Unlike read_i32, this also writes 0 when the key is absent. The latent-attention sizes use it,
// so that a size given as text counts as missing and is named by MlaConfig::inconsistency().
void read_num_i32(const Value& obj, const std::string& key, int32_t& out) {
  out = obj.has(key) && obj[key].kind == Kind::Number ? as_i32(obj[key]) : 0;
}
// Leaves the default in place for a value of any other kind. Callers that must not ignore such a
// value pair this with check_number_kind.
void read_num_f32(const Value& obj, const std::string& key, float& out) {
  if (obj.has(key) && obj[key].kind == Kind::Number) out = as_f32(obj[key]);
}

// An "eos_token_id" value: a single id, or a list of ids of which the
// first becomes the primary one. Generation stops on any of them.
void read_eos(const Value& v, ModelConfig& c) {
  // Both branches replace the primary id and the list together, so a second call leaves nothing of
  // the first. Entries that are not numbers are dropped: [2, "x", 7] gives the ids 2 and 7 with 2
  // as primary, and a list without numbers gives -1.
  if (v.kind == Kind::Array) {
    c.eos_token_ids.clear();
    for (const auto& e : v.array)
      if (e.kind == Kind::Number) c.eos_token_ids.push_back(as_i32(e));
    c.eos_token_id = c.eos_token_ids.empty() ? -1 : c.eos_token_ids.front();
  } else {
    c.eos_token_id = as_i32(v);
    c.eos_token_ids = {c.eos_token_id};
  }
}

}  // namespace

std::string MlaConfig::inconsistency() const {
  // q_lora_rank is left out because 0 is a valid setting for it. A negative size makes both flags
  // false and is listed with the missing ones.
  const bool all_zero = kv_lora_rank == 0 && qk_rope_head_dim == 0 && qk_nope_head_dim == 0 && v_head_dim == 0;
  const bool all_set = kv_lora_rank >= 1 && qk_rope_head_dim >= 1 && qk_nope_head_dim >= 1 && v_head_dim >= 1;
  if (all_zero || all_set) return {};
  std::string list;
  auto note = [&](int32_t v, const char* name) {
    if (v <= 0) list += (list.empty() ? "" : ", ") + std::string(name);
  };
  note(kv_lora_rank, "kv_lora_rank");
  note(qk_rope_head_dim, "qk_rope_head_dim");
  note(qk_nope_head_dim, "qk_nope_head_dim");
  note(v_head_dim, "v_head_dim");
  return "MLA config is partially specified; missing/zero: " + list +
         " (all four are required to reconstruct K/V from the latent)";
}

ModelConfig::~ModelConfig() = default;

bool ModelConfig::is_eos(int32_t id) const {
  // -1 means that no id is set; without the id >= 0 test an unset eos_token_id would match an id
  // of -1.
  if (id == eos_token_id && id >= 0) return true;
  for (auto e : eos_token_ids)
    if (e == id) return true;
  return false;
}

std::string ModelConfig::layer_type(size_t i) const {
  return i < layer_types.size() ? layer_types[i] : std::string("full_attention");
}

namespace {

// The key whose value is a number the JSON reader cannot hold (NaN,
// Infinity, a sign without digits, a value beyond a double); empty when
// none is found. Strings are skipped whole, so their text never counts.
std::string key_of_bad_number(const std::string& text) {
  // This is a loose scan, not a parser: it remembers the last key seen and looks at the start of
  // each value. A bad element of a list is thus reported under the key before it, and "?" stands
  // in when no key came first.
  std::string last_key;
  size_t i = 0;
  const size_t n = text.size();
  auto skip_ws = [&](size_t j) {
    while (j < n && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    return j;
  };
  while (i < n) {
    const char ch = text[i];
    if (ch == '"') {
      size_t j = i + 1;
      std::string s;
      while (j < n && text[j] != '"') {
        // Steps over the backslash and keeps the next character as it is, so an escaped quote does
        // not end the string.
        if (text[j] == '\\') ++j;
        if (j < n) s += text[j++];
      }
      i = j + 1;
      // Only a string followed by a colon is a key; string values leave last_key alone.
      if (skip_ws(i) < n && text[skip_ws(i)] == ':') last_key = s;
      continue;
    }
    // A value can start only after one of these three characters, so everything else is stepped
    // over.
    if (ch != ':' && ch != ',' && ch != '[') {
      ++i;
      continue;
    }
    const size_t v = skip_ws(i + 1);
    // Moves to the value itself, not past it. The next round then skips a string whole or treats a
    // nested '[' as the start of further values.
    i = v;
    if (v >= n) break;
    const char c0 = text[v];
    if (c0 == '"' || c0 == '{' || c0 == '[' || c0 == ']' || c0 == '}' || c0 == 't' || c0 == 'f' || c0 == 'n') continue;
    // Separates -5 from -Infinity or a lone minus sign, which no JSON number can be.
    const bool digit_start = (c0 >= '0' && c0 <= '9') || (c0 == '-' && v + 1 < n && text[v + 1] >= '0' && text[v + 1] <= '9');
    if (!digit_start) return last_key.empty() ? std::string("?") : last_key;
    size_t e = v;
    while (e < n && (std::isdigit(static_cast<unsigned char>(text[e])) || std::strchr("+-.eE", text[e]) != nullptr)) ++e;
    const std::string run = text.substr(v, e - v);
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    const double d = std::strtod(run.c_str(), nullptr);
    // ERANGE is also raised for numbers too close to zero. The size test lets 1e-400 pass, while
    // 1e400 becomes infinite and is reported.
    if (!std::isfinite(d) || (errno == ERANGE && std::fabs(d) > 1.0)) return last_key.empty() ? std::string("?") : last_key;
    i = e;
  }
  return {};
}

std::string field_text(const std::string& key) {
  std::string out;
  // Control characters become '?' and the key is cut to 80 bytes, which keeps the message short
  // and on one line. The cast to unsigned keeps UTF-8 bytes, negative where char is signed, from
  // being replaced too.
  for (char ch : key.substr(0, 80)) out += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '?' : ch;
  return out;
}

// Builds messages such as "config.json: rope_theta must be a finite number above 0 (it is -1.5)".
[[noreturn]] void refuse_field(const std::string& field, const std::string& need, double got) {
  throw std::runtime_error(fmt::format("config.json: {} must be {} (it is {})", field, need, got));
}

// Values a forward pass divides by, takes logarithms or powers of: a value
// that is not finite or not above 0 would change every answer silently.
void check_positive(const std::string& field, float v) {
  if (!std::isfinite(v) || !(v > 0.0f)) refuse_field(field, "a finite number above 0", v);
}
// For the YaRN scales, where 0 is allowed; mscale_all_dim even defaults to it.
void check_finite(const std::string& field, float v) {
  if (!std::isfinite(v)) refuse_field(field, "a finite number", v);
}

// A value the forward pass computes with, given as text or another kind,
// would otherwise read as 0 or fall back to its default without a word.
void check_number_kind(const Value& obj, const std::string& key, const std::string& field) {
  // A null passes here. What it then does depends on the reader: read_f32 stores 0, read_num_f32
  // keeps the default.
  if (is_set(obj, key) && obj[key].kind != Kind::Number)
    throw std::runtime_error(fmt::format("config.json: {} must be a number (it is {})", field, json::kind_text(obj[key].kind)));
}

Value read_config_json(const std::string& path) {
  try {
    // Only the two exception types caught below lead to the second scan; other errors, such as a
    // file that cannot be opened, leave unchanged.
    return json::parse_file(path);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  // The reader refused a number; name the field that holds it.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = key_of_bad_number(text);
  throw std::runtime_error(key.empty() ? std::string("config.json: holds a number JSON cannot hold")
                                       : "config.json: the value of \"" + field_text(key) +
                                             "\" is not a number JSON can hold (NaN, Infinity or beyond a double)");
}

// The YaRN values of a latent-attention model's "rope_scaling".
constexpr const char* kYarnKeys[] = {"factor",    "original_max_position_embeddings", "beta_fast", "beta_slow",
                                     "mscale",    "mscale_all_dim"};

}  // namespace

ModelConfig load_config(const std::string& model_dir) {
  const Value root = read_config_json(model_dir + "/config.json");
  ModelConfig c;

  const Value& archs = root["architectures"];
  if (archs.kind == Kind::Array && !archs.array.empty()) c.architecture = as_str(archs[0]);
  // Read again from the text section near the end, where a value given there replaces this one.
  if (is_set(root, "eos_token_id")) read_eos(root["eos_token_id"], c);
  if (is_set(root, "pad_token_id")) c.pad_token_id = as_i32(root["pad_token_id"]);
  read_bool(root, "tie_word_embeddings", c.tie_word_embeddings);
  if (is_set(root, "quantization")) {
    const Value& q = root["quantization"];
    c.bits = as_i32(q["bits"]);
    c.group_size = q.has("group_size") ? as_i32(q["group_size"]) : 64;
    c.quant_mode = q.has("mode") ? as_str(q["mode"]) : std::string("affine");
  }

  // Checkpoints with a vision part nest the language model's fields in "text_config"; for the
  // others L is the root itself. Quantization, padding and vision keys are still taken from the
  // root.
  const Value& L = root.has("text_config") ? root["text_config"] : root;
  c.model_type = L.has("model_type") ? as_str(L["model_type"]) : std::string();
  read_i32(L, "hidden_size", c.hidden_size);
  read_i32(L, "num_hidden_layers", c.num_hidden_layers);
  read_i32(L, "num_attention_heads", c.num_attention_heads);
  // Without the key every attention head has its own key/value head. This needs
  // num_attention_heads to be read already.
  c.num_key_value_heads = L.has("num_key_value_heads") ? as_i32(L["num_key_value_heads"]) : c.num_attention_heads;
  // Derived as width over heads, for example 4096 / 32 = 128. A head count of 0 or less divides by
  // 1 instead.
  c.head_dim = L.has("head_dim") ? as_i32(L["head_dim"])
                                 : c.hidden_size / (c.num_attention_heads > 1 ? c.num_attention_heads : 1);
  read_i32(L, "intermediate_size", c.intermediate_size);
  read_i32(L, "vocab_size", c.vocab_size);
  read_i32(L, "max_position_embeddings", c.max_position_embeddings);
  read_f32(L, "rms_norm_eps", c.rms_norm_eps);
  read_bool(L, "attention_bias", c.attention_bias);
  read_bool(L, "attn_output_gate", c.attn_output_gate);
  read_i32(L, "full_attention_interval", c.full_attention_interval);
  // A true at either level wins: the text section is consulted only while the flag is still false.
  if (!c.tie_word_embeddings && L.has("tie_word_embeddings")) c.tie_word_embeddings = as_bool(L["tie_word_embeddings"]);
  // There is no has() test, so this relies on operator[] giving a value with an empty array when
  // the key is absent.
  for (const auto& t : L["layer_types"].array)
    if (t.kind == Kind::String) c.layer_types.push_back(t.string);
  read_i32(L, "linear_key_head_dim", c.linear_key_head_dim);
  read_i32(L, "linear_num_key_heads", c.linear_num_key_heads);
  read_i32(L, "linear_num_value_heads", c.linear_num_value_heads);
  read_i32(L, "linear_value_head_dim", c.linear_value_head_dim);
  read_i32(L, "linear_conv_kernel_dim", c.linear_conv_kernel_dim);

  const Value& rope = is_set(L, "rope_parameters") ? L["rope_parameters"] : L;
  // Must come before the reads: read_f32 would turn the text "10000" into 0, and the later refusal
  // would report a 0 that the file does not contain.
  check_number_kind(rope, "rope_theta", "rope_theta");
  check_number_kind(rope, "partial_rotary_factor", "partial_rotary_factor");
  read_f32(rope, "rope_theta", c.rope_theta);
  read_f32(rope, "partial_rotary_factor", c.partial_rotary_factor);
  // The rotated share of each head: none or more than all of it has no
  // meaning, and a negative count of dimensions would rotate garbage.
  if (!std::isfinite(c.partial_rotary_factor) || !(c.partial_rotary_factor > 0.0f) || c.partial_rotary_factor > 1.0f)
    refuse_field("partial_rotary_factor", "a number above 0 and at most 1", c.partial_rotary_factor);

  read_i32(L, "num_experts", c.num_experts);
  read_i32(L, "num_experts_per_tok", c.num_experts_per_tok);
  read_i32(L, "moe_intermediate_size", c.moe_intermediate_size);
  read_bool(L, "norm_topk_prob", c.norm_topk_prob);
  read_f32(L, "routed_scaling_factor", c.routed_scaling_factor);
  read_i32(L, "first_k_dense_replace", c.first_k_dense_replace);
  if (is_set(L, "n_routed_experts")) {
    // The router's width: the routers of the checkpoint are held to it, so
    // a value that no router can have is refused here.
    const Value& v = L["n_routed_experts"];
    // Comparing with the floor refuses 64.5 but accepts 64.0. The bounds also guarantee that the
    // conversion to int32_t below is exact.
    if (v.kind != Kind::Number || !std::isfinite(v.number) || v.number != std::floor(v.number) || v.number < 1 ||
        v.number > 1e6)
      throw std::runtime_error(fmt::format("config.json: n_routed_experts must be a whole number from 1 to 1000000 "
                                           "(it is {})",
                                           v.kind == Kind::Number ? fmt::format("{}", v.number) : json::kind_text(v.kind)));
    c.n_routed_experts = as_i32(v);
  }
  check_number_kind(L, "routed_scaling_factor", "routed_scaling_factor");
  check_positive("routed_scaling_factor", c.routed_scaling_factor);
  check_positive("rope_theta", c.rope_theta);

  // Filled apart from c and stored only when complete, so a c.mla that holds a value has all four
  // sizes at 1 or more.
  MlaConfig m;
  read_num_i32(L, "kv_lora_rank", m.kv_lora_rank);
  read_num_i32(L, "q_lora_rank", m.q_lora_rank);
  read_num_i32(L, "qk_nope_head_dim", m.qk_nope_head_dim);
  read_num_i32(L, "qk_rope_head_dim", m.qk_rope_head_dim);
  read_num_i32(L, "v_head_dim", m.v_head_dim);
  // Past this line the sizes are either all 0 or all set, and the test further down only tells
  // those two cases apart.
  if (auto why = m.inconsistency(); !why.empty()) throw std::runtime_error("config.json: " + why);
  if (is_set(L, "rope_scaling")) {
    const Value& rs = L["rope_scaling"];
    read_num_f32(rs, "factor", m.factor);
    read_num_f32(rs, "original_max_position_embeddings", m.original_max_position_embeddings);
    read_num_f32(rs, "beta_fast", m.beta_fast);
    read_num_f32(rs, "beta_slow", m.beta_slow);
    read_num_f32(rs, "mscale", m.mscale);
    read_num_f32(rs, "mscale_all_dim", m.mscale_all_dim);
  }
  if (m.kv_lora_rank >= 1 && m.qk_rope_head_dim >= 1 && m.qk_nope_head_dim >= 1 && m.v_head_dim >= 1) {
    // Kinds are checked only for latent-attention models; other models may carry a "rope_scaling"
    // these rules do not fit.
    if (is_set(L, "rope_scaling"))
      for (const char* key : kYarnKeys) check_number_kind(L["rope_scaling"], key, std::string("rope_scaling.") + key);
    // The YaRN table divides by the factor and the original length and
    // takes logarithms of the scales.
    check_positive("rope_scaling.factor", m.factor);
    check_positive("rope_scaling.original_max_position_embeddings", m.original_max_position_embeddings);
    check_positive("rope_scaling.beta_fast", m.beta_fast);
    check_positive("rope_scaling.beta_slow", m.beta_slow);
    check_finite("rope_scaling.mscale", m.mscale);
    check_finite("rope_scaling.mscale_all_dim", m.mscale_all_dim);
    c.mla = m;
  }

  // Newer checkpoints name the scaling inside "rope_parameters".
  const bool has_scaling = is_set(L, "rope_scaling") || is_set(L, "rope_parameters");
  // "rope_scaling" wins when both are given. With neither, this refers to L itself, and
  // has_scaling keeps a stray "rope_type" there from counting as a scaling.
  const Value& scaling = is_set(L, "rope_scaling") ? L["rope_scaling"] : rope;
  // "rope_type" is preferred, with the key "type" as the fallback.
  const Value& scaling_type = scaling.has("rope_type") ? scaling["rope_type"] : scaling["type"];
  if (has_scaling && scaling_type.kind == Kind::String && scaling_type.string == "llama3") {
    const std::string prefix = is_set(L, "rope_scaling") ? "rope_scaling." : "rope_parameters.";
    for (const char* key : {"factor", "low_freq_factor", "high_freq_factor", "original_max_position_embeddings"})
      check_number_kind(scaling, key, prefix + key);
    Llama3RopeScaling r;
    // Absent keys keep the struct's defaults, and the check below judges the mixture: a
    // low_freq_factor of 4 with no high_freq_factor meets the default 4 and is refused, since high
    // must exceed low.
    read_num_f32(scaling, "factor", r.factor);
    read_num_f32(scaling, "low_freq_factor", r.low_freq_factor);
    read_num_f32(scaling, "high_freq_factor", r.high_freq_factor);
    read_num_f32(scaling, "original_max_position_embeddings", r.original_max_position_embeddings);
    // The blend divides by the band's width; NaN fails every test below.
    if (!(r.factor > 0) || !(r.low_freq_factor > 0) || !(r.high_freq_factor > r.low_freq_factor) ||
        !(r.original_max_position_embeddings > 0) || !std::isfinite(r.factor) || !std::isfinite(r.high_freq_factor) ||
        !std::isfinite(r.original_max_position_embeddings))
      throw std::runtime_error(
          "config.json: a llama3 rope_scaling needs factor > 0, 0 < low_freq_factor < high_freq_factor and "
          "original_max_position_embeddings > 0");
    c.llama3_rope = r;
  }

  if (is_set(root, "vision_config")) {
    const Value& V = root["vision_config"];
    c.vision_model_type = V.has("model_type") ? as_str(V["model_type"]) : std::string();
    // Both names select the same value, so the returned config does not carry "qwen3_5".
    if (c.vision_model_type == "qwen3_5") c.vision_model_type = "qwen2_5_vl";
    // is_set makes a null keep the -1 default; reading it directly would give 0, which can be a
    // real token id.
    if (is_set(root, "image_token_id")) c.image_token_id = as_i32(root["image_token_id"]);
    if (is_set(root, "vision_start_token_id")) c.vision_start_token_id = as_i32(root["vision_start_token_id"]);
    if (is_set(root, "vision_end_token_id")) c.vision_end_token_id = as_i32(root["vision_end_token_id"]);
    if (is_set(V, "patch_size")) c.patch_size = as_i32(V["patch_size"]);
    if (is_set(V, "spatial_merge_size")) c.spatial_merge_size = as_i32(V["spatial_merge_size"]);
  }

  // Runs after the root's value was read, so the text section's ids replace it. Without a
  // "text_config" this reads the same key twice to the same result.
  if (is_set(L, "eos_token_id")) read_eos(L["eos_token_id"], c);
  if (is_set(L, "bos_token_id")) c.bos_token_id = as_i32(L["bos_token_id"]);

  // A window is in force only when the checkpoint does not switch it off.
  if (is_set(L, "sliding_window") && !(L.has("use_sliding_window") && L["use_sliding_window"].kind == Kind::Bool &&
                                       !L["use_sliding_window"].boolean))
    c.sliding_window = as_i32(L["sliding_window"]);
  return c;
}

}  // namespace vnxp
