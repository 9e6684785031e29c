// ostrelctl: the desktop manager's actions on the command line.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel/actions.hpp"
#include "ostrel/catalog.hpp"
#include "ostrel/crucible.hpp"
#include "ostrel/database.hpp"
#include "ostrel/identity.hpp"
#include "ostrel/installers.hpp"
#include "ostrel/paths.hpp"
#include "ostrel/scanner.hpp"
#include "ostrel/service.hpp"
#include "ostrel/status.hpp"
#include "ostrel/trash.hpp"

namespace {

using namespace ostrel;
using Args = std::vector<std::string>;

// Goes to stdout when help is asked for, and to stderr after an error. A new command or argument
// has to be added here by hand, since nothing derives this text from the dispatch in main.
constexpr const char* kUsage =
    "Usage: ostrelctl COMMAND ...\n"
    "  trash PATH...                      move items to the Trash\n"
    "  service start|stop|restart|running [LABEL]\n"
    "  status                             the installation's health\n"
    "  scan                               the product's files on disk, grouped, larger first\n"
    "  db list | db install ID | db remove ID\n"
    "  crucible topology | roots | health | export [FILE] | restore FILE\n"
    "  crucible set-root DIR | switch-served FROM_SITE TO_SITE | repair | move NODE FROM_ROOT TO_ROOT\n"
    "  model list | model install [SLUG] | model remove\n"
    "  install cli|desktop|engine|seed\n"
    "The identity file is $OSTREL_IDENTITY_TOML, else ~/.config/ostrel/identity.toml;\n"
    "the project folder is $OSTREL_PROJECT_DIR.\n";

// Built once per run by load_context and then passed around read-only. An empty project_dir means
// that no project folder was given, and the commands that need one test for that themselves.
struct Context {
  Identity identity;
  ManagerActions actions;
  std::string identity_error;
  std::string project_dir;
};

// Never ends the program over a missing or unreadable identity: the reason stays in identity_error
// and each command decides what it can still do. The actions are loaded from the same file even
// when Identity::load fails, so service can still take its default label from there.
Context load_context() {
  Context c;
  if (auto file = identity_file()) {
    // The load writes straight into c.identity, so after a failure the value is replaced whole
    // instead of keeping whatever the load left in it.
    if (!Identity::load(*file, c.identity, c.identity_error)) c.identity = Identity::empty();
    c.actions = ManagerActions::load(*file);
  } else {
    c.identity_error = "no identity file";
  }
  // getenv gives null for an unset variable, and a variable set to nothing is treated the same
  // way.
  if (const char* p = std::getenv("OSTREL_PROJECT_DIR"); p && *p) c.project_dir = p;
  return c;
}

// Text of several lines for the terminal: each line made visible, the line
// breaks kept.
std::string visible_lines(std::string_view text) {
  // The breaks are taken out before visible_text sees a piece and put back afterwards. For "a\nb"
  // the pieces are "a" (start 0, nl 1) and "b" (start 2, nl 3); start then becomes 4, past the
  // size of 3, and the loop ends. A last line without a break gets none added, and empty lines
  // survive as empty pieces.
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out += visible_text(text.substr(start, nl - start));
    if (nl < text.size()) out += '\n';
    start = nl + 1;
  }
  return out;
}

// Turns a finished process into this program's own exit status. The child's code is only printed:
// the return is 0 or 1, which keeps 2 for usage errors.
int report(const ProcOut& r) {
  std::fputs(visible_lines(r.out).c_str(), stdout);
  // Output that lacks a final line break gets one, so that the failure line or the shell prompt
  // starts on a fresh line.
  if (!r.out.empty() && r.out.back() != '\n') std::fputc('\n', stdout);
  if (!r.err.empty()) {
    std::fputs(visible_lines(r.err).c_str(), stderr);
    if (r.err.back() != '\n') std::fputc('\n', stderr);
  }
  if (!r.ok()) fmt::print(stderr, "\u2717 failed (exit {})\n", r.code);
  return r.ok() ? 0 : 1;
}

// The message is an argument and not the format string, so braces in a user's word print as they
// are. Callers return the 2 from here directly as the exit status.
int usage_error(const std::string& msg) {
  fmt::print(stderr, "ostrelctl: {}\n{}", msg, kUsage);
  return 2;
}

int print_outcome(const crucible::Outcome& o) {
  fmt::print(o.ok ? stdout : stderr, "{}\n", visible_lines(o.message));
  return o.ok ? 0 : 1;
}

// One failed link makes the status 1, but the remaining results are still printed. An empty list
// counts as success.
int print_repairs(const std::vector<crucible::RepairResult>& results) {
  int rc = 0;
  for (const auto& r : results) {
    fmt::print("{} {}: {}\n", r.repaired ? "\u2713" : "\u2717", visible_text(r.link.string()), visible_lines(r.message));
    if (!r.repaired) rc = 1;
  }
  if (results.empty()) fmt::print("nothing to do\n");
  return rc;
}

// All words are parsed before anything is moved, so a bad option late in the list leaves every
// earlier path where it is.
int cmd_trash(const Args& a) {
  // "--" ends the options; before it, a word with a leading dash is an
  // option, and there are none besides --help.
  std::vector<fs::path> paths;
  // Turns false at the first "--". With "-- -a --" the paths are "-a" and the second "--", because
  // both tests below need this flag. A lone "-" is a path even before that, since the option test
  // wants more than one character.
  bool options = true;
  for (const auto& w : a) {
    if (options && w == "--") {
      options = false;
    } else if (options && w.size() > 1 && w[0] == '-') {
      return usage_error("unknown option " + visible_text(w) + " (put -- before a path that begins with a dash)");
    } else {
      paths.emplace_back(w);
    }
  }
  if (paths.empty()) return usage_error("trash needs at least one path");
  int rc = 0;
  // There is one result per path, and a failed one does not stop the others; it only makes the
  // final status 1.
  for (const auto& r : trash(paths)) {
    if (r.trashed) {
      fmt::print("moved to Trash: {}\n", visible_text(r.path));
    } else {
      fmt::print(stderr, "\u2717 {}: {}\n", visible_text(r.path), visible_text(r.error.value_or("unknown")));
      rc = 1;
    }
  }
  return rc;
}

int cmd_service(const Context& c, const Args& a) {
  if (a.empty()) return usage_error("service needs start, stop, restart or running");
  // A label on the command line wins over launch_agent from the identity file. Without either
  // there is nothing to act on, and the check below ends the command.
  const std::string label = a.size() > 1 ? a[1] : c.actions.launch_agent;
  if (label.empty()) return usage_error("no label given and no launch_agent in the identity file");
  // Checked ahead of every action, so a malformed label never reaches the calls that start, stop
  // or query a service.
  if (auto p = service::label_problem(label); !p.empty()) {
    fmt::print(stderr, "ostrelctl: not a service label: {}\n", p);
    return 1;
  }
  // The answer is also the exit status, 0 when up and 1 when not, so a script can test it without
  // reading the text.
  if (a[0] == "running") {
    const bool up = service::running(label);
    fmt::print("{} is {}\n", visible_text(label), up ? "running" : "not running");
    return up ? 0 : 1;
  }
  if (a[0] == "start") return report(service::start(label));
  if (a[0] == "stop") return report(service::stop(label));
  if (a[0] == "restart") return report(service::restart(label));
  return usage_error("unknown service action " + a[0]);
}

// Purely a report: it returns 0 even when nothing is installed, the backend is down or the model
// is missing.
int cmd_status(const Context& c) {
  const Status s = status_probe::gather(c.identity, c.actions);
  const auto bin = installers::installed_binary(c.identity);
  fmt::print("installed: {}\n", s.installed ? "yes (" + visible_text(bin.value_or("")) + ")" : "no");
  fmt::print("version:   {}\n", visible_text(s.version));
  fmt::print("commit:    {}\n", visible_text(s.commit));
  fmt::print("backend:   {}{}\n", s.backend_running ? "running" : "not running",
             c.actions.launch_agent.empty() ? "" : " (" + c.actions.launch_agent + ", " + service::manager() + ")");
  if (!c.actions.server_port.empty()) fmt::print("port:      {}\n", c.actions.server_port);
  if (s.model_present)
    fmt::print("model:     {} ({}{})\n", visible_text(s.model_path), human_size(s.model_bytes),
               s.model_catalog_installed ? ", from the catalog" : "");
  else
    fmt::print("model:     {}\n", kNotFound);
  fmt::print("provider:  {}\n", visible_text(s.provider));
  return 0;
}

int cmd_scan(const Context& c) {
  // When the scan is off because the identity could not be loaded, identity_error adds the
  // underlying cause in brackets.
  if (auto why = scanner::disabled_reason(c.identity); !why.empty()) {
    fmt::print(stderr, "ostrelctl: the uninstall scan is off: {}{}\n", why,
               c.identity_error.empty() ? "" : " (" + visible_text(c.identity_error) + ")");
    return 1;
  }
  const auto report = scanner::scan_report(c.identity);
  for (const auto& note : report.notes) fmt::print(stderr, "skipped: {}\n", visible_text(note));
  const auto& items = report.items;
  int64_t total = 0;
  // Goes over the items twice per category, first for the count and sum that the heading needs,
  // then to print them in the order the scan gave. A new category must be in kAllCategories, or
  // its items are neither listed nor added to the total, though items.size() in the last line
  // still counts them.
  for (ArtifactCategory cat : kAllCategories) {
    int64_t sum = 0;
    size_t n = 0;
    for (const auto& i : items)
      if (i.category == cat) sum += i.size_bytes, ++n;
    if (n == 0) continue;
    total += sum;
    fmt::print("{} ({}, {})\n", title(cat), n == 1 ? "1 item" : fmt::format("{} items", n), human_size(sum));
    for (const auto& i : items)
      if (i.category == cat) fmt::print("  {:>9}  {}\n", i.human_size(), visible_text(i.path()));
  }
  fmt::print("total: {} in {} items\n", human_size(total), items.size());
  return 0;
}

int cmd_db(const Args& a) {
  if (a.empty() || a[0] == "list") {
    for (const auto& db : databases::load_all()) {
      // An entry whose destination lies outside the databases folder is
      // refused by install and remove, so it is never shown as installed.
      const std::string problem = databases::destination_problem(db);
      // The refusal is tested first, so it hides the installed state even if something exists at
      // that destination.
      const std::string state = !problem.empty() ? "refused (" + problem + ")"
                                : db.installed() ? "installed"
                                                 : "not installed";
      fmt::print("{}\t{}\t{}\t{}\n", visible_text(db.id), visible_text(db.name), visible_text(state),
                 visible_text(db.dest_path().string()));
    }
    return 0;
  }
  // From here on each action needs an ID, and this is tested before the action's name. An unknown
  // action without an ID is therefore told about the missing ID.
  if (a.size() < 2) return usage_error("db " + a[0] + " needs an ID");
  auto db = databases::find(a[1]);
  if (!db) {
    fmt::print(stderr, "ostrelctl: no database with id {}\n", visible_text(a[1]));
    return 1;
  }
  if (a[0] == "install") {
    fmt::print("Installing {}\u2026\n", visible_text(db->name));
    ProcOut r = databases::install(*db);
    if (!r.ok()) {
      fmt::print(stderr, "\u2717 failed: {}\n", visible_text(r.err));
      return 1;
    }
    fmt::print("\u2713 installed to {}\n", visible_text(db->dest_path().string()));
    return 0;
  }
  if (a[0] == "remove") {
    auto results = databases::uninstall(*db);
    // One database is one destination here, so only the first result decides. An empty list counts
    // as a failure, and testing for it first keeps results[0] valid.
    if (!results.empty() && results[0].trashed) {
      fmt::print("Moved to Trash:\n{}\n", visible_text(db->dest_path().string()));
      return 0;
    }
    fmt::print(stderr, "Remove failed: {}\n",
               visible_text(results.empty() ? "unknown" : results[0].error.value_or("unknown")));
    return 1;
  }
  return usage_error("unknown db action " + a[0]);
}

// Three cases: no target prints kNotFound, a target that resolves prints alone, and one that does
// not gets " (dangling)" after it.
void print_link(const char* what, const crucible::Link& l) {
  fmt::print("{}: {} -> {}{}\n", what, visible_text(l.link.string()), visible_text(l.target ? l.target->string() : kNotFound),
             l.target ? (l.resolves ? "" : " (dangling)") : "");
}

// The word count in a includes the subcommand itself, so size() == 2 means one argument. A known
// subcommand with the wrong count matches no branch and falls through to the usage error at the
// end.
int cmd_crucible(const Context& c, const Args& a) {
  const std::string sub = a.empty() ? "topology" : a[0];
  if (sub == "topology") {
    const auto t = crucible::topology(c.identity, c.actions);
    print_link("root", t.root_link);
    print_link("served", t.active_link);
    for (const auto& s : t.sites)
      fmt::print("site {}: {} {} volume {}{} {}\n", visible_text(s.declared), visible_text(s.real.string()), s.exists ? "exists" : "missing",
                 s.volume, s.external ? " (external)" : "", human_size(s.size_bytes));
    return 0;
  }
  if (sub == "roots") {
    for (const auto& r : crucible::all_roots()) fmt::print("{}\n", visible_text(r.string()));
    if (auto cfg = crucible::config_path()) fmt::print("config: {}\n", visible_text(cfg->string()));
    return 0;
  }
  // Lists every link, healthy or not, and returns 1 if at least one does not resolve.
  if (sub == "health") {
    int rc = 0;
    for (const auto& f : crucible::scan_all(crucible::all_roots())) {
      fmt::print("{} {} -> {}\n", f.resolves ? "\u2713" : "\u2717", visible_text(f.link.string()), visible_text(f.target.string()));
      if (!f.resolves) rc = 1;
    }
    return rc;
  }
  if (sub == "repair") {
    const auto roots = crucible::all_roots();
    int rc = 0;
    // Each root's scan is repaired with all the other roots passed along as well. The statuses are
    // joined with |=, so a failure in one root survives later successes, and a root without
    // findings prints its own "nothing to do" line.
    for (const auto& root : roots) {
      std::vector<fs::path> others;
      for (const auto& r : roots)
        if (r != root) others.push_back(r);
      rc |= print_repairs(crucible::repair(crucible::scan(root), root, others));
    }
    return rc;
  }
  // The link to repoint is the first of the identity's model_locations; the fixed path serves only
  // when that list is empty.
  if (sub == "set-root" && a.size() == 2) {
    const fs::path link = expand_tilde(c.identity.model_locations.empty() ? "~/.vek/crucible"
                                                                          : c.identity.model_locations.front());
    return print_outcome(crucible::set_root(link, expand_tilde(a[1])));
  }
  if (sub == "switch-served" && a.size() == 3) {
    const auto t = crucible::topology(c.identity, c.actions);
    // The target is optional and is dereferenced in the call below, so a missing served link has
    // to end the command here.
    if (!t.active_link.target) {
      fmt::print(stderr, "ostrelctl: no served-model link (model_served) to switch\n");
      return 1;
    }
    return print_outcome(crucible::switch_served(t.active_link.link, *t.active_link.target,
                                                 follow_link_once(expand_tilde(a[1])),
                                                 follow_link_once(expand_tilde(a[2]))));
  }
  if (sub == "move" && a.size() == 4)
    return print_outcome(crucible::relocate(expand_tilde(a[1]), expand_tilde(a[2]), expand_tilde(a[3])));
  if (sub == "export") {
    // Sent to stdout without visible_lines, unlike other output, so that a redirected export is
    // the document byte for byte and can be given to restore.
    const std::string doc = crucible::export_topology(crucible::all_roots(), crucible::config_path());
    if (a.size() < 2) {
      std::fputs(doc.c_str(), stdout);
      return 0;
    }
    // The "x" makes fopen fail if the file already exists, so an earlier export is never
    // overwritten.
    FILE* f = std::fopen(a[1].c_str(), "wx");
    if (!f) {
      fmt::print(stderr, "ostrelctl: cannot create {} (it must not exist yet)\n", visible_text(a[1]));
      return 1;
    }
    const bool ok = std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
    // The close stands first so that it runs even after a short write. Its result counts too,
    // because buffered data may only reach the disk then, and a full disk can show up at that
    // point.
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
  }
  if (sub == "restore" && a.size() == 2) {
    auto doc = read_text_file(a[1], 16 << 20);
    if (!doc) {
      fmt::print(stderr, "ostrelctl: cannot read {}\n", visible_text(a[1]));
      return 1;
    }
    return print_repairs(crucible::restore(*doc, crucible::all_roots()));
  }
  return usage_error("unknown or incomplete crucible command");
}

int cmd_model(const Context& c, const Args& a) {
  const std::string sub = a.empty() ? "list" : a[0];
  // Removal works from the identity and actions, so it alone may run without a project folder; it
  // gets the empty string then.
  if (c.project_dir.empty() && sub != "remove") return usage_error("set OSTREL_PROJECT_DIR to the source project");
  const std::string im = model_catalog::install_models_dir(c.project_dir);
  if (sub == "list") {
    // May hold no value, so the loop tests it before comparing slugs, and no entry is marked
    // configured in that case.
    const auto configured = model_catalog::resolved_slug(c.project_dir, c.actions.defaults_path);
    for (const auto& m : model_catalog::scan(im))
      fmt::print("{}\t{}\t{}\t{}{}{}\n", visible_text(m.slug), visible_text(m.name), visible_text(m.repo), visible_text(m.size),
                 model_catalog::is_bundled(m.repo, im) ? "\tbundled" : "",
                 configured && *configured == m.slug ? "\tconfigured" : "");
    return 0;
  }
  if (sub == "install") {
    if (a.size() > 2) return usage_error("model install takes one catalog slug");
    // A slug on the command line is installed as given; without one the choice is left to the
    // configured default.
    if (a.size() > 1) return report(model_catalog::install(a[1], c.project_dir));
    return report(model_catalog::install_configured(c.project_dir, c.actions.defaults_path));
  }
  if (sub == "remove") return report(actions::remove_model(c.identity, c.actions, c.project_dir));
  return usage_error("unknown model action " + sub);
}

int cmd_install(const Context& c, const Args& a) {
  if (a.empty()) return usage_error("install needs cli, desktop, engine or seed");
  // Handled ahead of the project folder check because seeding needs only the identity. The other
  // targets are installed from the source project.
  if (a[0] == "seed") return report(installers::seed_config(c.identity));
  if (c.project_dir.empty()) return usage_error("set OSTREL_PROJECT_DIR to the source project");
  if (a[0] == "cli") return report(installers::install_cli(c.project_dir));
  if (a[0] == "desktop") return report(installers::install_desktop(c.project_dir));
  if (a[0] == "engine") return report(installers::install_engine(c.project_dir, c.actions));
  return usage_error("unknown install target " + a[0]);
}

}  // namespace

// With SIGPIPE ignored, writing to a closed pipe, as when the output goes to head, gives a write
// error instead of killing the program halfway through its work. The status comes from the
// command: 0 for success, 1 for failure, 2 for wrong usage.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Args args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  // --help anywhere before "--" asks for the usage; the command does not run.
  for (const auto& w : rest) {
    // Words after "--" are data, so "trash -- --help" moves a file of that name instead of
    // printing the usage.
    if (w == "--") break;
    if (w == "-h" || w == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Dispatched before load_context, so moving items to the Trash does not depend on an identity
  // file.
  if (cmd == "trash") return cmd_trash(rest);
  const Context c = load_context();
  if (cmd == "service") return cmd_service(c, rest);
  if (cmd == "status") return cmd_status(c);
  if (cmd == "scan") return cmd_scan(c);
  if (cmd == "db") return cmd_db(rest);
  if (cmd == "crucible") return cmd_crucible(c, rest);
  if (cmd == "model") return cmd_model(c, rest);
  if (cmd == "install") return cmd_install(c, rest);
  return usage_error("unknown command " + cmd);
}
