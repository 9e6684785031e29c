#include "tool/wire_names.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vek::tool::wire_names {

namespace {

constexpr size_t kMaxLen = 64;

// Filled at compile time from plain ranges, so the locale plays no part.
constexpr std::array<bool, 256> kAllowed = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return t;
}();

// Taking the byte as unsigned keeps the index in 0..255; 0xC3 would be negative as a signed char.
bool allowed(unsigned char c) { return kAllowed[c]; }

}  // namespace

bool valid(std::string_view name) {
  return !name.empty() && name.size() <= kMaxLen &&
         std::all_of(name.begin(), name.end(), [](char c) { return allowed(static_cast<unsigned char>(c)); });
}

// Works on bytes, not characters: "computer.click" gives "computer_click", and a two-byte
// character gives two underscores. The result always passes valid().
std::string sanitize(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, kMaxLen)) out.push_back(allowed(static_cast<unsigned char>(c)) ? c : '_');
  if (out.empty()) out.push_back('_');
  return out;
}

// For {"a_b", "a.b", "a/b"} the first is valid and keeps its name, "a.b" becomes "a_b_2" and "a/b"
// becomes "a_b_3".
NameMap::NameMap(std::vector<std::string> names) : own_(std::move(names)) {
  // The names valid as they are, sorted to be looked up; with the stand-ins
  // given so far they are the names a new stand-in must not take.
  std::vector<std::string_view> valid_names;
  valid_names.reserve(own_.size());
  for (const auto& n : own_)
    if (valid(n)) valid_names.emplace_back(n);
  // mapped_ stays empty here, which is what identity() tests.
  if (valid_names.size() == own_.size()) return;
  std::sort(valid_names.begin(), valid_names.end());
  auto taken = [&](std::string_view wire) {
    if (std::binary_search(valid_names.begin(), valid_names.end(), wire)) return true;
    return std::any_of(mapped_.begin(), mapped_.end(), [&](const auto& m) { return m.second == wire; });
  };
  for (const auto& n : own_) {
    if (valid(n)) continue;
    // A name listed twice keeps the stand-in it got first.
    if (std::any_of(mapped_.begin(), mapped_.end(), [&](const auto& m) { return m.first == n; })) continue;
    std::string base = sanitize(n);
    std::string wire = base;
    for (unsigned i = 2; taken(wire); ++i) {
      std::string suffix = fmt::format("_{}", i);
      // The suffix goes on the original base, so attempts do not pile up, and the base is
      // shortened to make room: 64 bytes with "_2" keep the first 62.
      wire = base.substr(0, kMaxLen - suffix.size()) + suffix;
    }
    mapped_.emplace_back(n, std::move(wire));
  }
}

NameMap NameMap::of_tools(const std::vector<tool::ToolPtr>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t->name());
  return NameMap(std::move(names));
}

std::string NameMap::to_wire(std::string_view name) const {
  for (const auto& [own, wire] : mapped_)
    if (own == name) return wire;
  if (valid(name)) return std::string(name);
  // A name the constructor was not given has no entry, so it gets no suffix.
  return sanitize(name);
}

std::string NameMap::from_wire(std::string_view name) const {
  // Own names go first, so a model that answers with "computer.click" itself is understood too.
  if (std::find(own_.begin(), own_.end(), name) != own_.end()) return std::string(name);
  for (const auto& [own, wire] : mapped_)
    if (wire == name) return own;
  return std::string(name);
}

std::vector<provider::ToolDef> NameMap::tools(const std::vector<provider::ToolDef>& defs) const {
  std::vector<provider::ToolDef> out = defs;
  for (auto& d : out) d.name = to_wire(d.name);
  return out;
}

std::optional<std::vector<provider::ToolDef>> NameMap::renamed_tools(const std::vector<provider::ToolDef>& defs) const {
  // Settles the common case without building a string for each definition.
  if (identity()) return std::nullopt;
  if (std::all_of(defs.begin(), defs.end(), [this](const provider::ToolDef& d) { return to_wire(d.name) == d.name; }))
    return std::nullopt;
  return tools(defs);
}

std::optional<std::vector<provider::ApiMessage>> NameMap::messages(
    const std::vector<provider::ApiMessage>& messages) const {
  auto needs = [](const provider::ApiMessage& m) {
    return std::any_of(m.content.begin(), m.content.end(), [](const provider::ContentBlock& b) {
      auto* u = b.as<provider::ContentBlock::ToolUse>();
      // Testing valid() is enough: to_wire changes only names that fail it.
      return u && !valid(u->name);
    });
  };
  if (std::none_of(messages.begin(), messages.end(), needs)) return std::nullopt;
  auto out = messages;
  for (auto& m : out)
    for (auto& b : m.content)
      if (auto* u = b.as<provider::ContentBlock::ToolUse>()) u->name = to_wire(u->name);
  return out;
}

provider::ToolChoice NameMap::choice(provider::ToolChoice choice) const {
  if (choice.kind == provider::ToolChoice::Kind::Named) choice.name = to_wire(choice.name);
  return choice;
}

}  // namespace vek::tool::wire_names
