#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "re/macho.hpp"

// The function scanner: start addresses of the functions in one slice of a
// Mach-O file, from the symbol table, the compact unwind table and (for
// Intel slices) the targets of direct calls in `__TEXT,__text`.
namespace vek::re::funcscan {

enum class FuncOrigin { Symbol, Unwind, CallTarget };

struct DiscoveredFunc {
  std::optional<std::string> name;  // symbols only
  std::uint64_t addr = 0;
  FuncOrigin origin = FuncOrigin::Symbol;
};

struct ScanReport {
  std::vector<DiscoveredFunc> funcs;  // ascending by address, distinct
  std::size_t symbol = 0;
  std::size_t unwind = 0;
  std::size_t cflow = 0;  // no control-flow source yet
  std::size_t calltarget = 0;
  // The call-target scan stopped at kMaxCallTargets.
  bool calltargets_cut = false;
};

// Bounds on what one scan keeps: the bytes of one symbol's name, of all
// names together, and the distinct call targets.
inline constexpr std::uint64_t kMaxSymbolName = 4096;
inline constexpr std::uint64_t kMaxNameBytes = std::uint64_t{32} << 20;
inline constexpr std::size_t kMaxCallTargets = std::size_t{1} << 20;

struct FuncSymbol {
  std::string name;
  std::uint64_t addr = 0;
};

// Defined symbols of `__TEXT,__text`, in table order (the image's own header
// symbol excepted: it names no function). A name is read inside the
// string table only, within the bounds above.
std::vector<FuncSymbol> text_symbols(std::string_view data, const Slice& slice);

struct FirstLevelEntry {
  std::uint32_t function_offset = 0;
  std::uint32_t page_offset = 0;
};
std::vector<FirstLevelEntry> parse_first_level(std::string_view unwind, std::uint32_t index_offset,
                                               std::uint32_t count);
// At most `limit` entries of the page.
std::vector<std::uint32_t> parse_second_level(std::string_view unwind, std::uint32_t page_offset,
                                              std::uint32_t first_level_function_offset,
                                              std::uint64_t limit = UINT64_MAX);
// What the unwind scan read: second-level pages and their entries.
struct UnwindWalk {
  std::size_t pages = 0;
  std::uint64_t entries = 0;
};
// Each second-level page is read once, and no more entries in all than the
// section's size allows, however the first-level index points at them.
std::set<std::uint64_t> scan_unwind_functions(std::string_view data, const Slice& slice,
                                              UnwindWalk* walk = nullptr);

// Direct call targets in `code`, whose first byte lies at `vaddr`: at most
// `limit` of them; `cut` tells whether the bound stopped the scan.
std::set<std::uint64_t> scan_call_targets(std::string_view code, std::uint64_t vaddr, bool is64,
                                          std::size_t limit = kMaxCallTargets, bool* cut = nullptr);
std::set<std::uint64_t> scan_calltargets_for_slice(std::string_view data, const Slice& slice, bool* cut = nullptr);

ScanReport scan(std::string_view data, const MachO& file, std::size_t slice_index);

// VEK_FUNCSCAN_DEBUG=1: the unwind scan explains itself on standard error.
bool scan_debug();

}  // namespace vek::re::funcscan
