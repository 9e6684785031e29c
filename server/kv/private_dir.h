// Per-user private folders for cache files: $XDG_RUNTIME_DIR/varnix when
// that is a private folder of ours, else varnix-<uid> under the temporary
// folder. Every folder is created with mode 0700 and accepted only when it
// is a real folder (not a link) owned by this user and closed to others,
// so no other user can plant or read cache files there.
#pragma once

#include <optional>
#include <string>

namespace vnxp {

// The user's private cache root, created when missing; nothing (with the
// reason in `why`) when no private folder can be had.
std::optional<std::string> private_cache_root(std::string* why = nullptr);

// Creates `path` (one level, mode 0700) when missing and checks that it is
// a private folder of ours; false with the reason otherwise.
bool ensure_private_dir(const std::string& path, std::string* why = nullptr);

// A private folder `leaf` under the cache root; nothing on failure.
std::optional<std::string> private_cache_dir(const std::string& leaf, std::string* why = nullptr);

}  // namespace vnxp
