#include "re/funcscan.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <capstone/capstone.h>
#include <fmt/format.h>

#include "util/env.hpp"
#include "util/utf8.hpp"

namespace vek::re::funcscan {
namespace {

constexpr std::uint32_t kLcSymtab = 0x2;

const Section* find_section(const Slice& slice, std::string_view seg, std::string_view sect, std::size_t* number = nullptr) {
  for (std::size_t i = 0; i < slice.sections.size(); ++i) {
    if (slice.sections[i].segname == seg && slice.sections[i].sectname == sect) {
      if (number) *number = i + 1;
      return &slice.sections[i];
    }
  }
  return nullptr;
}

// The bytes of the slice's image; the parser has checked that it lies in
// the file.
std::string_view image_of(std::string_view data, const Slice& slice) {
  if (slice.offset > data.size()) return {};
  return data.substr(slice.offset, slice.size);
}

// The file bytes of a section, or nothing when they are not all there.
std::optional<std::string_view> section_bytes(std::string_view image, const Section& sec) {
  if (sec.offset > image.size() || sec.size > image.size() - sec.offset) return std::nullopt;
  return image.substr(sec.offset, sec.size);
}

// A name as a quoted literal, so that debugging output shows odd bytes.
std::string debug_quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void debug_line(const std::string& line) {
  if (!scan_debug()) return;
  // What standard output holds goes out first, so the two keep their order
  // where both reach one place.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

bool scan_debug() {
  static const bool on = [] {
    auto value = util::env::get("VEK_FUNCSCAN_DEBUG");
    return value && *value == "1";
  }();
  return on;
}

std::vector<FuncSymbol> text_symbols(std::string_view data, const Slice& slice) {
  std::vector<FuncSymbol> out;
  std::size_t text_number = 0;
  if (!find_section(slice, "__TEXT", "__text", &text_number)) return out;
  const std::string_view image = image_of(data, slice);
  const auto header = read_header(image, 0);
  if (!header) return out;
  // The first LC_SYMTAB, walked the way the parser walked the commands.
  std::uint64_t pos = header->size;
  std::optional<std::uint64_t> symoff, nsyms, stroff, strsize;
  for (std::uint32_t i = 0; i < header->ncmds; ++i) {
    if (pos > image.size() || image.size() - pos < 8) break;
    const std::uint32_t cmd = u32_at(image, pos, header->little);
    const std::uint32_t cmdsize = u32_at(image, pos + 4, header->little);
    if (cmdsize < 8 || cmdsize > image.size() - pos) break;
    if (cmd == kLcSymtab) {
      symoff = u32_at(image, pos + 8, header->little);
      nsyms = u32_at(image, pos + 12, header->little);
      stroff = u32_at(image, pos + 16, header->little);
      strsize = cmdsize >= 24 ? u32_at(image, pos + 20, header->little) : 0;
      break;
    }
    pos += cmdsize;
  }
  if (!symoff) return out;
  const std::uint64_t each = header->is64 ? 16 : 12;
  // Never more entries than the bytes after the table's start can hold.
  const std::uint64_t room = *symoff <= image.size() ? (image.size() - *symoff) / each : 0;
  const std::uint64_t count = std::min(*nsyms, room);
  // Names are read only inside the string table as it lies in the image,
  // each up to kMaxSymbolName bytes and all together up to kMaxNameBytes:
  // a hostile table of many entries naming one long unterminated run costs
  // no more than that.
  const std::uint64_t strings_begin = std::min<std::uint64_t>(*stroff, image.size());
  const std::uint64_t strings_end = std::min<std::uint64_t>(*stroff + *strsize, image.size());
  std::uint64_t name_budget = kMaxNameBytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = *symoff + i * each;
    const std::uint32_t strx = u32_at(image, at, header->little);
    const auto type = static_cast<unsigned char>(image[at + 4]);
    const auto sect = static_cast<unsigned char>(image[at + 5]);
    const std::uint64_t value = header->is64 ? u64_at(image, at + 8, header->little) : u32_at(image, at + 8, header->little);
    if (type >= 0x20 || (type & 0x0E) != 0x0E || sect != text_number || value == 0) continue;
    std::string name;
    const std::uint64_t name_at = strings_begin + strx;
    if (strx < *strsize && name_at < strings_end) {
      const std::uint64_t most = std::min({strings_end - name_at, kMaxSymbolName, name_budget});
      std::string_view raw = image.substr(name_at, most);
      raw = raw.substr(0, raw.find('\0'));
      name_budget -= raw.size();
      name = util::utf8::lossy(raw);
    }
    // The linker's symbol for the image's own header is no function.
    if (name == "__mh_execute_header") continue;
    out.push_back({std::move(name), value});
  }
  return out;
}

std::vector<FirstLevelEntry> parse_first_level(std::string_view unwind, std::uint32_t index_offset, std::uint32_t count) {
  std::vector<FirstLevelEntry> out;
  if (index_offset > unwind.size()) return out;
  const std::uint64_t room = (unwind.size() - index_offset) / 12;
  const std::uint64_t n = std::min<std::uint64_t>(count, room);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = index_offset + i * 12;
    out.push_back({u32_at(unwind, at, true), u32_at(unwind, at + 4, true)});
  }
  return out;
}

std::vector<std::uint32_t> parse_second_level(std::string_view unwind, std::uint32_t page_offset,
                                              std::uint32_t first_level_function_offset, std::uint64_t limit) {
  std::vector<std::uint32_t> out;
  if (page_offset > unwind.size() || unwind.size() - page_offset < 8) return out;
  const std::uint32_t kind = u32_at(unwind, page_offset, true);
  const std::uint32_t packed = u32_at(unwind, page_offset + 4, true);
  const std::uint32_t entries_offset = packed & 0xFFFF;
  const std::uint32_t count = packed >> 16;
  std::uint64_t step;
  if (kind == 2) step = 8;
  else if (kind == 3) step = 4;
  else return out;
  for (std::uint32_t i = 0; i < count && i < limit; ++i) {
    const std::uint64_t at = std::uint64_t{page_offset} + entries_offset + i * step;
    if (at > unwind.size() || unwind.size() - at < 4) break;
    const std::uint32_t word = u32_at(unwind, at, true);
    out.push_back(kind == 2 ? word : first_level_function_offset + (word & 0xFFFFFF));
  }
  return out;
}

std::set<std::uint64_t> scan_unwind_functions(std::string_view data, const Slice& slice, UnwindWalk* walk) {
  std::set<std::uint64_t> out;
  const Section* info = find_section(slice, "__TEXT", "__unwind_info");
  if (!info) {
    if (scan_debug()) {
      debug_line(fmt::format("DEBUG unwind: no __unwind_info section found, arch={}, sections={}", slice.arch,
                             slice.sections.size()));
      for (const Section& s : slice.sections)
        debug_line(fmt::format("DEBUG   section: seg={} sect={}", debug_quoted(s.segname), debug_quoted(s.sectname)));
    }
    return out;
  }
  debug_line(fmt::format("DEBUG unwind: found section addr=0x{:x} size=0x{:x} offset=0x{:x}", info->addr, info->size,
                         info->offset));
  const Section* text = find_section(slice, "__TEXT", "__text");
  if (!text || slice.sections.empty()) return out;
  const Section& first = slice.sections.front();
  if (first.addr < first.offset) {
    debug_line("DEBUG unwind: mach_header_va failed (underflow)");
    return out;
  }
  const std::uint64_t base = first.addr - first.offset;
  debug_line(fmt::format("DEBUG unwind: base_va=0x{:x}", base));
  const auto bytes = section_bytes(image_of(data, slice), *info);
  if (!bytes || bytes->size() < 28 || u32_at(*bytes, 0, true) != 1) return out;
  // A well-formed table points each first-level entry at a page of its
  // own, and its pages do not overlap. A hostile one can point thousands of
  // entries at one page of 65,535 entries, or at overlapping pages: each
  // page is read once (with the first entry that names it), and all pages
  // together yield no more entries than the section has 4-byte words.
  std::unordered_set<std::uint32_t> seen;
  std::uint64_t budget = bytes->size() / 4;
  std::vector<std::uint64_t> found;
  for (const FirstLevelEntry& entry : parse_first_level(*bytes, u32_at(*bytes, 20, true), u32_at(*bytes, 24, true))) {
    if (entry.page_offset == 0 || budget == 0 || !seen.insert(entry.page_offset).second) continue;
    const auto offsets = parse_second_level(*bytes, entry.page_offset, entry.function_offset, budget);
    budget -= offsets.size();
    if (walk) {
      ++walk->pages;
      walk->entries += offsets.size();
    }
    for (std::uint32_t offset : offsets) {
      const std::uint64_t addr = base + offset;
      if (addr >= text->addr && addr - text->addr < text->size) found.push_back(addr);
    }
  }
  std::sort(found.begin(), found.end());
  // Built from sorted input, the set grows at its end in linear time.
  out.insert(found.begin(), std::unique(found.begin(), found.end()));
  return out;
}

std::set<std::uint64_t> scan_call_targets(std::string_view code, std::uint64_t vaddr, bool is64, std::size_t limit,
                                          bool* cut) {
  if (cut) *cut = false;
  std::vector<std::uint64_t> found;
  // Sorted and made distinct whenever it holds twice the bound, so memory
  // stays near 16 bytes a kept target however many calls the code holds.
  auto compact = [&] {
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
  };
  csh handle;
  if (cs_open(CS_ARCH_X86, is64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK) return {};
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs_malloc(handle);
  std::size_t pos = 0;
  while (insn && pos < code.size()) {
    if (limit == 0 || found.size() >= 2 * limit) {
      compact();
      if (found.size() >= limit) break;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(code.data() + pos);
    std::size_t left = code.size() - pos;
    std::uint64_t address = vaddr + pos;
    if (!cs_disasm_iter(handle, &p, &left, &address, insn)) {
      ++pos;  // a byte that starts no instruction: go on after it
      continue;
    }
    if (std::string_view(insn->mnemonic) == "call" && insn->detail) {
      const cs_x86& x86 = insn->detail->x86;
      for (std::uint8_t i = 0; i < x86.op_count; ++i) {
        if (x86.operands[i].type == X86_OP_IMM && x86.operands[i].imm > 0)
          found.push_back(static_cast<std::uint64_t>(x86.operands[i].imm));
      }
    }
    pos += insn->size;
  }
  if (insn) cs_free(insn, 1);
  cs_close(&handle);
  compact();
  // Code left unread, or more targets than the bound: the scan was cut.
  if (pos < code.size() || found.size() > limit) {
    if (found.size() > limit) found.resize(limit);
    if (cut) *cut = true;
  }
  return std::set<std::uint64_t>(found.begin(), found.end());
}

std::set<std::uint64_t> scan_calltargets_for_slice(std::string_view data, const Slice& slice, bool* cut) {
  if (cut) *cut = false;
  if (slice.arch != "i386" && slice.arch != "x86_64") return {};
  const Section* text = find_section(slice, "__TEXT", "__text");
  if (!text) return {};
  const auto bytes = section_bytes(image_of(data, slice), *text);
  if (!bytes) return {};
  return scan_call_targets(*bytes, text->addr, slice.arch == "x86_64", kMaxCallTargets, cut);
}

ScanReport scan(std::string_view data, const MachO& file, std::size_t slice_index) {
  ScanReport report;
  if (slice_index >= file.slices.size()) return report;
  const Slice& slice = file.slices[slice_index];
  const auto symbols = text_symbols(data, slice);
  const auto unwind = scan_unwind_functions(data, slice);
  const auto calls = scan_calltargets_for_slice(data, slice, &report.calltargets_cut);
  std::set<std::uint64_t> taken;
  for (const FuncSymbol& s : symbols) {
    if (!taken.insert(s.addr).second) continue;
    report.funcs.push_back({s.name, s.addr, FuncOrigin::Symbol});
    ++report.symbol;
  }
  for (std::uint64_t a : unwind) {
    if (!taken.insert(a).second) continue;
    report.funcs.push_back({std::nullopt, a, FuncOrigin::Unwind});
    ++report.unwind;
  }
  for (std::uint64_t a : calls) {
    if (!taken.insert(a).second) continue;
    report.funcs.push_back({std::nullopt, a, FuncOrigin::CallTarget});
    ++report.calltarget;
  }
  std::stable_sort(report.funcs.begin(), report.funcs.end(),
                   [](const DiscoveredFunc& a, const DiscoveredFunc& b) { return a.addr < b.addr; });
  return report;
}

}  // namespace vek::re::funcscan
