/*
 * Decides whether kernels from an optional shared library may be used, and remembers the answer.
 * The first native_dispatch_allowed call reads the environment and, if a path is set, runs
 * probe(), which opens the library, compares versions and then looks up the required symbols. The
 * outcome is kept in one Gate behind a mutex, and later calls just check their own symbols against
 * the stored handle. Refusals inside the probe are built by detail::fail, so they share one ending
 * and carry no handle.
 */
#include "server/device/ext.h"

#include <dlfcn.h>
#include <link.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vnxp::ext {

namespace {

// Held through the whole probe, so concurrent first callers wait for one decision. It is not
// recursive: code that runs while the library loads must not call back into the gate.
std::mutex g_mu;

struct Gate {
  bool decided = false;
  bool logged = false;
  ProbeResult result;
};

Gate& gate() {
  static Gate g;
  return g;
}

// Text bound for a terminal: control characters become '?'.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below, turning
    // the em dash into question marks.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

const char kEmDash[] = "\xE2\x80\x94";

}  // namespace

namespace detail {

ProbeResult fail(std::string reason) {
  ProbeResult r;
  r.message = std::move(reason) + " " + kEmDash +
              " falling back to JIT kernels (unset VAR_NIX_NATIVE_EXT or set VNXM_NATIVE_EXT_DISPATCH=0 to silence)";
  return r;
}

ProbeResult open_and_verify_abi(const std::string& path, unsigned int abi_version) {
  if (path.empty()) return fail("no native extension path given");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("native extension not found at '" + path + "'");

  // Resolve links first and load the resolved absolute path (a bare name
  // would send the loader searching its library path); then make sure the
  // object the loader mapped is the regular file that was looked at.
  char* real_c = ::realpath(path.c_str(), nullptr);
  if (real_c == nullptr) return fail("native extension not found at '" + path + "'");
  const std::string real = real_c;
  std::free(real_c);
  // This second stat describes the resolved file; its device and inode numbers are what the loaded
  // object is compared with further down.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("native extension failed to load: not a regular file");
  }
  // RTLD_NOW makes unresolved functions fail here instead of at a kernel's first call. RTLD_LOCAL
  // keeps the library's symbols out of the global scope; otherwise stock_has_symbol would find
  // them and report them as the program's own.
  void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    std::string text = err ? err : "unknown dlopen error";
    // The loader names the resolved path; the user named `path`.
    for (size_t at = 0; (at = text.find(real, at)) != std::string::npos; at += path.size()) {
      text.replace(at, real.size(), path);
    }
    return fail("native extension failed to load: " + text);
  }
  struct link_map* map = nullptr;
  struct stat loaded{};
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || ::stat(map->l_name, &loaded) != 0 ||
      loaded.st_dev != st.st_dev || loaded.st_ino != st.st_ino) {
    return fail("native extension at '" + path + "' changed while it was loaded");
  }
  using VersionFn = unsigned int (*)();
  auto version = reinterpret_cast<VersionFn>(::dlsym(handle, "vnxm_ext_abi_version"));
  if (version == nullptr) {
    return fail("native extension at '" + path + "' predates the ABI handshake (missing vnxm_ext_abi_version)");
  }
  const unsigned int reported = version();
  // Versions must be equal; a newer library is refused just like an older one.
  if (reported != abi_version) {
    ProbeResult r = fail("native extension ABI mismatch at '" + path + "': built for v" + std::to_string(reported) +
                         ", this binary speaks v" + std::to_string(abi_version));
    r.abi_version = reported;
    return r;
  }
  ProbeResult r;
  r.handle = handle;
  r.abi_version = reported;
  return r;
}

}  // namespace detail

bool stock_has_symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name) != nullptr; }

bool ext_has_symbol(void* handle, const char* name) { return handle != nullptr && ::dlsym(handle, name) != nullptr; }

SymbolSource find_symbol(void* handle, const char* name) {
  // The program's own symbol wins even when the library exports the same name.
  if (stock_has_symbol(name)) return SymbolSource::Stock;
  if (ext_has_symbol(handle, name)) return SymbolSource::Extension;
  return SymbolSource::Missing;
}

std::vector<std::string> missing_symbols(void* handle, const std::vector<std::string>& required) {
  std::vector<std::string> out;
  for (const std::string& name : required) {
    if (find_symbol(handle, name.c_str()) == SymbolSource::Missing) out.push_back(name);
  }
  return out;
}

ProbeResult probe(const std::string& path, const std::vector<std::string>& required, unsigned int abi_version) {
  ProbeResult r = detail::open_and_verify_abi(path, abi_version);
  if (r.handle == nullptr) return r;
  std::vector<std::string> missing = missing_symbols(r.handle, required);
  if (missing.empty()) {
    r.ok = true;
    r.message = "native extension probed OK at '" + path + "' (ABI v" + std::to_string(r.abi_version) + ")";
    return r;
  }
  std::string names;
  for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
  // Starting from a fresh refusal drops the handle, while the version is copied over because the
  // handshake did succeed.
  ProbeResult f = detail::fail("native extension at '" + path + "' is missing required symbols: " + names);
  f.missing = std::move(missing);
  f.abi_version = r.abi_version;
  return f;
}

bool native_dispatch_allowed(const std::vector<std::string>& required) {
  std::lock_guard lock(g_mu);
  Gate& g = gate();
  if (!g.decided) {
    g.decided = true;
    const char* dispatch = std::getenv("VNXM_NATIVE_EXT_DISPATCH");
    const char* path = std::getenv("VAR_NIX_NATIVE_EXT");
    // Just the exact text "0" disables; "00" and an empty value go on to the path check.
    if (dispatch != nullptr && std::strcmp(dispatch, "0") == 0) {
      g.result = ProbeResult{};
      g.result.message = std::string("native extension dispatch disabled (VNXM_NATIVE_EXT_DISPATCH=0) ") + kEmDash +
                         " JIT path";
    } else if (path == nullptr || *path == '\0') {
      g.result = ProbeResult{};
      g.result.message = std::string("no native extension configured (VAR_NIX_NATIVE_EXT unset) ") + kEmDash +
                         " JIT path";
    } else {
      // The first caller's list takes part in the decision: if one of its symbols is missing, the
      // gate stays closed for later callers too, whatever they need.
      g.result = probe(path, required, kAbiVersion);
      if (!g.result.ok && !g.logged) {
        g.logged = true;
        std::fprintf(stderr, "[varnix] %s\n", printable(g.result.message).c_str());
      }
    }
  }
  if (!g.result.ok) return false;
  return missing_symbols(g.result.handle, required).empty();
}

const ProbeResult& gate_result() {
  std::lock_guard lock(g_mu);
  return gate().result;
}

void reset_gate_for_tests() {
  // Clearing the logged flag as well lets the next failed probe print its line again.
  std::lock_guard lock(g_mu);
  Gate& g = gate();
  g.decided = false;
  g.logged = false;
  g.result = ProbeResult{};
}

}  // namespace vnxp::ext
