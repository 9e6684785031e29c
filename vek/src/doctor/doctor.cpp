/*
 * Runs the fixed table of installation gates and turns their verdicts into a printed report, a
 * failure count and a closing line. Both entry points collect the checks first and print
 * afterwards, so no report row appears until the last gate is done. One hands the failure count
 * back to its caller; the other ends the process with status 1 when a check failed and returns
 * only when none did.
 */
#include "doctor/doctor.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "doctor/checks.hpp"
#include "doctor/report.hpp"
#include "util/stdio_stream.hpp"

namespace vek::doctor {
namespace {

using Gate = Check (*)();

// A gate reports its own problems; an exception escaping one is still a
// verdict, so the report always shows every gate.
Check guarded(Gate gate, std::string_view id, std::string_view name) {
  try {
    return gate();
  } catch (const std::exception& e) {
    return {id, name, CheckStatus::Fail, fmt::format("check could not run: {}", e.what())};
  } catch (...) {
    return {id, name, CheckStatus::Fail, "check could not run"};
  }
}

}  // namespace

std::vector<Check> all_checks() {
  using namespace checks;
  struct Entry {
    Gate gate;
    std::string_view id;
    std::string_view name;
  };
  // The id and name here are used only when a gate throws; otherwise the gate's own Check supplies
  // them, so the two must agree. Ids 1, 16 and 18 each appear twice, which leaves the name to tell
  // rows apart.
  static constexpr Entry kGates[] = {
      {build::test_build_and_tests, "1", "Build + tests pass (Gate 1)"},
      {identity::test_binary_not_stale, "18", "Binary matches source HEAD (Gate 18)"},
      {identity::test_no_rs_newer_than_binary, "18", "No source newer than binary (Gate 18)"},
      {identity::test_memory_dirs_sane, "16", "Memory dirs resolve (Gate 16)"},
      {config::test_no_hardcoded_lists, "3", "No hardcoded provider lists (Gate 3)"},
      {config::test_yaml_config, "5", "YAML config preferred (Gate 5)"},
      {config::test_toml_config_presence, "14", "TOML config present (Gate 14)"},
      {config::test_vek_env_vs_config, "15", "vek.env vs config.toml (Gate 15)"},
      {system::test_backup_before_edit, "9", "Backup-before-edit (Gate 9)"},
      {system::test_no_tilde_paths, "10", "No tilde paths in code (Gate 10)"},
      {system::test_self_contained, "11", "Self-contained: ~/.vek preferred over ~/.claude (Gate 11)"},
      {system::test_vek_dirs_present, "16", "~/.vek/ dirs present (Gate 16)"},
      {runtime::test_bash_timeouts, "12", "Bash/tool timeouts (Gate 12)"},
      {runtime::test_provider_errors, "1", "Provider errors are actionable (Gate 1/13)"},
      {network::test_or_bin_vs_var_nix_port, "17", "orbin vs varnix ports (Gate 17)"},
      {computer::test_cua_driver_ready, "19", "cua-driver readiness (Gate 19)"},
      {computer::test_codex_ready, "20", "Codex computer-use readiness (Gate 20)"},
  };
  std::vector<Check> out;
  out.reserve(std::size(kGates));
  for (const auto& g : kGates) out.push_back(guarded(g.gate, g.id, g.name));
  return out;
}

uint64_t count_failures(const std::vector<Check>& checks) {
  uint64_t n = 0;
  for (const auto& c : checks)
    if (c.status == CheckStatus::Fail) ++n;
  return n;
}

Result<uint64_t> run_checks(std::ostream& out) {
  const auto checks = all_checks();
  print_report(checks, out);
  // Failed checks are a normal result here: the count is the value, not an error.
  return count_failures(checks);
}

std::string passed_summary(const std::vector<Check>& checks) {
  size_t counts[4] = {};
  // The status value is the index: 0 passed, 2 warned, 3 skipped. The mask keeps it inside the
  // four slots.
  for (const auto& c : checks) ++counts[static_cast<size_t>(c.status) & 3];
  return fmt::format("\nNo check failed ({} passed, {} warned, {} skipped).\n", counts[0], counts[2], counts[3]);
}

Result<void> run() {
  const auto checks = all_checks();
  util::StdioStream out(stdout);
  print_report(checks, out);
  const uint64_t failed = count_failures(checks);
  if (failed == 0) {
    util::print_out(passed_summary(checks));
    return {};
  }
  // Pushes the report out before the count, so the two keep their order when both streams reach
  // the same terminal.
  std::fflush(stdout);
  const std::string line = fmt::format("\n{} check(s) failed. Fix before claiming the build works.\n", failed);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, hence the explicit flushes before it.
  std::_Exit(1);
}

}  // namespace vek::doctor
