// vnxm-tool ext-probe [SYMBOL...]: asks the native extension gate, under
// this process's environment, whether native dispatch is allowed for the
// named symbols; prints the gate's message and exits 0 only when allowed.
#include <cstdio>
#include <string>
#include <vector>

#include "server/device/ext.h"
#include "server/tools/vnxm_tool.h"

namespace vnxt {
namespace {

int run_ext_probe(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.starts_with("-")) return fail("ext-probe: unexpected option \"" + a + "\" (usage: ext-probe [SYMBOL...])");
  }
  const bool allowed = vnxp::ext::native_dispatch_allowed(args);
  std::string message = vnxp::ext::gate_result().message;
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  // The gate has already written its "[varnix] " line for a configured
  // library it refused; the stored message goes to standard output either way.
  std::printf("%s\n", message.c_str());
  return allowed ? 0 : 1;
}

const CommandRegistrar reg("ext-probe", "[SYMBOL...]", run_ext_probe);

}  // namespace
}  // namespace vnxt
