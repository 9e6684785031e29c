#include "search/search.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "tool/glob_match.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::search {

namespace {

// The outside programs get a time limit and an output bound; past either
// the search falls back to the next engine.
constexpr std::chrono::seconds kProgramTimeout{120};
constexpr size_t kMaxProgramOutput = size_t{256} << 20;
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

std::expected<std::string, std::string> run_program(const char* name, std::vector<std::string> argv) {
  util::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = kProgramTimeout;
  spec.max_output = kMaxProgramOutput;
  auto ran = util::run_process(spec);
  if (!ran) return std::unexpected(fmt::format("{} spawn failed: {}", name, ran.error().message()));
  if (ran->timed_out || ran->out_truncated) return std::unexpected(fmt::format("{} stopped: too slow or too much output", name));
  if (!ran->exit_code || *ran->exit_code > 1)
    return std::unexpected(fmt::format("{} exit code {}", name,
                                       ran->exit_code ? fmt::format("Some({})", *ran->exit_code) : std::string("None")));
  return util::utf8::lossy(ran->out);
}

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
  if (type == j.end() || *type != "match") return std::nullopt;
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
  m.text = text->get<std::string>();
  m.line = number->get<uint64_t>();
  m.is_match = true;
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

std::expected<std::vector<Match>, std::string> run_rg(const SearchQuery& query, const std::filesystem::path& root) {
  std::vector<std::string> argv = {"rg", "--json", "--line-number", "--with-filename", "--no-heading"};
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
  auto out = run_program("rg", std::move(argv));
  if (!out) return std::unexpected(out.error());
  std::vector<Match> matches;
  for (std::string_view line : split_lines(*out))
    if (auto m = parse_rg_json_line(line, root)) matches.push_back(std::move(*m));
  return matches;
}

std::expected<std::vector<Match>, std::string> run_grep(const SearchQuery& query, const std::filesystem::path& root) {
  std::vector<std::string> argv = {"grep", "-rn", "-H"};
  if (query.case_insensitive) argv.push_back("-i");
  if (query.context_lines) {
    argv.push_back("-C");
    argv.push_back(std::to_string(query.context_lines));
  }
  if (query.glob) argv.push_back("--include=" + *query.glob);
  argv.push_back("-e");
  argv.push_back(query.pattern);
  argv.push_back(std::filesystem::absolute(root).string());
  auto out = run_program("grep", std::move(argv));
  if (!out) return std::unexpected(out.error());
  std::vector<Match> matches;
  for (std::string_view line : split_lines(*out))
    if (auto m = parse_grep_line(line)) matches.push_back(std::move(*m));
  return matches;
}

std::vector<Match> inproc_scan(const SearchQuery& query, const std::filesystem::path& root) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern_text(query), options);
  if (!re.ok()) return {};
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
  std::vector<Match> out;
  const uint64_t context = query.context_lines;
  tool::glob::walk(*compiled, [&](const std::filesystem::path& file) {
    // Regular files only, and never through a symbolic link.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > kMaxScannedFile)
      return true;
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.size() > kMaxScannedFile || !util::utf8::valid(content)) return true;
    const std::vector<std::string_view> lines = split_lines(content);
    const uint64_t n = lines.size();
    for (uint64_t i = 0; i < n;) {
      if (!RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), re)) {
        ++i;
        continue;
      }
      const uint64_t from = i > context ? i - context : 0;
      const uint64_t to = std::min(n, i + context + 1);
      for (uint64_t j = from; j < to; ++j) out.push_back(Match{file, std::string(lines[j]), j + 1, j == i});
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

std::vector<Match> run(const SearchQuery& query, const std::filesystem::path& root) {
  std::vector<Match> result;
  switch (resolve(query.engine)) {
    case Engine::Auto:
    case Engine::Rg:
      if (auto rg = run_rg(query, root); rg && !rg->empty()) {
        result = std::move(*rg);
        break;
      }
      [[fallthrough]];
    case Engine::Grep:
      if (auto grep = run_grep(query, root); grep && !grep->empty()) {
        result = std::move(*grep);
        break;
      }
      [[fallthrough]];
    case Engine::InProcess: result = inproc_scan(query, root); break;
  }
  return apply_limit(std::move(result), query.limit);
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
