#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small Mach-O reader: the architecture slices of a file and, per slice,
// the sections of its segments with their addresses, sizes and file
// offsets. Every count and offset is checked against the bytes that remain
// before it is used, and a file whose structures do not fit is refused as a
// whole (`MachO::error` names the fault) rather than half read.
namespace vek::re {

struct Section {
  std::string segname;   // the segment command that holds the section
  std::string sectname;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint32_t offset = 0;  // relative to the slice's start
  std::uint32_t flags = 0;
  // A zero-fill section occupies memory but no file bytes.
  bool zero_fill() const;
};

struct Slice {
  std::string arch;
  std::vector<Section> sections;
  std::uint64_t offset = 0;  // of the slice's Mach-O header in the file
  std::uint64_t size = 0;
};

struct MachO {
  std::vector<Slice> slices;
  // Set when the file is refused; then `slices` is empty.
  std::optional<std::string> error;
  bool fat = false;
};

// The unsigned 32-bit value at `off` in the given byte order; 0 when the
// four bytes are not all inside `data`.
std::uint32_t u32_at(std::string_view data, std::uint64_t off, bool little);
std::uint64_t u64_at(std::string_view data, std::uint64_t off, bool little);
// A 16-byte name field: the bytes before the first zero, lossy UTF-8,
// trimmed; empty when the field is not inside `data`.
std::string name16(std::string_view data, std::uint64_t off);

// The architecture name of a CPU type ("x86_64", "arm64", ..., "unknown").
std::string arch_name(std::uint32_t cpu_type);

MachO parse(std::string_view data);

// The layout of the Mach-O header at `offset`, when there is one.
struct Header {
  bool little = true;
  bool is64 = true;
  std::uint32_t cpu_type = 0;
  std::uint32_t ncmds = 0;
  std::uint32_t sizeofcmds = 0;
  std::uint64_t size = 0;  // 28 or 32
};
std::optional<Header> read_header(std::string_view data, std::uint64_t offset);

enum class AddrKind { Vaddr, FileOffset };
struct AddrSpec {
  AddrKind kind;
  std::uint64_t value;
};
// "va:0x1000", "vaddr:1000", "off:40", "fileoff:0x40" or a bare number of
// kind `fallback`; numbers are always hexadecimal.
std::optional<AddrSpec> parse_spec(std::string_view text, AddrKind fallback);

struct Translation {
  std::string section;  // "__TEXT.__text"
  std::string arch;
  std::uint64_t file_offset = 0;
  std::uint64_t vaddr = 0;
};
// Translates through the sections of one slice (the first when the index is
// out of range). Sections without file bytes translate neither way.
std::optional<Translation> translate(const MachO& file, std::size_t slice_index, AddrKind kind,
                                     std::uint64_t value);

}  // namespace vek::re
