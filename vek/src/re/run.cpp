/*
 * Carries out the `vek re` subcommands on a Mach-O file named on the command line. `handle` picks
 * the command; each one checks its arguments, reads the whole file within a size limit, parses it,
 * and then asks the address, scan or project code for the answer. Results are put together as text
 * and printed at the end, while failures go back to the caller as an Error. locate, save and new
 * share further steps in a fixed order: load the templates, find or make the projects root, derive
 * the binary's identity, and only then build paths.
 */
#include "re/run.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "re/funcscan.hpp"
#include "re/macho.hpp"
#include "re/project.hpp"
#include "tui/text.hpp"
#include "util/files.hpp"
#include "util/stdio_stream.hpp"

namespace vek::re {
namespace {

// Names read from a file or typed by the user reach the terminal only with
// their control characters made visible.
std::string shown(std::string_view text) { return tui::visible(text); }

void print(const std::string& text) { util::print_out(text); }

// The whole file, bounded; `cli` chooses how a read failure is reported
// (the project commands report it as their own message).
Result<std::string> read_binary(const std::string& path, bool cli) {
  // A file over the limit is named as such here: the reader's own message
  // is worded for the model's file tools.
  std::error_code ec;
  // The error_code form does not throw. If the size cannot be had, the size check is skipped and
  // the bounded reader below reports what is wrong.
  const auto size = std::filesystem::file_size(path, ec);
  std::expected<std::string, std::string> bytes;
  // A file of exactly the limit is still read.
  if (!ec && size > util::kMaxFileBytes)
    bytes = std::unexpected(fmt::format("the file is too large ({} bytes); `vek re` reads files up to {} MiB "
                                        "({} bytes)",
                                        size, util::kMaxFileBytes >> 20, util::kMaxFileBytes));
  else
    bytes = util::read_file_bounded(path, util::kMaxFileBytes);
  if (!bytes) {
    std::string text = fmt::format("{}: {}", shown(path), bytes.error());
    return Unexpected(cli ? Error::cli(std::move(text)) : Error::io_text(std::move(text)));
  }
  return std::move(*bytes);
}

Result<MachO> parse_binary(const std::string& path, std::string_view bytes) {
  MachO file = parse(bytes);
  if (file.error) return Unexpected(Error::cli(fmt::format("{}: {}", shown(path), *file.error)));
  return file;
}

// The architecture folder: the "arch" option even when empty, else the
// first of the binary's architectures.
std::string choose_arch(const project::SaveArgs& args, const project::Identity& identity) {
  // An entry that is present but empty comes from `--arch=` and must not fall back to the binary.
  // When neither source has a value the result is empty, which the project code treats as a blank
  // segment and asks for.
  if (auto it = args.overrides.find("arch"); it != args.overrides.end()) return it->second;
  return identity.arch_folders.empty() ? std::string() : identity.arch_folders.front();
}

}  // namespace

// Names match exactly. The unknown name is echoed through `shown`, because it is whatever the user
// typed.
Result<void> handle(const std::string& sub, const std::vector<std::string>& args) {
  if (sub == "addr") return run_addr(args);
  if (sub == "info") return run_info(args);
  if (sub == "funcscan") return run_funcscan(args);
  if (sub == "locate") return run_locate(args);
  if (sub == "save") return run_save(args);
  if (sub == "new") return run_new(args);
  return Unexpected(Error::cli(fmt::format(
      "unknown `vek re` subcommand '{}'. Use: addr | info | funcscan | locate | save | new", shown(sub))));
}

Result<void> run_info(const std::vector<std::string>& args) {
  if (args.empty()) return Unexpected(Error::cli("usage: vek re info <bin>"));
  auto bytes = read_binary(args[0], false);
  if (!bytes) return Unexpected(bytes.error());
  auto file = parse_binary(args[0], *bytes);
  if (!file) return Unexpected(file.error());
  std::string out = fmt::format("fat={} slices={}\n", file->fat, file->slices.size());
  for (std::size_t i = 0; i < file->slices.size(); ++i) {
    const Slice& s = file->slices[i];
    out += fmt::format("slice[{}] arch={} offset=0x{:x} size=0x{:x} sections={}\n", i, s.arch, s.offset, s.size,
                       s.sections.size());
    // Section offsets count from the start of their slice, so the slice's own offset is added to
    // give a position in the file. A section at 0x1000 in a slice at 0x4000 is printed as
    // off=0x5000.
    for (const Section& sec : s.sections)
      out += fmt::format("  {}.{} va=0x{:x} off=0x{:x} size=0x{:x}\n", shown(sec.segname), shown(sec.sectname), sec.addr,
                         s.offset + sec.offset, sec.size);
  }
  print(out);
  return {};
}

Result<void> run_addr(const std::vector<std::string>& args) {
  if (args.size() < 2) return Unexpected(Error::cli("usage: vek re addr <bin> <va:0x\u2026 | off:0x\u2026>"));
  auto bytes = read_binary(args[0], false);
  if (!bytes) return Unexpected(bytes.error());
  auto file = parse_binary(args[0], *bytes);
  if (!file) return Unexpected(file.error());
  // An address without a prefix is taken as a file offset, and its digits as hexadecimal: `40`
  // means off:0x40.
  auto spec = parse_spec(args[1], AddrKind::FileOffset);
  if (!spec) return Unexpected(Error::cli(fmt::format("cannot parse address '{}'", shown(args[1]))));
  // Looks in slice 0; the arch in the output tells which one that is. An address that no section
  // covers gives no result and becomes an error, never a guess.
  auto t = translate(*file, 0, spec->kind, spec->value);
  if (!t) return Unexpected(Error::cli(fmt::format("{}: outside every section", shown(args[1]))));
  print(fmt::format("off=0x{:x}  va=0x{:x}  section={}  arch={}\n", t->file_offset, t->vaddr, shown(t->section), t->arch));
  return {};
}

Result<void> run_funcscan(const std::vector<std::string>& args) {
  if (args.empty()) return Unexpected(Error::cli("usage: vek re funcscan <bin> [--arch=x86_64]"));
  std::optional<std::string> arch;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // 7 is the length of "--arch=". The first such option wins, and other words after the binary
    // are ignored.
    if (args[i].starts_with("--arch=")) {
      arch = args[i].substr(7);
      break;
    }
  }
  auto bytes = read_binary(args[0], false);
  if (!bytes) return Unexpected(bytes.error());
  auto file = parse_binary(args[0], *bytes);
  if (!file) return Unexpected(file.error());
  // Slice 0 is the default. A requested arch replaces it when a slice has exactly that name, and
  // the first such slice is taken.
  std::size_t index = 0;
  if (arch && !arch->empty()) {
    for (std::size_t i = 0; i < file->slices.size(); ++i) {
      if (file->slices[i].arch == *arch) {
        index = i;
        break;
      }
    }
  }
  // The scan needs the raw bytes next to the parsed file, so `bytes` has to stay alive up to here.
  const auto report = funcscan::scan(*bytes, *file, index);
  print(fmt::format("count={} symbol={} unwind={} cflow={} calltarget={}\n", report.funcs.size(), report.symbol,
                    report.unwind, report.cflow, report.calltarget));
  // The note goes to the error stream, which leaves the line of counts alone on standard output. A
  // cut scan still counts as success.
  if (report.calltargets_cut)
    util::print_err(fmt::format("note: the call-target scan stopped at its bound of {} targets; more calls were not read\n",
                                funcscan::kMaxCallTargets));
  return {};
}

Result<void> run_locate(const std::vector<std::string>& args) {
  if (args.empty()) return Unexpected(Error::cli("usage: vek re locate <bin> [--category=<c>]"));
  const std::string& bin = args[0];
  std::optional<std::string> category;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // 11 is the length of "--category=". Here the first one wins, while save and new go through
    // parse_save_args, where the last one does.
    if (args[i].starts_with("--category=")) {
      category = args[i].substr(11);
      break;
    }
  }
  auto bytes = read_binary(bin, true);
  if (!bytes) return Unexpected(bytes.error());
  auto file = parse_binary(bin, *bytes);
  if (!file) return Unexpected(file.error());
  const auto templates = project::load_templates();
  // May create a folder, so it runs after the binary was read and parsed; a file that cannot be
  // used leaves nothing behind.
  auto root = project::ensure_root(templates.root_candidates);
  if (!root) return Unexpected(Error::cli(fmt::format("projects-reversing root: {}", root.error())));
  const auto identity = project::derive(bin, *file, category);
  auto it = templates.categories.find(identity.category);
  if (it == templates.categories.end()) {
    // Joins the known categories for the message; the built-in set gives "apps|audio-plugins|daw".
    std::string names;
    for (const auto& name : templates.category_names()) names += (names.empty() ? "" : "|") + name;
    return Unexpected(Error::cli(
        fmt::format("no template for category '{}' (have: {})", shown(identity.category), shown(names))));
  }
  auto lines = project::locate_emit(*root, identity, it->second, identity.arch_folders);
  if (!lines) return Unexpected(Error::cli(lines.error()));
  std::string out;
  // Each line is made visible by itself and the line break added afterwards, so the break stays a
  // real one.
  for (const auto& line : *lines) out += shown(line) + "\n";
  print(out);
  return {};
}

Result<void> run_save(const std::vector<std::string>& args) {
  // Has no value when no word names the binary; options alone are not enough.
  auto parsed = project::parse_save_args(args);
  if (!parsed)
    return Unexpected(Error::cli("usage: vek re save <bin> [--category=] [--stage=] [--<segment>=\u2026]"));
  auto bytes = read_binary(parsed->bin, true);
  if (!bytes) return Unexpected(bytes.error());
  auto file = parse_binary(parsed->bin, *bytes);
  if (!file) return Unexpected(file.error());
  const auto templates = project::load_templates();
  auto root = project::ensure_root(templates.root_candidates);
  if (!root) return Unexpected(Error::cli(fmt::format("projects-reversing root: {}", root.error())));
  const auto identity = project::derive(parsed->bin, *file, parsed->category);
  // Hands on the bytes that were just parsed, so the contents checked are the contents saved. The
  // arch goes in separately because it may come from the binary, while `overrides` holds just what
  // the user typed.
  auto revision = project::save(*root, templates, identity, parsed->bin, *bytes, choose_arch(*parsed, identity),
                                parsed->overrides);
  if (!revision) return Unexpected(Error::cli(revision.error()));
  print(fmt::format("saved revision={} from={}\n", shown(revision->string()), shown(parsed->bin)));
  return {};
}

// Takes the same arguments as save and the same path to an identity, but builds a new project
// instead of adding a revision.
Result<void> run_new(const std::vector<std::string>& args) {
  auto parsed = project::parse_save_args(args);
  if (!parsed) return Unexpected(Error::cli("usage: vek re new <bin> [--category=] [--<segment>=\u2026]"));
  // With false, a read failure is returned as an io_text error, where save and locate return a cli
  // error.
  auto bytes = read_binary(parsed->bin, false);
  if (!bytes) return Unexpected(bytes.error());
  auto file = parse_binary(parsed->bin, *bytes);
  if (!file) return Unexpected(file.error());
  const auto templates = project::load_templates();
  auto root = project::ensure_root(templates.root_candidates);
  if (!root) return Unexpected(Error::cli(fmt::format("projects-reversing root: {}", root.error())));
  const auto identity = project::derive(parsed->bin, *file, parsed->category);
  // Fails before creating folders when a segment is still blank or a template cannot be used; the
  // message then says what to supply.
  auto made = project::new_project(*root, templates, identity, parsed->bin, *bytes, choose_arch(*parsed, identity),
                                   parsed->overrides);
  if (!made) return Unexpected(Error::cli(made.error()));
  print(fmt::format("created project={} (empty \u2014 1-original seeded, 2-test empty)\n", shown(made->string())));
  return {};
}

}  // namespace vek::re
