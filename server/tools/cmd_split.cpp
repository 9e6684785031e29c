// vnxm-tool split MODEL_DIR: writes the model's split folder (one shard per
// layer group) where the server looks for it; the path is the last line.
#include <cstdio>
#include <string>
#include <vector>

#include "server/tools/vnxm_tool.h"
#include "server/weights/model_config.h"
#include "server/wstream/arch_pack.h"
#include "server/wstream/split.h"

namespace vnxt {
namespace {

int run_split(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: vnxm-tool split MODEL_DIR");
  const std::string& model_dir = args[0];
  const vnxp::ModelConfig config = vnxp::load_config(model_dir);
  const vnxp::LayerLayout layout = vnxp::detect_stream_capability(config, vnxp::default_arch_packs_dir());
  // A split the server would never stream from is refused up front.
  if (!layout.streamable) return fail(layout.reason);
  const std::string out = vnxp::split_dir_for(model_dir);
  const vnxp::SplitReport r = vnxp::split_checkpoint(model_dir, out, layout);
  std::printf("groups: %zu\n", r.groups.size());
  std::printf("bytes:  %llu\n", static_cast<unsigned long long>(r.total_bytes));
  std::printf("%s\n", r.out_dir.c_str());
  return 0;
}

const CommandRegistrar kSplit("split", "MODEL_DIR", run_split);

}  // namespace
}  // namespace vnxt
