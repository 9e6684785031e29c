// vnxm-tool plan MODEL_DIR --target BPW: the quantization plan for a model
// folder's safetensors tensors, as TOML on standard output. Only the files'
// headers are read (names and shapes); `num_layers` comes from config.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/json/json.h"
#include "server/quant/plan.h"
#include "server/tools/model_folder.h"
#include "server/tools/vnxm_tool.h"
#include "server/weights/safetensors.h"

namespace vnxt {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxConfigBytes = 4u << 20;

// Opens a file the caller named after resolving links, refusing anything but
// a regular file; the resolved path is opened without following a link
// swapped in since.
int open_regular(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) throw std::runtime_error("cannot resolve " + path.string() + ": " + ec.message());
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st{};
  // The check is made on the open descriptor, so it describes the very file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path.string() + " is not a regular file");
  }
  return fd;
}

// Loops because read may return fewer bytes than asked; a zero return is end of file, reached
// before n bytes arrived.
void read_exact(int fd, char* buf, size_t n, const fs::path& path) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error(path.string() + ": file is shorter than its header says");
    got += static_cast<size_t>(r);
  }
}

// Closes a descriptor when the scope ends.
struct Fd {
  // Copying an Fd would close the descriptor twice, so it stays a local of the function that
  // opened it.
  int fd;
  ~Fd() { ::close(fd); }
};

std::string read_small_file(const fs::path& path, size_t limit) {
  const Fd f{open_regular(path)};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("cannot read " + path.string());
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    // Checked after each chunk, so the text passes the limit by at most one 64 KiB buffer before
    // this throws; a file of exactly limit bytes is accepted.
    if (out.size() > limit) throw std::runtime_error(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  return out;
}

// The JSON header of a safetensors file.
vnxp::json::Value read_header(const fs::path& path) {
  const Fd f{open_regular(path)};
  unsigned char len_bytes[8];
  read_exact(f.fd, reinterpret_cast<char*>(len_bytes), 8, path);
  uint64_t len = 0;
  // The length is little-endian, so the highest byte goes in first: hex bytes 10 01 and six zeros
  // give 0x110, or 272.
  for (int i = 7; i >= 0; --i) len = (len << 8) | len_bytes[i];
  // The bound comes before the allocation, so a corrupt length cannot ask for a huge string.
  if (len > vnxp::safetensors::kMaxHeaderBytes) throw std::runtime_error(path.string() + ": implausibly large header");
  std::string text(len, '\0');
  read_exact(f.fd, text.data(), len, path);
  vnxp::json::Value v = vnxp::json::parse(text);
  if (v.kind != vnxp::json::Kind::Object) throw std::runtime_error(path.string() + ": header is not a JSON object");
  return v;
}

// Zero passes; a negative or non-integral number throws with the tensor's name.
int64_t dim_of(const vnxp::json::Value& d, const std::string& tensor) {
  if (d.kind != vnxp::json::Kind::Number || !d.integral || d.integer < 0) {
    throw std::runtime_error("tensor \"" + tensor + "\" has a dimension that is not a count");
  }
  return d.integer;
}

// Flattens each tensor of every shard to rows by columns, taking the files in the name order
// safetensors_files gives.
std::vector<vnxp::QTensorInfo> tensor_infos(const fs::path& dir) {
  std::vector<vnxp::QTensorInfo> out;
  const std::vector<fs::path> files = safetensors_files(dir);
  for (const fs::path& file : files) {
    const vnxp::json::Value header = read_header(file);
    for (const auto& [name, entry] : header.object) {
      // This key holds the file's free-form notes, not a tensor.
      if (name == "__metadata__") continue;
      const vnxp::json::Value& shape = entry["shape"];
      if (shape.kind != vnxp::json::Kind::Array) throw std::runtime_error(file.string() + ": a tensor has no shape");
      vnxp::QTensorInfo t{name, 1, 1};
      for (size_t i = 0; i < shape.array.size(); ++i) {
        const int64_t d = dim_of(shape.array[i], name);
        // The first dimension becomes the rows and the others multiply into the columns:
        // [64,3,7,7] gives 64 by 147, [128] gives 128 by 1, and a scalar stays 1 by 1.
        int64_t& slot = i == 0 ? t.rows : t.cols;
        if (__builtin_mul_overflow(slot, d, &slot)) throw std::runtime_error("tensor shape too large");
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Returns 0 when config.json is absent or holds no usable count; a config that is too large or
// cannot be read throws instead.
int num_layers_of(const fs::path& dir) {
  const fs::path config = dir / "config.json";
  std::error_code ec;
  if (!fs::exists(config, ec)) return 0;
  const vnxp::json::Value v = vnxp::json::parse(read_small_file(config, kMaxConfigBytes));
  // The top level wins; text_config is consulted only when the count there is missing or out of
  // range.
  for (const vnxp::json::Value* c : {&v, &v["text_config"]}) {
    const vnxp::json::Value& n = (*c)["num_hidden_layers"];
    if (n.kind == vnxp::json::Kind::Number && n.integral && n.integer >= 0 && n.integer <= INT32_MAX) {
      return static_cast<int>(n.integer);
    }
  }
  return 0;
}

int run_plan(const std::vector<std::string>& args) {
  std::string dir;
  std::string target_text;
  for (size_t i = 0; i < args.size(); ++i) {
    // A --target with nothing after it falls through to the error branch, because it starts with
    // dashes.
    if (args[i] == "--target" && i + 1 < args.size()) {
      target_text = args[++i];
    } else if (dir.empty() && !args[i].starts_with("--")) {
      dir = args[i];
    } else {
      return fail("plan: unexpected argument \"" + args[i] + "\" (usage: plan MODEL_DIR --target BPW)");
    }
  }
  if (dir.empty() || target_text.empty()) return fail("plan: usage: plan MODEL_DIR --target BPW");
  double target = 0;
  const auto [end, ec] = std::from_chars(target_text.data(), target_text.data() + target_text.size(), target);
  // The whole text must be consumed, so 4.5x is refused, and the finite test is needed because
  // from_chars also accepts inf and nan.
  if (ec != std::errc() || end != target_text.data() + target_text.size() || !std::isfinite(target) || target <= 0) {
    return fail("plan: --target must be a positive number of bits per weight");
  }
  const std::vector<vnxp::QTensorInfo> tensors = tensor_infos(dir);
  const vnxp::QuantPlan plan = vnxp::author_plan_select(tensors, num_layers_of(dir), target);
  const std::string text = vnxp::plan_to_toml(plan);
  // Standard output is buffered, so a full disk may show only at the flush; without it the verb
  // could report success for a lost plan.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail("plan: cannot write standard output");
  }
  return 0;
}

const CommandRegistrar reg("plan", "MODEL_DIR --target BPW", run_plan);

}  // namespace
}  // namespace vnxt
