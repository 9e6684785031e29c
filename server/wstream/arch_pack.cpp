/*
 * Turns an architecture name into the tensor-name layout the streamed forward needs. A lookup
 * lists the pack folder, parses each small text file into an ArchPack, and takes the first pack
 * naming the architecture before it tries the built-in layout. No result is kept between calls, so
 * an edited pack counts from the next lookup on. A pack that cannot be read or parsed is skipped,
 * and a refused model comes back as a layout with streamable false and a reason, so callers must
 * test that flag before using the names.
 */
#include "server/wstream/arch_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vnxp {

namespace {

constexpr size_t kMaxPackFiles = 256;
constexpr size_t kMaxPackBytes = 64 * 1024;

// Dropping '\r' as well lets files with CRLF line ends parse like the others.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Cut at the first '#' outside double quotes.
std::string strip_comment(const std::string& v) {
  // Only the parity of the quotes counts; there is no escape. `"a#b" # note` is cut before the
  // second '#', and after an unclosed quote nothing is cut.
  bool inside = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '"') inside = !inside;
    if (v[i] == '#' && !inside) return v.substr(0, i);
  }
  return v;
}

// The whole file when it is a regular file (not a link) of at most
// kMaxPackBytes; nothing otherwise.
bool read_small_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Checking the open descriptor rather than the path means the size and type belong to the very
  // file read below. A negative size would turn into a huge unsigned one and be refused too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxPackBytes) {
    ::close(fd);
    return false;
  }
  out.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // read may return less than asked, hence the loop; if the file shrank meanwhile, only the bytes
  // that arrived are kept.
  out.resize(got);
  return true;
}

}  // namespace

namespace archcompat {

std::string unquote(const std::string& text) {
  // The length test keeps a lone '"' from counting as both the opening and the closing quote.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

std::vector<std::string> split_csv(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // "<=" lets the piece after a trailing comma, or an empty text, pass through once; being empty,
  // it is dropped. "a, ,b" gives a and b.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(unquote(piece));
    start = comma + 1;
  }
  return out;
}

}  // namespace archcompat

std::string default_arch_packs_dir() {
  // A variable set to an empty string is returned as it is, and discover_arch_packs finds no packs
  // for an empty folder name.
  if (const char* v = std::getenv("VNXM_ARCH_PACKS_DIR")) return v;
  return "./arch-packs";
}

bool parse_arch_pack_text(const std::string& text, const std::string& path, ArchPack& pack) {
  // Filled locally and moved out only after the check at the end, so a refused text leaves the
  // caller's pack as it was.
  ArchPack p;
  p.path = path;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(start, nl - start));
    start = nl + 1;
    // Section headers are skipped like comments, so a key means the same under any section, and a
    // repeated key overwrites the earlier value.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    // The outer trim removes the blanks left before a cut comment, so the closing quote is the
    // last character when unquote looks for it: `"model.wte" # note` ends as model.wte.
    const std::string value = trim(strip_comment(trim(line.substr(eq + 1))));
    // The quotes around the whole list go first, then the commas split it: `"A, B"` gives the
    // names A and B.
    if (key == "architectures") p.architectures = archcompat::split_csv(archcompat::unquote(value));
    else if (key == "layer_prefix") p.layer_prefix = archcompat::unquote(value);
    else if (key == "embed") p.embed = archcompat::unquote(value);
    else if (key == "final_norm") p.final_norm = archcompat::unquote(value);
    else if (key == "lm_head") p.lm_head = archcompat::unquote(value);
    else if (key == "tied_default") p.tied_default = archcompat::unquote(value) == "true";
  }
  // Only these two keys are required; embed, final_norm and lm_head may stay empty and are handed
  // on that way.
  if (p.architectures.empty() || p.layer_prefix.empty()) return false;
  pack = std::move(p);
  return true;
}

bool parse_arch_pack(const std::string& path, ArchPack& pack) {
  std::string text;
  if (!read_small_file(path, text)) return false;
  return parse_arch_pack_text(text, path, pack);
}

std::vector<ArchPack> discover_arch_packs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<ArchPack> packs;
  std::error_code ec;
  // The error_code forms turn a missing or unreadable folder into "no packs" instead of an
  // exception.
  if (dir.empty() || !fs::is_directory(dir, ec)) return packs;
  std::vector<std::string> paths;
  fs::directory_iterator it(dir, ec);
  if (ec) return packs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".toml") paths.push_back(it->path().string());
    if (paths.size() >= kMaxPackFiles * 4) break;  // bounds the listing of a huge folder
  }
  // Directory order is unspecified. Sorting fixes which pack wins when two name the same
  // architecture, and it must come before the cut so that the first paths in order are the ones
  // kept.
  std::sort(paths.begin(), paths.end());
  if (paths.size() > kMaxPackFiles) paths.resize(kMaxPackFiles);
  for (const std::string& p : paths) {
    ArchPack pack;
    if (parse_arch_pack(p, pack)) packs.push_back(std::move(pack));
  }
  return packs;
}

LayerLayout resolve_arch_compat(const std::string& architecture, bool tied, const std::string& packs_dir) {
  for (const ArchPack& pack : discover_arch_packs(packs_dir)) {
    for (const std::string& name : pack.architectures) {
      // The match is exact and case-sensitive.
      if (name != architecture) continue;
      LayerLayout l;
      l.name = architecture;
      l.layer_prefix = pack.layer_prefix;
      l.embed = pack.embed;
      l.final_norm = pack.final_norm;
      l.lm_head = pack.lm_head;
      // A pack can turn tying on but not off: a configuration that ties stays tied whatever
      // tied_default says.
      l.tied = tied || pack.tied_default;
      l.streamable = true;
      return l;
    }
  }
  // Only the families whose layer math the streamed forward computes: a
  // mixture-of-experts or hybrid model would fail half-way or answer wrong.
  if (architecture == "LlamaForCausalLM" || architecture == "MistralForCausalLM") {
    LayerLayout l;
    // Sets the built-in layout apart from a pack match, which carries the architecture's own name.
    l.name = "generic";
    l.layer_prefix = "model.layers.";
    l.embed = "model.embed_tokens";
    l.final_norm = "model.norm";
    l.lm_head = "lm_head";
    l.tied = tied;
    l.streamable = true;
    return l;
  }
  LayerLayout l;
  l.name = architecture;
  l.reason = "architecture '" + architecture +
             "' is not a Llama/Mistral-family model; weight streaming falls back to resident (add an "
             "arch-packs/<family>.toml to opt this architecture in).";
  return l;
}

LayerLayout detect_stream_capability(const ModelConfig& config, const std::string& packs_dir) {
  LayerLayout l = resolve_arch_compat(config.architecture, config.tie_word_embeddings, packs_dir);
  // Experts or latent attention need layer math the streamed forward does
  // not have, whatever name the configuration or a pack gives.
  if (l.streamable && (config.num_experts > 0 || config.mla)) {
    l.streamable = false;
    l.reason = "architecture '" + config.architecture +
               "' has mixture-of-experts or latent-attention layers, which weight streaming does not compute; it "
               "falls back to resident.";
  }
  return l;
}

std::vector<std::string> trace_load_order(const LayerLayout& layout, const ModelConfig& config) {
  // These keys also name the shard files, so their spelling must match the split folder. Two
  // layers with an untied head give embed, layer.0, layer.1, norm, head.
  std::vector<std::string> keys{"embed"};
  for (int i = 0; i < config.num_hidden_layers; ++i) keys.push_back("layer." + std::to_string(i));
  keys.push_back("norm");
  if (!layout.tied) keys.push_back("head");
  return keys;
}

}  // namespace vnxp
