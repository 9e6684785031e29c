#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vek::util::path {

// An absolute, lexically normalised path: "~" and "~/..." mean the home
// folder, relative input is joined to `base`. Never touches the disk.
std::filesystem::path expand_path(std::string_view input, const std::filesystem::path& base);

// Drops "." components and applies ".." lexically; ".." never climbs above
// the root and leading ".." of a relative path disappear.
std::filesystem::path normalize(const std::filesystem::path& path);

// The file an access to the absolute `path` really reaches: every symbolic
// link on the way is followed, component by component and the final one
// included, even when it dangles (a link to a file not yet created resolves
// to where that file would be created). Parts that do not exist are kept as
// written, ".." applied lexically. At most 40 links are followed; past that
// the rest of the path is kept unresolved and `looped` is set.
std::filesystem::path resolve_links(const std::filesystem::path& path, bool* looped = nullptr);

// The same walk over the absolute `path` as written, without normalising
// it first: a ".." climbs from where the links before it led, as the
// kernel resolves it ("link/../x" with link -> /elsewhere/dir reaches
// /elsewhere/x).
std::filesystem::path resolve_as_written(const std::filesystem::path& path, bool* looped = nullptr);

// True when `path` equals `base` or lies below it, compared component-wise.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// `path` with a leading home folder shown as "~": only a whole leading
// component is replaced ("/home/b/x" is "~/x" for the home "/home/b", while
// "/home/bob" stays as it is). No home, an empty one or "/" changes nothing.
std::string abbreviate_home(std::string_view path, std::optional<std::string_view> home);

}  // namespace vek::util::path
