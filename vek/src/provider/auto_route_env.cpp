/*
 * Chooses a model provider by running a Python ranking tool, loads the environment file it leaves
 * behind and builds a client from the ANTHROPIC_* variables. The process environment is the
 * hand-over point: the tool must run before `load`, and `load` before `build_delegate_from_env`,
 * which takes its settings from variables alone. For an Ollama setup the model is first looked up
 * over HTTP, and a missing one sends control back to the tool for another provider.
 */
#include "provider/auto_route_env.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/client_factory.hpp"
#include "provider/env_file.hpp"
#include "provider/factory_hooks.hpp"
#include "provider/text_util.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::provider::auto_route {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOllamaDefault = "http://127.0.0.1:11434";
constexpr std::string_view kSwitchedPrefix = "\u2713 Switched vek to ";
constexpr auto kProbeLimit = 3s;
constexpr auto kToolLimit = 45s;
constexpr int kMaxToolRuns = 5;
// What the tool or a probe may print before the rest is dropped.
constexpr size_t kMaxOutput = 1 << 20;

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::optional<std::filesystem::path> tool_folder() {
  auto home = util::env::get("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".claude" / "skills" / "lanefind";
}

// `curl -sS -m 3 <url>` parsed as JSON; nothing on any failure.
std::optional<nlohmann::json> curl_json(const std::string& url) {
  util::ProcessSpec spec;
  spec.argv = {"curl", "-sS", "-m", "3", url};
  // curl's own limit of 3 seconds should end the transfer first; the two extra seconds leave it
  // time to exit by itself. The "3" in argv and kProbeLimit must be kept equal.
  spec.timeout = kProbeLimit + 2s;
  spec.max_output = kMaxOutput;
  auto run = util::run_process(spec);
  // Without -f curl exits with 0 on an HTTP error status too, so such an answer gets as far as the
  // parser. Output cut at the limit is dropped.
  if (!run || !run->success() || run->out_truncated) return std::nullopt;
  auto parsed = nlohmann::json::parse(run->out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Looks for an entry of the array `list` whose string `key` equals the model exactly, so "qwen"
// does not match "qwen:7b". A document or entry of another shape counts as no match, not as an
// error.
bool lists_model(const std::optional<nlohmann::json>& doc, const char* list, const char* key, std::string_view model) {
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find(list);
  if (it == doc->end() || !it->is_array()) return false;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto name = entry.find(key);
    if (name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == model) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

namespace env_cache {

std::filesystem::path env_path() {
  auto home = util::env::get("HOME");
  return (home ? std::filesystem::path(*home) : std::filesystem::path(".")) / ".vek" / "vek.env";
}

// An empty file counts as no cache, so the caller reports that instead of a missing variable.
std::optional<std::filesystem::path> existing_env_path() {
  auto path = env_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  return path;
}

// Asks two servers in turn, the second only when the first does not list the model. An unreachable
// server and a model that is not installed end in the same error.
Result<void> validate_ollama_model(std::string_view base_url, std::string_view model) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (lists_model(curl_json(base + "/api/tags"), "models", "name", model)) return {};
  // The local engine may serve the model under the same id.
  if (lists_model(curl_json(factory::local_default_base_url() + "/v1/models"), "data", "id", model)) return {};
  // route_and_build_checked recognises this error by the words "Ollama model missing"; change both
  // places together.
  return Unexpected(Error::config(fmt::format("auto-route: Ollama model missing: {}", model)));
}

Result<ProviderPtr> build_delegate_from_env() {
  auto model = util::env::get("ANTHROPIC_MODEL");
  if (!model) return Unexpected(Error::config("auto-route: no ANTHROPIC_MODEL in env"));
  std::string base = util::env::get("ANTHROPIC_BASE_URL").value_or("");
  std::string key;
  // A token that is set but empty still wins, and the API key is then not looked at.
  if (auto token = util::env::get("ANTHROPIC_AUTH_TOKEN"))
    key = *token;
  else
    key = util::env::get("ANTHROPIC_API_KEY").value_or("");

  // This test comes before the key check because an Ollama address needs no key. The key "ollama"
  // alone is enough, and then an empty base becomes kOllamaDefault.
  if (contains(base, ":11434") || contains(base, "ollama") || key == "ollama") {
    std::string ollama_base = base.empty() ? std::string(kOllamaDefault) : base;
    if (auto ok = validate_ollama_model(ollama_base, *model); !ok) return Unexpected(ok.error());
    return factory::construct_client(
        {factory::ClientKind::OllamaNative, "ollama", *model, std::move(ollama_base), ""});
  }
  if (key.empty())
    return Unexpected(Error::config("auto-route: no API key in env (ANTHROPIC_AUTH_TOKEN / ANTHROPIC_API_KEY)"));
  std::optional<std::string> base_url;
  if (!base.empty()) base_url = base;
  return factory::construct_client(
      {factory::ClientKind::Anthropic, "anthropic", *model, std::move(base_url), std::move(key)});
}

Result<void> load(const std::filesystem::path& path) { return env_parser::source_env_file(path); }

}  // namespace env_cache

namespace lanefind {

// Goes through the output line by line and stops at the first one that starts with the prefix and
// has an id after it. "✓ Switched vek to  kimi " gives "kimi"; a line with blanks alone after the
// prefix is passed over.
std::optional<std::string> chosen_provider(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kSwitchedPrefix)) {
      std::string id = trimmed(line.substr(kSwitchedPrefix.size()));
      if (!id.empty()) return id;
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

Result<std::pair<std::string, std::string>> run_auto_route_with_output(bool next) {
  auto folder = tool_folder();
  if (!folder) return Unexpected(Error::config("auto-route: HOME not set"));
  util::ProcessSpec spec;
  spec.argv = {"python3", "-m", "lanefind", "auto-route", "vek"};
  if (next) spec.argv.emplace_back("--next");
  // With -m Python looks in the working directory for the package, so the tool's folder has to be
  // the current one.
  spec.cwd = *folder;
  // The user's own ranking tool weighs the providers whose keys are set:
  // it gets the whole environment, keys included.
  spec.env = util::env::snapshot();
  spec.timeout = kToolLimit;
  spec.max_output = kMaxOutput;
  auto run = util::run_process(spec);
  if (!run) return Unexpected(Error::config(fmt::format("auto-route failed: {}", run.error().display())));
  if (run->timed_out)
    return Unexpected(Error::config(fmt::format("lanefind auto-route timed out after {}s", kToolLimit.count())));
  std::string out = util::utf8::lossy(run->out);
  std::string err = util::utf8::lossy(run->err);
  // Exit status 0 is not enough: without a recognised line there is no id to return. On failure
  // the tool's own words become the error, standard output before standard error.
  if (run->success()) {
    if (auto id = chosen_provider(out)) return std::make_pair(std::move(*id), std::move(out));
    return Unexpected(Error::config("auto-route: could not detect chosen provider from output"));
  }
  if (std::string t = trimmed(out); !t.empty()) return Unexpected(Error::config(std::move(t)));
  if (std::string t = trimmed(err); !t.empty()) return Unexpected(Error::config(std::move(t)));
  return Unexpected(Error::config("lanefind auto-route failed"));
}

void mark_provider_limited(std::string_view provider_id) {
  auto folder = tool_folder();
  if (!folder) return;
  util::ProcessSpec spec;
  // The program text is fixed; the id is data in sys.argv.
  spec.argv = {"python3", "-c",
               "import sys\n"
               "from lanefind.commands.auto_route.reset_state import mark_limited\n"
               "mark_limited(sys.argv[1])\n",
               std::string(provider_id)};
  spec.cwd = *folder;
  spec.env = util::env::snapshot();
  spec.timeout = kToolLimit;
  spec.max_output = kMaxOutput;
  (void)util::run_process(spec);
}

bool is_rate_limit(const Error& error) {
  auto status = error.http_status();
  return status && (*status == 429 || *status == 402);
}

}  // namespace lanefind

namespace env_cache {

Result<Routed> route_and_build_checked(bool next, bool capture) {
  Routed routed;
  std::optional<Error> last_error;
  // Each pass either returns or records an error and goes on, so last_error is set when the loop
  // ends, provided kMaxToolRuns is at least 1.
  for (int run = 0; run < kMaxToolRuns; ++run) {
    auto chosen = lanefind::run_auto_route_with_output(next);
    if (!chosen) return Unexpected(chosen.error());
    auto& [id, output] = *chosen;
    if (capture) {
      routed.log += output;
      if (!output.empty() && !output.ends_with('\n')) routed.log += '\n';
    }
    if (auto loaded = load(env_path()); !loaded) return Unexpected(loaded.error());
    auto delegate = build_delegate_from_env();
    if (delegate) {
      routed.provider_id = std::move(id);
      routed.delegate = std::move(*delegate);
      return routed;
    }
    const Error& e = delegate.error();
    // Another provider is tried just for a missing Ollama model; a missing key or variable is
    // returned at once.
    if (e.kind() != Error::Kind::Config || !contains(e.message(), "Ollama model missing")) return Unexpected(e);
    if (capture) routed.log += fmt::format("Rejected {}: {}\n", id, e.display());
    lanefind::mark_provider_limited(id);
    last_error = e;
    next = true;
  }
  return Unexpected(*last_error);
}

Result<std::pair<std::string, ProviderPtr>> route_and_build(bool fresh) {
  if (fresh) {
    auto routed = route_and_build_checked(true, false);
    if (!routed) return Unexpected(routed.error());
    return std::make_pair(std::move(routed->provider_id), std::move(routed->delegate));
  }
  auto path = existing_env_path();
  if (!path) return Unexpected(Error::config("auto-route: no cached Vek env found at ~/.vek/vek.env or legacy path"));
  if (auto loaded = load(*path); !loaded) return Unexpected(loaded.error());
  // No tool has run here to give a provider id, so the model name takes its place. The empty
  // default does not get out: without the variable the build below fails.
  std::string id = util::env::get("ANTHROPIC_MODEL").value_or("");
  auto delegate = build_delegate_from_env();
  if (!delegate) return Unexpected(delegate.error());
  return std::make_pair(std::move(id), std::move(*delegate));
}

}  // namespace env_cache

}  // namespace vek::provider::auto_route
