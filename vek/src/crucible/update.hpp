#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crucible/config.hpp"
#include "error/error.hpp"

// `vek crucible update <org/repo>`: the model files of a hub repository
// (weights, configuration, tokenizer) downloaded into <test lane>/<repo>.
// Each file goes to <name>.part and is renamed when whole and checked
// (listed size, LFS sha256); a .part left by a cut download resumes with a
// Range request.
namespace vek::crucible::update {

struct HubFile {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
};

// VEK_MODEL_HUB_URL without trailing "/", else the public hub.
std::string hub_url();
// "org/repo" or "repo": letters, digits, ".", "_" and "-" in one or two
// parts, neither "." nor "..".
bool valid_repo_id(std::string_view repo);
// Why a listed file name may not be written under the target folder
// (absolute, "..", empty parts, control characters); nothing when fine.
std::optional<std::string> file_name_problem(std::string_view name);
// The selected files of a listing body: .safetensors, .json, tokenizer
// files and merges.txt, the weights last; names that fail
// file_name_problem are refused.
Result<std::vector<HubFile>> parse_listing(std::string_view repo, std::string_view body);
// `base` joined with a redirect's Location; nothing for a scheme other
// than http and https.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// The pins ("host:port:address") one request for `url` must connect
// through, or why the egress guard refuses it: the host must resolve to
// public addresses only (the web tools' guard). The hub named in
// VEK_MODEL_HUB_URL (`hub`) is the user's own choice and needs no pins.
std::expected<std::vector<std::string>, std::string> vet_hop(std::string_view url, std::string_view hub);

// The progress line of one file.
struct FileProgress {
  std::string name;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point last_painted;
  std::uint64_t index = 1, count = 1;
  bool open = false;  // a line is painted and not yet ended
  std::string line(std::uint64_t done, std::uint64_t total) const;
};

Result<void> run_update(const CrucibleConfig& config, std::string_view repo);

}  // namespace vek::crucible::update
