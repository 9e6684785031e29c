/*
 * Gathers the state of the crucible folders into one CrucibleStatus value and prints it as text.
 * collect_status copies settings out of the config, has list_final_slots walk the final lane, and
 * filters the folders of the test lane; print_status then formats that snapshot without going back
 * to the disk. Directory walks report errors through an error_code, so a missing or unreadable
 * folder gives an empty list and not an exception. Directory order is unspecified, so lists are
 * sorted before they are returned.
 */
#include "crucible/status.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::crucible::status {

namespace {

std::string shown(const fs::path& p) { return crucible::visible(p.string()); }

// Follows links, so a link to a folder counts as a folder; a failed query reads as false.
bool listable_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A candidate holds weights: a non-empty .safetensors or .npz file at its
// top (links not followed). A folder an update left without them is none.
bool holds_weights(const fs::path& folder) {
  std::error_code ec;
  size_t seen = 0;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Bounds the work in a huge folder: the 10001st entry ends the search, and a weight file not
    // met by then does not count.
    if (++seen > 10000) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".safetensors") && !name.ends_with(".npz")) continue;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    // The second look at sec is needed because a failed file_size returns the largest possible
    // value, which would pass the test for more than zero.
    if (!sec && fs::is_regular_file(st) && it->file_size(sec) > 0 && !sec) return true;
  }
  return false;
}

}  // namespace

// Reads one level of link and does not check that the target exists, so a dangling link is still
// reported. Gives nullopt when the path is missing or is not a link.
std::optional<SymlinkTarget> read_symlink(const fs::path& link) {
  std::error_code ec;
  fs::path text = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  if (text.is_absolute()) return SymlinkTarget{link, text};
  if (!link.has_parent_path()) return std::nullopt;
  // A link m/active holding "history/v3" gives m/history/v3. The join is purely textual, so any
  // ".." in the link stays in the result.
  return SymlinkTarget{link, link.parent_path() / text};
}

// Takes links named "v" plus decimal digits and orders them by number, so v10 comes before v9,
// which sorting by name would get wrong.
std::vector<SymlinkTarget> read_history_ring(const fs::path& history) {
  std::vector<std::pair<std::uint64_t, SymlinkTarget>> found;
  std::error_code ec;
  fs::directory_iterator it(history, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    // The size test comes first: it protects name[0] and turns away a bare "v".
    if (name.size() < 2 || name[0] != 'v') continue;
    std::string_view digits = std::string_view(name).substr(1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t n = 0;
    auto [p, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for 64 bits fails here and its entry is skipped.
    if (perr != std::errc() || p != digits.data() + digits.size()) continue;
    // The status:: prefix matters: without it, argument-dependent lookup would also find
    // std::filesystem::read_symlink and the call would be ambiguous.
    if (auto t = status::read_symlink(it->path())) found.emplace_back(n, *t);
  }
  // Names such as v1 and v01 share a number; the stable sort leaves those in the order the
  // directory gave them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SymlinkTarget> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<SlotStatus> list_final_slots(const fs::path& final_lane) {
  std::vector<SlotStatus> slots;
  std::error_code ec;
  fs::directory_iterator it(final_lane, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (!listable_dir(p)) continue;
    SlotStatus s;
    // The name alone passes through lossy; the links below are read through the raw path.
    s.name = util::utf8::lossy(p.filename().string());
    s.active = status::read_symlink(p / "active");
    s.history = read_history_ring(p / "history");
    slots.push_back(std::move(s));
  }
  std::sort(slots.begin(), slots.end(), [](const SlotStatus& a, const SlotStatus& b) { return a.name < b.name; });
  return slots;
}

CrucibleStatus collect_status(const CrucibleConfig& config) {
  CrucibleStatus s;
  s.root = config.root;
  s.config_path = config.root / "crucible.toml";
  s.enabled = config.file.enabled;
  s.active_model = config.file.active_model;
  s.lanes = config.lanes;
  s.slots = list_final_slots(config.lanes.final_);
  std::error_code ec;
  fs::directory_iterator it(config.lanes.test, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (listable_dir(it->path()) && holds_weights(it->path())) s.candidates.push_back(it->path());
  }
  std::sort(s.candidates.begin(), s.candidates.end());
  return s;
}

void print_status(const CrucibleStatus& s, std::ostream& out) {
  out << "Crucible status\n";
  out << "  root:         " << shown(s.root) << "\n";
  out << "  config:       " << shown(s.config_path) << "\n";
  out << "  enabled:      " << (s.enabled ? "yes" : "no") << "\n";
  out << "  active_model: " << (s.active_model ? visible(*s.active_model) : std::string("(unset)")) << "\n";
  out << "  lanes:\n";
  out << "    1_base:  " << shown(s.lanes.base) << "\n";
  out << "    2_test:  " << shown(s.lanes.test) << "\n";
  out << "    3_final: " << shown(s.lanes.final_) << "\n";
  if (s.slots.empty()) {
    out << "  final slots: (none)\n";
  } else {
    out << "  final slots:\n";
    for (const auto& slot : s.slots) {
      // The comparison is exact, so no slot gets a star when active_model is unset or names none
      // of them.
      bool star = s.active_model && *s.active_model == slot.name;
      out << "    [" << visible(slot.name) << (star ? " *" : "") << "]\n";
      if (slot.active) out << "      active:  " << shown(slot.active->link) << " -> " << shown(slot.active->target) << "\n";
      else out << "      active:  (missing)\n";
      if (slot.history.empty()) {
        out << "      history: (empty ring)\n";
      } else {
        out << "      history ring (newest first):\n";
        // The index is a place in the ring, not the version number: with v7 and v5 present, [0] is
        // v7 and [1] is v5.
        for (size_t i = 0; i < slot.history.size(); ++i) {
          out << "        [" << i << "] " << shown(slot.history[i].link) << " -> " << shown(slot.history[i].target)
              << "\n";
        }
      }
    }
  }
  if (s.candidates.empty()) {
    out << "  candidates:  (none under 2_test/)\n";
  } else {
    out << "  candidates (2_test/):\n";
    for (const auto& c : s.candidates) out << "    " << shown(c) << "\n";
  }
}

}  // namespace vek::crucible::status
