/*
 * Converts tensors to and from protobuf messages and moves whole checkpoints to and from disk.
 * Saving copies every tensor into one message, serialises it to a string, writes that to a
 * temporary file in the target's folder and renames it into place. Loading checks the opened file
 * and parses it, but stops at the message: callers rebuild tensors singly through
 * tensor_from_proto, which checks shape, type and data length against each other. Failures surface
 * as std::runtime_error.
 */
#include "server/checkpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace vnxp {

// The switch has no default, so a value outside the enumerators falls through to "?".
const char* dtype_name(DType t) {
  switch (t) {
    case DType::F32: return "F32";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
    case DType::Q4_0: return "Q4_0";
    case DType::Q8_0: return "Q8_0";
    case DType::Q4_K: return "Q4_K";
  }
  return "?";
}

vnxp_proto::TensorProto tensor_to_proto(const Tensor& tensor, const std::string& name) {
  vnxp_proto::TensorProto m;
  m.set_name(name);
  const auto d = static_cast<uint8_t>(tensor.dtype);
  // Types 1 to 5 pass through by number, so DType and its protobuf counterpart must keep equal
  // values. Zero and unknown values, such as 9, are written as F32.
  m.set_dtype(d >= 1 && d <= 5 ? static_cast<vnxp_proto::DType>(d) : vnxp_proto::F32);
  for (size_t dim : tensor.shape) m.add_shape(dim);
  if (tensor.nbytes() > 0 && tensor.data_ptr() != nullptr) {
    m.set_data(static_cast<const char*>(tensor.data_ptr()), tensor.nbytes());
  }
  return m;
}

Tensor tensor_from_proto(const vnxp_proto::TensorProto& message) {
  std::vector<size_t> shape(message.shape().begin(), message.shape().end());
  // The unsigned cast turns a negative value into a large one, so the single comparison catches
  // both ends: 7 and -1 both read as F32.
  const auto raw = static_cast<uint32_t>(message.dtype());
  const DType dtype = raw < 6 ? static_cast<DType>(raw) : DType::F32;
  size_t count = 1;  // the empty shape of a scalar: one element
  for (size_t d : shape) {
    if (__builtin_mul_overflow(count, d, &count)) throw std::runtime_error("tensor_from_proto: shape too large");
  }
  size_t bytes = 0;
  // The product can overflow even where the count did not: one dimension of 2^62 fits, but four
  // bytes for each element makes 2^64. Only the overflow matters here; the real size comes from
  // the tensor.
  if (__builtin_mul_overflow(count, size_t{4}, &bytes)) throw std::runtime_error("tensor_from_proto: shape too large");
  // Every element type takes at least half a byte per element (the 4-bit
  // block formats), so a shape far beyond the data cannot match it; refuse
  // before allocating for it.
  if (count / 2 > message.data().size() + 256) throw std::runtime_error("tensor_from_proto: data size mismatch");
  // The exact size is known only once the tensor exists, because block formats round up: 300 Q8_0
  // elements take ten blocks of 34 bytes, 340 in all.
  Tensor t(std::move(shape), dtype);
  if (message.data().size() != t.nbytes()) throw std::runtime_error("tensor_from_proto: data size mismatch");
  if (t.nbytes() > 0) std::memcpy(t.data_ptr(), message.data().data(), t.nbytes());
  return t;
}

namespace {

// A new file beside `target`, opened exclusively; its name is returned.
int create_beside(const std::filesystem::path& target, std::string& name) {
  std::random_device rd;
  // A bare file name has an empty parent, so "." stands in. The temporary file must share the
  // target's folder because rename cannot cross file systems.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(rd()))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Only a name that is already taken is worth another random suffix; other errors end the
    // search at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Loops because write may accept only part of the data. Interrupted calls are retried, and a
// return of zero counts as failure so the loop cannot spin.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void save_checkpoint(const std::string& path, const std::vector<std::pair<std::string, const Tensor*>>& tensors,
                     const std::string& model_id) {
  vnxp_proto::CheckpointProto cp;
  cp.set_model_id(model_id);
  for (const auto& [name, tensor] : tensors) *cp.add_tensors() = tensor_to_proto(*tensor, name);
  std::string bytes;
  if (!cp.SerializeToString(&bytes)) throw std::runtime_error("save_checkpoint: serialize failed");

  // A link at the target is followed once: the file it names is replaced.
  std::filesystem::path target(path);
  std::error_code ec;
  // Renaming onto a link would replace the link itself, so the path is switched to the file behind
  // it. If it cannot be resolved, the given path stays.
  if (std::filesystem::is_symlink(target, ec)) {
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  std::string tmp;
  const int fd = create_beside(target, tmp);
  if (fd < 0) throw std::runtime_error("save_checkpoint: serialize failed");
  const bool ok = write_all(fd, bytes);
  // Closed even after a failed write, so the descriptor is not leaked; close can also report a
  // delayed write error, which must stop the rename.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("save_checkpoint: serialize failed");
  }
}

vnxp_proto::CheckpointProto load_checkpoint(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  const int fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  std::free(real);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is parsed. A directory can be opened read-only and is refused here.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path + " is not a regular file");
  }
  if (st.st_size > INT_MAX) {
    ::close(fd);
    throw std::runtime_error(path + " is larger than a checkpoint can be (2 GiB)");
  }
  vnxp_proto::CheckpointProto cp;
  // Zero bytes form a valid message, so an empty file loads as a checkpoint with no tensors.
  const bool ok = cp.ParseFromFileDescriptor(fd);
  ::close(fd);
  if (!ok) throw std::runtime_error(path + " is not a tensor checkpoint");
  return cp;
}

}  // namespace vnxp
