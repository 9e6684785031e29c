/*
 * Runs the provider switch commands and prints their results. handle_switch splits its words into
 * an id and a key and writes the environment file through switch_env. handle_auto_route narrows
 * the profiles to candidates, probes them in profile order and writes the first that passes.
 * handle_models only reads: it lists the profiles by group, then the served and the other catalog
 * models. The probes and the Ollama list share one curl runner, which keeps a curl that cannot be
 * started apart from one that failed. The only state kept here is the replaceable source of served
 * models.
 */
#include "switch/switch_commands.hpp"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "catalog/discovery.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/text_file.hpp"
#include "util/json_depth.hpp"

namespace vek::switch_commands {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRed = "\x1b[31m", kGreen = "\x1b[32m", kYellow = "\x1b[33m", kCyan = "\x1b[36m",
                           kDim = "\x1b[2m", kReset = "\x1b[0m";
// A probe's answer larger than this is not a model list.
constexpr size_t kMaxProbeOutput = 1 << 20;

// Null means that handle_models reads the model catalog.
std::atomic<ServedModelsFn> g_crucible{nullptr};

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The words are views into s, so its text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view ws = " \t\r\n\f\v";
  while (true) {
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    size_t e = s.find_first_of(ws);
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

// curl with a fixed argument vector; nothing when it cannot be started.
// Its own -m limit ends it first; the runner's limit is the backstop.
std::optional<util::ProcessOutput> curl(std::vector<std::string> args, std::chrono::seconds limit) {
  util::ProcessSpec spec;
  spec.argv = {"curl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Two seconds beyond curl's own limit, so with 3s the runner steps in at 5s and curl normally
  // gets to report its timeout itself.
  spec.timeout = limit + 2s;
  spec.max_output = kMaxProbeOutput;
  auto run = util::run_process(spec);
  if (!run) return std::nullopt;
  return std::move(*run);
}

std::vector<std::string> model_names(std::string_view body) {
  std::vector<std::string> names;
  // Nesting is checked before parsing because the text comes from another process. With exceptions
  // off, bad JSON gives a discarded value; that and any unexpected shape yield no names, while an
  // entry without a string name is just skipped.
  if (util::json_nesting_fault(body)) return names;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return names;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::string env_text(std::string_view name) { return util::env::get(std::string(name)).value_or(""); }

}  // namespace

AutoRouteOptions parse_auto_route_args(std::string_view args) {
  AutoRouteOptions o;
  for (auto w : words(args)) {
    if (w == "-n" || w == "--dry-run") o.dry_run = true;
    if (w == "next") o.next = true;
    // The first filter word wins, so "paid cloud" means paid. Words that match nothing are
    // ignored.
    if (!o.filter && (w == "free" || w == "paid" || w == "cloud" || w == "online" || w == "offline"))
      o.filter = std::string(w);
  }
  return o;
}

bool is_candidate(const Profile& p, const std::optional<std::string>& filter) {
  if (p.id == "auto_route") return false;
  if (!filter) return true;
  const std::string& f = *filter;
  // "free" covers two groups and "paid" is another word for "online"; the remaining filters are
  // group names themselves.
  if (f == "free") return p.group == "cloud" || p.group == "offline";
  if (f == "paid" || f == "online") return p.group == "online";
  return p.group == f;
}

namespace probe {

std::vector<std::string> installed_ollama_models() {
  auto run = curl({"-sS", "-m", "3", std::string(kOllamaTags)}, 3s);
  if (!run || !run->success()) return {};
  return model_names(run->out);
}

std::expected<void, std::string> check_candidate(const Profile& p) {
  // Checked first because it needs no request; a variable set to nothing counts as unset.
  if (p.env_key) {
    auto v = util::env::get(std::string(*p.env_key));
    if (!v || v->empty()) return std::unexpected(fmt::format("{} not set", *p.env_key));
  }
  if (p.group == "cloud" || p.group == "offline") {
    auto run = curl({"-sS", "-m", "3", std::string(kOllamaTags)}, 3s);
    if (!run) return {};
    if (!run->success()) return std::unexpected(std::string("Ollama not running"));
    // Ollama names carry a tag, so a test model "gemma4" is satisfied by "gemma4:latest".
    for (const auto& name : model_names(run->out))
      if (name.starts_with(p.test_model)) return {};
    return std::unexpected(fmt::format("model {} not in ollama list", p.test_model));
  }
  if (p.test_url.empty()) return {};
  // -I asks for the headers only. Without -f curl succeeds whatever the HTTP status, so a 405
  // counts as an answer, and headers already received count even when curl then fails.
  auto run = curl({"-sSI", "-m", "5", "--max-redirs", "0", std::string(p.test_url)}, 5s);
  if (!run) return {};
  if (!run->out.empty() || run->success()) return {};
  return std::unexpected(std::string("endpoint unreachable"));
}

std::optional<std::string> current_provider_id(const std::vector<Profile>& profiles) {
  auto home = util::env::get("HOME");
  if (!home) return std::nullopt;
  auto text = util::read_text_file(std::filesystem::path(*home) / ".vek" / "vek.env", util::kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  // Looked for first and in the whole text, so it wins over a model line elsewhere in the file.
  if (text->find("VEK_PROVIDER=auto-route") != std::string::npos) return "auto-route";
  std::string_view rest = *text;
  std::optional<std::string_view> model;
  while (!rest.empty() && !model) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first such line decides, even when it holds no quote. ANTHROPIC_SMALL_FAST_MODEL= does
    // not contain this text and cannot match. From ANTHROPIC_MODEL="glm-5.1" the part between the
    // quotes is taken, or the rest of the line if the second quote is missing.
    if (line.find("ANTHROPIC_MODEL=") != std::string_view::npos) {
      size_t q1 = line.find('"');
      if (q1 != std::string_view::npos) {
        std::string_view after = line.substr(q1 + 1);
        model = after.substr(0, after.find('"'));
      }
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A file without a model names no profile: an empty model would match
  // a profile without a test model.
  if (!model || model->empty()) return std::nullopt;
  // Searched in profile order, so the first profile wins where two share a model.
  for (const auto& p : profiles)
    if (p.active_model_label == *model || p.test_model == *model) return std::string(p.id);
  return std::nullopt;
}

}  // namespace probe

// Returns the previous source so that a test can put it back.
ServedModelsFn set_crucible_models_source(ServedModelsFn fn) { return g_crucible.exchange(fn); }

bool handle_switch(std::string_view args, std::ostream& out, std::ostream& err) {
  args = trim_ascii(args);
  // Splits at the first space only: " kimi  sk 1 2  " gives the id "kimi" and the key "sk 1 2",
  // inner blanks kept. Without a space the key is empty.
  size_t blank = args.find(' ');
  std::string_view id = trim_ascii(args.substr(0, blank));
  std::string_view key = blank == std::string_view::npos ? std::string_view() : trim_ascii(args.substr(blank + 1));
  if (id.empty()) {
    err << "Usage: vek switch <provider>\n"
        << "  Example: vek switch anthropic\n"
        << "  List all: vek models\n";
    return false;
  }
  if (!switch_env::find_profile(id)) {
    err << fmt::format("{}Unknown provider '{}'.{} Run 'vek models' to see options.\n", kRed, id, kReset);
    return false;
  }
  auto label = switch_env::write_switch_env(id, key);
  if (!label) {
    err << fmt::format("{}Error:{} {}\n", kRed, kReset, label.error());
    return false;
  }
  out << fmt::format("{}Switched vek to{} {} \u00b7 {}\n", kGreen, kReset, id, *label);
  return true;
}

bool handle_auto_route(std::string_view args, std::ostream& out, std::ostream& err) {
  const AutoRouteOptions opt = parse_auto_route_args(args);
  const auto& profiles = switch_env::profiles();
  const auto current = probe::current_provider_id(profiles);
  std::vector<const Profile*> candidates;
  for (const auto& p : profiles)
    if (is_candidate(p, opt.filter)) candidates.push_back(&p);
  if (candidates.empty()) {
    err << "No candidates match filter.\n";
    return false;
  }
  out << fmt::format("{}Auto-routing vek provider\u2026{}\n", kCyan, kReset);
  // "next" moves past the provider in force; when that is no candidate,
  // there is nothing to move past and the first candidate is tested.
  bool skipping = opt.next;
  if (skipping) {
    bool found = false;
    for (const auto* c : candidates) found = found || (current && c->id == *current);
    skipping = found;
  }
  const Profile* chosen = nullptr;
  for (const auto* c : candidates) {
    // Skips up to and including the current one: with anthropic, kimi and zai as candidates and
    // kimi in force, the first two are skipped and zai is the first tested.
    if (skipping) {
      out << fmt::format("  {}skip {}{}\n", kDim, c->id, kReset);
      if (current && c->id == *current) skipping = false;
      continue;
    }
    // Flushed because the probe can take seconds; its verdict is then printed on the same line.
    out << fmt::format("  testing {}{}{} \u2026 ", kYellow, c->id, kReset) << std::flush;
    auto ok = probe::check_candidate(*c);
    if (ok) {
      chosen = c;
      break;
    }
    out << fmt::format("{}skip{} ({})\n", kRed, kReset, ok.error());
  }
  if (!chosen) {
    out << std::flush;
    err << fmt::format("{}No working provider found.{} Run 'vek models' to see options.\n", kRed, kReset);
    return false;
  }
  out << fmt::format("{}OK{}\n", kGreen, kReset);
  // Comes after the probes, so a dry run still sends their requests but leaves the file alone.
  if (opt.dry_run) {
    out << fmt::format("{}--dry-run: would switch to {}{}\n", kDim, chosen->id, kReset);
    return true;
  }
  auto label = switch_env::write_switch_env(chosen->id, "");
  if (!label) {
    err << fmt::format("{}Failed to write env:{} {}\n", kRed, kReset, label.error());
    return false;
  }
  out << fmt::format("{}Switched vek to{} {} \u00b7 {}\n", kGreen, kReset, chosen->id, *label);
  return true;
}

void handle_models(std::ostream& out) {
  const auto& profiles = switch_env::profiles();
  // Asked once, before anything is printed, and reused for each offline profile. The match below
  // is on the whole name, tag included, unlike the prefix match in check_candidate.
  const auto installed = probe::installed_ollama_models();
  auto is_installed = [&](std::string_view m) {
    for (const auto& n : installed)
      if (n == m) return true;
    return false;
  };
  const std::string yes = fmt::format("{}\u2713{}", kGreen, kReset);

  out << fmt::format("{}\u2500\u2500 Cloud Providers (keyless via Ollama) \u2500\u2500{}\n", kCyan, kReset);
  for (const auto& p : profiles)
    if (p.group == "cloud") out << fmt::format("  {:<30} {}\n", p.id, p.display_name);

  out << fmt::format("\n{}\u2500\u2500 Offline Providers (keyless via Ollama) \u2500\u2500{}\n", kCyan, kReset);
  for (const auto& p : profiles)
    if (p.group == "offline")
      out << fmt::format("  {:<30} {} {} ({})\n", p.id,
                         is_installed(p.test_model) ? yes : fmt::format("{}\u2717{}", kDim, kReset), p.test_model,
                         p.display_name);

  out << fmt::format("\n{}\u2500\u2500 Online Providers (API key required) \u2500\u2500{}\n", kCyan, kReset);
  // A key variable that is unset or empty gets the question mark. The key itself is not tried,
  // only looked for.
  for (const auto& p : profiles)
    if (p.group == "online")
      out << fmt::format("  {:<30} {} {:<24} ({})\n", p.id,
                         p.env_key && !env_text(*p.env_key).empty() ? yes : fmt::format("{}?{}", kYellow, kReset),
                         p.test_model, p.display_name);

  std::vector<ServedModel> served;
  // The catalog's other entries, listed after the crucible's; a crucible
  // source set in place of the catalog lists nothing more.
  std::vector<catalog::ModelEntry> others;
  // Loaded once, so the test and the call use the same pointer.
  if (auto source = g_crucible.load()) {
    served = source();
  } else {
    for (const auto& e : catalog::catalog()) {
      // Each entry goes into served unfiltered; the crucible prefix is sorted out below, for a
      // replaced source too. others takes what is neither a crucible entry nor the auto-route or
      // detect entry, so a crucible model does not appear in both sections.
      served.push_back({e.display_name, e.model_id});
      if (!e.display_name.starts_with("crucible:") && e.provider != catalog::kAutoRouteLabel &&
          e.model_id != catalog::kDetectId)
        others.push_back(e);
    }
  }
  std::erase_if(served, [](const ServedModel& m) { return !m.display_name.starts_with("crucible:"); });
  if (!served.empty()) {
    out << fmt::format("\n{}\u2500\u2500 Crucible (local, served) \u2500\u2500{}\n", kCyan, kReset);
    for (const auto& m : served) out << fmt::format("  {:<30} {} {}\n", m.display_name, yes, m.model_id);
  }

  // The rest of the catalog: provider files, LM Studio's models and what
  // the local servers serve now (marked as served).
  if (!others.empty()) out << fmt::format("\n{}\u2500\u2500 Catalog models \u2500\u2500{}\n", kCyan, kReset);
  // The check mark needs both flags; an entry that is only local or only available gets the dot.
  for (const auto& e : others) {
    out << fmt::format("  {:<30} {} {} ({})\n", catalog::discovery::printable(e.model_id),
                       e.local && e.available ? yes : fmt::format("{}\u00b7{}", kDim, kReset),
                       catalog::discovery::printable(e.display_name), catalog::discovery::printable(e.provider));
  }

  out << fmt::format("\n{}\u2500\u2500 Auto-Route \u2500\u2500{}\n", kCyan, kReset);
  out << fmt::format("  {:<30} pick best available provider automatically\n", "auto-route");
  out << fmt::format("\n{}Usage: vek switch <id>   e.g. vek switch anthropic{}\n", kDim, kReset);
  out << std::flush;
}

}  // namespace vek::switch_commands
