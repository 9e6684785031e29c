#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// Writing a shadow repository's objects and its branch without running git:
// loose objects as git stores them (zlib over "<type> <size>\0<body>", named
// by the SHA-1 of that), tree objects in git's entry order, commits, and the
// branch moved with a lock file and a rename as git does. Git itself reads
// (and checks) everything written here.
namespace vek::checkpoint::objects {

using ObjectId = std::array<uint8_t, 20>;

std::string to_hex(const ObjectId& id);
std::optional<ObjectId> from_hex(std::string_view hex);

// SHA-1 over data given in pieces.
class Sha1 {
 public:
  Sha1();
  void update(const void* data, size_t size);
  ObjectId finish();

 private:
  void block(const uint8_t* p);
  uint32_t h_[5];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// The id git gives an object of `type` ("blob", "tree", "commit") and `body`.
ObjectId object_id(std::string_view type, std::string_view body);

// Git's file modes in trees.
inline constexpr uint32_t kModeFile = 0100644;
inline constexpr uint32_t kModeExec = 0100755;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeTree = 040000;

struct TreeEntry {
  std::string name;
  uint32_t mode = kModeFile;
  ObjectId id{};
};
// A tree object's body: the entries in git's order (a folder sorts as if
// its name ended in "/").
std::string tree_body(std::vector<TreeEntry> entries);

// The loose objects of the repository at `git_dir`.
class Store {
 public:
  explicit Store(std::filesystem::path git_dir) : git_dir_(std::move(git_dir)) {}
  // Writes the object unless it is there already; gives its id.
  Result<ObjectId> write(std::string_view type, std::string_view body) const;
  // The blob of the regular file `name` in the folder `dir_fd`, opened
  // without following a link, read in pieces. `expect_size` is the size a
  // stat saw; a file whose size changes while it is read is an error.
  Result<ObjectId> write_file_blob(int dir_fd, const std::string& name, uint64_t expect_size) const;
  // Whether the object is there as a loose object (packed ones are not seen).
  bool has_loose(const ObjectId& id) const;

 private:
  Result<void> store(const ObjectId& id, std::string_view header, std::string_view body, int fd,
                     uint64_t fd_size) const;
  std::filesystem::path git_dir_;
};

// The commit object's body: tree, parent when there is one, the fixed
// checkpoint identity with time `when` (seconds, UTC) and the message
// (ending in a line break).
std::string commit_body(const ObjectId& tree, const std::optional<ObjectId>& parent, int64_t when,
                        std::string_view message);

// The ref HEAD names (e.g. "refs/heads/master") and the commit it holds
// (none before the first commit), read from the loose ref or packed-refs.
struct Head {
  std::string ref;
  std::optional<ObjectId> commit;
};
Result<Head> read_head(const std::filesystem::path& git_dir);
// Moves `head.ref` from `head.commit` to `to`: "<ref>.lock" made exclusively,
// written and renamed over the ref; fails when the ref is not what
// `head` says (another writer got there first).
Result<void> update_head(const std::filesystem::path& git_dir, const Head& head, const ObjectId& to);

// Makes a new bare repository at `git_dir` (an existing folder) as
// `git init --bare --shared=0600` would: private to the user.
Result<void> init_bare(const std::filesystem::path& git_dir);

}  // namespace vek::checkpoint::objects
