// The runtime, network and computer-use gates: the tool and provider
// registries, two local ports, and computer-use installations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "doctor/checks.hpp"
#include "doctor/walk.hpp"
#include "provider/registry.hpp"
#include "tool/computer_tools.hpp"
#include "tool/registry.hpp"
#include "tui/text.hpp"
#include "util/process.hpp"
#include "util/home.hpp"

namespace vek::doctor::checks {

namespace runtime {

// Judges the tool by the schema it declares and runs no command. A missing bash tool and a schema
// without a timeout both keep the prepared failure.
Check test_bash_timeouts() {
  Check c{"12", "Bash/tool timeouts (Gate 12)", CheckStatus::Fail, "bash tool schema missing timeout field"};
  const auto registry = tool::Registry::build();
  const tool::Tool* bash = registry.find("bash");
  if (!bash) return c;
  const nlohmann::json schema = bash->input_schema();
  // Searches the whole schema as text, so a timeout named only in a description also counts. The
  // replace handler matters because dump would otherwise throw on text that is not valid UTF-8.
  if (schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).find("timeout") == std::string::npos)
    return c;
  c.status = CheckStatus::Pass;
  c.detail = "bash tool schema mentions a timeout";
  // The verdict is settled by now; this only sharpens the detail. If a property name contains the
  // word, such as timeout_ms, the first one is named, otherwise the general wording stays.
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
    for (const auto& [name, value] : props->items())
      if (name.find("timeout") != std::string::npos) {
        c.detail = fmt::format("bash tool schema exposes {}", name);
        break;
      }
  return c;
}

// Asks the provider factory for the message it would show for "mlx" and requires both the package
// name and the install tool in it, so rewording that message can fail this gate.
Check test_provider_errors() {
  const std::string text = provider::factory::explicit_provider_error("mlx");
  if (text.find("mlx-lm") != std::string::npos && text.find("pip") != std::string::npos)
    return {"1", "Provider errors are actionable (Gate 1/13)", CheckStatus::Pass,
            "MLX error message tells user how to install mlx-lm"};
  return {"1", "Provider errors are actionable (Gate 1/13)", CheckStatus::Fail,
          "MLX error message missing install instructions"};
}

}  // namespace runtime

namespace network {

bool port_reachable(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the wait below can be limited; a blocking
  // connect could take as long as the system allows.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // errno must be read before any other call can change it. A connection still in progress is the
  // only failure worth waiting for; a refusal reported at once means closed.
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      // A signal restarts the wait with the full limit, so the limit holds for each wait and not
      // for their sum. A negative limit would make poll wait without end.
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    // A socket also becomes ready when the connection has failed, so readiness proves nothing
    // until SO_ERROR reads 0. On a timeout ready is 0 and the port counts as closed.
    open = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

// Only varnix answering alone passes. Both ports open is a warning because requests might reach
// the wrong backend, and orbin alone or neither also warns. The ports are tried one after the
// other, so two silent ones take about a second at the default limit.
Check ports_gate(std::uint16_t orbin_port, std::uint16_t varnix_port) {
  Check c{"17", "orbin vs varnix ports (Gate 17)", CheckStatus::Warn, {}};
  const bool orbin = port_reachable(orbin_port);
  const bool varnix = port_reachable(varnix_port);
  if (orbin && varnix) {
    c.detail = fmt::format("both :{} (orbin) and :{} (varnix) reachable \u2014 verify correct backend", orbin_port,
                           varnix_port);
  } else if (orbin) {
    c.detail = fmt::format("orbin reachable on 127.0.0.1:{}; varnix :{} down", orbin_port, varnix_port);
  } else if (varnix) {
    c.status = CheckStatus::Pass;
    c.detail = fmt::format("varnix reachable on 127.0.0.1:{}", varnix_port);
  } else {
    c.detail = fmt::format("neither 127.0.0.1:{} nor :{} reachable \u2014 local backends offline", orbin_port,
                           varnix_port);
  }
  return c;
}

// The default ports of the handset model server and of the local engine.
Check test_or_bin_vs_var_nix_port() { return ports_gate(8080, 8765); }

}  // namespace network

namespace computer {
namespace {

// The expected layout of the Codex computer-use install, kept as data so it
// can change without touching the gate.
constexpr std::string_view kComponentsToml = R"(# Codex computer-use host components.
# install_dir is tilde-expanded at run time.
# expected_version is only shown in the report; it is not verified.
# All executables must exist somewhere under install_dir for the
# components to count as installed.
install_dir = "~/.codex/computer-use"
expected_version = "1000366"
executables = [
  "SkyComputerUseService",
  "SkyComputerUseClient",
  "CUALockScreenGuardian",
  "Codex Computer Use Installer",
  "CodexComputerUseAuthorizationPlugin",
]
)";

#if defined(__APPLE__)
constexpr bool kCodexServicesHere = true;
#else
constexpr bool kCodexServicesHere = false;
#endif

// Only "~" and "~/..." are expanded; "~bob/x" stays as written, and so does every path when the
// home folder is unknown.
std::filesystem::path expand_home(const std::string& dir) {
  if (dir == "~" || dir.starts_with("~/")) {
    // "~" and "~/" mean the home folder itself, and substr(2) on the single character "~" would
    // throw. For longer paths the slash has to go too, because joining a path that starts with "/"
    // would discard the home folder.
    if (auto home = util::home_dir()) return dir.size() <= 2 ? *home : *home / dir.substr(2);
  }
  return dir;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// The questions go from general to particular: is there a backend at all, is it cua-driver, and
// can its command be found. The driver is looked up but never started, so Pass says nothing about
// whether it works. Text from the settings goes through tui::visible before it is shown.
Check test_cua_driver_ready() {
  const std::optional<tool::computer::DriverSettings> settings = tool::computer::driver_settings();
  if (!settings)
    return {"19", "cua-driver readiness (Gate 19)", CheckStatus::Skip,
            "no computer-use backend in this build \u2014 driver not required"};
  if (settings->backend != "cua-driver")
    return {"19", "cua-driver readiness (Gate 19)", CheckStatus::Pass,
            fmt::format("cua backend not selected (backend={}) \u2014 driver not required",
                        tui::visible(settings->backend))};
  if (const auto found = util::find_executable(settings->command))
    return {"19", "cua-driver readiness (Gate 19)", CheckStatus::Pass,
            fmt::format("cua-driver resolved: {}", tui::visible(found->string()))};
  return {"19", "cua-driver readiness (Gate 19)", CheckStatus::Warn,
          fmt::format("backend=cua but '{}' not found on PATH; install: {}", tui::visible(settings->command),
                      settings->install_hint)};
}

Components builtin_components() {
  // The document is part of the program: a parse failure is a defect of
  // the program itself, not of the user's installation.
  const toml::table doc = toml::parse(kComponentsToml);
  Components out;
  // The keys and value types must match the document above; value() throws when a key is missing
  // or holds another type, so a renamed key has to change in both places.
  out.install_dir = doc["install_dir"].value<std::string>().value();
  out.expected_version = doc["expected_version"].value<std::string>().value();
  for (const auto& item : *doc["executables"].as_array()) out.executables.push_back(item.value<std::string>().value());
  return out;
}

// The two empty-looking results differ: nothing means there is no install folder, while an empty
// list means every executable was found. codex_gate relies on this to tell an absent install from
// a complete one.
std::optional<std::vector<std::string>> probe(const Components& components) {
  const auto dir = expand_home(components.install_dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::set<std::string> names;
  walk::collect(dir, names);
  std::vector<std::string> missing;
  // Names are compared exactly, including case and blanks, and walking the expected list instead
  // of the sorted set keeps the document's order in the report.
  for (const auto& exe : components.executables)
    if (!names.contains(exe)) missing.push_back(exe);
  return missing;
}

// Never gives Pass. An absent install is skipped, and even a complete one ends in Warn where its
// services can run, because finding the files does not show that the services are ready.
Check codex_gate(const Components& components, bool services_here) {
  Check c{"20", "Codex computer-use readiness (Gate 20)", CheckStatus::Skip, "no Codex computer-use install present"};
  auto missing = probe(components);
  if (!missing) return c;
  std::string found = missing->empty()
                          ? fmt::format("Codex components installed (expected v{})", components.expected_version)
                          : fmt::format("Codex computer-use incomplete \u2014 missing: {}", joined(*missing));
  // The verdict stays Skip on this path, but the detail still tells what was found, so an
  // incomplete install can be seen on any platform.
  if (!services_here) {
    // The components' services run only on macOS: nothing here can use them.
    c.detail = found + "; its services run only on macOS \u2014 not applicable here";
    return c;
  }
  c.status = CheckStatus::Warn;
  c.detail = missing->empty()
                 ? found + "; service readiness \u2014 TCC, sender-trust, XPC session, guardian \u2014 is NOT verifiable "
                           "from vek (needs Full Disk Access + the authorized host path). Component presence is "
                           "necessary, not sufficient."
                 : found;
  return c;
}

Check test_codex_ready() { return codex_gate(builtin_components(), kCodexServicesHere); }

}  // namespace computer
}  // namespace vek::doctor::checks
