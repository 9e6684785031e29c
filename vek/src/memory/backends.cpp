/*
 * Answers a memory query from several sources, each described by a TOML manifest under the root,
 * and reports whether each source is usable. A query starts in the top-level recall, which reloads
 * the manifests, lets the config override their enabled flags, and runs each enabled one through
 * the branch for its type: an SQLite full-text table, the local notes or an external program.
 * Every branch yields scored hits, which are merged, sorted and cut to the limit. A source that
 * cannot answer adds no hits instead of failing the query, so the health functions are where a
 * reason can be read.
 */
#include "memory/backends.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "memory/store.hpp"
#include "record/record.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace vek::memory::backends {

namespace fs = std::filesystem;

namespace {

// Built on the first call and shared by later ones; initialization of a function-local static runs
// once even when callers race.
const record::Codec<BackendManifest>& manifest_codec() {
  static const auto codec =
      record::Record<BackendManifest>("BackendManifest")
          .field("id", &BackendManifest::id, record::string())
          .field("type", &BackendManifest::type, record::string())
          .field("enabled", &BackendManifest::enabled, record::boolean(), false)
          .field("command", &BackendManifest::command, record::optional(record::string()))
          .field("args", &BackendManifest::args, record::list(record::string()), std::vector<std::string>{})
          .field("paths", &BackendManifest::paths, record::map_of(record::string()),
                 std::map<std::string, std::string>{})
          .field("scope_weights", &BackendManifest::scope_weights, record::map_of(record::u32()),
                 std::map<std::string, std::uint32_t>{})
          .codec();
  return codec;
}

// Asks only whether stat succeeds, following symlinks. It does not open the file or check that it
// holds a database.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The sort is stable, so hits with equal scores keep the order in which their backends were
// queried.
void sort_by_score(std::vector<MemoryHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const MemoryHit& a, const MemoryHit& b) { return a.score > b.score; });
}

}  // namespace

std::optional<BackendManifest> manifest::parse(std::string_view text) {
  auto m = record::read_text(manifest_codec(), text, record::Source::Toml, true);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Manifests that cannot be read or parsed are skipped, so one bad file does not hide the others.
std::vector<BackendManifest> manifest::load(const fs::path& root, const config::MemoryConfig& config) {
  (void)ensure_default_manifests(root);
  std::vector<BackendManifest> out;
  for (const auto& path : list_files(root / paths::kBackends)) {
    auto text = read_text(path);
    if (!text) continue;
    auto m = parse(*text);
    if (!m) continue;
    // The config changes only the enabled flag, and only for ids it lists; other backends keep the
    // value from their manifest.
    if (!config.backends.empty()) {
      auto it = config.backends.find(m->id);
      if (it != config.backends.end()) m->enabled = it->second.enabled;
    }
    out.push_back(std::move(*m));
  }
  // Ordering by id makes the result independent of the file listing order, and it also decides
  // ties between equal scores in recall.
  std::stable_sort(out.begin(), out.end(),
                   [](const BackendManifest& a, const BackendManifest& b) { return a.id < b.id; });
  return out;
}

BackendHealth health_of(const fs::path& root, const BackendManifest& m) {
  if (m.type == "local") {
    fs::path notes = root / paths::kNotes;
    std::error_code ec;
    // With the error_code overload, a failed lookup counts as a missing directory instead of
    // throwing.
    if (fs::is_directory(notes, ec)) return BackendHealth::make_up(m.id, m.type, fmt::format("notes: {}", notes.string()));
    return BackendHealth::make_down(m.id, m.type, fmt::format("missing {}", notes.string()));
  }
  if (m.type == "fts") {
    auto db = m.paths.find("db");
    if (db == m.paths.end()) return BackendHealth::make_down(m.id, m.type, "missing paths.db");
    if (!metadata_readable(db->second)) return BackendHealth::make_down(m.id, m.type, fmt::format("missing {}", db->second));
    return BackendHealth::make_up(m.id, m.type, fmt::format("db: {}", db->second));
  }
  if (m.type == "command") {
    if (!m.command) return BackendHealth::make_down(m.id, m.type, "missing command");
    return BackendHealth::make_up(m.id, m.type, fmt::format("command: {}", *m.command));
  }
  return BackendHealth::make_down(m.id, m.type, "unsupported backend type");
}

std::vector<BackendHealth> health(const fs::path& root, const std::vector<BackendManifest>& manifests) {
  std::vector<BackendHealth> out;
  for (const auto& m : manifests) out.push_back(health_of(root, m));
  return out;
}

std::vector<MemoryHit> recall(const fs::path& root, const config::MemoryConfig& config, std::string_view query,
                              std::size_t limit) {
  std::vector<MemoryHit> hits;
  for (const auto& m : manifest::load(root, config)) {
    if (!m.enabled) continue;
    std::vector<MemoryHit> some;
    if (m.type == "fts") {
      some = fts::recall(m, query, limit);
    } else if (m.type == "local") {
      // The limit is not passed here, so this branch may return more hits than asked for; the
      // final resize cuts them.
      some = memory::recall::rank_for_query(memory::recall::recall(root), query);
    } else if (m.type == "command") {
      some = command::recall(m, query, limit);
    }
    hits.insert(hits.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  sort_by_score(hits);
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// Turns the query into quoted strings, keeping only letters and numbers: a word that arrives as
// don't becomes "dont". Quoting makes words such as OR or NEAR plain text instead of operators,
// and the space between strings is an implicit AND. Since no quote character from the query
// survives, the result can stand inside the SQL literal that fts::recall builds; widening the kept
// categories would break that.
std::string fts::match_expr(std::string_view query) {
  std::string out;
  for (const auto& word : memory::recall::words(query)) {
    std::string kept;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(word.size());
    while (left > 0) {
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      // An invalid sequence is stepped over one byte at a time, so the loop still advances and
      // decoding resumes at the next valid character.
      if (n <= 0) {
        ++p;
        --left;
        continue;
      }
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
          kept.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
          break;
        default:
          break;
      }
      p += n;
      left -= n;
    }
    if (kept.empty()) continue;
    if (!out.empty()) out += ' ';
    out += '"' + kept + '"';
  }
  return out;
}

// Escapes the characters that would alter the URI: an unescaped ? would start the parameters and #
// a fragment. For example, /a b?.db gives file:/a%20b%3f.db?immutable=1. The immutable parameter
// tells SQLite that the file will not change, so it skips locking and change detection.
std::string fts::immutable_uri(const fs::path& path) {
  std::string out = "file:";
  for (char c : util::utf8::lossy(path.native())) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      default: out += c;
    }
  }
  out += "?immutable=1";
  return out;
}

// Scores come from position, so rows must arrive best first. A weight of 2 scores four rows 2, 1,
// 0, 0; the comparison keeps the unsigned subtraction from wrapping around.
std::vector<MemoryHit> fts::hits_of(std::vector<Row> rows, std::uint32_t weight) {
  std::vector<MemoryHit> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::uint32_t score = i > weight ? 0 : weight - static_cast<std::uint32_t>(i);
    out.push_back(MemoryHit{std::move(rows[i].id), std::move(rows[i].body), "fts_hit", score});
  }
  return out;
}

std::vector<MemoryHit> fts::recall(const BackendManifest& m, std::string_view query, std::size_t limit) {
  if (memory::recall::words(query).empty()) return {};
  // The root can be empty because the fts check does not use it. A backend that is up has a db
  // entry, which the paths.at call below relies on.
  if (!health_of({}, m).up) return {};
  std::string expr = match_expr(query);
  // A query whose words are all punctuation passes the first check but leaves nothing to match.
  if (expr.empty()) return {};
  std::string sql =
      fmt::format("SELECT id, body FROM nodes_fts WHERE nodes_fts MATCH '{}' ORDER BY rank LIMIT {}", expr, limit);
  auto w = m.scope_weights.find("fts_hit");
  // The default equals the fixed score of command hits, so the best row ties with them and backend
  // id order decides.
  std::uint32_t weight = w == m.scope_weights.end() ? 40 : w->second;
  return hits_of(run_rows(m.paths.at("db"), sql), weight);
}

std::vector<MemoryHit> command::recall(const BackendManifest& m, std::string_view query, std::size_t limit,
                                       std::chrono::milliseconds time_limit) {
  if (!m.command) return {};
  util::ProcessSpec spec;
  spec.argv.push_back(*m.command);
  // Each {query} in an argument is replaced, and the scan resumes after the placeholder, so a
  // {query} inside the inserted text is not expanded again. With the query a b, --q={query}
  // becomes the single argument --q=a b, spaces included.
  for (const auto& arg : m.args) {
    std::string a;
    size_t pos = 0;
    while (true) {
      size_t hit = arg.find("{query}", pos);
      if (hit == std::string::npos) break;
      a.append(arg, pos, hit - pos);
      a.append(query);
      pos = hit + 7;
    }
    a.append(arg, pos);
    spec.argv.push_back(std::move(a));
  }
  // The program runs with no input, in a session and process group of its
  // own, and is ended with its whole group when it overstays.
  spec.timeout = time_limit;
  spec.new_session = true;
  spec.max_output = kMaxOutput;
  auto out = util::run_process(spec);
  // Output is used only from a run that finished in time and succeeded; partial output from a
  // failed run is dropped.
  if (!out || out->timed_out || !out->success()) return {};
  std::string text = util::utf8::lossy(out->out);
  std::vector<MemoryHit> hits;
  size_t pos = 0;
  // Each line becomes one hit, numbered from zero after the backend id. A final newline adds no
  // extra hit, but a blank line in between does.
  while (pos < text.size() && hits.size() < limit) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A carriage return is removed only before a newline; an unterminated last line keeps its own.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    hits.push_back(MemoryHit{fmt::format("{}-{}", m.id, hits.size()), std::move(line), "external", 40});
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return hits;
}

}  // namespace vek::memory::backends
