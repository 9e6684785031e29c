/*
 * Reads the slice and section layout of a Mach-O file and translates between virtual addresses and
 * file offsets with it. `parse` tells a thin file from a fat one, checks the fat table as a whole,
 * and hands each image to `parse_image`, which walks the load commands and fills one `Slice`.
 * `translate` later works on those slices alone and needs no file bytes. Reads go through `u32_at`
 * and `u64_at`, and the range checks through `fits`, which subtracts instead of adding so that
 * huge offsets cannot wrap.
 */
#include "re/macho.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vek::re {
namespace {

// `parse` reads the magic as a little-endian number, so the value it sees tells the byte order of
// the rest of the fat header: 0xBEBAFECA means big-endian fields, 0xCAFEBABE little-endian ones.
constexpr std::uint32_t kFatMagicBE = 0xBEBAFECA;    // CA FE BA BE on disk
constexpr std::uint32_t kFatMagic64BE = 0xBFBAFECA;  // CA FE BA BF
constexpr std::uint32_t kFatMagicLE = 0xCAFEBABE;
constexpr std::uint32_t kFatMagic64LE = 0xCAFEBABF;
constexpr std::uint32_t kLcSegment = 0x1;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcSymtab = 0x2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether [off, off + len) lies inside `size` bytes, without overflow.
bool fits(std::uint64_t off, std::uint64_t len, std::uint64_t size) { return off <= size && len <= size - off; }

// Reads the load commands of the Mach-O image that fills `image` (a thin
// file, or one fat slice cut out of the file) into `slice`. Returns the
// fault when a structure does not fit; `found` tells whether the image
// starts with a Mach-O header at all.
std::optional<std::string> parse_image(std::string_view image, Slice& slice, bool& found) {
  // An image that is too short or has another magic is no fault here: the function returns nothing
  // and leaves `found` false. `parse` refuses a thin file in that case, but keeps a fat slice,
  // with the architecture from its table entry and no sections.
  found = false;
  if (image.size() < 8) return std::nullopt;
  const std::uint32_t magic = u32_at(image, 0, true);
  if (magic != 0xFEEDFACE && magic != 0xFEEDFACF && magic != 0xCEFAEDFE && magic != 0xCFFAEDFE)
    return std::nullopt;
  found = true;
  // The magic has matched by now, so this fails only when the 28 or 32 header bytes are not all
  // there. The CPU type found here replaces the one a fat table entry gave.
  const auto header = read_header(image, 0);
  if (!header) return "the Mach-O header is cut short";
  slice.arch = arch_name(header->cpu_type);
  const std::uint64_t size = image.size();
  const std::uint64_t cmds_start = header->size;
  if (!fits(cmds_start, header->sizeofcmds, size))
    return fmt::format("the load commands ({} bytes) extend past the end of the file", header->sizeofcmds);
  const std::uint64_t cmds_end = cmds_start + header->sizeofcmds;
  // A load command takes at least 8 bytes, which bounds the count before the loop starts: 100
  // bytes of commands can hold at most 12.
  if (header->ncmds > header->sizeofcmds / 8)
    return fmt::format("the header lists {} load commands but their {} bytes hold at most {}", header->ncmds,
                       header->sizeofcmds, header->sizeofcmds / 8);
  const bool little = header->little;
  const bool is64 = header->is64;
  std::uint64_t pos = cmds_start;
  for (std::uint32_t i = 0; i < header->ncmds; ++i) {
    // The first 8 bytes must be inside both the file and the command area before the command's
    // type and size are read. The size must then be at least 8, or `pos` would not get past the
    // command's own header, and with 0 would not move at all.
    if (!fits(pos, 8, size)) return fmt::format("load command {} extends past the end of the file", i);
    if (!fits(pos, 8, cmds_end)) return fmt::format("load command {} lies outside the load command area", i);
    const std::uint32_t cmd = u32_at(image, pos, little);
    const std::uint32_t cmdsize = u32_at(image, pos + 4, little);
    if (cmdsize < 8) return fmt::format("load command {} has a size of {} bytes, below the 8 of its header", i, cmdsize);
    if (!fits(pos, cmdsize, size)) return fmt::format("load command {} extends past the end of the file", i);
    if (!fits(pos, cmdsize, cmds_end)) return fmt::format("load command {} extends past the load command area", i);
    // Only the segment command that matches the image's width is read. The other kind, like an
    // unknown command, is stepped over by its size.
    if ((is64 && cmd == kLcSegment64) || (!is64 && cmd == kLcSegment)) {
      // A segment command is a fixed head followed by its section records. A 64-bit command of 232
      // bytes has room for (232 - 72) / 80 = 2 sections, and a larger claim is refused before a
      // record is read.
      const std::uint64_t head = is64 ? 72 : 56;
      const std::uint64_t each = is64 ? 80 : 68;
      if (cmdsize < head) return fmt::format("load command {} is too small for a segment", i);
      const std::string segname = name16(image, pos + 8);
      const std::uint32_t nsects = u32_at(image, pos + (is64 ? 64 : 48), little);
      const std::uint64_t room = (cmdsize - head) / each;
      if (nsects > room)
        return fmt::format("segment {} (load command {}) claims {} sections but its command holds {}",
                           util::utf8::lossy(segname), i, nsects, room);
      for (std::uint32_t s = 0; s < nsects; ++s) {
        const std::uint64_t at = pos + head + s * each;
        Section sec;
        sec.segname = segname;
        sec.sectname = name16(image, at);
        if (is64) {
          sec.addr = u64_at(image, at + 32, little);
          sec.size = u64_at(image, at + 40, little);
          sec.offset = u32_at(image, at + 48, little);
          sec.flags = u32_at(image, at + 64, little);
        } else {
          sec.addr = u32_at(image, at + 32, little);
          sec.size = u32_at(image, at + 36, little);
          sec.offset = u32_at(image, at + 40, little);
          sec.flags = u32_at(image, at + 56, little);
        }
        // A zero-fill section's offset names no file bytes, so it is not checked. For the others
        // the offset counts from the start of `image`, which for a fat slice is the slice and not
        // the file.
        if (!sec.zero_fill() && sec.size > 0 && !fits(sec.offset, sec.size, size))
          return fmt::format("section {}.{} extends past the end of the file", sec.segname, sec.sectname);
        slice.sections.push_back(std::move(sec));
      }
    } else if (cmd == kLcSymtab) {
      // The symbol and string tables are only checked, not kept in the slice. The counts are
      // 32-bit values widened to 64 bits, so `nsyms * 16` stays below 2^36 and cannot overflow.
      if (cmdsize < 24) return fmt::format("load command {} is too small for a symbol table", i);
      const std::uint64_t symoff = u32_at(image, pos + 8, little);
      const std::uint64_t nsyms = u32_at(image, pos + 12, little);
      const std::uint64_t stroff = u32_at(image, pos + 16, little);
      const std::uint64_t strsize = u32_at(image, pos + 20, little);
      if (!fits(symoff, nsyms * (is64 ? 16 : 12), size))
        return fmt::format("the symbol table ({} symbols) extends past the end of the file", nsyms);
      if (!fits(stroff, strsize, size)) return "the string table extends past the end of the file";
    }
    pos += cmdsize;
  }
  return std::nullopt;
}

}  // namespace

// The low byte of `flags` is the section type and the bits above it are attributes, so they are
// masked off before the comparison with the three zero-fill types.
bool Section::zero_fill() const {
  const std::uint32_t type = flags & 0xFF;
  return type == 0x1 || type == 0xC || type == 0x12;
}

// Puts the value together byte by byte, so neither the alignment of `data` nor the byte order of
// the host matters. The top byte is made unsigned before the shift by 24, since a byte of 0x80 or
// more would otherwise be shifted into the sign bit of an `int`.
std::uint32_t u32_at(std::string_view data, std::uint64_t off, bool little) {
  if (!fits(off, 4, data.size())) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + off);
  if (little) return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
  return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// All 8 bytes are checked first, so a value that is only half inside gives 0 and not one valid
// half. In little-endian order the first four bytes are the low half, in big-endian order the high
// half.
std::uint64_t u64_at(std::string_view data, std::uint64_t off, bool little) {
  if (!fits(off, 8, data.size())) return 0;
  const std::uint64_t a = u32_at(data, off, little);
  const std::uint64_t b = u32_at(data, off + 4, little);
  return little ? (a | (b << 32)) : ((a << 32) | b);
}

// A name that uses all 16 bytes has no zero to end it: `find` then returns `npos` and `substr`
// keeps the whole field.
std::string name16(std::string_view data, std::uint64_t off) {
  if (!fits(off, 16, data.size())) return {};
  std::string_view field = data.substr(off, 16);
  field = field.substr(0, field.find('\0'));
  return std::string(trim(util::utf8::lossy(field)));
}

// The bit 0x01000000 marks the 64-bit form of a CPU family, as in 7 and 0x01000007. The CPU
// subtype is not looked at, so an arm64e image is named "arm64" too.
std::string arch_name(std::uint32_t cpu_type) {
  switch (cpu_type) {
    case 7: return "i386";
    case 0x01000007: return "x86_64";
    case 12: return "arm";
    case 0x0100000C: return "arm64";
    default: return "unknown";
  }
}

// The fields read here lie at the same offsets in both widths. The 64-bit header only adds four
// bytes at its end, hence 32 against 28.
std::optional<Header> read_header(std::string_view data, std::uint64_t offset) {
  if (!fits(offset, 8, data.size())) return std::nullopt;
  Header h;
  switch (u32_at(data, offset, true)) {
    case 0xFEEDFACE: h.little = true, h.is64 = false; break;
    case 0xFEEDFACF: h.little = true, h.is64 = true; break;
    case 0xCEFAEDFE: h.little = false, h.is64 = false; break;
    case 0xCFFAEDFE: h.little = false, h.is64 = true; break;
    default: return std::nullopt;
  }
  h.size = h.is64 ? 32 : 28;
  if (!fits(offset, h.size, data.size())) return std::nullopt;
  h.cpu_type = u32_at(data, offset + 4, h.little);
  h.ncmds = u32_at(data, offset + 16, h.little);
  h.sizeofcmds = u32_at(data, offset + 20, h.little);
  return h;
}

// A thin file becomes one slice at offset 0 that spans the whole file. For a fat file the table is
// checked completely before the first image is read, and the slices reach the result only when
// every one of them has passed.
MachO parse(std::string_view data) {
  MachO out;
  if (data.size() < 8) {
    out.error = "file too small";
    return out;
  }
  const std::uint64_t size = data.size();
  const std::uint32_t magic = u32_at(data, 0, true);
  const bool fat = magic == kFatMagicBE || magic == kFatMagic64BE || magic == kFatMagicLE || magic == kFatMagic64LE;
  if (!fat) {
    Slice slice;
    slice.size = size;
    bool found = false;
    if (auto fault = parse_image(data, slice, found)) {
      out.error = *fault;
      return out;
    }
    if (!found) {
      out.error = "not a Mach-O";
      return out;
    }
    out.slices.push_back(std::move(slice));
    return out;
  }
  out.fat = true;
  const bool little = magic == kFatMagicLE || magic == kFatMagic64LE;
  const bool wide = magic == kFatMagic64BE || magic == kFatMagic64LE;
  const std::uint64_t entry = wide ? 32 : 20;
  const std::uint64_t count = u32_at(data, 4, little);
  // The entries that fit behind the 8-byte fat header bound the count before the loop: a 48-byte
  // file has room for (48 - 8) / 20 = 2 narrow entries.
  const std::uint64_t room = (size - 8) / entry;
  auto refuse = [&](std::string fault) {
    out.slices.clear();
    out.error = std::move(fault);
    return out;
  };
  if (count > room)
    return refuse(fmt::format("the fat header lists {} architectures but the file holds at most {}", count, room));
  const std::uint64_t table_end = 8 + count * entry;
  std::vector<Slice> slices;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = 8 + i * entry;
    Slice slice;
    slice.arch = arch_name(u32_at(data, at, little));
    slice.offset = wide ? u64_at(data, at + 8, little) : u32_at(data, at + 8, little);
    slice.size = wide ? u64_at(data, at + 16, little) : u32_at(data, at + 12, little);
    // This check also makes the sum of offset and size in the overlap test below free of overflow.
    // Empty slices hold no bytes, so they may start anywhere, even inside the table.
    if (!fits(slice.offset, slice.size, size))
      return refuse(fmt::format("fat slice {} ({}) extends past the end of the file", i, slice.arch));
    if (slice.size > 0 && slice.offset < table_end)
      return refuse(fmt::format("fat slice {} ({}) overlaps the fat header", i, slice.arch));
    slices.push_back(std::move(slice));
  }
  // Slices must lie apart: sorted by start, each must end before the next.
  std::vector<std::size_t> order(slices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slices[a].offset < slices[b].offset; });
  std::optional<std::size_t> prev;
  for (std::size_t i : order) {
    if (slices[i].size == 0) continue;
    // Slices may touch but not overlap: one at 4096 with 1000 bytes ends at 5096, so the next may
    // start at 5096 but not at 5000. Comparing neighbours is enough because the order is by start.
    // The message gives table positions, smaller first.
    if (prev && slices[*prev].offset + slices[*prev].size > slices[i].offset)
      return refuse(fmt::format("fat slices {} and {} overlap", std::min(*prev, i), std::max(*prev, i)));
    prev = i;
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    Slice& slice = slices[i];
    bool found = false;
    if (auto fault = parse_image(data.substr(slice.offset, slice.size), slice, found))
      return refuse(fmt::format("fat slice {} ({}): {}", i, slice.arch, *fault));
  }
  out.slices = std::move(slices);
  return out;
}

// Reads one optional prefix, an optional "0x" and an optional "+", then hexadecimal digits up to
// the end: "va: 0x1F" gives the kind `Vaddr` and 31. Text without digits or with any other
// character gives nothing.
std::optional<AddrSpec> parse_spec(std::string_view text, AddrKind fallback) {
  text = trim(text);
  AddrKind kind = fallback;
  for (auto [prefix, k] : {std::pair{std::string_view("va:"), AddrKind::Vaddr}, {"vaddr:", AddrKind::Vaddr},
                           {"off:", AddrKind::FileOffset}, {"fileoff:", AddrKind::FileOffset}}) {
    if (text.starts_with(prefix)) {
      kind = k;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  text = trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // Tests the top four bits before they are shifted out. Sixteen digits fit; a further one is
    // refused unless the digits so far leave those bits zero, so leading zeros do no harm.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return AddrSpec{kind, value};
}

// The first section in load command order that contains the value wins. With a slice at 0x4000 and
// a section at offset 0x1000 and address 0x100001000, file offset 0x5010 lies 0x10 into the
// section and gives address 0x100001010.
std::optional<Translation> translate(const MachO& file, std::size_t slice_index, AddrKind kind, std::uint64_t value) {
  if (file.slices.empty()) return std::nullopt;
  const Slice& slice = file.slices[slice_index < file.slices.size() ? slice_index : 0];
  for (const Section& sec : slice.sections) {
    // A section without file bytes has no file offsets to translate.
    if (sec.size == 0 || sec.zero_fill()) continue;
    const std::uint64_t start = slice.offset + sec.offset;
    Translation t;
    if (kind == AddrKind::FileOffset) {
      if (value < start || value - start >= sec.size) continue;
      t.file_offset = value;
      t.vaddr = value - start + sec.addr;
    } else {
      // The distance from the section's start is compared with its size, rather than the value
      // with `addr + size`, because that sum could wrap for a section near the top of the address
      // space.
      if (value < sec.addr || value - sec.addr >= sec.size) continue;
      t.vaddr = value;
      t.file_offset = value - sec.addr + start;
    }
    t.section = sec.segname + "." + sec.sectname;
    t.arch = slice.arch;
    return t;
  }
  return std::nullopt;
}

}  // namespace vek::re
