#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

// `vek crucible <verb> [words]`: picks the verb, reads its words, runs the
// operation and prints its one-line result.
namespace vek::crucible::commands {

// The status to end the process with when a verb was refused before
// anything ran (unknown verb, missing argument): the refusal is already on
// `err`. 0 when the verb ran; its failure is the error.
Result<int> handle(std::string_view verb, const std::vector<std::string>& args, std::string_view self_update_mode,
                   std::ostream& out, std::ostream& err);

// Word 2 when present and not empty, else ~/.vek/crucible/2_test/_data-oldchats.
std::string data_arg(const std::vector<std::string>& args);
// Word 3 as an unsigned 32-bit decimal (optional "+"), else 40.
std::uint32_t iters_arg(const std::vector<std::string>& args);

}  // namespace vek::crucible::commands
