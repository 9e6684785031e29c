/*
 * Turns a model argument into a folder, reads that folder's safetensors files into one
 * name-to-array map and offers look-ups on it. A load also records a fingerprint of its source
 * files in a process-wide map under a mutex, so that a later caller can compare it with what the
 * folder holds now. When the environment asks for it, the load ends by merging a draft head from a
 * side file kept outside the model folder. That file is filtered by name and checked against the
 * model's config before the weights change, and a refusal leaves them as they were.
 */
#include "server/weights/weights.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "server/array/ops.hpp"
#include "server/array/safetensors.hpp"
#include "server/weights/file_trust.h"
#include "server/weights/model_config.h"

namespace vnxp {

namespace {

// The name of the last look-up on this thread.
std::string& joined_name(std::string_view a, std::string_view b, std::string_view c) {
  // The buffer is reused between look-ups, so the returned reference holds its text only until the
  // next call on this thread. The three parts must not be views into it.
  thread_local std::string name;
  name.assign(a).append(b).append(c);
  return name;
}

}  // namespace

// The pointer refers to the map's own entry, so it must not outlive that entry.
const mx::array* find_weight(const WeightMap& weights, std::string_view a, std::string_view b, std::string_view c) {
  const auto it = weights.find(joined_name(a, b, c));
  return it == weights.end() ? nullptr : &it->second;
}

std::optional<mx::array> optional_weight(const WeightMap& weights, std::string_view a, std::string_view b,
                                         std::string_view c) {
  const mx::array* w = find_weight(weights, a, b, c);
  return w ? std::optional<mx::array>(*w) : std::nullopt;
}

const mx::array& need_weight(const WeightMap& weights, std::string_view a, std::string_view b, std::string_view c) {
  // The name is kept by reference because the error message needs it too; no other look-up may
  // come between.
  const std::string& name = joined_name(a, b, c);
  const auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

namespace fs = std::filesystem;

// Lowercases the id and drops a last dash-separated part that contains "bit": "Model-7B-4bit"
// becomes "model-7b". Only the last part is looked at, so "model-4bit-v2" keeps its full length.
// Both sides of a comparison must go through this function.
std::string norm_model_id(std::string id) {
  for (auto& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto dash = id.rfind('-');
  if (dash != std::string::npos && id.find("bit", dash) != std::string::npos) id.resize(dash);
  return id;
}

namespace {

// Whether `dir` holds a config.json. Errors other than "not found" throw.
bool holds_config(const fs::path& dir) {
  const auto st = fs::status(dir / "config.json");
  return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

// The same test for the crucible walk, where an error only skips the entry.
bool holds_config_quiet(const fs::path& dir) {
  std::error_code ec;
  const auto st = fs::status(dir / "config.json", ec);
  if (ec) return false;
  return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

// stat follows symbolic links, so this is the device of the target. On failure dev is left
// untouched.
bool device_of(const fs::path& p, dev_t& dev) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;
  dev = st.st_dev;
  return true;
}

// Collects candidates from the dot entries directly under home. One entry can give two roots,
// itself by its suffix and its "crucible" subfolder. An entry taken by suffix may still be a plain
// file; crucible_search tests that. An unreadable home gives an empty list.
std::vector<fs::path> crucible_roots(const fs::path& home) {
  std::vector<fs::path> roots;
  std::error_code ec;
  fs::directory_iterator it(home, fs::directory_options::skip_permission_denied, ec);
  if (ec) return roots;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] != '.') continue;
    if (name.size() >= 9 && name.ends_with("-crucible")) roots.push_back(it->path());
    std::error_code dec;
    if (fs::is_directory(it->path() / "crucible", dec)) roots.push_back(it->path() / "crucible");
  }
  return roots;
}

// Walks each root for folders with a config.json and returns the first match in path order. Errors
// skip an entry or end the walk of one root instead of throwing, so an unreadable cache does not
// stop the look-up.
std::optional<std::string> crucible_search(const fs::path& home, const std::string& want) {
  dev_t home_dev{};
  if (!device_of(home, home_dev)) return std::nullopt;
  std::vector<fs::path> matches;
  for (const auto& root : crucible_roots(home)) {
    std::error_code ec;
    dev_t root_dev{};
    // Roots on another device than home are passed over before the walk begins.
    if (!fs::is_directory(root, ec) || !device_of(root, root_dev) || root_dev != home_dev) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      std::error_code dec;
      if (!fs::is_directory(entry, dec) || !holds_config_quiet(entry)) continue;
      bool hit = false;
      // Each component of the path is compared, not just the last, because the config may sit
      // deeper than the folder named after the model: ".../model-7b-4bit/rev1" matches "model-7b".
      for (const auto& part : entry)
        if (norm_model_id(part.string()) == want) {
          hit = true;
          break;
        }
      if (!hit) continue;
      std::error_code cec;
      // The entry may be a link, so it is resolved and its device tested again. Without this a
      // link inside a root could lead to another device.
      fs::path canon = fs::weakly_canonical(entry, cec);
      dev_t dev{};
      if (!cec && device_of(canon, dev) && dev == home_dev) matches.push_back(canon);
    }
  }
  if (matches.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice among several matches repeatable.
  std::sort(matches.begin(), matches.end());
  return matches.front().string();
}

}  // namespace

// Tries the argument as a folder first, then the crucible roots, then the LM Studio models folder.
// When nothing matches, the argument comes back unchanged, so a result is no proof that the folder
// exists. The first test can throw on errors other than a missing file.
std::string resolve_model_dir(const std::string& model_arg) {
  if (holds_config(fs::path(model_arg))) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(fs::path(model_arg), ec);
    return ec ? model_arg : canon.string();
  }
  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr) return model_arg;
  const fs::path home(home_env);
  const auto slash = model_arg.rfind('/');
  // Only the text after the last slash is searched for: "org/Model-7B-4bit" gives the base
  // "Model-7B-4bit" and the wanted id "model-7b".
  const std::string base = slash == std::string::npos ? model_arg : model_arg.substr(slash + 1);
  const std::string want = norm_model_id(base);

  if (auto hit = crucible_search(home, want)) return *hit;

  const fs::path lm = home / ".lmstudio" / "models";
  if (!fs::is_directory(lm)) return model_arg;
  std::error_code ec;
  fs::recursive_directory_iterator it(lm, ec);
  if (ec) return model_arg;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Unlike the crucible search, only the folder's own name is compared here, and the first match
    // ends the walk.
    if (it->is_directory() && holds_config(it->path()) && norm_model_id(it->path().filename().string()) == want)
      return it->path().string();
  }
  return model_arg;
}

// Adds 1 to each one-dimensional "mtp." norm weight that matches a suffix or full name below, so a
// stored 0.02 becomes 1.02, and returns how many were changed. Nothing marks an array as shifted:
// a second call would add 1 again, so the caller must know the state of the file.
int mtp_shift_norms(WeightMap& weights) {
  static const char* const kSuffixes[] = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                          ".q_norm.weight", ".k_norm.weight"};
  static const char* const kNames[] = {"mtp.norm.weight", "mtp.pre_fc_norm_hidden.weight",
                                       "mtp.pre_fc_norm_embedding.weight"};
  int n = 0;
  for (auto& [name, arr] : weights) {
    if (!name.starts_with("mtp.")) continue;
    bool qualifies = false;
    for (const char* s : kSuffixes) qualifies = qualifies || name.ends_with(s);
    for (const char* s : kNames) qualifies = qualifies || name == s;
    if (!qualifies || arr.ndim() != 1) continue;
    // The 1 is cast to the array's own type first, so that the sum does not take on a wider type
    // than the stored weight.
    arr = mx::add(arr, mx::astype(mx::array(1.0f), arr.dtype()));
    ++n;
  }
  return n;
}

fs::path mtp_sidecar_root() {
  const char* dir = std::getenv("VNXM_MTP_SIDECAR_DIR");
  // An explicit setting wins over the cache folders; an empty value counts as unset.
  if (dir != nullptr && *dir != '\0') return fs::path(dir).lexically_normal();
  // Never a folder relative to the working folder, which may be a project
  // someone else cloned.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/')
    return (fs::path(x) / "varnix-mtp").lexically_normal();
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
    return (fs::path(h) / ".cache" / "varnix-mtp").lexically_normal();
  // An empty path means there is no place for side files, and mtp_sidecar_path passes it on.
  return {};
}

// Builds a folder name from a readable part and a hash of the whole path. The hash keeps apart
// models with the same folder name in different places. Changing any step gives existing models
// new keys, and side files stored under the old ones are no longer found.
std::string mtp_sidecar_model_key(const std::string& model_dir) {
  const fs::path p = fs::path(model_dir).lexically_normal();
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  // If links cannot be resolved, the absolute path is used, and failing that the normalized input,
  // so a key is still produced.
  if (ec) {
    std::error_code aec;
    fs::path a = fs::absolute(p, aec);
    c = aec ? p : a.lexically_normal();
  }
  // "/models/m/" names the same folder as "/models/m": one key for both.
  if (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  std::string name;
  for (unsigned char ch : c.filename().string()) {
    // Bytes outside ASCII are replaced whatever the locale's isalnum says, which keeps the key the
    // same across locales.
    const bool keep = ch < 0x80 && (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_');
    const char out = keep ? static_cast<char>(ch) : '-';
    // Runs of dashes shrink to one: "My Model (v2)" becomes "My-Model-v2-", and the trimming below
    // leaves "My-Model-v2".
    if (out == '-' && !name.empty() && name.back() == '-') continue;
    name.push_back(out);
  }
  while (!name.empty() && name.front() == '-') name.erase(name.begin());
  while (!name.empty() && name.back() == '-') name.pop_back();
  // Reached for the root folder, which has no file name, and for names made only of replaced
  // characters.
  if (name.empty()) name = "model";
  // Bounds the key at 120 + 1 + 16 = 137 characters. Cutting is harmless to uniqueness because the
  // hash covers the uncut path.
  if (name.size() > 120) name.resize(120);
  // 64-bit FNV-1a over the path's bytes; the unsigned product wraps by design.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : c.string()) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  // Sixteen hex digits and the terminating zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return name + "-" + hex;
}

fs::path mtp_sidecar_path(const std::string& model_dir) {
  const fs::path root = mtp_sidecar_root();
  if (root.empty()) return {};
  return root / mtp_sidecar_model_key(model_dir) / "mtp.safetensors";
}

namespace {

// One of the draft head's quantized linears: name, input width, output
// width.
struct HeadLinear {
  const char* name;
  int64_t in;
  int64_t out;
};

// Norms as wide as the model's hidden size. These lists serve both as the filter on names and as
// the list of tensors a head must have.
constexpr const char* kHeadNorms[] = {"mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
                                      "mtp.layers.0.input_layernorm.weight",
                                      "mtp.layers.0.post_attention_layernorm.weight", "mtp.norm.weight"};
// Norms applied per attention head, so their width is head_dim instead of the hidden size.
constexpr const char* kHeadHeadNorms[] = {"mtp.layers.0.self_attn.q_norm.weight",
                                          "mtp.layers.0.self_attn.k_norm.weight"};
// Base names, to which ".weight", ".scales" and ".biases" are added. They must stay in step with
// the table in mtp_head_problem: a linear named only there would be filtered out on reading and
// then reported as missing.
constexpr const char* kHeadLinears[] = {"mtp.fc",
                                        "mtp.layers.0.self_attn.q_proj",
                                        "mtp.layers.0.self_attn.k_proj",
                                        "mtp.layers.0.self_attn.v_proj",
                                        "mtp.layers.0.self_attn.o_proj",
                                        "mtp.layers.0.mlp.gate_proj",
                                        "mtp.layers.0.mlp.up_proj",
                                        "mtp.layers.0.mlp.down_proj"};

std::string shape_text(const mx::array& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.ndim(); ++i) out += (i ? ", " : "") + std::to_string(a.shape(static_cast<int>(i)));
  return out + "]";
}

// Why the quantized linear `name` is not [out x in] as the head uses it.
std::string linear_problem(const WeightMap& head, const std::string& name, int64_t in, int64_t out,
                           const ModelConfig& cfg) {
  const auto w = head.find(name + ".weight");
  const auto s = head.find(name + ".scales");
  if (w == head.end()) return name + ".weight is missing";
  if (s == head.end()) return name + ".scales is missing";
  const mx::array& W = w->second;
  const mx::array& S = s->second;
  // Codes are packed into 32-bit words along each row. With 2048 inputs, 4 bits and groups of 64,
  // a row needs 8192 bits, so the weight is [out, 256] and the scales are [out, 32]. Widths that
  // do not divide evenly are refused.
  const int64_t packed = in * cfg.bits;
  if (W.dtype() != mx::uint32 || W.ndim() != 2 || W.shape(0) != out || packed % 32 != 0 || W.shape(1) != packed / 32)
    return fmt::format("{}.weight is {} of {}-bit codes, {} x {} weights needed", name, shape_text(W), cfg.bits, out,
                       in);
  if (!mx::is_floating_point(S.dtype()) || S.ndim() != 2 || S.shape(0) != out || in % cfg.group_size != 0 ||
      S.shape(1) != in / cfg.group_size)
    return fmt::format("{}.scales is {}, [{}, {}] needed", name, shape_text(S), out, in / cfg.group_size);
  // Biases are optional, but when present they must have one value for each scale.
  if (const auto b = head.find(name + ".biases"); b != head.end()) {
    const mx::array& B = b->second;
    if (!mx::is_floating_point(B.dtype()) || B.shape() != S.shape())
      return fmt::format("{}.biases is {}, {} needed", name, shape_text(B), shape_text(S));
  }
  return {};
}

}  // namespace

bool is_mtp_head_name(std::string_view name) {
  for (const char* n : kHeadNorms)
    if (name == n) return true;
  for (const char* n : kHeadHeadNorms)
    if (name == n) return true;
  for (const char* n : kHeadLinears) {
    const std::string_view base(n);
    if (!name.starts_with(base)) continue;
    const std::string_view rest = name.substr(base.size());
    // The remainder must be exactly one of the three suffixes, so "mtp.fc.weight" passes while
    // "mtp.fc_extra.weight" does not, although both begin with "mtp.fc".
    if (rest == ".weight" || rest == ".scales" || rest == ".biases") return true;
  }
  return false;
}

// Returns the first reason the head does not fit the model, or an empty string when it fits. The
// map is only read, so a caller can check before it changes anything.
std::string mtp_head_problem(const WeightMap& head, const ModelConfig& cfg) {
  const int64_t hidden = cfg.hidden_size, heads = cfg.num_attention_heads, kv_heads = cfg.num_key_value_heads,
                dim = cfg.head_dim;
  // Sizes below 1 are turned away first, since the shape checks further down multiply by them and
  // divide by the group size.
  if (hidden < 1 || heads < 1 || kv_heads < 1 || dim < 1) return "the model's sizes do not describe a draft head";
  if (cfg.bits < 1 || cfg.group_size < 1) return "the draft head needs a quantized model";
  auto norm = [&](const char* name, int64_t width) -> std::string {
    const auto it = head.find(name);
    if (it == head.end()) return std::string(name) + " is missing";
    const mx::array& a = it->second;
    if (!mx::is_floating_point(a.dtype()) || a.ndim() != 1 || a.shape(0) != width)
      return fmt::format("{} is {}, [{}] needed", name, shape_text(a), width);
    return {};
  };
  for (const char* n : kHeadNorms)
    if (std::string why = norm(n, hidden); !why.empty()) return why;
  for (const char* n : kHeadHeadNorms)
    if (std::string why = norm(n, dim); !why.empty()) return why;
  // The MLP's width is the gate's output rows, which the up and down
  // products must agree with.
  int64_t inner = 0;
  if (const auto g = head.find("mtp.layers.0.mlp.gate_proj.weight"); g != head.end() && g->second.ndim() == 2)
    inner = g->second.shape(0);
  if (inner < 1) return "mtp.layers.0.mlp.gate_proj.weight is missing or not two-dimensional";
  // Input and output widths as the matrices are applied; stored weights have them the other way
  // round, [out, packed in]. The inner width read from the gate ties the three MLP matrices to
  // each other, as the config is not asked for it.
  const HeadLinear linears[] = {{"mtp.fc", 2 * hidden, hidden},
                                {"mtp.layers.0.self_attn.q_proj", hidden, heads * 2 * dim},
                                {"mtp.layers.0.self_attn.k_proj", hidden, kv_heads * dim},
                                {"mtp.layers.0.self_attn.v_proj", hidden, kv_heads * dim},
                                {"mtp.layers.0.self_attn.o_proj", heads * dim, hidden},
                                {"mtp.layers.0.mlp.gate_proj", hidden, inner},
                                {"mtp.layers.0.mlp.up_proj", hidden, inner},
                                {"mtp.layers.0.mlp.down_proj", inner, hidden}};
  for (const HeadLinear& l : linears)
    if (std::string why = linear_problem(head, l.name, l.in, l.out, cfg); !why.empty()) return why;
  return {};
}

namespace {

// The "model-*.safetensors" shards in name order when the index file is
// present, else nothing.
std::vector<std::string> index_shards(const std::string& model_dir) {
  std::vector<std::string> shards;
  // Only the presence of the index matters; its contents are not read. An index without matching
  // shards gives an empty list, and callers then turn to the single file.
  if (fs::exists(fs::path(model_dir + "/model.safetensors.index.json"))) {
    for (const auto& entry : fs::directory_iterator(fs::path(model_dir))) {
      const auto& p = entry.path();
      if (p.extension() == ".safetensors" && p.filename().string().starts_with("model-")) shards.push_back(p.string());
    }
  }
  // The order carries meaning: load_weights keeps the first tensor of a repeated name, and the
  // fingerprint depends on the order of the files.
  std::sort(shards.begin(), shards.end());
  return shards;
}

std::mutex& loaded_mutex() {
  static std::mutex m;
  return m;
}

// Canonical model folder to the fingerprint of the files its last load read.
std::unordered_map<std::string, std::string>& loaded_fingerprints() {
  // Must be touched only while loaded_mutex() is held.
  static std::unordered_map<std::string, std::string> map;
  return map;
}

// Used both when a fingerprint is stored and when it is looked up, so that different spellings of
// one folder reach the same entry.
std::string canonical_or_same(const std::string& dir) {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(dir, ec);
  return ec ? dir : c.string();
}

// FNV-1a step that continues from the value in h, so the result depends on the order of the calls
// as well as on the bytes.
void mix(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

// Mixes in one weights file: its name, size, modification time, file
// identity and the bytes of its safetensors header. False when it cannot
// be read.
bool mix_file(uint64_t& h, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const std::string name = fs::path(path).filename().string();
    // The terminating zero is mixed in as well and marks where the name ends.
    mix(h, name.data(), name.size() + 1);
    const int64_t facts[] = {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                             static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_dev),
                             static_cast<int64_t>(st.st_ino)};
    mix(h, facts, sizeof facts);
    unsigned char len[8] = {};
    ok = ::pread(fd, len, 8, 0) == 8;
    uint64_t n = 0;
    // The length is stored lowest byte first, so the loop starts at the top byte: 10 01 followed
    // by zeros, in hex, reads as 0x0110 = 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
    // The header is read in pieces, at most its bounded size.
    constexpr uint64_t kMaxHeader = 64ull << 20;
    const auto size = static_cast<uint64_t>(st.st_size);
    // The claimed length is cut to what the file can hold: a 100-byte file claiming 4096 gives 92.
    // A damaged length therefore cannot cause a huge read.
    n = std::min<uint64_t>({n, kMaxHeader, size > 8 ? size - 8 : 0});
    // At most 1 MiB is held at a time. With no header bytes the buffer is empty and the loop does
    // not run.
    std::vector<char> buf(std::min<uint64_t>(n, 1u << 20));
    for (uint64_t at = 8, left = n; ok && left > 0;) {
      const ssize_t r = ::pread(fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(at));
      // A short read is normal and the loop goes on from there; zero or an error means the
      // expected bytes did not arrive, so the whole file counts as unreadable.
      if (r <= 0) {
        ok = false;
        break;
      }
      mix(h, buf.data(), static_cast<size_t>(r));
      at += static_cast<uint64_t>(r);
      left -= static_cast<uint64_t>(r);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::string> weight_files(const std::string& model_dir) {
  std::vector<std::string> shards = index_shards(model_dir);
  // The single file is named without testing that it exists; a missing one shows up when it is
  // opened.
  if (shards.empty()) shards.push_back(model_dir + "/model.safetensors");
  return shards;
}

// One unreadable file makes the whole result "none". A real fingerprint has 16 hex digits, so the
// two cannot be confused, but two equal "none" values do not show that the files are the same.
std::string weights_source_fingerprint(const std::string& model_dir) {
  uint64_t h = 14695981039346656037ull;
  std::vector<std::string> files;
  try {
    files = weight_files(model_dir);
  } catch (const fs::filesystem_error&) {
    return "none";
  }
  for (const std::string& f : files)
    if (!mix_file(h, f)) return "none";
  return fmt::format("{:016x}", h);
}

// Empty when this process has not completed reading the folder's weights. The text is copied while
// the lock is held, since another load may replace it.
std::optional<std::string> loaded_weights_fingerprint(const std::string& model_dir) {
  std::lock_guard lock(loaded_mutex());
  const auto it = loaded_fingerprints().find(canonical_or_same(model_dir));
  if (it == loaded_fingerprints().end()) return std::nullopt;
  return it->second;
}

WeightMap load_weights(const std::string& model_dir) {
  WeightMap weights;
  // Taken before the files are read, so that a file replaced during the
  // load makes the recorded fingerprint differ from the folder's.
  const std::string fingerprint = weights_source_fingerprint(model_dir);
  const std::vector<std::string> shards = index_shards(model_dir);
  if (!shards.empty()) {
    for (const auto& shard : shards) {
      std::fprintf(stderr, "[varnix] shard: %s\n", shard.c_str());
      auto [arrays, meta] = mx::load_safetensors(shard);
      // The first tensor of a repeated name stays, so the shard earliest in name order wins.
      for (auto& [name, arr] : arrays) weights.try_emplace(name, std::move(arr));
    }
  } else {
    auto [arrays, meta] = mx::load_safetensors(model_dir + "/model.safetensors");
    for (auto& [name, arr] : arrays) weights.try_emplace(name, std::move(arr));
  }
  {
    std::lock_guard lock(loaded_mutex());
    // Reached only after the files were read; if reading throws, an earlier record for the folder
    // stays in place.
    loaded_fingerprints()[canonical_or_same(model_dir)] = fingerprint;
  }

  // Only the presence of the variables counts, so VNXM_MTP set to "0" still turns the merge on,
  // and VNXM_NO_MTP overrides it. The merge runs last so that the model's own tensors are already
  // in the map and take precedence.
  if (std::getenv("VNXM_MTP") != nullptr && std::getenv("VNXM_NO_MTP") == nullptr) merge_mtp_sidecar(model_dir, weights);
  return weights;
}

void merge_mtp_sidecar(const std::string& model_dir, WeightMap& weights) {
  const fs::path p = mtp_sidecar_path(model_dir);
  std::error_code ec;
  // No side file is the ordinary case and passes without a message.
  if (p.empty() || !fs::exists(p, ec)) return;
  // A refused side file leaves the model as it is, without a draft head.
  auto refuse = [&](const std::string& why) {
    std::fprintf(stderr, "[varnix] MTP sidecar refused: %s; decoding runs without drafts\n", why.c_str());
  };
  // The path is examined before any of the file is read, and a non-empty answer ends the merge.
  if (std::string why = untrusted_path_problem(p.string()); !why.empty()) return refuse(why);
  // Links are resolved once and the load below uses the resolved path.
  const fs::path real = fs::canonical(p, ec);
  if (ec) return refuse(p.string() + ": " + ec.message());
  WeightMap side;
  std::unordered_map<std::string, std::string> meta;
  ModelConfig config;
  size_t left_out = 0;
  // Both the side file and the config are read inside the try block, so a failure in either costs
  // only the draft head, not the whole model load.
  try {
    auto loaded = mx::load_safetensors(real.string());
    meta = std::move(loaded.second);
    for (auto& [name, arr] : loaded.first) {
      if (is_mtp_head_name(name)) {
        side.emplace(name, std::move(arr));
      } else {
        ++left_out;
      }
    }
    config = load_config(model_dir);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  // Only the head's own tensors are taken: any other name could change
  // what the model itself computes.
  if (std::string why = mtp_head_problem(side, config); !why.empty()) return refuse(p.string() + ": " + why);
  const size_t count = side.size();
  auto it = meta.find("norm_shift");
  // The file's metadata tells whether its norms already contain the added 1; shifting them again
  // would give 2 plus the stored value.
  const bool pre_shifted = it != meta.end() && it->second == "applied";
  // Runs on the side map before the merge, so "mtp." tensors that came with the model are not
  // shifted. A complete head has 7 such norms.
  const int n = pre_shifted ? 0 : mtp_shift_norms(side);
  // Names the model already has keep the model's tensor, yet count still includes them.
  for (auto& [name, arr] : side) weights.try_emplace(name, std::move(arr));
  std::fprintf(stderr, "[varnix] loaded MTP sidecar: %s (%zu tensors, norm_shift=%s)\n", p.c_str(), count,
               pre_shifted ? "pre-applied" : (n > 0 ? "applied" : "none"));
  if (left_out > 0)
    std::fprintf(stderr, "[varnix] MTP sidecar: %zu tensors that are not the draft head's left out\n", left_out);
}

}  // namespace vnxp
