#pragma once

#include <cstdint>
#include <string>

namespace vek::commands {

struct Services;

// The decimal digits with a comma between groups of three (1234567 gives
// "1,234,567").
std::string commas(uint64_t n);

// Whether computer use is switched on (the service, else ~/.vek/computer.toml).
bool computer_use_enabled(const Services& services);

}  // namespace vek::commands
