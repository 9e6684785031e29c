// The `codemap` tool: builds, prints or sums up the project's file-tree
// digest (codemap.hpp), the project being the tool call's working folder.

#include <nlohmann/json.hpp>

#include "codemap/codemap.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"
#include "util/utf8.hpp"

namespace vek::codemap {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Rebuilds the cache unless it is fresh and readable (or `refresh` asks);
// a failed build's message.
std::optional<std::string> freshen(const fs::path& root, bool refresh) {
  // is_stale looks only at the meta file, so the tree is loaded as well: a lost or damaged
  // file_tree.toml beside a fresh meta file still causes a rebuild. The tests run in this order so
  // that a forced refresh skips both reads.
  if (!refresh && !is_stale(root) && load_file_tree(root)) return std::nullopt;
  if (auto built = build_file_tree(root); !built) return built.error();
  return std::nullopt;
}

// Relies on the digest's order, in which a folder comes right before its contents, so indentation
// alone shows the nesting. An entry at depth 2 is indented by four spaces, and a missing size or
// count prints as 0.
std::string tree_text(const FileTreeDigest& digest) {
  std::string out;
  for (const auto& e : digest.entries) {
    if (!out.empty()) out.push_back('\n');
    std::string indent(2 * e.depth, ' ');
    if (e.kind == "dir")
      out += fmt::format("{}dir  {}/  ({} items)", indent, e.name, e.child_count.value_or(0));
    else
      out += fmt::format("{}file {:>8}  {}", indent, e.size.value_or(0), e.name);
  }
  return out;
}

// Holds no fields: each call works from its input and working folder, and what calls share is the
// cache on disk. Failures come back as error outputs carrying a message for the caller.
class CodemapTool : public tool::Tool {
 public:
  std::string name() const override { return "codemap"; }
  std::string description() const override {
    return "Project file-tree digest cached in ~/.vek/codemaps/<project>/. v1: tree only; symbol/xref "
           "layers activate when LSP is configured.";
  }
  std::optional<std::string> search_hint() const override {
    return "project structure map and file tree digest";
  }
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("action":{"description":"build=refresh cache, tree=print digest, query=summary stats","enum":["build","tree","query"],"type":"string"},)J"
           R"J("refresh":{"description":"Force rebuild when true (tree/query only)","type":"boolean"}},"required":["action"],"type":"object"})J";
  }
  json input_schema() const override { return json::parse(schema_text()); }
  bool is_concurrency_safe() const override { return true; }

  tool::ToolOutput call(json input, const fs::path& workdir) const override {
    auto action = tool::helpers::get_str(input, "action");
    if (!action) return tool::ToolOutput::error(action.error().display());
    // Only the JSON value true counts; the string "true" or the number 1 does not. The contains
    // test matters because operator[] on a non-const object would insert a missing key.
    const bool refresh = input.is_object() && input.contains("refresh") && input["refresh"] == json(true);
    const fs::path& root = workdir;
    // Build rebuilds unconditionally and returns before freshen, so refresh has no effect on it.
    if (*action == "build") {
      auto built = build_file_tree(root);
      if (!built) return tool::ToolOutput::error(built.error());
      return tool::ToolOutput::ok(fmt::format("codemap built: {} entries → {}", built->entries.size(),
                                              util::utf8::lossy(codemap_dir(root).native())));
    }
    // Checked ahead of freshen so that a mistyped action does not set off a walk of the project.
    if (*action != "tree" && *action != "query")
      return tool::ToolOutput::error(
          fmt::format("unknown action '{}' (expected build|tree|query)", util::utf8::lossy(*action)));
    if (auto failed = freshen(root, refresh)) return tool::ToolOutput::error(*failed);
    // freshen reports only failure, so the tree is read back from the cache here. If that read
    // fails, the tree action returns an error, while query goes on with both counts at 0.
    auto tree = load_file_tree(root);
    if (*action == "tree") {
      if (!tree) return tool::ToolOutput::error("no cached file tree — run action=build");
      return tool::ToolOutput::ok(tree_text(*tree));
    }
    auto meta = load_meta(root);
    size_t dirs = 0, files = 0;
    if (tree)
      for (const auto& e : tree->entries) {
        // The comparison adds 1 when true and 0 when false.
        dirs += e.kind == "dir";
        files += e.kind == "file";
      }
    // Staleness is worked out again at this point, so it reports true if the root's marker has
    // changed since the tree was freshened. An unreadable meta file shows as null.
    json out = {{"cache_dir", util::utf8::lossy(codemap_dir(root).native())},
                {"dirs", dirs},
                {"files", files},
                {"meta", meta ? json{{"built_at", meta->built_at},
                                     {"entry_count", meta->entry_count},
                                     {"root_marker", meta->root_marker}}
                              : json(nullptr)},
                {"project", project_name(root)},
                {"stale", is_stale(root)}};
    // By default dump throws on invalid UTF-8, which a file path may contain; the replace handler
    // puts a substitution character there instead. The first argument indents by two spaces.
    return tool::ToolOutput::ok(out.dump(2, ' ', false, json::error_handler_t::replace));
  }
};

tool::ToolPtr make() { return std::make_unique<CodemapTool>(); }
// The constructor of this namespace-scope object runs during static initialization and receives
// the factory, which is how the registry can find the tool by name without other code mentioning
// the class.
tool::ToolRegistrar registrar(&make);

}  // namespace
}  // namespace vek::codemap
