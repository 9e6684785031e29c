#include <gtest/gtest.h>

#include "re/macho.hpp"

namespace vek::re {
namespace {

TEST(AddrSpec, PrefixesAndHexadecimal) {
  struct Case {
    const char* text;
    std::optional<std::pair<AddrKind, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"va:0x10", {{AddrKind::Vaddr, 0x10}}},
      {"vaddr: 10", {{AddrKind::Vaddr, 0x10}}},
      {"VADDR:10", std::nullopt},
      {"off:40", {{AddrKind::FileOffset, 0x40}}},
      {"fileoff:0x40", {{AddrKind::FileOffset, 0x40}}},
      {"  0x40 ", {{AddrKind::FileOffset, 0x40}}},
      {"40", {{AddrKind::FileOffset, 0x40}}},
      {"+1f", {{AddrKind::FileOffset, 0x1f}}},
      {"ffffffffffffffff", {{AddrKind::FileOffset, 0xffffffffffffffffull}}},
      {"10000000000000000", std::nullopt},
      {"0x", std::nullopt},
      {"va:", std::nullopt},
      {"0x1g", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_spec(c.text, AddrKind::FileOffset);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->kind, c.want->first) << c.text;
      EXPECT_EQ(got->value, c.want->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace vek::re
