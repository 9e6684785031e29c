/*
 * Assigns a storage width to each weight tensor from its name and shape, and writes the result as
 * TOML. A name gives a role, and role, layer position and name together give a sensitivity tier.
 * The planners turn tiers into widths, held in vectors indexed like the input tensors. Both hand
 * these to one builder, which estimates the average bits per weight and sorts the rules by name.
 * An environment variable picks the planner on each call.
 */
#include "server/quant/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace vnxp {

// These strings go into the plan file as they are. A value outside the enum ends up as "other".
const char* role_name(TensorRole role) {
  switch (role) {
    case TensorRole::Norm: return "norm";
    case TensorRole::Bias: return "bias";
    case TensorRole::Embedding: return "embedding";
    case TensorRole::LmHead: return "lm_head";
    case TensorRole::RouterGate: return "router_gate";
    case TensorRole::RoutedExpert: return "routed_expert";
    case TensorRole::Attention: return "attention";
    case TensorRole::DenseMlp: return "dense_mlp";
    case TensorRole::Vision: return "vision";
    case TensorRole::Other: break;
  }
  return "other";
}

const char* tier_name(SensitivityTier tier) {
  switch (tier) {
    case SensitivityTier::Standard: return "standard";
    case SensitivityTier::Sensitive: return "sensitive";
    case SensitivityTier::Critical: return "critical";
  }
  return "standard";
}

bool ends(const std::string& s, const char* suffix) {
  // The length test comes first because the subtraction would wrap for a suffix longer than the
  // string.
  const size_t n = std::strlen(suffix);
  return n <= s.size() && s.compare(s.size() - n, n, suffix) == 0;
}

bool has(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// The first match wins, so the order matters. A bias inside attention is a Bias, a norm inside
// attention is a Norm, and a vision block's attention is Vision. Expert names are tested before
// the general ".mlp." they may also contain. The gate test needs a dot or the end after "gate", so
// ".mlp.gate_proj.weight" is a DenseMlp.
TensorRole classify_role(const std::string& name) {
  if (ends(name, ".bias")) return TensorRole::Bias;
  if (has(name, "norm")) return TensorRole::Norm;
  if (has(name, "embed_tokens")) return TensorRole::Embedding;
  if (has(name, "lm_head")) return TensorRole::LmHead;
  if (has(name, "visual.") || has(name, "vision_") || has(name, ".vision.")) return TensorRole::Vision;
  if (has(name, ".mlp.switch_mlp.") || has(name, ".experts.")) return TensorRole::RoutedExpert;
  if (has(name, ".mlp.gate.") || ends(name, ".mlp.gate")) return TensorRole::RouterGate;
  if (has(name, ".self_attn.")) return TensorRole::Attention;
  if (has(name, ".mlp.")) return TensorRole::DenseMlp;
  return TensorRole::Other;
}

int layer_of(const std::string& name) {
  const size_t at = name.find("layers.");
  // A name without "layers." gives -1, which the caller must keep apart from a real layer number.
  if (at == std::string::npos) return -1;
  // The name may hold a NUL byte; strtol must stop there, as it would on the
  // C string, so copy the tail up to it.
  const std::string tail(name.c_str() + at + 7);
  return static_cast<int>(std::strtol(tail.c_str(), nullptr, 10));
}

// The role decides first, and only roles left open by the switch depend on position. The first and
// last layers and any "down_proj" are Sensitive, routed experts included.
SensitivityTier sensitivity_tier(const QTensorInfo& tensor, TensorRole role, int num_layers) {
  switch (role) {
    case TensorRole::Norm:
    case TensorRole::Bias:
    case TensorRole::RouterGate: return SensitivityTier::Critical;
    case TensorRole::Embedding:
    case TensorRole::LmHead:
    case TensorRole::Vision: return SensitivityTier::Sensitive;
    default: break;
  }
  const int layer = layer_of(tensor.name);
  if (layer == 0) return SensitivityTier::Sensitive;
  // Without the num_layers >= 1 test, a count of 0 would make the last layer -1, the very value
  // `layer_of` gives for names outside any layer. With 32 layers the last one is 31.
  if (num_layers >= 1 && layer == num_layers - 1) return SensitivityTier::Sensitive;
  if (has(tensor.name, "down_proj")) return SensitivityTier::Sensitive;
  return SensitivityTier::Standard;
}

const char* codec_for_bits(int bits) {
  switch (bits) {
    case 2: return "int2";
    case 4: return "int4";
    case 8: return "int8";
    default: return "f16";
  }
}

bool plan_bits_supported(int bits) { return bits == 2 || bits == 4 || bits == 8 || bits == 16; }

// Each quantized tensor costs its width plus 32 / cols bits per weight. A 2 x 64 tensor at 4 bits
// takes 128 * 4 + 2 * 32 = 576 bits, or 4.5 per weight; at 16 bits there is no scale. The products
// are taken as doubles, so large shapes do not overflow an integer. No elements gives 0.
double estimate_effective_bpw(const std::vector<QTensorInfo>& tensors, const std::vector<int>& bits) {
  double elements = 0.0;
  double total = 0.0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const double e = static_cast<double>(tensors[i].rows) * static_cast<double>(tensors[i].cols);
    elements += e;
    if (bits[i] < 16) {
      total += e * bits[i] + static_cast<double>(tensors[i].rows) * 32.0;
    } else {
      total += e * 16.0;
    }
  }
  return elements > 0.0 ? total / elements : 0.0;
}

namespace {

// Byte order with bytes compared as unsigned values; std::string's compare
// uses char_traits<char>, which compares as unsigned char already, but say
// so explicitly since the order is part of the file format.
bool name_less(const std::string& a, const std::string& b) {
  return std::string_view(a).compare(std::string_view(b)) < 0;
}

// Both vectors run parallel to the tensors they were made from, so one index serves all three.
struct Classified {
  std::vector<TensorRole> roles;
  std::vector<SensitivityTier> tiers;
};

Classified classify_all(const std::vector<QTensorInfo>& tensors, int num_layers) {
  Classified c;
  c.roles.reserve(tensors.size());
  c.tiers.reserve(tensors.size());
  for (const QTensorInfo& t : tensors) {
    const TensorRole role = classify_role(t.name);
    c.roles.push_back(role);
    c.tiers.push_back(sensitivity_tier(t, role, num_layers));
  }
  return c;
}

}  // namespace

namespace qauthor {

QuantPlan build_plan(const std::vector<QTensorInfo>& tensors, const std::vector<TensorRole>& roles,
                     const std::vector<SensitivityTier>& tiers, const std::vector<int>& bits,
                     double target) {
  QuantPlan plan;
  plan.target_bpw = target;
  plan.effective_bpw = estimate_effective_bpw(tensors, bits);
  // A NaN estimate or target never counts as fitting.
  plan.fits = !std::isnan(plan.effective_bpw) && plan.effective_bpw <= target;
  plan.rules.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    plan.rules.push_back(QuantRule{tensors[i].name, bits[i], codec_for_bits(bits[i]), role_name(roles[i]),
                                   tier_name(tiers[i])});
  }
  // Sorting waits until the rules are complete, since until then index i must mean the same tensor
  // in all the input vectors. Rules with equal names may come out in either order.
  std::sort(plan.rules.begin(), plan.rules.end(),
            [](const QuantRule& a, const QuantRule& b) { return name_less(a.tensor, b.tensor); });
  return plan;
}

}  // namespace qauthor

QuantPlan author_uniform_plan(const std::vector<QTensorInfo>& tensors, int num_layers, int bits) {
  // Checked up front because `codec_for_bits` would label a width such as 3 as "f16" without
  // complaint.
  if (!plan_bits_supported(bits)) {
    throw std::invalid_argument("no codec stores " + std::to_string(bits) +
                                "-bit weights (supported: 2, 4, 8, 16)");
  }
  const Classified c = classify_all(tensors, num_layers);
  std::vector<int> widths(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    widths[i] = c.tiers[i] == SensitivityTier::Critical ? 16 : bits;
  }
  QuantPlan plan = qauthor::build_plan(tensors, c.roles, c.tiers, widths, 0.0);
  // The 0.0 passed above is only a placeholder: this planner has no target, so the estimate
  // becomes the target and the plan fits by definition.
  plan.target_bpw = plan.effective_bpw;
  plan.fits = true;
  return plan;
}

// Starts from 16, 8 and 4 bits by tier, then narrows whole tensors until the estimate meets the
// target. Critical tensors stay at 16, and routed experts do not go below 4. When both passes are
// used up and the target is still missed, the plan is returned with `fits` false.
QuantPlan author_mixed_plan(const std::vector<QTensorInfo>& tensors, int num_layers, double target) {
  const Classified c = classify_all(tensors, num_layers);
  std::vector<int> widths(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    switch (c.tiers[i]) {
      case SensitivityTier::Critical: widths[i] = 16; break;
      case SensitivityTier::Sensitive: widths[i] = 8; break;
      case SensitivityTier::Standard: widths[i] = 4; break;
    }
  }
  // Indices are sorted instead of the tensors, which keeps `widths`, tiers and roles aligned with
  // the input. Larger tensors come first; ties go by name, so the outcome does not depend on the
  // input order.
  std::vector<size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Element counts as signed 64-bit products, saturated rather than
  // overflowing for shapes no model has.
  const auto count = [&](size_t i) {
    int64_t e = 0;
    if (__builtin_mul_overflow(tensors[i].rows, tensors[i].cols, &e)) {
      e = (tensors[i].rows < 0) != (tensors[i].cols < 0) ? INT64_MIN : INT64_MAX;
    }
    return e;
  };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int64_t ea = count(a);
    const int64_t eb = count(b);
    if (ea != eb) return ea > eb;
    return name_less(tensors[a].name, tensors[b].name);
  });

  // Each pass checks the full estimate before every candidate; the square
  // cost is irrelevant at model tensor counts and keeps the decisions exact.
  for (size_t i : order) {
    if (estimate_effective_bpw(tensors, widths) <= target) break;
    if (c.tiers[i] == SensitivityTier::Standard && widths[i] == 4 && c.roles[i] != TensorRole::RoutedExpert) {
      widths[i] = 2;
    }
  }
  // Sensitive tensors are touched only when the first pass was not enough, and they stop at 4
  // bits.
  for (size_t i : order) {
    if (estimate_effective_bpw(tensors, widths) <= target) break;
    if (c.tiers[i] == SensitivityTier::Sensitive && widths[i] == 8) widths[i] = 4;
  }
  return qauthor::build_plan(tensors, c.roles, c.tiers, widths, target);
}

// Unset, empty and exactly "0" mean off; other text, even "false", means on.
bool quant_author_mixed_enabled() {
  const char* v = std::getenv("VNXM_QUANT_AUTHOR_MIXED");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

QuantPlan author_plan_select(const std::vector<QTensorInfo>& tensors, int num_layers, double target) {
  if (quant_author_mixed_enabled()) return author_mixed_plan(tensors, num_layers, target);
  // The limits are exclusive: 2.9 gives 2 bits, 3.0 gives 4 and 6.0 gives 8.
  const int bits = target < 3.0 ? 2 : target < 6.0 ? 4 : 8;
  QuantPlan plan = author_uniform_plan(tensors, num_layers, bits);
  // The caller asked for `target`: report it, and whether the estimate meets it.
  plan.target_bpw = target;
  // The chosen width may equal the target and still miss it: at a target of 4, scales on 64-column
  // tensors alone bring 4 bits to 4.5. A target of 5 would hold them.
  plan.fits = !std::isnan(plan.effective_bpw) && plan.effective_bpw <= target;
  return plan;
}

namespace {

std::string number(const char* format, double v) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and bytes above F4 only code points past U+10FFFF,
  // so neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string is invalid; this also keeps the loop below inside
  // the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses longer forms than needed and surrogates: E0 80 80 decodes to 0 and ED A0 80 to U+D800,
  // both invalid. E2 80 94 gives U+2014 and passes.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// A TOML basic string: quotes, backslashes and control characters escaped;
// bytes that are not UTF-8 (which TOML cannot hold) become U+FFFD.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  // Each branch advances `i` itself, by one byte or by a whole UTF-8 sequence. `continue` inside
  // the switch goes on with this loop.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
      ++i;
      continue;
    }
    const size_t n = utf8_len(s, i);
    // Only one byte is skipped, so a cut-off E2 80 at the end turns into two replacement
    // characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string plan_to_toml(const QuantPlan& plan) {
  std::string out = "# varnix quant plan \xE2\x80\x94 authored by quant-author (PLAN12 12.12)\n";
  // These keys must come before the first [[rule]], since TOML would otherwise count them as part
  // of that rule. Values are rounded to four decimals but `fits` is not: 4.50001 against 4.5
  // prints as equal with fits = false.
  out += "target_bpw = " + number("%.4f", plan.target_bpw) + "\n";
  out += "effective_bpw = " + number("%.4f", plan.effective_bpw) + "\n";
  out += plan.fits ? "fits = true\n" : "fits = false\n";
  // Rules are written in the order the plan holds them, which `build_plan` has already sorted by
  // name.
  for (const QuantRule& r : plan.rules) {
    out += "\n[[rule]]\n";
    out += "tensor = " + toml_string(r.tensor) + "\n";
    char bits[256];
    std::snprintf(bits, sizeof bits, "%d", r.bits);
    out += "bits = " + std::string(bits) + "\n";
    out += "codec = " + toml_string(r.codec) + "\n";
    out += "role = " + toml_string(r.role) + "\n";
    out += "tier = " + toml_string(r.tier) + "\n";
  }
  return out;
}

}  // namespace vnxp
