#pragma once

// A bound on how deeply JSON from outside may nest. The JSON library parses
// without recursion but copies, compares and prints values recursively, so
// a document nested a hundred thousand levels deep parses fine and then
// overflows the stack at its first copy. Text from a peer (an MCP server, a
// hook, a language server, a model host) is measured first and refused when
// it nests deeper than the bound.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vek::util {

// How deep arrays and objects from a peer may nest. Generous for any real
// message (schemas, tool arguments, LSP payloads stay far below it) and far
// below what a recursive copy can take on the smallest thread stack.
inline constexpr size_t kMaxPeerJsonDepth = 128;

// The deepest nesting of arrays and objects in `text`, counting no further
// than `limit + 1` (brackets inside strings do not count). Runs in one pass
// without recursion; the text need not be valid JSON.
size_t json_depth(std::string_view text, size_t limit = kMaxPeerJsonDepth);

// Nothing when `text` nests at most `limit` levels; else the refusal text
// "arrays and objects nest deeper than N levels".
std::optional<std::string> json_nesting_fault(std::string_view text, size_t limit = kMaxPeerJsonDepth);

// How many array elements and object members a peer's message may hold in
// all. A value costs the parsed document tens of bytes however short its
// text, so a message under the byte cap could still take gigabytes once
// built ("{},{},..." by the million); it is refused before it is parsed.
inline constexpr size_t kMaxPeerJsonItems = 1'000'000;

// The number of array elements and object members in `text`, counting no
// further than `limit + 1`; one pass, commas and brackets inside strings
// do not count, and the text need not be valid JSON.
size_t json_items(std::string_view text, size_t limit = kMaxPeerJsonItems);

// Nothing when `text` nests at most kMaxPeerJsonDepth levels and holds at
// most `items` elements and members; else the refusal text of the first
// bound it passes.
std::optional<std::string> json_shape_fault(std::string_view text, size_t items = kMaxPeerJsonItems);

}  // namespace vek::util
