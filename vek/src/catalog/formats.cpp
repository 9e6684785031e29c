/*
 * Answers which group a model format belongs to and which engines serve a group's family. Every
 * lookup goes through table(), which reads the per-user file afresh and falls back to the built-in
 * text. A caller usually chains family_of_group into engines; each reads the table itself, so an
 * edit made between the two calls is seen by the second only.
 */
#include "catalog/formats.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "record/record.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"

namespace vek::catalog::formats {
namespace {

// This text is both the first content of the per-user file and the fallback table. A change here
// does not reach a user whose file already exists and reads well. It must parse as a Table, or
// builtin_table aborts the program.
constexpr std::string_view kBuiltin = R"(# Formats table: model format -> display group and engine family;
# engine family -> provider factory.
#
# This is data, not code: the built-in default is written once to
# ~/.vek/formats/formats.toml, and that per-user file is what is read from
# then on. Supporting a new on-disk format or a new engine needs only a new
# row. Picker grouping and engine routing both read this one table, so a
# header and the engine chosen for it never disagree.

# Format ids are the "format" that `lms ls` reports for a model.
[format.gguf]
group = "LM Studio"   # gguf models are listed under LM Studio and run on its llama engine
family = "llama"

[format.safetensors]
group = "MLX"         # Apple-silicon MLX weights
family = "mlx"

[format.mlx]
group = "MLX"         # weights already converted to MLX
family = "mlx"

# A format without a row of its own stays visible and routable through this
# row; it is never hidden.
[format.default]
group = "Local"
family = "mlx"

# factory: the primary engine of the family.
# fallback: another engine can serve the family too, so the running-engine
# rule picks between the two. A family without a fallback always uses its
# factory.
[family.mlx]
factory = "mlx"         # the local engine and mlx_lm on Apple silicon
fallback = "lmstudio"   # LM Studio serves MLX weights too

[family.llama]
factory = "lmstudio"    # llama models only run under LM Studio: no fallback
)";

const record::Codec<FormatSpec>& format_codec() {
  static const auto codec = record::Record<FormatSpec>("FormatSpec")
                                .field("group", &FormatSpec::group, record::string())
                                .field("family", &FormatSpec::family, record::string())
                                .codec();
  return codec;
}

// A family row without a fallback is valid and leaves the optional empty, which callers take to
// mean that the factory always runs.
const record::Codec<FamilySpec>& family_codec() {
  static const auto codec = record::Record<FamilySpec>("FamilySpec")
                                .field("factory", &FamilySpec::factory, record::string())
                                .field("fallback", &FamilySpec::fallback, record::optional(record::string()))
                                .codec();
  return codec;
}

// Both sections are required. A file with only format rows does not read as a table, and the
// built-in one then replaces it whole; the two are not merged.
const record::Codec<Table>& table_codec() {
  static const auto codec = record::Record<Table>("Table")
                                .field("format", &Table::format, record::map_of(format_codec()))
                                .field("family", &Table::family, record::map_of(family_codec()))
                                .codec();
  return codec;
}

std::optional<Table> parse(std::string_view text) {
  auto t = record::read_text(table_codec(), text, record::Source::Toml, true);
  if (!t) return std::nullopt;
  return std::move(*t);
}

Table builtin_table() {
  // Parsed once, at first use; each caller gets its own copy, which it may change or move from.
  static const Table t = [] {
    auto parsed = parse(kBuiltin);
    if (!parsed) {
      fmt::print(stderr, "embedded formats.toml is valid\n");
      std::abort();
    }
    return std::move(*parsed);
  }();
  return t;
}

}  // namespace

std::string_view builtin_text() { return kBuiltin; }

Table table() {
  // Without a home folder there is no place for the file, so nothing is written or read.
  auto home = util::home_dir();
  if (!home) return builtin_table();
  auto dir = *home / ".vek" / "formats";
  std::error_code ec;
  // A failure here is not tested: the next call that takes ec overwrites it, and a missing folder
  // shows up as a failed read below.
  std::filesystem::create_directories(dir, ec);
  auto path = dir / "formats.toml";
  (void)std::filesystem::symlink_status(path, ec);
  // The check looks at the entry itself and not at a link's target, so a dangling link counts as
  // present and is not replaced. A failed write is ignored, since the read below then falls back
  // to the built-in table.
  if (ec) (void)util::atomic::atomic_write(path, kBuiltin);
  auto text = util::read_text_file(path, util::kMaxSettingsFileBytes);
  if (!text) return builtin_table();
  auto t = parse(*text);
  return t ? std::move(*t) : builtin_table();
}

std::string family_of_group(std::string_view group) {
  // The loop holds a reference into the temporary table, which keeps the whole table alive until
  // it ends. Rows come in order of format id, so if two rows share a group but differ in family,
  // the lower id decides: for "MLX" that is "mlx" before "safetensors".
  for (const auto& [id, spec] : table().format)
    if (spec.group == group) return spec.family;
  return "mlx";
}

std::pair<std::string, std::optional<std::string>> engines(std::string_view family) {
  auto t = table();
  auto it = t.family.find(std::string(family));
  // An unknown family gets no fallback, so a caller has nothing to choose between.
  if (it == t.family.end()) return {"lmstudio", std::nullopt};
  return {it->second.factory, it->second.fallback};
}

std::string group_for(std::string_view format) {
  auto t = table();
  // With the built-in table "gguf" gives "LM Studio", and a format without a row, say "xyz", gives
  // "Local" through the default row. The fixed text at the end serves a user file that dropped
  // that row.
  if (auto it = t.format.find(std::string(format)); it != t.format.end()) return it->second.group;
  if (auto it = t.format.find("default"); it != t.format.end()) return it->second.group;
  return "Local";
}

}  // namespace vek::catalog::formats
