// vnxm-tool op NAME IN OUT: runs one registered device op. Its inputs are
// the tensors in0, in1, ... of the safetensors file IN; its output out0 is
// written to the safetensors file OUT (beside it first, then renamed).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/device/ops.h"
#include "server/tools/vnxm_tool.h"
#include "server/weights/safetensors.h"

namespace vnxt {
namespace {

const char* st_dtype(vnxp::DType t) {
  switch (t) {
    case vnxp::DType::F16: return "F16";
    case vnxp::DType::BF16: return "BF16";
    case vnxp::DType::F32: return "F32";
    default: return "U8";
  }
}

// The output the op writes, shaped from its inputs.
vnxp::Tensor output_shaped_for(const std::string& op, const std::vector<vnxp::Tensor*>& in) {
  const vnxp::Tensor& x = *in[0];
  if (op == "matmul") {
    // Two matrices of m by k and k by n give m by n: shapes [2,3] and [3,4] make [2,4]. The inner
    // sizes are not compared here. Other inputs get an empty output, since their shapes may lack
    // the entries read below.
    if (in.size() >= 2 && x.shape.size() == 2 && in[1]->shape.size() == 2) {
      return vnxp::Tensor({x.shape[0], in[1]->shape[1]}, vnxp::DType::F32);
    }
    return vnxp::Tensor({0}, vnxp::DType::F32);
  }
  if (op.ends_with("_dequant")) return vnxp::Tensor({x.numel()}, vnxp::DType::F32);
  return vnxp::Tensor(x.shape, x.dtype);
}

// The same, zeroed: whatever an op leaves unwritten is written out as
// zeros, never as the heap's earlier bytes.
vnxp::Tensor output_for(const std::string& op, const std::vector<vnxp::Tensor*>& in) {
  vnxp::Tensor out = output_shaped_for(op, in);
  if (out.nbytes() > 0) std::memset(out.data_ptr(), 0, out.nbytes());
  return out;
}

// Builds the whole file in memory and writes it under a temporary name that is renamed only once
// complete, so a failed write leaves an older file at the path as it was.
void write_safetensors(const std::string& path, const std::string& name, const vnxp::Tensor& t) {
  std::string header = "{\"" + name + "\":{\"dtype\":\"" + st_dtype(t.dtype) + "\",\"shape\":[";
  for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
  // Offsets count from the end of the header, so the only tensor starts at 0 and ends at its byte
  // count.
  header += "],\"data_offsets\":[0," + std::to_string(t.nbytes()) + "]}}";
  while (header.size() % 8 != 0) header += ' ';
  std::string bytes(8, '\0');
  // The length comes first, as eight little-endian bytes, and includes the padding spaces: 80 is
  // stored as 0x50 and seven zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  bytes += header;
  if (t.nbytes() > 0) bytes.append(static_cast<const char*>(t.data_ptr()), t.nbytes());

  const std::filesystem::path target(path);
  // The temporary file goes in the target's own folder because rename cannot cross file systems.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(rd()))).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a name collision is worth another random name; other errors end the loop with errno
    // kept for the message.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A short write just advances the position; a zero result counts as failure so the loop cannot
    // spin.
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // The close stands first in the expression so that the descriptor is released even after a
  // failed write, and its own error counts too.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

int run_op(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail("op: usage: op NAME IN OUT");
  const std::string& name = args[0];
  if (!vnxp::OpRegistry::instance().has(name)) {
    std::string shown = name;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return fail("OpRegistry: unknown op '" + shown + "'");
  }
  std::unordered_map<std::string, vnxp::Tensor> file = vnxp::load_safetensors(args[1]);
  std::vector<vnxp::Tensor*> inputs;
  for (size_t i = 0;; ++i) {
    // Numbering must have no gap: with in0, in1 and in3 in the file, the op gets two inputs.
    const auto it = file.find("in" + std::to_string(i));
    if (it == file.end()) break;
    // These point into the map, so it must outlive the dispatch.
    inputs.push_back(&it->second);
  }
  if (inputs.empty()) return fail("op: " + args[1] + " holds no tensor in0");
  vnxp::Tensor out = output_for(name, inputs);
  std::vector<vnxp::Tensor*> outputs{&out};
  vnxp::OpRegistry::instance().dispatch(name, inputs, outputs);
  write_safetensors(args[2], "out0", out);
  const vnxp::DispatchRecord& r = vnxp::last_dispatch();
  std::printf("%s: %zux%zux%zu groups of %zux%zux%zu threads\n", r.kernel.c_str(), r.groups[0], r.groups[1],
              r.groups[2], r.threads[0], r.threads[1], r.threads[2]);
  return 0;
}

const CommandRegistrar reg("op", "NAME IN OUT", run_op);

}  // namespace
}  // namespace vnxt
