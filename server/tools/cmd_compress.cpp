// vnxm-tool compress MODEL_DIR --format int8|nf4: writes the .qz shards of
// the model's split folder and prints how many bytes they take beside the
// plain shards.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/tools/vnxm_tool.h"
#include "server/weights/model_config.h"
#include "server/wstream/arch_pack.h"
#include "server/wstream/compress.h"
#include "server/wstream/split.h"

namespace vnxt {
namespace {

int run_compress(const std::vector<std::string>& args) {
  std::string model_dir, format_name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--format" && i + 1 < args.size()) {
      format_name = args[++i];
    } else if (model_dir.empty() && !args[i].starts_with("--")) {
      model_dir = args[i];
    } else {
      return fail("usage: vnxm-tool compress MODEL_DIR --format int8|nf4");
    }
  }
  vnxp::CompressFormat format = vnxp::CompressFormat::None;
  if (model_dir.empty() || !vnxp::parse_compress_name(format_name, format) || format == vnxp::CompressFormat::None)
    return fail("usage: vnxm-tool compress MODEL_DIR --format int8|nf4");
  const vnxp::ModelConfig config = vnxp::load_config(model_dir);
  const vnxp::LayerLayout layout = vnxp::detect_stream_capability(config, vnxp::default_arch_packs_dir());
  if (!layout.streamable) return fail(layout.reason);
  const std::string split = vnxp::split_dir_for(model_dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(split, ec))
    return fail("no split folder at " + split + " (run vnxm-tool split " + model_dir + " first)");
  // The server reads the .qz shards only from a folder it trusts and that
  // was made from the model's weights as they are now.
  if (std::string why = vnxp::split_folder_problem(split); !why.empty()) return fail("split folder refused: " + why);
  if (std::string why = vnxp::stale_split_problem(split, model_dir); !why.empty())
    return fail("split folder refused: " + why);
  const vnxp::CompressReport r = vnxp::compress_split(split, layout, config, format);
  const double ratio = r.source_bytes > 0 ? static_cast<double>(r.compressed_bytes) / static_cast<double>(r.source_bytes) : 0;
  std::printf("format:     %s\n", vnxp::compress_name(format));
  std::printf("groups:     %zu\n", r.groups.size());
  std::printf("plain:      %llu bytes\n", static_cast<unsigned long long>(r.source_bytes));
  std::printf("compressed: %llu bytes (%.1f%% of plain)\n", static_cast<unsigned long long>(r.compressed_bytes),
              ratio * 100.0);
  std::printf("%s\n", split.c_str());
  return 0;
}

const CommandRegistrar kCompress("compress", "MODEL_DIR --format int8|nf4", run_compress);

}  // namespace
}  // namespace vnxt
