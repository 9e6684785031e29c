#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vek::tool {

// Confines request paths from outside the terminal (the local server's file
// endpoints) to one root folder: no "..", absolute path or symbolic link may
// lead out of it.
class RemoteFs {
 public:
  explicit RemoteFs(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The canonical path of an existing file or folder inside the root.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view request) const;
  // Where to create a file inside the root: the canonical parent joined with
  // the final name. A symbolic link already at that name must also stay
  // inside the root, since writing would go through it.
  std::expected<std::filesystem::path, std::string> resolve_for_create(
      std::string_view request) const;

 private:
  std::filesystem::path root_;
};

}  // namespace vek::tool
