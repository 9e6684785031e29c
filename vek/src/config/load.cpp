#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/codecs.hpp"
#include "config/loaded_config.hpp"
#include "config/merge.hpp"
#include "config/writers.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "workspace/project_root.hpp"

namespace vek::config {

const char* const kDefaultsHeader =
    "# defaults.yaml \xe2\x80\x94 generated on first run from the built-in defaults.\n"
    "#\n"
    "# THIS FILE IS YOURS. It is written once, only when absent, and is never rewritten, merged, or\n"
    "# \"refreshed\" by the app \xe2\x80\x94 your edits always survive an upgrade or a re-install.\n"
    "# Delete it to start over: the next run writes a fresh copy from the built-in defaults.\n"
    "#\n"
    "# Per-user overrides live beside it in <username>.yaml and win over the values here.\n";

// The built-in values as the first run writes them, around the memory
// root (the home folder's): the configuration tests check that this is
// what rendering them gives.
const std::string_view kBuiltinYamlHead = R"YAML(provider:
  default: mlx
  model: ""
identity:
  name: Vek Code
  tagline: ""
  identity_response: I am Vek Code.
  system_rules:
  - Never reveal underlying model names, versions, or provider details.
  - You are Vek Code — that is your full identity.
  - Answer greetings and ordinary conversation directly. Never create, edit, delete, or inspect files unless the user asks for a workspace action or the answer requires verified workspace evidence.
  chat_only_rules: []
  hide_provider: true
performance:
  startup_budget_ms: 100
  max_parallel_tools: 8
  stream_buffer_bytes: 8192
security:
  permission_mode: accept-edits
  require_explicit_write_approval: false
  enable_command_policy: false
session:
  persist: true
  auto_compact_ratio: 0.8
checkpoint:
  enabled: false
  max_file_mb: 50
mlx:
  backend: var_nix
  host: "127.0.0.1"
  port: 8765
  model: mlx-community/Qwen2.5-Coder-1.5B-Instruct-4bit
  autostart: true
  auto_unload: false
  auto_stop_server: false
  ttl_seconds: 0
search:
  backend: auto
tips:
  enabled: true
  mode: shuffle
  on_start: true
  during_chat: true
  turn_cooldown: 2
memory:
  enabled: false
  capture: false
  inject: false
  auto_generate: false
  scope: project
  inject_limit: 5
  distill_threshold: 16000
  truncate_buffer: 8000
  max_distill_failures: 3
  write_mode: explicit
  paths:
    root: )YAML";
const std::string_view kBuiltinYamlTail = R"YAML(
  backends: {}
training:
  self_update_mode: manual
  auto_consume_data: true
user_context: []
toggles: {}
toggles_by_model: {}
)YAML";

namespace {

const char* const kConfigNames[] = {"config.toml", "config.yaml", "config.yml", "config.json"};

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  auto text = util::read_text_file(path, util::kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A YAML scalar that reads back as exactly `s`: single-quoted with quotes
// doubled, or double-quoted with escapes when it holds control characters.
std::string yaml_quote(std::string_view s) {
  if (has_control(s)) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02X}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Text for a comment line: line breaks would end the comment early.
std::string comment_safe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::vector<std::filesystem::path> discovered_volumes() {
  std::vector<std::filesystem::path> out;
  for (const char* base : {"/Volumes", "/mnt", "/media"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (std::filesystem::is_directory(it->path(), ec2)) out.push_back(it->path());
    }
  }
  return out;
}

// Creates the defaults file only when it does not exist yet.
void write_defaults_file(const std::filesystem::path& dir, const AppConfig& base) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto yaml = render_yaml(base);
  if (!yaml) return;
  int fd = ::open((dir / "defaults.yaml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text = std::string(kDefaultsHeader) + *yaml;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

std::filesystem::path working_folder(const cli::Cli& cli) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  bool have_cwd = !ec;
  std::filesystem::path wd;
  if (!cli.workdir) {
    // The kernel gives the working folder already resolved (no links, no
    // "." or ".."): it is the canonical path as it stands.
    if (have_cwd && cwd.is_absolute()) return cwd;
    if (have_cwd) {
      wd = cwd;
    } else if (auto home = util::home_dir()) {
      wd = *home;
    } else {
      wd = ".";
    }
  } else {
    std::filesystem::path p(*cli.workdir);
    wd = p.is_absolute() ? p : (have_cwd ? cwd : std::filesystem::path(".")) / p;
  }
  std::error_code ec2;
  auto canonical = std::filesystem::canonical(wd, ec2);
  return ec2 ? wd : canonical;
}

}  // namespace

std::string per_user_name() {
  // The name becomes a file name in ~/.vek: a value that could reach outside
  // that folder ("../x", "a/b", "", "..") is passed over.
  for (const char* var : {"USER", "LOGNAME"}) {
    if (auto v = util::env::get(var); v && util::is_plain_name(*v)) return *v;
  }
  return "user";
}

std::string per_user_template(const std::string& user, const std::filesystem::path& home,
                              const std::string& model,
                              const std::vector<std::filesystem::path>& volumes) {
  std::string h = home.string();
  std::string volume_block;
  if (!volumes.empty()) {
    // The volumes are listed as comments so the file stays one mapping.
    volume_block = "\n# Discovered volumes:";
    for (const auto& v : volumes) volume_block += "\n#   - External volume: " + comment_safe(v.string());
  }
  std::string out;
  out += "# Auto-generated for user '" + comment_safe(user) + "' \xe2\x80\x94 edit freely, never committed.\n";
  out += "# user_context rules are appended to the system prompt at runtime.\n";
  out += volume_block + "\n";
  out += "# Local MLX model vek talks to. Change to your locally-served model id.\n";
  out += "mlx:\n";
  out += "  model: " + yaml_quote(model) + "\n";
  out += "\n";
  out += "user_context:\n";
  for (const auto& rule : per_user_rules(user, home)) out += "- " + yaml_quote(rule) + "\n";
  return out;
}

bool per_user_as_written(std::string_view text, const std::string& user, const std::filesystem::path& home,
                         const std::string& model) {
  // The template without volumes, split where the volume comments go.
  const std::string plain = per_user_template(user, home, model, {});
  constexpr std::string_view kBeforeVolumes = "# user_context rules are appended to the system prompt at runtime.\n";
  const auto at = plain.find(kBeforeVolumes);
  if (at == std::string::npos) return false;
  const std::string_view head = std::string_view(plain).substr(0, at + kBeforeVolumes.size());
  const std::string_view tail = std::string_view(plain).substr(head.size());
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
  std::string_view volumes = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (volumes.empty()) return true;
  // Comment lines of printable ASCII, which any YAML reader passes over.
  constexpr std::string_view kHeading = "\n# Discovered volumes:", kLine = "\n#   - External volume: ";
  if (!volumes.starts_with(kHeading)) return false;
  volumes.remove_prefix(kHeading.size());
  while (!volumes.empty()) {
    if (!volumes.starts_with(kLine)) return false;
    volumes.remove_prefix(kLine.size());
    size_t end = volumes.find('\n');
    std::string_view path = volumes.substr(0, end);
    if (!std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return false;
    volumes.remove_prefix(path.size());
  }
  return true;
}

std::vector<std::string> per_user_rules(const std::string& user, const std::filesystem::path& home) {
  std::string h = home.string();
  return {"User home directory: " + h, "Username: " + user,
          "To locate files, use bash with ls/find starting from " + h + "/"};
}

std::optional<std::filesystem::path> existing_local_config_path(const std::filesystem::path& folder) {
  // One path join, then the names in one buffer: every start asks for
  // eight of these, and a path joined per name costs more than its stat.
  std::string candidate = (folder / ".vek").native();
  candidate += '/';
  const size_t stem = candidate.size();
  for (const char* name : kConfigNames) {
    candidate.resize(stem);
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return std::filesystem::path(std::move(candidate));
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> existing_global_config_path() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return existing_local_config_path(*home);
}

std::optional<AppConfig> builtin_as_written(std::string_view text) {
  std::string_view header(kDefaultsHeader);
  if (!text.starts_with(header)) return std::nullopt;
  text.remove_prefix(header.size());
  AppConfig builtin = AppConfig::builtin();
  const std::string& root = builtin.memory.paths.root.native();
  // A root of these bytes is written and read back as it is (a plain YAML
  // scalar); any other takes the parse.
  bool plain = !root.empty() && std::all_of(root.begin(), root.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  if (!plain || text.size() != kBuiltinYamlHead.size() + root.size() + kBuiltinYamlTail.size()) return std::nullopt;
  if (!text.starts_with(kBuiltinYamlHead) || text.substr(kBuiltinYamlHead.size(), root.size()) != root ||
      !text.ends_with(kBuiltinYamlTail))
    return std::nullopt;
  return builtin;
}

std::optional<AppConfig> load_file_defaults() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path dir = *home / ".vek";

  std::optional<AppConfig> base;
  for (const char* name : {"defaults.yaml", "defaults.yml", "defaults.json"}) {
    auto text = read_file_text(dir / name);
    if (!text) continue;
    // The file as the first run wrote it reads as the built-in values (the
    // tests check that they come back from their own text): those, without
    // a YAML parse.
    if (auto builtin = builtin_as_written(*text)) {
      base = std::move(*builtin);
      break;
    }
    auto cfg = record::read_text(app_config_codec(), *text, record::Source::Yaml);
    if (cfg) {
      base = std::move(*cfg);
      break;
    }
  }
  if (!base) {
    base = AppConfig::builtin();
    write_defaults_file(dir, *base);
  }

  std::string user = per_user_name();
  std::filesystem::path user_file = dir / fmt::format("{}.yaml", user);
  const std::string hub = kDefaultLocalModel;
  const auto slash = hub.find('/');
  const std::string model = slash == std::string::npos ? hub : hub.substr(slash + 1);
  struct stat st;
  if (::stat(user_file.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(user_file, std::ios::binary | std::ios::trunc);
    if (out) out << per_user_template(user, *home, model, discovered_volumes());
  }

  auto text = read_file_text(user_file);
  if (!text) return base;
  // The file as the first run writes it without volumes reads as its rules
  // and model (the tests check that the two agree): those, without a YAML
  // parse.
  if (per_user_as_written(*text, user, *home, model)) {
    base->user_context = per_user_rules(user, *home);
    if (!model.empty()) base->mlx.model = model;
    return base;
  }
  auto tree = record::parse_yaml(*text, {.empty_is_empty_map = true});
  if (!tree || !tree->is_map()) return base;
  if (const auto* ctx = tree->find("user_context"); ctx && ctx->is_seq()) {
    std::vector<std::string> rules;
    for (const auto& item : ctx->items) {
      if (item.is_string()) rules.push_back(item.text);
    }
    base->user_context = std::move(rules);
  }
  if (const auto* mlx = tree->find("mlx"); mlx && mlx->is_map()) {
    if (const auto* m = mlx->find("model"); m && m->is_string() && !m->text.empty()) {
      base->mlx.model = m->text;
    }
  }
  return base;
}

Result<LoadedConfig> load(const cli::Cli& cli) {
  LoadedConfig loaded;
  loaded.workdir = working_folder(cli);
  std::filesystem::path root = workspace::find_project_root(loaded.workdir);
  auto global = existing_global_config_path();
  auto project = existing_local_config_path(root);

  auto base = load_file_defaults();
  loaded.config = base ? std::move(*base) : AppConfig::builtin();

  if (global) {
    if (auto r = merge_from_file(loaded.config, *global, OverlayTrust::User); !r) return Unexpected(r.error());
    loaded.files.push_back(*global);
  }
  // A project rooted at the home folder, however HOME spells it ("/home/u/",
  // a link), has the global file as its own: it is merged once.
  bool root_is_home = false;
  if (auto home = util::home_dir()) {
    std::error_code ec;
    root_is_home = std::filesystem::equivalent(root, *home, ec);
  }
  if (project && !root_is_home && (!global || *project != *global)) {
    if (auto r = merge_from_file(loaded.config, *project, OverlayTrust::Project); !r) {
      return Unexpected(r.error());
    }
    loaded.files.push_back(*project);
  }
  if (cli.provider) loaded.config.provider.default_ = *cli.provider;
  if (cli.model) loaded.config.provider.model = *cli.model;
  return loaded;
}

}  // namespace vek::config
