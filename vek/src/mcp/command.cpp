#include "mcp/command.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "engine/engine.hpp"
#include "hooks/run.hpp"
#include "mcp/manager.hpp"

namespace vek::mcp {

namespace {

using Words = std::vector<std::string>;

void colored(std::ostream& out, int sgr, std::string_view text) {
  out << fmt::format("\x1b[{}m{}\x1b[0m\n", sgr, text);
}
void red(std::ostream& o, std::string_view t) { colored(o, 31, t); }
void green(std::ostream& o, std::string_view t) { colored(o, 32, t); }
void yellow(std::ostream& o, std::string_view t) { colored(o, 33, t); }
void cyan(std::ostream& o, std::string_view t) { colored(o, 36, t); }
void plain(std::ostream& o, std::string_view t) { o << t << '\n'; }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
  return s;
}

void print_usage(std::ostream& o) {
  for (auto l : {"Usage:", "  /mcp list", "  /mcp add <name> <command> [args...]", "  /mcp remove <name>",
                 "  /mcp test <name>", "  /mcp auth [<name> [token]]",
                 "  /mcp refresh <name>          re-list tools now, report what changed",
                 "  /mcp restart <name>          drop the connection; reconnect on next use",
                 "  /mcp enable|disable <name>   flip the server on/off without deleting it",
                 "  /mcp allow|deny <name> <tool>  grant or block ONE tool (deny always wins)",
                 "  /mcp scope <name>            show the permission rules in force"})
    plain(o, l);
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

struct Ctx {
  std::ostream& out;
  McpManager& manager;
  engine::Engine* engine;
  void tools_changed() const {
    if (engine) engine->reload_tools();
  }
};

void cmd_list(const Ctx& c) {
  auto path = config::file_path();
  if (!path) return red(c.out, "cannot determine home directory");
  if (!file_exists(*path)) return cyan(c.out, fmt::format("no MCP servers in {}", path->string()));
  // Every entry that reads is listed; one that does not is named with why.
  auto loaded = config::load_servers_reporting(*path);
  ServerMap servers = std::move(loaded.servers);
  if (auto all = config::load_all_servers_from(*path))
    for (auto& [name, s] : *all) servers.try_emplace(name, std::move(s));
  for (const auto& problem : loaded.problems) red(c.out, problem);
  if (servers.empty()) return cyan(c.out, fmt::format("no MCP servers in {}", path->string()));
  for (const auto& [name, s] : servers) {
    plain(c.out, fmt::format("{} [{}, {}{}]", name, s.is_http() ? "http" : "stdio", s.enabled ? "enabled" : "disabled",
                             s.trusted ? ", trusted" : ""));
    if (!s.command.empty()) plain(c.out, fmt::format("  command: {} {}", s.command, join(s.args, " ")));
    if (s.url) plain(c.out, fmt::format("  url: {}", config::shown_url(*s.url)));
    if (auto st = c.manager.status(name)) {
      if (st->state == McpState::Failed && !st->failure.empty()) yellow(c.out, fmt::format("  failed: {}", st->failure));
      for (const auto& r : st->refused) yellow(c.out, fmt::format("  tool refused: {}", r));
    }
  }
  cyan(c.out, fmt::format("{} server(s) in {}", servers.size(), path->string()));
}

void cmd_add(const Ctx& c, const Words& w) {
  if (w.size() < 2) return red(c.out, "usage: /mcp add <name> <command> [args...]");
  McpServerConfig s;
  s.command = w[1];
  s.args.assign(w.begin() + 2, w.end());
  auto path = config::add_server(w[0], s);
  if (!path) return red(c.out, path.error());
  green(c.out, fmt::format("MCP server '{}' saved to {}", w[0], path->string()));
}

void cmd_remove(const Ctx& c, const Words& w) {
  if (w.empty()) return red(c.out, "usage: /mcp remove <name>");
  auto r = config::remove_server(w[0]);
  if (!r) return red(c.out, r.error());
  if (r->found) green(c.out, fmt::format("removed '{}' from {}", w[0], r->path.string()));
  else yellow(c.out, fmt::format("no server named '{}' in {}", w[0], r->path.string()));
}

void cmd_enabled(const Ctx& c, const Words& w, bool on) {
  std::string_view verb = on ? "enable" : "disable";
  if (w.empty()) return red(c.out, fmt::format("usage: /mcp {} <name>", verb));
  auto r = config::set_enabled(w[0], on);
  if (!r) return red(c.out, r.error());
  if (!r->found) return yellow(c.out, fmt::format("no server named '{}' in {}", w[0], r->path.string()));
  if (!on) {
    (void)c.manager.restart(w[0]);
    c.tools_changed();
  }
  green(c.out, fmt::format("{}: {}d in {}", w[0], verb, r->path.string()));
}

void cmd_scope_set(const Ctx& c, const Words& w, bool allow) {
  std::string_view verb = allow ? "allow" : "deny";
  if (w.size() < 2) return red(c.out, fmt::format("usage: /mcp {} <server> <tool>   (tool may end in '*')", verb));
  auto r = config::set_scope(w[0], w[1], allow);
  if (!r) return red(c.out, r.error());
  if (!r->found) return yellow(c.out, fmt::format("no server named '{}' in {}", w[0], r->path.string()));
  green(c.out, fmt::format("{}/{}: {} in {}", w[0], w[1], allow ? "allowed" : "denied", r->path.string()));
  if (allow) cyan(c.out, "deny rules still win \u2014 run `/mcp scope <server>` if it stays blocked");
}

void cmd_scope_show(const Ctx& c, const Words& w) {
  if (w.empty()) return red(c.out, "usage: /mcp scope <server>");
  auto path = config::file_path();
  if (!path) return red(c.out, "cannot determine home directory");
  auto all = config::load_all_servers_from(*path);
  if (!all) return red(c.out, all.error());
  auto it = all->find(w[0]);
  if (it == all->end()) return yellow(c.out, fmt::format("no server named '{}' in {}", w[0], path->string()));
  const auto& s = it->second;
  cyan(c.out, fmt::format("{}: default = {}", w[0], s.default_scope == ScopeDefault::Allow ? "Allow" : "Deny"));
  cyan(c.out, fmt::format("  allow: {}", s.allow.empty() ? "(none)" : join(s.allow, ", ")));
  cyan(c.out, fmt::format("  deny:  {}   (deny always wins)", s.deny.empty() ? "(none)" : join(s.deny, ", ")));
  if (!s.allow.empty()) cyan(c.out, "  allow list is non-empty \u21d2 every tool NOT listed above is denied");
}

void cmd_test(const Ctx& c, const Words& w) {
  if (w.empty()) return red(c.out, "usage: /mcp test <name>");
  cyan(c.out, fmt::format("testing MCP server '{}'\u2026", w[0]));
  auto r = c.manager.test_server(w[0]);
  if (!r) return red(c.out, fmt::format("test failed: {}", r.error()));
  size_t n = r->is_object() && (*r)["tools"].is_array() ? (*r)["tools"].size() : 0;
  green(c.out, fmt::format("connected to '{}' \u2014 {} tool(s) advertised", w[0], n));
  plain(c.out, r->dump(2, ' ', false, Json::error_handler_t::replace));
}

void cmd_refresh(const Ctx& c, const Words& w) {
  if (w.empty()) return red(c.out, "usage: /mcp refresh <name>");
  auto r = c.manager.refresh(w[0]);
  c.tools_changed();
  if (!r) return red(c.out, r.error());
  std::string text = fmt::format("{}: {}", w[0], r->display());
  if (r->added.empty() && r->removed.empty()) cyan(c.out, text);
  else green(c.out, text);
}

void cmd_restart(const Ctx& c, const Words& w) {
  if (w.empty()) return red(c.out, "usage: /mcp restart <name>");
  auto r = c.manager.restart(w[0]);
  if (!r) return red(c.out, r.error());
  c.tools_changed();
  green(c.out, fmt::format("{}: connection dropped, crash counter cleared", w[0]));
  cyan(c.out, "it will reconnect on next use \u2014 run `/mcp test` to prove it comes back");
}

Result<bool> cmd_auth(const Ctx& c, const Words& w) {
  auto path = config::file_path();
  if (!path) {
    red(c.out, "cannot determine home directory");
    return false;
  }
  if (w.empty()) {
    cyan(c.out, "MCP auth scaffold \u2014 store bearer tokens per server.");
    cyan(c.out, fmt::format("usage: /mcp auth <name> <token>  (writes {})", path->string()));
    return false;
  }
  if (w.size() == 1) {
    if (!file_exists(*path)) {
      yellow(c.out, fmt::format("no config at {}", path->string()));
      return false;
    }
    auto all = config::load_all_servers_from(*path);
    if (!all) {
      red(c.out, all.error());
      return std::unexpected(Error::cli(all.error()));
    }
    auto it = all->find(w[0]);
    if (it == all->end()) {
      red(c.out, fmt::format("unknown server '{}'", w[0]));
      return false;
    }
    bool configured = it->second.auth_token || !it->second.headers.empty();
    cyan(c.out, fmt::format("server '{}': auth {}", w[0], configured ? "configured" : "not set"));
    for (const auto& l : auth::auth_diagnostics(it->second)) cyan(c.out, l);
    return false;
  }
  auto all = config::load_all_servers_from(*path);
  if (!all) return std::unexpected(Error::cli(all.error()));
  auto it = all->find(w[0]);
  if (it == all->end()) {
    red(c.out, fmt::format("unknown server '{}'", w[0]));
    return false;
  }
  it->second.auth_token = w[1];
  it->second.headers["Authorization"] = fmt::format("Bearer {}", w[1]);
  if (auto saved = config::save_servers(*path, *all); !saved) return std::unexpected(Error::cli(saved.error()));
  green(c.out, fmt::format("auth token saved for '{}'", w[0]));
  return false;
}

}  // namespace

Result<bool> run_command(std::optional<std::string_view> args, std::ostream& out, McpManager& manager,
                         engine::Engine* engine) {
  // Words as a shell splits them (quotes and backslashes), with nothing
  // expanded: `-c "print(1)"` is the two words -c and print(1).
  auto split = hooks::run::split_command(args.value_or(""));
  if (!split) {
    red(out, "unbalanced quote or trailing backslash in the /mcp arguments");
    return false;
  }
  Words words = std::move(*split);
  if (words.empty()) {
    print_usage(out);
    return false;
  }
  Ctx c{out, manager, engine};
  std::string first = words.front();
  Words rest(words.begin() + 1, words.end());
  if (first == "list") cmd_list(c);
  else if (first == "add") cmd_add(c, rest);
  else if (first == "remove" || first == "rm") cmd_remove(c, rest);
  else if (first == "test") cmd_test(c, rest);
  else if (first == "auth") return cmd_auth(c, rest);
  else if (first == "refresh") cmd_refresh(c, rest);
  else if (first == "restart") cmd_restart(c, rest);
  else if (first == "enable") cmd_enabled(c, rest, true);
  else if (first == "disable") cmd_enabled(c, rest, false);
  else if (first == "allow") cmd_scope_set(c, rest, true);
  else if (first == "deny") cmd_scope_set(c, rest, false);
  else if (first == "scope") cmd_scope_show(c, rest);
  else {
    red(out, fmt::format("unknown /mcp subcommand: {}", first));
    print_usage(out);
  }
  return false;
}

Result<bool> slash_command(commands::CommandContext& ctx) {
  return run_command(ctx.args, ctx.out, manager(), &ctx.engine);
}

}  // namespace vek::mcp
