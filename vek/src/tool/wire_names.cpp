#include "tool/wire_names.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace vek::tool::wire_names {

namespace {

constexpr size_t kMaxLen = 64;

bool allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool valid(std::string_view name) {
  return !name.empty() && name.size() <= kMaxLen &&
         std::all_of(name.begin(), name.end(), [](char c) { return allowed(static_cast<unsigned char>(c)); });
}

std::string sanitize(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, kMaxLen)) out.push_back(allowed(static_cast<unsigned char>(c)) ? c : '_');
  if (out.empty()) out.push_back('_');
  return out;
}

NameMap::NameMap(const std::vector<std::string>& names) : own_(names) {
  std::set<std::string> taken;
  for (const auto& n : names)
    if (valid(n)) taken.insert(n);
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (valid(n) || !seen.insert(n).second) continue;
    std::string base = sanitize(n);
    std::string wire = base;
    for (unsigned i = 2; taken.contains(wire); ++i) {
      std::string suffix = fmt::format("_{}", i);
      wire = base.substr(0, kMaxLen - suffix.size()) + suffix;
    }
    taken.insert(wire);
    mapped_.emplace_back(n, std::move(wire));
  }
}

NameMap NameMap::of_tools(const std::vector<tool::ToolPtr>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t->name());
  return NameMap(names);
}

std::string NameMap::to_wire(std::string_view name) const {
  for (const auto& [own, wire] : mapped_)
    if (own == name) return wire;
  if (valid(name)) return std::string(name);
  return sanitize(name);
}

std::string NameMap::from_wire(std::string_view name) const {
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
