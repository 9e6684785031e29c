#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/types.hpp"

// The gates of `vek doctor`. Each gate without arguments looks at the running
// program and the user's ~/.vek and turns every problem it meets into its
// verdict; the variants with arguments take what the gate would look up, so
// tests can hand in their own.
namespace vek::doctor::checks {

// Whether the path names a folder (links followed).
bool is_folder(const std::filesystem::path& path);

namespace build {
// The running program and the programs installed beside it: `vek-serve`
// must be there and report the same version and revision as `version_text`
// (this program's `-V` text).
Check test_build_and_tests();
Check build_gate(const std::optional<std::filesystem::path>& exe, std::string_view version_text);
// The command that rebuilds the programs, as hints show it.
inline constexpr std::string_view kRebuild = "`cmake --build build --target vek vek-serve`";
}  // namespace build

namespace identity {
// The facts the build stamped into the program.
struct BuildFacts {
  std::string commit;                 // 40 hex digits; all zeros when unknown
  std::string built_at;
  std::filesystem::path source_dir;   // empty when unknown
};
BuildFacts own_build();

// Whether the source tree the program was built from is still at the
// revision it was built from. Never looks at the current folder.
Check test_binary_not_stale();
Check stale_gate(const BuildFacts& facts);
// Whether source files of that tree changed after the program was built.
Check test_no_rs_newer_than_binary();
Check newer_source_gate(const std::optional<std::filesystem::path>& exe, const std::filesystem::path& source_dir);
// ~/.vek itself.
Check test_memory_dirs_sane();
}  // namespace identity

namespace config {
Check test_no_hardcoded_lists();
Check test_yaml_config();
Check test_toml_config_presence();
Check test_vek_env_vs_config();
}  // namespace config

namespace system {
// Whether the edit and write tools can keep their backups.
Check test_backup_before_edit();
Check test_no_tilde_paths();
Check tilde_gate(const std::optional<std::filesystem::path>& exe);
Check test_self_contained();
Check test_vek_dirs_present();
}  // namespace system

namespace runtime {
Check test_bash_timeouts();
Check test_provider_errors();
}  // namespace runtime

namespace network {
// Whether a TCP connection to 127.0.0.1:port opens within the time limit.
bool port_reachable(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(500));
Check test_or_bin_vs_var_nix_port();
Check ports_gate(std::uint16_t orbin_port, std::uint16_t varnix_port);
}  // namespace network

namespace computer {
Check test_cua_driver_ready();

// The layout of the Codex computer-use install, from the document built in.
struct Components {
  std::string install_dir;
  std::string expected_version;
  std::vector<std::string> executables;
};
Components builtin_components();
// Nothing when the install folder is absent; else the executables missing
// under it, in the document's order.
std::optional<std::vector<std::string>> probe(const Components& components);
Check test_codex_ready();
// `services_here`: whether the install's services can run on this platform.
Check codex_gate(const Components& components, bool services_here);
}  // namespace computer

}  // namespace vek::doctor::checks
