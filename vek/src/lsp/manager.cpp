#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "lsp/lsp.hpp"
#include "tool/lsp_tools.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace vek::lsp {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMaxConfigBytes = 1 << 20;
// Failed starts, and servers that exited after starting, per server.
constexpr unsigned kMaxFailedStarts = 3;
constexpr unsigned kMaxExits = 4;
constexpr auto kDefaultLimit = 10s;
constexpr auto kLongestLimit = 3600s;
constexpr auto kDiagnosticsTimeout = 30s;

}  // namespace

std::chrono::seconds request_limit() {
  auto text = util::env::get("VEK_LSP_TIMEOUT_SECS");
  if (!text) return kDefaultLimit;
  uint64_t secs = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
  if (ec != std::errc() || end != text->data() + text->size() || secs == 0 ||
      secs > static_cast<uint64_t>(kLongestLimit.count()))
    return kDefaultLimit;
  return std::chrono::seconds(secs);
}

std::map<std::string, ServerConfig> parse_servers(std::string_view text) {
  std::map<std::string, ServerConfig> out;
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return {};
  }
  const auto* servers_node = table.get("servers");
  if (!servers_node) return {};
  const auto* servers = servers_node->as_table();
  if (!servers) return {};
  for (const auto& [name, node] : *servers) {
    const auto* entry = node.as_table();
    if (!entry) return {};
    ServerConfig config;
    const auto* command = entry->get("command");
    if (!command || !command->is_string()) return {};
    config.command = command->as_string()->get();
    if (const auto* args = entry->get("args")) {
      if (!args->is_array()) return {};
      for (const auto& a : *args->as_array()) {
        if (!a.is_string()) return {};
        config.args.push_back(a.as_string()->get());
      }
    }
    if (const auto* exts = entry->get("extensions")) {
      if (!exts->is_table()) return {};
      for (const auto& [key, value] : *exts->as_table()) {
        if (!value.is_string()) return {};
        config.extensions[std::string(key.str())] = value.as_string()->get();
      }
    }
    if (!config.command.empty()) out[std::string(name.str())] = std::move(config);
  }
  return out;
}

std::map<std::string, ServerConfig> load_servers() {
  auto home = util::home_dir();
  if (!home) return {};
  auto text = util::read_file_bounded(*home / ".vek" / "lsp.toml", kMaxConfigBytes);
  if (!text) return {};
  return parse_servers(*text);
}

namespace {

struct Instance {
  std::string name;
  ServerConfig config;
  std::unique_ptr<Client> client;
  unsigned failed_starts = 0;
  unsigned exits = 0;
  std::string last_error;

  // The running client, starting the server when there is none or the last
  // one has exited. An exited server's diagnostics are dropped with it.
  std::expected<Client*, std::string> ensure_started(const fs::path& root) {
    if (client && client->alive()) return client.get();
    if (client) {
      for (const auto& uri : client->published()) clear_diagnostics(uri);
      client.reset();
      ++exits;
    }
    if (failed_starts >= kMaxFailedStarts || exits >= kMaxExits) return std::unexpected(fmt::format("server {} exceeded max restarts", name));
    auto started = Client::start(config, root, request_limit());
    if (!started) {
      ++failed_starts;
      last_error = started.error();
      return std::unexpected(started.error());
    }
    client = std::move(*started);
    return client.get();
  }
};

struct Manager {
  fs::path root;
  std::map<std::string, Instance> instances;
  std::map<std::string, std::vector<std::string>> ext_index;
  std::mutex mutex;
};

fs::path canonical_or_same(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  return ec ? root : c;
}

std::shared_ptr<Manager> manager_for(const fs::path& root) {
  static std::mutex managers_mutex;
  static std::map<fs::path, std::shared_ptr<Manager>> managers;
  fs::path key = canonical_or_same(root);
  std::lock_guard lock(managers_mutex);
  if (auto it = managers.find(key); it != managers.end()) return it->second;
  auto m = std::make_shared<Manager>();
  m->root = key;
  for (auto& [name, config] : load_servers()) {
    for (const auto& [ext, language] : config.extensions) {
      std::string lowered = ext;
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      m->ext_index[lowered].push_back(name);
    }
    m->instances[name] = Instance{name, std::move(config), nullptr, 0, 0, {}};
  }
  managers[key] = m;
  return m;
}

// What one call about one file works on, found under the manager's lock.
struct Target {
  fs::path path;
  Instance* instance;
  std::string language;
};

std::expected<Target, std::string> target_for(Manager& m, const fs::path& file) {
  fs::path path = file.is_absolute() ? file : m.root / file;
  auto key = ext_key(path);
  auto names = key ? m.ext_index.find(*key) : m.ext_index.end();
  if (names == m.ext_index.end() || names->second.empty())
    return std::unexpected(fmt::format("no LSP server for {}", util::utf8::lossy(path.native())));
  const std::string& name = names->second.front();
  auto inst = m.instances.find(name);
  if (inst == m.instances.end()) return std::unexpected(fmt::format("unknown server {}", name));
  std::string language = language_for_ext(inst->second.config, *key).value_or("plaintext");
  return Target{path, &inst->second, language};
}

// A server that stayed silent past the limit is named, so the user knows
// which one to look at (or to give more time).
std::string named_timeout(const std::string& message, const std::string& server) {
  if (message != kReadTimedOut) return message;
  return fmt::format("language server {} did not answer within {}s (the lsp_timeout setting)", server,
                     request_limit().count());
}

// Runs `work` on the file's open document. When the server turns out to be
// gone (it exited since the last call, or during this one) a new one is
// started and the call made once more; the tools' requests only read.
template <class Work>
auto with_document(const fs::path& root, const fs::path& file, Work work)
    -> decltype(work(std::declval<Client&>(), std::declval<const fs::path&>(), 0)) {
  auto m = manager_for(root);
  std::lock_guard lock(m->mutex);
  auto target = target_for(*m, file);
  if (!target) return std::unexpected(target.error());
  const std::string& server = target->instance->name;
  for (int attempt = 0;; ++attempt) {
    auto client = target->instance->ensure_started(m->root);
    if (!client) return std::unexpected(named_timeout(client.error(), server));
    auto version = (*client)->open(target->path, target->language);
    if (!version) {
      if (attempt == 0 && !(*client)->alive()) continue;
      return std::unexpected(version.error());
    }
    auto done = work(**client, target->path, *version);
    if (!done) done = std::unexpected(named_timeout(done.error(), server));
    if (done || attempt > 0 || (*client)->alive()) return done;
  }
}

class ClientService : public tool::lsp_tools::LspService {
 public:
  std::string file_uri(const fs::path& workdir, const fs::path& path) const override {
    return path_to_uri(path.is_absolute() ? path : workdir / path);
  }
  std::expected<json, std::string> lsp_request(const fs::path& workdir, const fs::path& path,
                                               std::string_view method, const json& params) override {
    return with_document(workdir, path, [&](Client& c, const fs::path&, int) {
      return c.request(method, params, request_limit());
    });
  }
  std::expected<void, std::string> await_diagnostics(const fs::path& workdir, const fs::path& path) override {
    return with_document(workdir, path, [&](Client& c, const fs::path& p, int version) {
      return c.wait_diagnostics(path_to_uri(p), version,
                                std::min<std::chrono::milliseconds>(kDiagnosticsTimeout, request_limit()));
    });
  }
  std::vector<json> take_diagnostics(const std::string& uri) override { return lsp::take_diagnostics(uri); }
};

}  // namespace

void install_service() { tool::lsp_tools::set_service(std::make_shared<ClientService>()); }

namespace {
// The client serves the tools from the start of the program.
const bool installed = (install_service(), true);
}  // namespace

}  // namespace vek::lsp
