#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/tool.hpp"
#include "util/files.hpp"

namespace vek::tool {

// Files larger than this are not read whole into a tool result.
inline constexpr uint64_t kMaxReadBytes = 8ull * 1024 * 1024;
// Caps of the listing and glob tools.
inline constexpr size_t kMaxListLines = 2000;
inline constexpr uint64_t kMaxGlobResults = 2000;

class ReadTool : public Tool {
 public:
  std::string name() const override { return "read"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"cat", "view"}; }
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ValidationResult validate_input(const nlohmann::json& input) const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

class WriteTool : public Tool {
 public:
  std::string name() const override { return "write"; }
  std::string description() const override;
  std::vector<std::string> aliases() const override { return {"create"}; }
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

class ListTool : public Tool {
 public:
  std::string name() const override { return "list"; }
  std::string description() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

class GlobTool : public Tool {
 public:
  std::string name() const override { return "glob"; }
  std::string description() const override;
  std::optional<std::string> search_hint() const override;
  std::string_view schema_text() const override;
  nlohmann::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& workdir) const override;
};

// Images and notebooks are handed on whole, up to these sizes.
inline constexpr uint64_t kMaxImageBytes = 20ull * 1024 * 1024;
inline constexpr uint64_t kMaxNotebookBytes = 32ull * 1024 * 1024;

// Reads a file whole without ever blocking on a FIFO or device: the file is
// opened without waiting and judged by its type before any byte is read. The
// error is the system's text ("Is a directory (os error 21)"), `not_regular`
// for anything but a regular file, or "file is too large …" past `max_bytes`
// (0: the agent-wide cap, util::kMaxFileBytes).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, uint64_t max_bytes = 0,
                                                        std::string_view not_regular = "not a regular file");

// A regular file's whole content as UTF-8 text, or the reason it cannot be
// read (missing, a folder or device, too large, not UTF-8). Never blocks on a
// FIFO or device.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The file a file tool changes: the path as the tools resolved it (expanded
// and lexically normalised, the key of read-before-write tracking), the file
// that path really reaches once links are followed, and that file's folder
// held open, so that the read, the backup and the write all happen in the
// folder that was judged even if links are swapped meanwhile.
struct FileTarget {
  std::filesystem::path lexical;
  std::filesystem::path real;
  util::safe::Folder folder;
  std::string name;
};

// Why a target could not be opened: `escape` when a link leads a path inside
// the working folder out of it, otherwise the system's reason.
struct TargetError {
  bool escape = false;
  std::string text;
};

// Resolves the absolute `lexical` path and opens the folder of the file it
// reaches (creating missing folders when `create_dirs`). When `workdir` is
// given and `lexical` lies inside it, a target outside it is refused: the
// tools never follow a link out of the working folder, so what the
// permission gate judged inside stays inside. A path that names an outside
// file directly is judged by the gate as such.
std::expected<FileTarget, TargetError> open_file_target(const std::filesystem::path& lexical,
                                                        const std::optional<std::filesystem::path>& workdir,
                                                        bool create_dirs);

// The refusal text for a link that leads out of the working folder.
std::string escape_text(std::string_view shown, const std::filesystem::path& real);

// The whole UTF-8 text of the target file (bounded like the read tool).
std::expected<std::string, std::string> read_target_text(const FileTarget& target);

namespace slice {
// The numbered lines ("{:>6}\t{}") of the whole content or of a 1-based
// range; "start_line N > file length M" when the range starts past the end.
std::expected<std::string, std::string> rendered_slice(std::string_view content,
                                                       std::optional<uint64_t> start_line,
                                                       std::optional<uint64_t> end_line);
}  // namespace slice

// A unified diff from nothing to `content`, naming the file "b/<path>".
std::string new_file_preview(std::string_view path_text, std::string_view content);

namespace walk {
// "512B", "1.5KB", "12.0MB".
std::string size_text(uint64_t bytes);
// Appends the entry lines of `folder` (and of its sub-folders down to
// `max_depth`) to `lines`, stopping once more than the cap is collected.
void list_recursive(const std::filesystem::path& workdir, const std::filesystem::path& folder,
                    const std::string& prefix, size_t depth, size_t max_depth,
                    std::vector<std::string>& lines);
}  // namespace walk


}  // namespace vek::tool
