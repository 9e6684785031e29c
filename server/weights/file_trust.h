// Whether files the server computes with could have been planted or changed
// by another user: a side file of weights, a split folder and its shards.
#pragma once

#include <string>

namespace vnxp {

// Why `path` must not be read, or empty when it may. Links are resolved
// first; the file or folder itself must be owned by this user (or root)
// and writable by no other user: not by others, nor by a group other than
// the user's. Every folder above it up to "/" must be owned by this user or
// root and writable by no other user either, a folder with the sticky bit
// (as /tmp) excepted, because in one only a name's owner can replace it.
// With `holds_new` the path is a folder that something is about to be
// created in, and its own sticky bit is accepted as for the folders above.
std::string untrusted_path_problem(const std::string& path, bool holds_new = false);

// The same for a folder and every entry in it, one level deep: each entry
// a regular file or folder (a link is refused) owned by this user or root
// and writable by no other user. At most `max_entries` entries are looked
// at; a folder with more is refused.
std::string untrusted_folder_problem(const std::string& dir, size_t max_entries = 65536);

}  // namespace vnxp
