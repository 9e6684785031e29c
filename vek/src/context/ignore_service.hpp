#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

// The project's ignore rules, one process-wide set for the working folder
// asked about last. The file tools, grep and the context search get their
// answers from here once `install_ignore_service` has run.
namespace vek::context {

// Makes the rules current for the working folder: they are read again when
// an ignore file read or looked for earlier was created, edited, replaced or
// removed since, or when the folder differs from the last one.
void refresh_at_turn_start(const std::filesystem::path& workdir);

// True when the project's .gitignore or .vekignore files exclude the path.
bool is_ignored(const std::filesystem::path& workdir, const std::filesystem::path& path);

// Success, or the refusal "path excluded by .gitignore" or "path excluded by
// .vekignore".
std::expected<void, std::string> check_path(const std::filesystem::path& workdir,
                                            const std::filesystem::path& path);

// Notices about ignore files not yet shown, oldest first; each is returned
// once. A `.vekignore` line that does not compile is named here once for
// each version of the file.
std::vector<std::string> take_ignore_notices();

// Makes this service the one the tools consult (tool::set_ignore_provider).
void install_ignore_service();

}  // namespace vek::context
