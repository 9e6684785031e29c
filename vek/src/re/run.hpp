#pragma once

#include <string>
#include <vector>

#include "error/error.hpp"

// `vek re <verb> [words]`: reverse-engineering projects and the Mach-O
// tools beside them.
namespace vek::re {

// Runs the verb ("addr", "info", "funcscan", "locate", "save", "new") with
// the words after it; any other verb is refused by name.
Result<void> handle(const std::string& sub, const std::vector<std::string>& args);

Result<void> run_info(const std::vector<std::string>& args);
Result<void> run_addr(const std::vector<std::string>& args);
Result<void> run_funcscan(const std::vector<std::string>& args);
Result<void> run_locate(const std::vector<std::string>& args);
Result<void> run_save(const std::vector<std::string>& args);
Result<void> run_new(const std::vector<std::string>& args);

}  // namespace vek::re
