/*
 * Builds and installs the command line tool, the desktop app and the engine by running the scripts
 * found in their project folders, and writes the engine's service definition. The install
 * functions find a folder and hand it to run_project_scripts, which checks ownership before bash
 * starts. Results travel as ProcOut values, and steps that run in sequence join their output so
 * that earlier messages are not lost. The engine comes in two forms: one builds it, the other also
 * writes its service once the build has succeeded.
 */
#include "ostrel/installers.hpp"

#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "ostrel/catalog.hpp"
#include "ostrel/paths.hpp"
#include "ostrel/service.hpp"

namespace ostrel::installers {

namespace {

bool file_exists(const std::string& p) { return path_exists(p); }

// Scripts are handed to bash as an argument, so they need no execute bit. The working directory is
// the project folder, which relative paths in a script rely on.
ProcOut bash(const std::vector<std::string>& args, const std::string& dir) {
  return run("/bin/bash", args, RunOptions{.cwd = dir, .env = dev_tool_env(), .limit = kScriptLimit});
}

}  // namespace

// A script is run only when it (the file a link leads to) belongs to the user.
std::string script_problem(const std::string& script) {
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) return fmt::format("cannot read {}", script);
  if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", script);
  // Compared with the real user id, so for an ordinary user even a script owned by root is
  // refused.
  if (st.st_uid != ::getuid()) return fmt::format("{} is not owned by the current user; not running it", script);
  return "";
}

EnvMap dev_tool_env() {
  EnvMap env = current_env();
  // These folders go ahead of the inherited PATH, so their tools win over others of the same name.
  std::vector<std::string> parts{(home_folder() / ".local/bin").string(), "/opt/homebrew/bin", "/opt/homebrew/sbin",
                                 "/usr/local/bin"};
  auto it = env.find("PATH");
  const std::string path = it == env.end() ? "" : it->second;
  size_t start = 0;
  while (start <= path.size()) {
    size_t c = path.find(':', start);
    if (c == std::string::npos) c = path.size();
    // Empty entries are dropped, since a shell reads them as the current directory. For "/a::/b"
    // the loop adds /a, skips the gap at position 3 and adds /b; an empty PATH adds nothing.
    if (c > start) parts.push_back(path.substr(start, c - start));
    start = c + 1;
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : ":") + p;
  env["PATH"] = joined;
  return env;
}

std::string ownership_problem(const std::string& dir) {
  if (dir.empty()) return "no project folder given";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fmt::format("no such folder: {}", dir);
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", dir);
  if (st.st_uid != ::getuid()) return fmt::format("{} is not owned by the current user; not running its scripts", dir);
  return "";
}

// A build.command is taken to do the whole job, and install.command is then not looked at. Without
// one, the standard release build runs first and install.command follows only if it succeeded.
ProcOut run_project_scripts(const std::string& dir) {
  if (auto p = ownership_problem(dir); !p.empty()) return ProcOut::refuse(p);
  const std::string build = dir + "/build.command";
  if (file_exists(build)) {
    if (auto p = script_problem(build); !p.empty()) return ProcOut::refuse(p);
    return bash({build}, dir);
  }
  ProcOut built = bash({"-c", kReleaseBuild}, dir);
  if (!built.ok()) return built;
  const std::string install = dir + "/install.command";
  if (file_exists(install)) {
    // Checked right before it runs. Unlike the earlier refusals this one comes after a build, so
    // the build's output is kept in the result.
    if (auto p = script_problem(install); !p.empty()) return ProcOut{1, built.out, p};
    ProcOut inst = bash({install}, dir);
    return ProcOut{inst.code, built.out + "\n" + inst.out, built.err + inst.err};
  }
  // Still a failure although the build succeeded, because nothing was installed.
  return ProcOut{1, built.out, "no build.command or install.command in " + dir};
}

ProcOut install_cli(const std::string& project_dir) { return run_project_scripts(project_dir); }

std::optional<std::string> desktop_dir(const std::string& project_dir) {
  const std::string d = project_dir + "/desktop";
  if (file_exists(d + "/build.command")) return d;
  return std::nullopt;
}

ProcOut install_desktop(const std::string& project_dir) {
  auto d = desktop_dir(project_dir);
  if (!d) return ProcOut::refuse("no desktop/build.command found under " + project_dir);
  // The desktop folder goes through the ownership check on its own account; the project folder's
  // owner does not count for it.
  return run_project_scripts(*d);
}

// For /src/work/app the order is /src/work/varnix, /src/varnix, then /src/work/app/varnix, and the
// first that passes wins.
std::optional<std::string> engine_dir(const std::string& project_dir) {
  const fs::path project(path_text(project_dir));
  const fs::path parent = project.parent_path();
  // Beside the project or one level higher; last, inside a project that
  // carries its engine itself.
  for (const fs::path& candidate : {parent / "varnix", parent.parent_path() / "varnix", project / "varnix"}) {
    struct stat st;
    // Skips names that do not exist. A link with no target gets past lstat but is dropped by the
    // ownership check, which follows links.
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    // Another user's folder (a shared parent such as /home or /tmp) is
    // never adopted.
    if (!ownership_problem(candidate.string()).empty()) continue;
    return candidate.string();
  }
  return std::nullopt;
}

ProcOut install_engine(const std::string& project_dir) {
  auto d = engine_dir(project_dir);
  if (!d) return ProcOut::refuse("no varnix project found next to " + project_dir);
  return run_project_scripts(*d);
}

std::optional<std::string> installed_binary(const Identity& identity) {
  for (const auto& b : identity.binaries) {
    const fs::path p = expand_tilde(b);
    struct stat st;
    // The entry itself is examined, so a link counts as installed wherever it leads. The order in
    // the identity file decides between several.
    if (::lstat(p.c_str(), &st) == 0) return p.string();
  }
  return std::nullopt;
}

// Each setting is checked before write_definition is called, so a refusal leaves any existing
// service definition untouched.
ProcOut write_engine_service(const ManagerActions& actions) {
  const std::string& label = actions.launch_agent;
  // No label means no service is wanted; this counts as success so that the engine install as a
  // whole still succeeds.
  if (label.empty()) return ProcOut{0, "", ""};
  fs::path bin;
  if (!actions.server_bin.empty()) {
    bin = expand_tilde(actions.server_bin);
  } else {
    const char* prefix = std::getenv("PREFIX");
    // PREFIX counts only as an absolute path: /opt/t gives /opt/t/bin/varnix-server, while a
    // relative or unset one falls back to ~/.local.
    bin = (prefix && prefix[0] == '/' ? fs::path(prefix) : home_folder() / ".local") / "bin" / "varnix-server";
  }
  if (!bin.is_absolute() || ::access(bin.c_str(), X_OK) != 0)
    return ProcOut::refuse(fmt::format("no installed engine at {} to write the service for", coded_text(bin.string())));
  auto model = model_catalog::configured_model(actions.defaults_path);
  std::string m = model.value_or("");
  // The quotes must go before the tilde test below, since "~/m" in quotes does not start with a
  // tilde. The length test protects a lone quote character.
  if (m.size() >= 2 && (m.front() == '"' || m.front() == '\'') && m.back() == m.front()) m = m.substr(1, m.size() - 2);
  if (m.empty()) return ProcOut::refuse("no mlx.model configured in " + actions.defaults_path + " for the service to serve");
  if (m.starts_with("~/") || m == "~") m = expand_tilde(m).string();
  std::string port = actions.server_port.empty() ? "8765" : actions.server_port;
  // Digits only, five at most: "8765" passes, "80a" and "123456" do not. The text comes from a
  // settings file, so the message shows control characters by code.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
    return ProcOut::refuse("server_port is not a port number: " + coded_text(port));
  const std::string log = actions.server_log.empty() ? "" : expand_tilde(actions.server_log).string();
  bool kept = false;
  // An empty reason means success, and `kept` then tells whether an existing definition was left
  // in place. The loopback address limits the server to this machine.
  const std::string why = service::write_definition(
      label, {bin.string(), "--host", "127.0.0.1", "--port", port, "--model", m},
      "varnix-server, the local inference engine", log, kept);
  if (!why.empty()) return ProcOut::refuse(why);
  const std::string unit = coded_text(service::unit_path(label).string());
  return ProcOut{0, kept ? "kept the service definition " + unit + "\n" : "wrote the service definition " + unit + "\n", ""};
}

ProcOut install_engine(const std::string& project_dir, const ManagerActions& actions) {
  ProcOut built = install_engine(project_dir);
  // Stops here so that no service is written for an engine that failed to build.
  if (!built.ok()) return built;
  ProcOut unit = write_engine_service(actions);
  // The build succeeded at this point, so the service step alone decides the code.
  return ProcOut{unit.code, built.out + unit.out, built.err + unit.err};
}

// Writes no config itself: it starts the first installed binary with --version and returns that
// program's result.
ProcOut seed_config(const Identity& identity) {
  auto bin = installed_binary(identity);
  if (!bin) return ProcOut::refuse("no installed binary found to seed config from");
  return run(*bin, {"--version"}, RunOptions{.limit = kQuickLimit});
}

}  // namespace ostrel::installers
