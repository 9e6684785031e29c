#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The outcome of moving one item to the Trash.
struct TrashResult {
  std::string path;
  bool trashed = false;
  std::optional<std::string> error;
  // Where the item now lies inside the Trash, and its info file; empty on
  // failure. Used to put an item back when a later step fails.
  std::string trashed_to;
  std::string info_file;
};

// Moves items to the user's Trash as the freedesktop.org Trash specification
// describes: the info file is created first (exclusively), then the item is
// renamed into the Trash folder of its own file system. A link is moved,
// never followed; nothing is ever copied and deleted.
std::vector<TrashResult> trash(const std::vector<std::filesystem::path>& paths);
TrashResult trash_one(const std::filesystem::path& path);

// Puts a just-trashed item back at its old place (used to roll back a step
// that failed after the move); false when that is not possible.
bool untrash(const TrashResult& r);

// The home Trash folder: $XDG_DATA_HOME/Trash.
std::filesystem::path home_trash();

// Why an item must never go to the Trash, or empty: "/", the home folder or
// one of its ancestors, the home Trash or one of its ancestors, a volume's
// top folder (it holds a .Trash folder), or a system folder (/etc, /usr,
// /var, /boot, /proc, /sys, /dev, /run and the like). The path is judged as
// written (normalised) and again with every link along it resolved, so a
// link to one of them is refused too.
std::string protected_reason(const std::filesystem::path& path);

// Why an item must never be moved to the Trash (nor offered for it), or
// empty. The item is judged where it really lies (its folder's links
// resolved, the item itself not followed), whoever asks, root included:
// everything protected_reason names, anything inside a system folder (/etc,
// /usr, /var, /bin, /boot, /run, /opt, /srv, /mnt, /media, /root, /home...)
// that is not inside one of the user's own folders (the home, the
// temporary and runtime folders, the user's removable drives), anything
// else outside those folders, and an item that belongs to another user. A
// missing item is not refused here.
std::string trash_refusal(const std::filesystem::path& path);

// Why a place (a resolved absolute path) lies inside a system folder and
// none of the user's own folders below it, or outside all of them; or empty.
std::string system_tree_reason(const std::string& real);

// Empty when the item itself (not followed) belongs to the current user;
// otherwise why it is not offered or moved.
std::string ownership_reason(const std::filesystem::path& path);

// Allocated size on disk: a file's blocks, or every item of a tree (links
// not followed inside it). Whatever cannot be measured counts 0.
int64_t size_of(const std::filesystem::path& p);

// Logical size and number of entries of a tree: the byte lengths of regular
// files and of link texts, and the count of every file, link and folder
// below the top (links not followed). Used to verify copies.
struct TreeTally {
  int64_t bytes = 0;
  int64_t entries = 0;
  bool complete = true;  // every item could be read
  bool operator==(const TreeTally&) const = default;
};
TreeTally tally(const std::filesystem::path& p);

// A byte count in decimal units, KB, MB or GB only ("0 KB", "1.5 MB").
std::string human_size(int64_t bytes);

}  // namespace ostrel

namespace ostrel {
// True when the home Trash records an item that came from `path`.
bool home_trash_holds(const std::filesystem::path& path);
}  // namespace ostrel
