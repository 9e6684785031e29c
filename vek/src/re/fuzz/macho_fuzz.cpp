// Feeds arbitrary bytes to the Mach-O reader and, for files it accepts, to
// the address translation and the function scanner: none may read outside
// the data, overflow, loop without end or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "re/funcscan.hpp"
#include "re/macho.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const vek::re::MachO file = vek::re::parse(data);
  if (file.error) return 0;
  for (std::size_t i = 0; i < file.slices.size(); ++i) {
    for (const auto& sec : file.slices[i].sections) {
      vek::re::translate(file, i, vek::re::AddrKind::Vaddr, sec.addr);
      vek::re::translate(file, i, vek::re::AddrKind::FileOffset, file.slices[i].offset + sec.offset);
    }
    vek::re::funcscan::scan(data, file, i);
  }
  return 0;
}
