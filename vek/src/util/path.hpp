#pragma once

#include <filesystem>
#include <string_view>

namespace vek::util::path {

// An absolute, lexically normalised path: "~" and "~/..." mean the home
// folder, relative input is joined to `base`. Never touches the disk.
std::filesystem::path expand_path(std::string_view input, const std::filesystem::path& base);

// Drops "." components and applies ".." lexically; ".." never climbs above
// the root and leading ".." of a relative path disappear.
std::filesystem::path normalize(const std::filesystem::path& path);

}  // namespace vek::util::path
