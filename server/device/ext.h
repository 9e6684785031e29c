// The native extension gate: an optional shared library of precompiled
// kernels (VAR_NIX_NATIVE_EXT), accepted only when it answers the ABI
// handshake `vnxm_ext_abi_version` with this program's version and exports
// the symbols a caller needs. The environment is read once per process, and
// a configured library that fails its probe is reported by one "[varnix] "
// line on standard error. VNXM_NATIVE_EXT_DISPATCH=0 turns it off.
#pragma once

#include <string>
#include <vector>

namespace vnxp::ext {

inline constexpr unsigned int kAbiVersion = 1;

struct ProbeResult {
  bool ok = false;
  std::string message;
  std::vector<std::string> missing;  // only for the missing-symbols refusal
  unsigned int abi_version = 0;      // as reported by the library; 0 when never asked
  void* handle = nullptr;            // set only when ok; never closed
};

enum class SymbolSource { Stock = 0, Extension = 1, Missing = 2 };

// Whether native dispatch may serve a caller needing `required`. The first
// call decides the gate (and probes with its list); later calls re-check
// their own list against the accepted library.
bool native_dispatch_allowed(const std::vector<std::string>& required);
// The stored outcome; read it after the gate is decided.
const ProbeResult& gate_result();
// Returns the gate to undecided (an open library stays loaded).
void reset_gate_for_tests();

ProbeResult probe(const std::string& path, const std::vector<std::string>& required, unsigned int abi_version);

bool stock_has_symbol(const char* name);
bool ext_has_symbol(void* handle, const char* name);
SymbolSource find_symbol(void* handle, const char* name);
// The required names, in order, that neither the running program nor the
// library (when not null) exports.
std::vector<std::string> missing_symbols(void* handle, const std::vector<std::string>& required);

namespace detail {
// Loads the library and checks its version; ok stays false (the probe
// completes it), with the handle set when the version matched.
ProbeResult open_and_verify_abi(const std::string& path, unsigned int abi_version);
ProbeResult fail(std::string reason);
}  // namespace detail

}  // namespace vnxp::ext
