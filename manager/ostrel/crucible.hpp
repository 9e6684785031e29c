#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/identity.hpp"

namespace ostrel::crucible {

namespace fs = std::filesystem;

// The state of one link location.
struct Link {
  fs::path link;
  std::optional<fs::path> target;  // the link's destination, the item itself, or none
  bool resolves = false;
  bool exists() const { return target.has_value(); }
};

// One model location of the identity file.
struct Site {
  std::string declared;
  fs::path real;
  bool exists = false;
  std::string volume;
  bool external = false;
  int64_t size_bytes = 0;
};

struct Topology {
  std::vector<Site> sites;
  Link root_link;
  Link active_link;
};

// Crucible roots: the manager's local copy (VEK_CRUCIBLE_LOCAL, else
// ~/.vek-crucible) and the canonical root (VEK_CRUCIBLE_ROOT, else
// ~/.vek/crucible followed one level).
fs::path local_root();
fs::path canonical_root();
std::vector<fs::path> all_roots();
std::optional<fs::path> config_path();

Link probe_link(const fs::path& location);
Site probe_site(const std::string& declared);
Topology topology(const Identity& identity, const ManagerActions& actions);

// The result of a link change.
struct Outcome {
  bool ok = false;
  std::string message;
};

// Makes `link` a symbolic link to `to`. Only a link (or nothing) is ever
// replaced; a real item there is refused. The new link is made beside the
// old one first and renamed into place; the old link goes to the Trash and
// comes back when the rename fails.
Outcome repoint(const fs::path& link, const fs::path& to, const std::string& label);
Outcome set_root(const fs::path& link, const fs::path& to);
Outcome switch_served(const fs::path& active_link, const fs::path& current_target, const fs::path& from,
                      const fs::path& to);

// A symbolic link found under a root.
struct Finding {
  fs::path link;
  fs::path target;
  bool resolves = false;
};

struct RepairResult {
  fs::path link;
  bool repaired = false;
  std::string message;
};

std::vector<Finding> scan(const fs::path& root);
std::vector<Finding> scan_all(const std::vector<fs::path>& roots);
std::vector<RepairResult> repair(const std::vector<Finding>& findings, const fs::path& link_root,
                                 const std::vector<fs::path>& candidate_roots);

// Moving a node to another root.
struct Verdict {
  enum class Kind { shim_to_trash, occupied, free } kind = Kind::free;
  fs::path shim;        // shim_to_trash: the back-link
  std::string message;  // occupied: the refusal
};
Verdict check_destination(const fs::path& destination, const fs::path& node);
Outcome relocate(const fs::path& node, const fs::path& from, const fs::path& to);
// Copies, verifies by logical size and entry count, then swaps a link in.
Outcome copy_verify_and_link(const fs::path& node, const fs::path& destination);

// The link topology document.
std::string export_topology(const std::vector<fs::path>& roots, const std::optional<fs::path>& config);
// (link, target) pairs; the embedded configuration text is passed over.
std::vector<std::pair<std::string, std::string>> topology_entries(std::string_view document);
// Re-creates the document's links whose target exists; a link location
// outside every one of `roots` is refused.
std::vector<RepairResult> restore(std::string_view document, const std::vector<fs::path>& roots);

}  // namespace ostrel::crucible
