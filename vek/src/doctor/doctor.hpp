#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "doctor/types.hpp"
#include "error/error.hpp"

// `vek doctor` and `/doctor`: the installation self-test.
namespace vek::doctor {

// Every gate, in the fixed run order. A gate that throws becomes a failed
// check; the list always has one check per gate.
std::vector<Check> all_checks();

// The number of checks with status Fail (WARN and SKIP do not count).
uint64_t count_failures(const std::vector<Check>& checks);

// The closing line of a run without failures, with the other counts.
std::string passed_summary(const std::vector<Check>& checks);

// Runs every gate, prints the report to `out` and returns the number of
// failed checks. Never exits the process.
Result<uint64_t> run_checks(std::ostream& out);

// `vek doctor`: the report on standard output, then the closing line: on
// standard output when nothing failed; when a check failed, the count goes
// to standard error and the process ends with status 1.
Result<void> run();

}  // namespace vek::doctor
