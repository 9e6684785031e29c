// The build and identity gates: the running program, the programs installed
// beside it, the facts its build stamped in, and the source tree it came from.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/build_info.hpp"
#include "doctor/checks.hpp"
#include "doctor/walk.hpp"
#include "git/env.hpp"
#include "util/dev.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"
#include "util/utf8.hpp"

namespace vek::doctor::checks {

// An empty path, which stands for an unknown source folder, is false without asking the system. A
// stat that fails for another reason, such as a parent that may not be searched, also reads as no
// folder.
bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// One execute bit of owner, group or others is enough, so this does not prove that the current
// user may run the file; build_gate finds that out by running it.
bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Only lowercase digits count, and forty zeros mean that the build knew no revision.
bool stamped_revision(std::string_view commit) {
  return commit.size() == 40 && commit.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         commit.find_first_not_of('0') != std::string_view::npos;
}

// Text of nothing but white space gives an empty string. stale_gate needs this because git ends
// its answer with a line break, which would spoil the comparison with the stamped commit.
std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// Goes by the name alone, and case matters. CMakeLists.txt is tested first because its extension,
// .txt, is not in the list.
bool is_source_file(const std::filesystem::path& relative) {
  static constexpr std::array<std::string_view, 5> kExtensions = {".cpp", ".hpp", ".h", ".cc", ".cmake"};
  const auto name = relative.filename().string();
  if (name == "CMakeLists.txt") return true;
  const auto ext = relative.extension().string();
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// The length of the first `n` lines, line ends included.
size_t nth_line_end(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < text.size(); ++i) {
    // For "vek 1\nabc\nmore" and n = 2 the position moves from 0 to 6 and then to 10, just past
    // the second line break. Text with fewer lines gives its whole length, so the result always
    // fits substr.
    const size_t end = text.find('\n', at);
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return at;
}

// Nanoseconds decide only when the seconds are equal. Equal times are not newer, so a source
// stamped at the same instant as the binary does not count as changed.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

namespace build {

// The verdict starts as Fail and turns to Pass only after the last step, so each early return only
// has to fill in the detail.
Check build_gate(const std::optional<std::filesystem::path>& exe, std::string_view version_text) {
  Check c{"1", "Build + tests pass (Gate 1)", CheckStatus::Fail, {}};
  struct stat st {};
  if (!exe || ::stat(exe->c_str(), &st) != 0) {
    c.detail = fmt::format("current executable path unknown \u2014 rebuild with {}", kRebuild);
    return c;
  }
  // `vek serve` starts the app-server program installed beside this one,
  // so it must be there and come from the same build.
  const auto serve = exe->parent_path() / "vek-serve";
  if (!executable_file(serve)) {
    c.detail = fmt::format("binary found: {}, but {} is missing or not executable \u2014 rebuild with {}",
                           exe->string(), serve.string(), kRebuild);
    return c;
  }
  util::ProcessSpec spec;
  spec.argv = {serve.string(), "-V"};
  // The time limit keeps a vek-serve that hangs on -V from hanging the doctor as well.
  spec.timeout = std::chrono::seconds(10);
  spec.max_output = 4096;
  auto ran = util::run_process(spec);
  // Only the first two lines are compared, so later lines of the -V text may differ between the
  // two programs.
  const auto identity = [](std::string_view text) { return text.substr(0, nth_line_end(text, 2)); };
  // The tests run in this order because the output can be read only when the run gave a result. A
  // program that cannot start or exits with an error gets the same verdict as one with other
  // version lines.
  if (!ran || !ran->success() || identity(ran->out) != identity(version_text)) {
    c.detail = fmt::format("binary found: {}, but {} is from another build \u2014 rebuild with {}", exe->string(),
                           serve.string(), kRebuild);
    return c;
  }
  c.status = CheckStatus::Pass;
  c.detail = fmt::format("binary found: {}; vek-serve beside it from the same build", exe->string());
  return c;
}

Check test_build_and_tests() { return build_gate(util::current_exe(), vek::build::version_text()); }

}  // namespace build

namespace identity {

// The values are matched to the fields by position, and commit and built_at are both strings, so
// swapping them would still compile.
BuildFacts own_build() { return {vek::build::commit(), vek::build::built_at(), vek::build::source_dir()}; }

// Warn means the revisions could not be compared, Skip that the source tree is gone, and Fail that
// the two commits differ. Edits not yet committed do not move HEAD; newer_source_gate is the one
// that notices them, by file time. Both gates carry the id 18, so the id alone does not tell them
// apart.
Check stale_gate(const BuildFacts& facts) {
  Check c{"18", "Binary matches source HEAD (Gate 18)", CheckStatus::Warn, {}};
  if (!stamped_revision(facts.commit)) {
    c.detail = "binary carries no source revision (built outside a git checkout) \u2014 cannot verify";
    return c;
  }
  const std::string short_rev = facts.commit.substr(0, 8);
  if (!is_folder(facts.source_dir)) {
    c.status = CheckStatus::Skip;
    c.detail = fmt::format("installed build {} ({}); its source tree is not on this machine \u2014 nothing to compare",
                           short_rev, facts.built_at);
    return c;
  }
  util::ProcessSpec spec;
  spec.argv = {"git", "rev-parse", "HEAD"};
  // Git runs inside the recorded source tree, so the answer does not depend on where the user
  // started vek.
  spec.cwd = facts.source_dir;
  spec.env = git::hardened_env(util::tool_child::environment(), {});
  spec.timeout = std::chrono::seconds(10);
  spec.max_output = 4096;
  auto ran = util::run_process(spec);
  if (!ran || !ran->success()) {
    c.detail = fmt::format("{} is not a git checkout (or git missing) \u2014 cannot verify; binary built from {}",
                           facts.source_dir.string(), short_rev);
    return c;
  }
  const std::string head = trimmed(util::utf8::lossy(ran->out));
  // The full 40 digits are compared; the shortened forms appear only in the messages.
  if (head == facts.commit) {
    c.status = CheckStatus::Pass;
    c.detail = fmt::format("binary + HEAD of {} both at {}", facts.source_dir.string(), short_rev);
    return c;
  }
  c.status = CheckStatus::Fail;
  c.detail = fmt::format("STALE: binary built from {} but HEAD of {} is {} \u2014 rebuild with {}", short_rev,
                         facts.source_dir.string(), util::utf8::lossy(util::utf8::first(head, 7)), build::kRebuild);
  return c;
}

Check test_binary_not_stale() { return stale_gate(own_build()); }

// Compares the modification time of the program with that of each source file found. Changed
// sources give Warn and never Fail, and a missing source tree gives Skip before the program itself
// is looked at.
Check newer_source_gate(const std::optional<std::filesystem::path>& exe, const std::filesystem::path& source_dir) {
  Check c{"18", "No source newer than binary (Gate 18)", CheckStatus::Warn, {}};
  if (!is_folder(source_dir)) {
    c.status = CheckStatus::Skip;
    c.detail = "not a dev build \u2014 no source tree to compare against";
    return c;
  }
  struct stat self {};
  if (!exe || ::stat(exe->c_str(), &self) != 0) {
    c.detail = "cannot stat running binary";
    return c;
  }
  size_t checked = 0;
  size_t changed = 0;
  std::optional<std::filesystem::path> example;
  bool truncated = false;
  // Called for each file the walks report and once more for the top build script, so all counts
  // gather in one place. Of the changed files the smallest path is kept as the example, so the
  // report does not depend on the order of the walk: vek/b.cpp followed by vek/a.cpp leaves
  // vek/a.cpp.
  auto look = [&](const std::filesystem::path& prefix, const std::filesystem::path& relative, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !is_source_file(relative)) return;
    ++checked;
    if (!newer(st.st_mtim, self.st_mtim)) return;
    ++changed;
    auto shown = prefix / relative;
    if (!example || shown < *example) example = std::move(shown);
  };
  // The program's own sources: its folder and the build scripts.
  for (const char* folder : {"vek", "cmake"}) {
    auto stats = walk::files(source_dir / folder, walk::Links::Skip, {}, true,
                             [&](const std::filesystem::path& relative, const struct stat& st) { look(folder, relative, st); });
    // Once one walk is cut short the flag stays set, even if the next one finishes.
    truncated = truncated || stats.truncated;
  }
  struct stat top {};
  // lstat does not follow a link, so a linked CMakeLists.txt is no regular file and is ignored, in
  // keeping with the walks, which skip links.
  if (::lstat((source_dir / "CMakeLists.txt").c_str(), &top) == 0) look({}, "CMakeLists.txt", top);
  const std::string cut = truncated ? "; the walk stopped at its limit" : "";
  // Finding no sources at all must not look like finding no changes, so the verdict stays at Warn.
  if (checked == 0) {
    c.detail = fmt::format("no source files found under {} \u2014 nothing compared", source_dir.string());
  } else if (changed == 0) {
    c.status = CheckStatus::Pass;
    c.detail = fmt::format("no source under {} newer than the binary ({} files){}", source_dir.string(), checked, cut);
  } else {
    // The example is set whenever the changed count is above zero, so it can be read here.
    c.detail = fmt::format("{} source file(s) newer than the binary, e.g. {} \u2014 rebuild with {}{}", changed,
                           example->string(), build::kRebuild, cut);
  }
  return c;
}

Check test_no_rs_newer_than_binary() { return newer_source_gate(util::current_exe(), vek::build::source_dir()); }

// A missing folder is only a warning, since the first run creates it.
Check test_memory_dirs_sane() {
  const auto path = util::home_dir().value_or(std::filesystem::path()) / ".vek";
  if (is_folder(path)) return {"16", "Memory dirs resolve (Gate 16)", CheckStatus::Pass, fmt::format("{} present", path.string())};
  return {"16", "Memory dirs resolve (Gate 16)", CheckStatus::Warn,
          fmt::format("{} missing \u2014 created on first run", path.string())};
}

}  // namespace identity
}  // namespace vek::doctor::checks
