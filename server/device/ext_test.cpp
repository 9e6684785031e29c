/*
 * Runs the gate and the probe against real libraries built from the fixture, and against paths
 * that are no library. The table test sets both environment variables for each row, asks the gate
 * twice and compares the stored result and the captured standard error. Because the gate remembers
 * its decision for the whole process, tests that use it reset it first and again at the end; the
 * others call probe() directly and leave it alone.
 */
#include "server/device/ext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vnxp::ext {
namespace {

// Spelled out here so that a change of wording in the gate shows up as a failure. The space after
// \x94 also ends the hex escape, which would otherwise swallow the f of "falling".
const std::string kSuffix =
    " \xE2\x80\x94 falling back to JIT kernels (unset VAR_NIX_NATIVE_EXT or set VNXM_NATIVE_EXT_DISPATCH=0 to silence)";

// Sets a variable for one scope, or unsets it when the value is null, and puts the earlier state
// back at the end. The name is kept as a pointer, so it must outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv that follows may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file that is no library at all.
std::string not_a_library() {
  // Written once per process; the process id in the name keeps parallel runs apart.
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / ("ext_not_a_lib_" + std::to_string(getpid()) + ".so")).string();
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is used.
    std::ofstream(p) << "this is text, not an ELF object\n";
    return p;
  }();
  return path;
}

struct GateCase {
  const char* what;
  const char* dispatch;  // VNXM_NATIVE_EXT_DISPATCH
  // No value leaves the variable unset, while an empty string sets it to nothing; the gate must
  // treat both as unconfigured.
  std::optional<std::string> path;  // VAR_NIX_NATIVE_EXT
  std::vector<std::string> required;
  bool allowed;
  std::string message;
  bool logs;
  std::vector<std::string> missing;
  unsigned int abi;
};

TEST(ExtGate, CasesFromTheEnvironment) {
  const std::string good = EXT_FIXTURE_good, abi2 = EXT_FIXTURE_abi2, old = EXT_FIXTURE_nohandshake;
  const std::string absent = "/nonexistent/dir/libnone.so";
  const std::string disabled =
      "native extension dispatch disabled (VNXM_NATIVE_EXT_DISPATCH=0) \xE2\x80\x94 JIT path";
  const std::string unconfigured = "no native extension configured (VAR_NIX_NATIVE_EXT unset) \xE2\x80\x94 JIT path";
  // In the last row strlen sits between two absent names and must not be listed, since the program
  // itself provides it. The mismatch row still expects version 2, as the library did answer.
  const GateCase cases[] = {
      {"disabled even with a good library", "0", good, {}, false, disabled, false, {}, 0},
      {"unset path", nullptr, std::nullopt, {}, false, unconfigured, false, {}, 0},
      {"empty path", "1", "", {}, false, unconfigured, false, {}, 0},
      {"00 does not disable", "00", good, {"vnxm_fixture_kernel"}, true,
       "native extension probed OK at '" + good + "' (ABI v1)", false, {}, 1},
      {"empty dispatch does not disable", "", good, {}, true, "native extension probed OK at '" + good + "' (ABI v1)",
       false, {}, 1},
      {"not found", nullptr, absent, {}, false, "native extension not found at '" + absent + "'" + kSuffix, true, {}, 0},
      {"no handshake", nullptr, old, {}, false,
       "native extension at '" + old + "' predates the ABI handshake (missing vnxm_ext_abi_version)" + kSuffix, true, {},
       0},
      {"ABI 2", nullptr, abi2, {}, false,
       "native extension ABI mismatch at '" + abi2 + "': built for v2, this binary speaks v1" + kSuffix, true, {}, 2},
      {"missing symbols", nullptr, good, {"a_vnxm_absent", "strlen", "b_vnxm_absent"}, false,
       "native extension at '" + good + "' is missing required symbols: a_vnxm_absent, b_vnxm_absent" + kSuffix, true,
       {"a_vnxm_absent", "b_vnxm_absent"}, 1},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_gate_for_tests();
    EnvVar d("VNXM_NATIVE_EXT_DISPATCH", c.dispatch);
    EnvVar p("VAR_NIX_NATIVE_EXT", c.path ? c.path->c_str() : nullptr);
    // The capture spans both calls, so a line logged twice would fail the comparison below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(native_dispatch_allowed(c.required), c.allowed);
    EXPECT_EQ(native_dispatch_allowed(c.required), c.allowed);  // a second call logs nothing more
    const std::string err = testing::internal::GetCapturedStderr();
    const ProbeResult& r = gate_result();
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.ok, c.allowed);
    EXPECT_EQ(r.missing, c.missing);
    EXPECT_EQ(r.abi_version, c.abi);
    EXPECT_EQ(r.handle != nullptr, c.allowed);
    EXPECT_EQ(err, c.logs ? "[varnix] " + c.message + "\n" : "");
  }
  reset_gate_for_tests();
}

TEST(ExtGate, NotALibraryFailsToLoadNamingThePath) {
  const ProbeResult r = probe(not_a_library(), {}, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("native extension failed to load: ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find(not_a_library()), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("this is text"), std::string::npos) << "file content echoed";
  EXPECT_TRUE(r.message.ends_with(kSuffix));
  // Reached through a link, the message names the path the user gave.
  const std::string link = not_a_library() + ".link.so";
  // create_symlink throws if the name is taken, for instance by a link left from an interrupted
  // run.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(not_a_library(), link);
  const ProbeResult via_link = probe(link, {}, 1);
  std::filesystem::remove(link);
  EXPECT_NE(via_link.message.find("failed to load: " + link), std::string::npos) << via_link.message;
  // The colon is essential: the link's name begins with the target's path, so a search without it
  // would match the link itself. With it, "x.so:" is not found in "x.so.link.so:".
  EXPECT_EQ(via_link.message.find(not_a_library() + ":"), std::string::npos) << via_link.message;
  EXPECT_EQ(probe("", {}, 1).message, "no native extension path given" + kSuffix);
  const std::string dir = std::filesystem::temp_directory_path().string();
  // A directory passes the existence check and is refused by the regular-file check, before the
  // loader is asked.
  EXPECT_EQ(probe(dir, {}, 1).message, "native extension failed to load: not a regular file" + kSuffix);
}

TEST(ExtGate, LaterCallersAreCheckedAgainstTheAcceptedLibrary) {
  reset_gate_for_tests();
  EnvVar d("VNXM_NATIVE_EXT_DISPATCH", nullptr);
  EnvVar p("VAR_NIX_NATIVE_EXT", EXT_FIXTURE_good);
  EXPECT_TRUE(native_dispatch_allowed({"vnxm_fixture_kernel"}));
  // The refusal concerns this list alone; the stored result must stay ok, so that the next caller
  // can still be served.
  EXPECT_FALSE(native_dispatch_allowed({"vnxm_fixture_kernel", "nowhere_vnxm_symbol"}));
  EXPECT_TRUE(gate_result().ok);
  EXPECT_TRUE(native_dispatch_allowed({"strlen"}));  // the program's own symbol never counts as missing
  reset_gate_for_tests();
}

TEST(ExtSymbols, SourcesInOrder) {
  const ProbeResult r = probe(EXT_FIXTURE_good, {}, 1);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(find_symbol(r.handle, "strlen"), SymbolSource::Stock);
  EXPECT_EQ(find_symbol(r.handle, "vnxm_fixture_kernel"), SymbolSource::Extension);
  // With no library to ask, a name the program lacks counts as missing instead of causing a
  // failure.
  EXPECT_EQ(find_symbol(nullptr, "vnxm_fixture_kernel"), SymbolSource::Missing);
  EXPECT_FALSE(ext_has_symbol(nullptr, "strlen"));
  EXPECT_EQ(missing_symbols(nullptr, {"strlen", "vnxm_fixture_kernel", "x_vnxm"}),
            (std::vector<std::string>{"vnxm_fixture_kernel", "x_vnxm"}));
}

}  // namespace
}  // namespace vnxp::ext
