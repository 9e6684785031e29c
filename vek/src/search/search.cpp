#include "search/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "tool/glob_match.hpp"
#include "tool/ignore_rules.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::search {

namespace {

// The outside programs get a time limit, past which the search falls back
// to the next engine; their output bound is the query's.
constexpr std::chrono::seconds kProgramTimeout{120};
// The in-process scan reads no file larger than this.
constexpr uintmax_t kMaxScannedFile = uintmax_t{64} << 20;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// What an outside program printed, and whether the output bound cut it.
struct ProgramOutput {
  std::string text;
  bool cut = false;
};

// Runs a search program with only PATH and the locale in its environment
// (no provider key reaches it), no input, in a session of its own, under a
// time limit. Output past `max_output` is dropped and reported as a cut;
// the partial last line is left out so no half line is parsed.
std::expected<ProgramOutput, std::string> run_program(const char* name, std::vector<std::string> argv,
                                                      size_t max_output, std::filesystem::path cwd = {}) {
  util::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = std::move(cwd);
  std::map<std::string, std::string> env;
  for (const char* key : {"PATH", "LANG", "LC_ALL", "LC_CTYPE"})
    if (auto value = util::env::get(key)) env[key] = *value;
  spec.env = std::move(env);
  spec.new_session = true;
  spec.timeout = kProgramTimeout;
  spec.max_output = std::max<size_t>(max_output, 1);
  auto ran = util::run_process(spec);
  if (!ran) return std::unexpected(fmt::format("{} spawn failed: {}", name, ran.error().message()));
  if (ran->timed_out) return std::unexpected(fmt::format("{} stopped: too slow", name));
  if (!ran->exit_code || *ran->exit_code > 1)
    return std::unexpected(fmt::format("{} exit code {}", name,
                                       ran->exit_code ? fmt::format("Some({})", *ran->exit_code) : std::string("None")));
  ProgramOutput out;
  out.cut = ran->out_truncated;
  if (out.cut) {
    const size_t nl = ran->out.rfind('\n');
    ran->out.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  out.text = util::utf8::lossy(ran->out);
  return out;
}

// The real path of `path` (links resolved), or nothing when it does not
// resolve.
std::optional<std::string> real_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether the real path `real` is `root` or lies below it.
bool is_within(std::string_view real, std::string_view root) {
  if (root == "/") return true;
  return real.starts_with(root) && (real.size() == root.size() || real[root.size()] == '/');
}

// Reads the regular file at `file` when it lies inside `root_real`: opened
// without following a link in its last component, and the file opened must
// be the one at the resolved path (same device and inode), so neither a
// link in a folder component nor a swap between the check and the read
// lets a file outside through. Nothing when the file is not to be read;
// `too_large` is set for a file over the size bound.
std::optional<std::string> read_inside(const std::filesystem::path& file, std::string_view root_real, bool& too_large) {
  too_large = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  const auto real = real_path(file);
  if (!real || !is_within(*real, root_real)) return std::nullopt;
  struct stat at_real {};
  if (::stat(real->c_str(), &at_real) != 0 || at_real.st_dev != opened.st_dev || at_real.st_ino != opened.st_ino)
    return std::nullopt;
  if (static_cast<uintmax_t>(opened.st_size) > kMaxScannedFile) {
    too_large = true;
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxScannedFile) {
      too_large = true;
      return std::nullopt;
    }
  }
  return content;
}

}  // namespace

std::vector<Match> inside_only(std::vector<Match> matches, const std::filesystem::path& root) {
  const auto root_real = real_path(root);
  if (!root_real) return {};
  // Hits come grouped by file: resolve once per file.
  std::filesystem::path last;
  bool last_inside = false;
  bool first = true;
  std::erase_if(matches, [&](const Match& m) {
    if (first || m.path != last) {
      first = false;
      last = m.path;
      const auto real = real_path(m.path);
      last_inside = real && is_within(*real, *root_real);
    }
    return !last_inside;
  });
  return matches;
}

bool glob_names_hidden(std::string_view glob) {
  size_t start = 0;
  while (start < glob.size()) {
    size_t slash = glob.find('/', start);
    if (slash == std::string_view::npos) slash = glob.size();
    const std::string_view part = glob.substr(start, slash - start);
    if (part.size() > 1 && part.front() == '.' && part != "..") return true;
    start = slash + 1;
  }
  return false;
}

FileFilter::FileFilter(const std::filesystem::path& root, bool allow_hidden)
    : root_(std::filesystem::absolute(root).lexically_normal()),
      allow_hidden_(allow_hidden),
      ignore_(tool::ignore_for(root)) {}

bool FileFilter::searched(const std::filesystem::path& file) const {
  const std::filesystem::path full = std::filesystem::absolute(file).lexically_normal();
  const std::filesystem::path rel = full.lexically_relative(root_);
  if (rel.empty()) return false;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name == "..") return false;
    if (name == ".git") return false;
    if (!allow_hidden_ && name.size() > 1 && name.front() == '.') return false;
  }
  return !(ignore_ && ignore_->is_ignored(full));
}

std::vector<Match> FileFilter::keep(std::vector<Match> matches) const {
  // Hits come grouped by file: judge once per file.
  std::filesystem::path last;
  bool last_kept = false;
  bool first = true;
  std::erase_if(matches, [&](const Match& m) {
    if (first || m.path != last) {
      first = false;
      last = m.path;
      last_kept = searched(m.path);
    }
    return !last_kept;
  });
  return matches;
}

namespace {

bool allows_hidden(const SearchQuery& query) { return query.glob && glob_names_hidden(*query.glob); }

std::optional<uint64_t> parse_u64(std::string_view digits) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string pattern_text(const SearchQuery& query) {
  return query.case_insensitive ? "(?i)" + query.pattern : query.pattern;
}

}  // namespace

Engine engine_from_str(std::string_view name) {
  const std::string lower = util::utf8::lower(name);
  if (lower == "rg" || lower == "ripgrep") return Engine::Rg;
  if (lower == "grep") return Engine::Grep;
  if (lower == "inproc") return Engine::InProcess;
  return Engine::Auto;
}

bool which(std::string_view name) {
  auto path = util::env::get("PATH");
  if (!path || !util::utf8::valid(*path)) return false;
  std::string_view rest = *path;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Engine resolve(Engine engine) {
  switch (engine) {
    case Engine::Auto:
    case Engine::Rg:
      if (which("rg")) return Engine::Rg;
      [[fallthrough]];
    case Engine::Grep:
      if (which("grep")) return Engine::Grep;
      return Engine::InProcess;
    case Engine::InProcess: return Engine::InProcess;
  }
  return Engine::InProcess;
}

std::optional<Match> parse_rg_json_line(std::string_view line, const std::filesystem::path& root) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto type = j.find("type");
  if (type == j.end() || (*type != "match" && *type != "context")) return std::nullopt;
  const auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  const nlohmann::json* path = nullptr;
  const nlohmann::json* text = nullptr;
  if (auto p = data->find("path"); p != data->end() && p->is_object())
    if (auto t = p->find("text"); t != p->end() && t->is_string()) path = &*t;
  if (auto l = data->find("lines"); l != data->end() && l->is_object())
    if (auto t = l->find("text"); t != l->end() && t->is_string()) text = &*t;
  const auto number = data->find("line_number");
  if (!path || !text || number == data->end() || !number->is_number_unsigned()) return std::nullopt;
  Match m;
  m.path = root / path->get<std::string>();
  // The line as grep and the in-process scan give it: without its line end.
  std::string_view line_text = text->get_ref<const std::string&>();
  if (line_text.ends_with('\n')) line_text.remove_suffix(1);
  if (line_text.ends_with('\r')) line_text.remove_suffix(1);
  m.text = std::string(line_text);
  m.line = number->get<uint64_t>();
  m.is_match = *type == "match";
  return m;
}

std::optional<Match> parse_grep_line(std::string_view line) {
  static const RE2 kMatch(R"(^(.*?):(\d+):(.*)$)");
  static const RE2 kContext(R"(^(.*?)-(\d+)-(.*)$)");
  std::string path, digits, text;
  const re2::StringPiece input(line.data(), line.size());
  bool is_match = true;
  if (!RE2::FullMatch(input, kMatch, &path, &digits, &text)) {
    if (!RE2::FullMatch(input, kContext, &path, &digits, &text)) return std::nullopt;
    is_match = false;
  }
  auto number = parse_u64(digits);
  if (!number) return std::nullopt;
  return Match{path, text, *number, is_match};
}

std::expected<SearchResult, std::string> run_rg(const SearchQuery& query, const std::filesystem::path& root) {
  // No configuration file: one could turn link following back on.
  // rg may leave out no file the shared filter keeps: only the searched
  // folder's own ignore files apply, the filter judges the rest.
  std::vector<std::string> argv = {"rg", "--no-config", "--no-follow", "--json", "--line-number", "--with-filename",
                                   "--no-heading", "--no-ignore-dot", "--no-ignore-global", "--no-ignore-parent"};
  if (allows_hidden(query)) argv.push_back("--hidden");
  if (query.case_insensitive) argv.push_back("--ignore-case");
  if (query.context_lines) {
    argv.push_back("-C");
    argv.push_back(std::to_string(query.context_lines));
  }
  if (query.glob) {
    argv.push_back("--glob");
    argv.push_back(*query.glob);
  }
  argv.push_back("-e");
  argv.push_back(query.pattern);
  argv.push_back(std::filesystem::absolute(root).string());
  auto out = run_program("rg", std::move(argv), query.max_output);
  if (!out) return std::unexpected(out.error());
  SearchResult result;
  result.cut = out->cut;
  for (std::string_view line : split_lines(out->text))
    if (auto m = parse_rg_json_line(line, root)) result.matches.push_back(std::move(*m));
  result.matches = FileFilter(root, allows_hidden(query)).keep(inside_only(std::move(result.matches), root));
  return result;
}

std::expected<SearchResult, std::string> run_grep(const SearchQuery& query, const std::filesystem::path& root) {
  // -r (not -R) follows no link below the folder named. grep runs inside
  // the folder on "." so its exclusions judge only names below it (against
  // an absolute folder they would also match a hidden folder above it).
  std::vector<std::string> argv = {"grep", "-rn", "-H"};
  if (!allows_hidden(query)) {
    // Every hidden name but "." and "..", the way rg leaves them out.
    argv.insert(argv.end(), {"--exclude-dir=.[!.]*", "--exclude-dir=..?*", "--exclude=.*"});
  }
  if (query.case_insensitive) argv.push_back("-i");
  if (query.context_lines) {
    argv.push_back("-C");
    argv.push_back(std::to_string(query.context_lines));
  }
  if (query.glob) argv.push_back("--include=" + *query.glob);
  argv.push_back("-e");
  argv.push_back(query.pattern);
  argv.push_back(".");
  const std::filesystem::path absolute_root = std::filesystem::absolute(root);
  auto out = run_program("grep", std::move(argv), query.max_output, absolute_root);
  if (!out) return std::unexpected(out.error());
  SearchResult result;
  result.cut = out->cut;
  for (std::string_view line : split_lines(out->text)) {
    auto m = parse_grep_line(line);
    if (!m) continue;
    std::string printed = m->path.string();
    if (printed.starts_with("./")) printed.erase(0, 2);
    m->path = absolute_root / printed;
    result.matches.push_back(std::move(*m));
  }
  result.matches = FileFilter(root, allows_hidden(query)).keep(inside_only(std::move(result.matches), root));
  return result;
}

SearchResult inproc_scan(const SearchQuery& query, const std::filesystem::path& root) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern_text(query), options);
  if (!re.ok()) return {};
  const auto root_real = real_path(root);
  if (!root_real) return {};
  const std::string root_text = util::utf8::lossy(root.string());
  std::string file_pattern;
  if (!query.glob) {
    file_pattern = root_text + "/**/*";
  } else if (query.glob->starts_with("/")) {
    file_pattern = *query.glob;
  } else {
    file_pattern = root_text + "/" + *query.glob;
  }
  auto compiled = tool::glob::compile(file_pattern);
  if (!compiled) return {};
  SearchResult out;
  size_t kept_bytes = 0;
  const uint64_t context = query.context_lines;
  const FileFilter filter(root, allows_hidden(query));
  tool::glob::walk(*compiled, [&](const std::filesystem::path& file) {
    if (!filter.searched(file)) return true;
    bool too_large = false;
    const auto content = read_inside(file, *root_real, too_large);
    if (too_large) ++out.skipped_large;
    if (!content || !util::utf8::valid(*content)) return true;
    const std::vector<std::string_view> lines = split_lines(*content);
    const uint64_t n = lines.size();
    const auto hit = [&](uint64_t k) { return RE2::PartialMatch(re2::StringPiece(lines[k].data(), lines[k].size()), re); };
    // As grep and rg: a hit inside another's window is a hit too, and its
    // own context widens the window.
    uint64_t shown = 0;  // the first line no window has shown yet
    for (uint64_t i = 0; i < n;) {
      if (!hit(i)) {
        ++i;
        continue;
      }
      const uint64_t from = std::max(shown, i > context ? i - context : 0);
      uint64_t to = std::min(n, i + context + 1);
      for (uint64_t j = from; j < to; ++j) {
        const bool is_match = j == i || (j > i && hit(j));
        if (is_match) to = std::max(to, std::min(n, j + context + 1));
        kept_bytes += lines[j].size() + file.native().size();
        if (kept_bytes > query.max_output) {
          out.cut = true;
          return false;
        }
        out.matches.push_back(Match{file, std::string(lines[j]), j + 1, is_match});
      }
      shown = to;
      i = to;
    }
    return true;
  });
  return out;
}

std::vector<Match> apply_limit(std::vector<Match> matches, uint64_t n) {
  if (matches.size() > n) matches.resize(static_cast<size_t>(n));
  return matches;
}

SearchResult search(const SearchQuery& query, const std::filesystem::path& root) {
  if (query.glob && !glob_stays_inside(*query.glob)) return {};
  // An engine that found something, or whose output was cut, answers; one
  // that failed or found nothing hands over.
  const auto answered = [](const std::expected<SearchResult, std::string>& r) {
    return r && (!r->matches.empty() || r->cut);
  };
  SearchResult result;
  switch (resolve(query.engine)) {
    case Engine::Auto:
    case Engine::Rg:
      if (auto rg = run_rg(query, root); answered(rg)) {
        result = std::move(*rg);
        break;
      }
      [[fallthrough]];
    case Engine::Grep:
      if (auto grep = run_grep(query, root); answered(grep)) {
        result = std::move(*grep);
        break;
      }
      [[fallthrough]];
    case Engine::InProcess: result = inproc_scan(query, root); break;
  }
  // One order whatever engine ran and however it walked the folders.
  std::stable_sort(result.matches.begin(), result.matches.end(), [](const Match& a, const Match& b) {
    if (a.path.native() != b.path.native()) return a.path.native() < b.path.native();
    return a.line < b.line;
  });
  result.matches = apply_limit(std::move(result.matches), query.limit);
  return result;
}

std::vector<Match> run(const SearchQuery& query, const std::filesystem::path& root) {
  return search(query, root).matches;
}

std::vector<std::string> format_matches(const std::vector<Match>& matches, bool separators) {
  std::vector<std::string> lines;
  lines.reserve(matches.size());
  bool seen_match = false;
  for (const Match& m : matches) {
    if (m.is_match) {
      if (separators && seen_match) lines.emplace_back("--");
      seen_match = true;
    }
    lines.push_back(fmt::format("{}:{}{}: {}", util::utf8::lossy(m.path.string()), m.is_match ? '>' : ' ', m.line, m.text));
  }
  return lines;
}

void bridge_from_config(std::string_view backend) {
  auto current = util::env::get("VEK_SEARCH_BACKEND");
  if (current && !current->empty() && util::utf8::valid(*current)) return;
  util::env::set("VEK_SEARCH_BACKEND", std::string(backend));
}

bool glob_stays_inside(std::string_view glob) {
  if (glob.starts_with("/") || glob.starts_with("~")) return false;
  size_t start = 0;
  while (start <= glob.size()) {
    size_t slash = glob.find_first_of("/\\", start);
    if (slash == std::string_view::npos) slash = glob.size();
    if (glob.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace vek::search
