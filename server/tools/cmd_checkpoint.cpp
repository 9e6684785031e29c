// vnxm-tool checkpoint MODEL_DIR OUT --model-id ID: every tensor of a model
// folder's safetensors files, read by the native reader, written in name
// order into one tensor checkpoint. vnxm-tool checkpoint-list FILE: the
// checkpoint read back tensor by tensor (name, dtype, dimensions, bytes).
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/checkpoint/checkpoint.h"
#include "server/tools/model_folder.h"
#include "server/tools/vnxm_tool.h"
#include "server/weights/safetensors.h"

namespace vnxt {
namespace {

// Replaces control characters, so a name from a file or argument cannot break the output lines or
// drive the terminal. The cast keeps bytes from 0x80 up, which may be negative as char, from
// counting as control characters, so UTF-8 names survive.
std::string printable(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

int run_checkpoint(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::string model_id;
  bool have_id = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A final `--model-id` with no value falls through to the unexpected-option error. If the
    // option is repeated, the last value is used.
    if (args[i] == "--model-id" && i + 1 < args.size()) {
      model_id = args[++i];
      have_id = true;
    } else if (!args[i].starts_with("--")) {
      positional.push_back(args[i]);
    } else {
      return fail("checkpoint: unexpected option \"" + printable(args[i]) + "\"");
    }
  }
  if (positional.size() != 2 || !have_id) return fail("checkpoint: usage: checkpoint MODEL_DIR OUT --model-id ID");
  std::map<std::string, vnxp::Tensor> tensors;  // name order
  for (const auto& file : safetensors_files(positional[0])) {
    for (auto& [name, tensor] : vnxp::load_safetensors(file.string())) {
      // A name found twice ends the command before the checkpoint is written.
      if (!tensors.emplace(name, std::move(tensor)).second) {
        return fail("checkpoint: tensor \"" + printable(name) + "\" occurs in more than one file");
      }
    }
  }
  std::vector<std::pair<std::string, const vnxp::Tensor*>> list;
  list.reserve(tensors.size());
  // The list points into the map and does not own the tensors, so the map must stay alive and
  // unchanged until the save is done.
  for (const auto& [name, tensor] : tensors) list.emplace_back(name, &tensor);
  vnxp::save_checkpoint(positional[1], list, model_id);
  std::printf("wrote %zu tensors to %s\n", list.size(), printable(positional[1]).c_str());
  return 0;
}

int run_checkpoint_list(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("--")) return fail("checkpoint-list: usage: checkpoint-list FILE");
  const vnxp_proto::CheckpointProto cp = vnxp::load_checkpoint(args[0]);
  std::printf("model_id %s\n", printable(cp.model_id()).c_str());
  for (const vnxp_proto::TensorProto& m : cp.tensors()) {
    const vnxp::Tensor t = vnxp::tensor_from_proto(m);
    std::string dims = "[";
    // Gives `[2,3]` for a 2 by 3 tensor and `[]` for one without dimensions.
    for (size_t i = 0; i < t.shape.size(); ++i) dims += (i ? "," : "") + std::to_string(t.shape[i]);
    dims += "]";
    std::printf("%s %s %s %zu\n", printable(m.name()).c_str(), vnxp::dtype_name(t.dtype), dims.c_str(), t.nbytes());
  }
  return 0;
}

// The constructors of these objects run during static initialization and receive each command's
// name, usage text and handler.
const CommandRegistrar reg("checkpoint", "MODEL_DIR OUT --model-id ID", run_checkpoint);
const CommandRegistrar reg_list("checkpoint-list", "FILE", run_checkpoint_list);

}  // namespace
}  // namespace vnxt
