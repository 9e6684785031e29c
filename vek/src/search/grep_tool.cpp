/*
 * Answers two tools with text built from the search layer's matches. The grep tool checks its JSON
 * input, fills a query, runs it without a limit, and then counts the matches or cuts one page out
 * of the formatted lines. The code search tool hands its words to the fast_context probe and
 * prints the hits it gets back. Notes about cut output or skipped files are added after paging, so
 * they appear on whichever page is asked for. The tools keep no state between calls; two
 * registrars at the end enter them in the registry.
 */
#include "search/grep_tool.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "search/fast_context.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"

namespace vek::tool::grep {

namespace {

// The schema texts below repeat these two defaults for the caller, so change both places together.
constexpr uint64_t kDefaultHeadLimit = 250;
constexpr uint64_t kDefaultMaxResults = 20;

// Only a JSON true counts: a missing key, the string "true" or the number 1 all give false. The
// contains test must come before the lookup, because operator[] on a const object may not be used
// with an absent key.
bool flag(const nlohmann::json& input, const char* key) {
  return input.is_object() && input.contains(key) && input[key] == true;
}

// A value of the wrong type is treated like a missing one, so the caller falls back to its default
// instead of failing.
std::optional<std::string> text(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One page of `lines`; `what` names them in the note ("results", "files").
std::string page(const std::vector<std::string>& lines, uint64_t head_limit, uint64_t offset, const char* what) {
  const uint64_t total = lines.size();
  uint64_t from = 0, to = total;
  bool complete = true;
  // A head_limit of 0 means everything, and the offset is then ignored too.
  if (head_limit != 0) {
    from = std::min(offset, total);
    to = std::min(total, from + head_limit);
    // With 600 lines and a limit of 250, offset 250 ends at 500 and gets the note, while offset
    // 500 shows the last 100 and counts as complete.
    complete = offset + head_limit >= total;
  }
  std::string out;
  for (uint64_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  if (!complete) out += fmt::format("\n... (showing {} of {} {}, offset {})", head_limit, total, what, offset);
  return out.empty() ? "(no matches)" : out;
}

}  // namespace

ToolOutput format_content_mode(const std::vector<search::Match>& matches, uint64_t context_lines, uint64_t head_limit,
                               uint64_t offset) {
  // Paging counts output lines, so context lines and the "--" separators, added only when context
  // was asked for, use up head_limit as well.
  return ToolOutput::ok(page(search::format_matches(matches, context_lines != 0), head_limit, offset, "results"));
}

ToolOutput format_files_mode(const std::vector<search::Match>& matches, uint64_t head_limit, uint64_t offset) {
  // The set reduces many hits in one file to one name and sorts the names, so head_limit and
  // offset count files and successive pages follow one order.
  std::set<std::string> files;
  for (const search::Match& m : matches) files.insert(util::utf8::lossy(m.path.string()));
  return ToolOutput::ok(page(std::vector<std::string>(files.begin(), files.end()), head_limit, offset, "files"));
}

ToolOutput format_result(const search::SearchResult& result, std::string_view mode, uint64_t context_lines,
                         uint64_t head_limit, uint64_t offset) {
  // Context lines travel in the same list, so they are left out here: one hit with two context
  // lines counts as 1, not 3.
  const uint64_t seen = static_cast<uint64_t>(std::count_if(result.matches.begin(), result.matches.end(),
                                                            [](const search::Match& m) { return m.is_match; }));
  std::string note;
  if (result.cut)
    note = fmt::format("search output cut at its size limit after {} matches; more may exist: narrow the pattern or glob",
                       seen);
  if (result.skipped_large) {
    if (!note.empty()) note += "; ";
    note += fmt::format("{} file{} over 64 MiB not searched", result.skipped_large, result.skipped_large == 1 ? "" : "s");
  }
  // A count covers the whole result, so head_limit and offset play no part. After a cut it is only
  // a lower bound and is worded "at least".
  if (mode == "count") {
    if (result.cut) return ToolOutput::ok(fmt::format("at least {} ({})", seen, note));
    if (!note.empty()) return ToolOutput::ok(fmt::format("{} ({})", seen, note));
    return ToolOutput::ok(std::to_string(seen));
  }
  // Any mode other than the two named ones is shown as content.
  ToolOutput out = mode == "files_with_matches" ? format_files_mode(result.matches, head_limit, offset)
                                                : format_content_mode(result.matches, context_lines, head_limit, offset);
  if (note.empty()) return out;
  // With no matches the page reads "(no matches)", which a cut or a skipped file does not prove,
  // so the note replaces it.
  if (result.matches.empty()) out.text = fmt::format("({})", note);
  else out.text += fmt::format("\n... ({})", note);
  return out;
}

std::string GrepTool::description() const {
  return "Search for a regex pattern within files. Three output modes: content, files_with_matches, count.";
}

// The adjacent literals join into one JSON text that input_schema parses, so commas and braces
// must balance across the pieces.
std::string_view GrepTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("case_insensitive":{"default":false,"description":"Case-insensitive match.","type":"boolean"},)J"
         R"J("context_lines":{"default":0,"description":"Context lines before/after each match.","type":"integer"},)J"
         R"J("engine":{"default":"auto","description":"Search engine: auto, rg, grep, inproc.","type":"string"},)J"
         R"J("glob":{"description":"Glob to restrict files, e.g. '**/*.rs'.","type":"string"},)J"
         R"J("head_limit":{"default":250,"description":"Max results (default 250, 0=unlimited).","type":"integer"},)J"
         R"J("multiline":{"default":false,"description":"Multiline regex (dotall).","type":"boolean"},)J"
         R"J("offset":{"default":0,"description":"Pagination offset.","type":"integer"},)J"
         R"J("output_mode":{"default":"content","enum":["content","files_with_matches","count"],"type":"string"},)J"
         R"J("pattern":{"description":"Regex pattern to search for.","type":"string"}},"required":["pattern"],"type":"object"})J";
}

nlohmann::json GrepTool::input_schema() const { return nlohmann::json::parse(schema_text()); }

ToolOutput GrepTool::call(nlohmann::json input, const std::filesystem::path& workdir) const {
  auto pattern = helpers::get_str(input, "pattern");
  if (!pattern) return ToolOutput::error(pattern.error().display());
  search::SearchQuery query;
  query.pattern = *pattern;
  query.glob = text(input, "glob");
  query.case_insensitive = flag(input, "case_insensitive");
  query.multiline = flag(input, "multiline");
  query.context_lines = helpers::get_count(input, "context_lines").value_or(0);
  const uint64_t head_limit = helpers::get_count(input, "head_limit").value_or(kDefaultHeadLimit);
  const uint64_t offset = helpers::get_count(input, "offset").value_or(0);
  const std::string mode = text(input, "output_mode").value_or("content");
  // The engine given in the call wins over the environment variable. A name that engine_from_str
  // does not know means auto, and it still keeps the variable from being read.
  if (auto engine = text(input, "engine")) {
    query.engine = search::engine_from_str(*engine);
  } else if (auto env = util::env::get("VEK_SEARCH_BACKEND"); env && util::utf8::valid(*env)) {
    query.engine = search::engine_from_str(*env);
  }
  // A file filter may not reach outside the working folder.
  if (query.glob && !search::glob_stays_inside(*query.glob))
    return ToolOutput::error(fmt::format("glob '{}' points outside the working folder", *query.glob));
  // Compiled here only as a check, with the same "(?i)" prefix the in-process scan uses. That scan
  // returns an empty result for a bad pattern, so without this "a(" could be reported as no
  // matches. Logging is off because the error goes into the answer.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(query.case_insensitive ? "(?i)" + query.pattern : query.pattern, options);
  if (!re.ok()) return ToolOutput::error(fmt::format("invalid regex: {}", re.error()));
  // The whole result is kept and paged here: cut to the page first, the
  // list could never tell that more results exist. The search leaves out
  // ignored files itself.
  query.limit = UINT64_MAX;

  return format_result(search::search(query, workdir), mode, query.context_lines, head_limit, offset);
}

std::string CodeSearchTool::description() const {
  return "Search the codebase using a natural-language query. Returns ranked file:line hits relevant to the query. "
         "Use when asked to 'find where X is handled' or 'show me Y in the codebase'.";
}

std::optional<std::string> CodeSearchTool::search_hint() const { return "natural-language codebase search"; }

std::string_view CodeSearchTool::schema_text() const {
  return R"J({"properties":{)J"
         R"J("max_results":{"default":20,"description":"Max hits to return (default 20).","type":"integer"},)J"
         R"J("query":{"description":"Natural-language description of what to find.","type":"string"}},"required":["query"],"type":"object"})J";
}

nlohmann::json CodeSearchTool::input_schema() const { return nlohmann::json::parse(schema_text()); }

ToolOutput CodeSearchTool::call(nlohmann::json input, const std::filesystem::path& workdir) const {
  auto query = helpers::get_str(input, "query");
  if (!query) return ToolOutput::error(query.error().display());
  const uint64_t max = helpers::get_count(input, "max_results").value_or(kDefaultMaxResults);
  const auto probed = fast_context::probe_result(*query, workdir, max);
  std::string out;
  for (size_t i = 0; i < probed.hits.size(); ++i) {
    if (i) out += '\n';
    const auto& hit = probed.hits[i];
    out += fmt::format("{}:{}  {}", util::utf8::lossy(hit.path.string()), hit.line, hit.text);
  }
  // This is tested before the empty case so that a cut search without hits gives the note, not
  // "(no results)". Reaching max_results alone adds no note.
  if (probed.cut) {
    const std::string note = "(search output cut at its size limit; more may exist: use more specific words)";
    return ToolOutput::ok(out.empty() ? note : out + "\n... " + note);
  }
  if (out.empty()) return ToolOutput::ok("(no results)");
  return ToolOutput::ok(std::move(out));
}

namespace {
// These objects are constructed during static initialization, and each passes a factory that makes
// a new tool whenever it is called.
ToolRegistrar grep_registrar([]() -> ToolPtr { return std::make_unique<GrepTool>(); });
ToolRegistrar code_search_registrar([]() -> ToolPtr { return std::make_unique<CodeSearchTool>(); });
}  // namespace

}  // namespace vek::tool::grep
