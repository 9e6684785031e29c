/*
 * Splits a safetensors checkpoint into one safetensors file per layer group and tells whether an
 * existing split still belongs to its model. split_checkpoint drives the work: it reads the source
 * headers, sorts tensors into groups by name, checks folder and disk space, then copies each
 * group's bytes into its own shard. A shard counts as finished only once its ".done" marker stands
 * beside it, so an interrupted run can continue. A source fingerprint stored in the folder ties
 * the shards to one set of weights; when it differs, the old files are cleared first. Small files
 * and shards alike are written under a ".tmp" name, synced and renamed.
 */
#include "server/wstream/split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/kv/private_dir.h"
#include "server/weights/file_trust.h"
#include "server/weights/safetensors.h"
#include "server/weights/weights.h"
#include "server/wstream/qz.h"

namespace vnxp {

namespace fs = std::filesystem;

namespace {

// Bytes per element of the safetensors dtypes the split copies.
int dtype_bytes(const std::string& d) {
  // A dtype outside this table gives 0, which read_st_header reports as an error. The widest entry
  // is 8 bytes, and the overflow check on shapes there relies on that.
  static const std::unordered_map<std::string, int> sizes = {
      {"BOOL", 1}, {"U8", 1}, {"I8", 1}, {"U16", 2}, {"I16", 2}, {"F16", 2}, {"BF16", 2},
      {"U32", 4},  {"I32", 4}, {"F32", 4}, {"U64", 8}, {"I64", 8}, {"F64", 8}};
  auto it = sizes.find(d);
  return it == sizes.end() ? 0 : it->second;
}

// Owns one file descriptor and closes it on every way out, exceptions included. Copying is deleted
// because two owners would close the same number twice. A negative value means the open failed or
// the descriptor was released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership so the caller can close the descriptor and see the result; the destructor
  // then does nothing.
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Reads exactly n bytes at an absolute offset without moving the file position. pread may return
// fewer bytes than asked, hence the loop. End of file before n bytes counts as failure.
bool read_exact(int fd, void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Writes at the descriptor's current position, so successive calls append one after another. A
// partial write continues where it stopped.
bool write_exact(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes a small file beside `path`, syncs it and renames it into place.
void write_small_file(const std::string& path, const std::string& text, const char* who) {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) throw std::runtime_error(fmt::format("{}: cannot create {}", who, tmp));
  // The order matters: the data is synced before the rename below, so the final name does not
  // appear ahead of its content. If the write or sync fails, close is not reached here and the Fd
  // destructor does it.
  if (!write_exact(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(fmt::format("{}: cannot write {}", who, tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error(fmt::format("{}: cannot rename {} to {}", who, tmp, path));
  }
}

}  // namespace

// Picks the first usable base: XDG_CACHE_HOME, then HOME with ".cache", then the temporary
// directory. Relative paths in the two variables are ignored, since they would depend on the
// working directory. Throws when ensure_private_dir refuses the folder.
std::string private_split_root() {
  fs::path base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    base = fs::path(h) / ".cache";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // The temporary directory is usually shared between users, so the user id in the name gives
    // each one a folder of their own.
    const fs::path root = base / ("varnix-splits-" + std::to_string(::getuid()));
    std::string why;
    if (!ensure_private_dir(root.string(), &why))
      throw std::runtime_error("split folder root " + root.string() + " refused: " + why);
    return root.string();
  }
  std::error_code ec;
  // The error is not examined here; ensure_private_dir below decides whether the root can be used.
  fs::create_directories(base, ec);
  const fs::path root = base / "varnix-splits";
  std::string why;
  if (!ensure_private_dir(root.string(), &why))
    throw std::runtime_error("split folder root " + root.string() + " refused: " + why);
  return root.string();
}


// Empty text means no objection; otherwise the text is the reason, which split_checkpoint puts in
// its exception.
std::string split_folder_problem(const std::string& split_dir) { return untrusted_folder_problem(split_dir); }

// Returns the sixteen hex digits recorded in the folder. A missing, unreadable or malformed record
// gives empty text, which callers treat as an unknown source.
std::string split_source_fingerprint(const std::string& split_dir) {
  const std::string path = split_dir + "/" + kSplitSourceFile;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return {};
  char buf[64];
  ssize_t n = -1;
  // One read is enough for sixteen digits and a newline; a shorter result fails the length check
  // below.
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Anything but the sixteen hex digits a split writes is no record.
  if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return text;
}

// Returns empty text when the split matches the model, otherwise a message to show.
std::string stale_split_problem(const std::string& split_dir, const std::string& model_dir) {
  const std::string recorded = split_source_fingerprint(split_dir);
  if (recorded.empty()) return split_dir + " records no source weights (vnxm-tool split rebuilds it)";
  const std::string now = weights_source_fingerprint(model_dir);
  const std::optional<std::string> loaded = loaded_weights_fingerprint(model_dir);
  // The recorded fingerprint must equal the one computed now, and so must the one from
  // loaded_weights_fingerprint if it exists. Acceptance therefore means that all the available
  // values agree.
  if (recorded != now || (loaded && *loaded != now))
    return split_dir + " was made from other weights than the model's (vnxm-tool split rebuilds it)";
  return {};
}

// A non-empty VNXM_SPLIT_DIR replaces the private root, which is then neither created nor checked
// here. The model key in the folder name keeps the splits of different models under one root
// apart.
std::string split_dir_for(const std::string& model_dir) {
  fs::path base;
  if (const char* v = std::getenv("VNXM_SPLIT_DIR"); v != nullptr && v[0] != '\0') {
    base = v;
  } else {
    base = private_split_root();
  }
  return (base / ("vnxm-split-" + mtp_sidecar_model_key(model_dir))).string();
}

// Adds up whole file sizes, headers included, through all subfolders. An unreadable folder gives
// 0, files whose size cannot be read are left out, and an error during the walk ends it with the
// sum so far.
uint64_t safetensors_bytes_of(const std::string& dir) {
  uint64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (it->path().extension() != ".safetensors" || !it->is_regular_file(fec) || fec) continue;
    const uint64_t size = it->file_size(fec);
    if (!fec) sum += size;
  }
  return sum;
}

// An index file only signals that the checkpoint is sharded; its content is not read. If no
// "model-" shard is found beside it, the single model.safetensors is tried next.
std::vector<std::string> enumerate_source_shards(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir + "/model.safetensors.index.json", ec)) {
    std::vector<std::string> shards;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() == ".safetensors" && p.filename().string().starts_with("model-"))
          shards.push_back(dir + "/" + p.filename().string());
      }
    }
    if (!shards.empty()) {
      // Directory order is unspecified. Sorting makes it repeatable which shard comes first, and
      // split_checkpoint keeps the first copy of a duplicate name.
      std::sort(shards.begin(), shards.end());
      return shards;
    }
  }
  if (fs::exists(dir + "/model.safetensors", ec)) return {dir + "/model.safetensors"};
  if (fs::exists(dir + "/pytorch_model.bin", ec) || fs::exists(dir + "/pytorch_model.bin.index.json", ec))
    throw std::runtime_error("checkpoint split: " + dir +
                             " is a pytorch_model.bin (pickle) checkpoint; convert it to safetensors first (no "
                             "pickle reader here).");
  throw std::runtime_error("checkpoint split: no safetensors weights found in " + dir);
}

// Reads only the header: an 8-byte little-endian length n, then n bytes of JSON. The tensor data
// starts at 8 + n, and the offsets in each entry count from there. A malformed entry throws, so a
// returned list has passed all the checks below.
std::vector<StTensorEntry> read_st_header(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("read_st_header: cannot open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("read_st_header: not a regular file: " + path);
  const auto file_size = static_cast<uint64_t>(st.st_size);
  unsigned char len_bytes[8];
  if (file_size < 8 || !read_exact(fd.get(), len_bytes, 8, 0))
    throw std::runtime_error("read_st_header: implausible header length in " + path);
  uint64_t n = 0;
  // Starts at the highest byte: the bytes 10 01 followed by six zeros, in hex, give 0x110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  if (n < 1 || n > safetensors::kMaxHeaderBytes) throw std::runtime_error("read_st_header: implausible header length in " + path);
  // file_size is at least 8 here, so the subtraction cannot wrap. Checking n before the allocation
  // keeps a bad length from asking for more memory than the file could fill.
  if (n > file_size - 8) throw std::runtime_error("read_st_header: truncated header in " + path);
  std::string text(static_cast<size_t>(n), '\0');
  if (!read_exact(fd.get(), text.data(), text.size(), 8)) throw std::runtime_error("read_st_header: truncated header in " + path);
  const uint64_t data_len = file_size - 8 - n;
  // The ordered form keeps entries in file order, so tensors within a group are later copied in
  // the order of their source header.
  nlohmann::ordered_json header;
  try {
    header = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("read_st_header: header is not valid JSON in " + path);
  }
  if (!header.is_object()) throw std::runtime_error("read_st_header: header is not an object in " + path);
  std::vector<StTensorEntry> out;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const std::string shown = printable_name(it.key());
    const auto& e = it.value();
    auto bad = [&](const char* why) {
      return std::runtime_error(fmt::format("read_st_header: tensor '{}' {} in {}", shown, why, path));
    };
    // Requiring unsigned numbers refuses negative and fractional offsets before they are converted
    // to uint64_t below.
    if (!e.is_object() || !e.contains("dtype") || !e["dtype"].is_string() || !e.contains("shape") ||
        !e["shape"].is_array() || !e.contains("data_offsets") || !e["data_offsets"].is_array() ||
        e["data_offsets"].size() != 2 || !e["data_offsets"][0].is_number_unsigned() ||
        !e["data_offsets"][1].is_number_unsigned())
      throw bad("has a malformed entry");
    StTensorEntry t;
    t.name = it.key();
    t.dtype = e["dtype"].get<std::string>();
    const int es = dtype_bytes(t.dtype);
    if (es == 0) throw bad("has an unknown dtype");
    // Starts at 1 so that a scalar with an empty shape counts as one element.
    uint64_t count = 1;
    for (const auto& d : e["shape"]) {
      if (!d.is_number_unsigned()) throw bad("has a malformed shape");
      const uint64_t v = d.get<uint64_t>();
      // Dividing by 8, the widest element size, leaves room for the later multiplication by the
      // dtype size. The v != 0 test guards the division; a zero dimension simply makes the count
      // 0.
      if (v != 0 && count > std::numeric_limits<uint64_t>::max() / 8 / v) throw bad("is too large");
      count *= v;
      t.shape.push_back(v);
    }
    t.data_begin = e["data_offsets"][0].get<uint64_t>();
    t.data_end = e["data_offsets"][1].get<uint64_t>();
    if (t.data_begin > t.data_end || t.data_end > data_len) throw bad("has offsets outside the file");
    // An F16 tensor of shape [2,3] must span 6 * 2 = 12 bytes. Later code can then take its size
    // from the offsets alone.
    if (t.data_end - t.data_begin != count * static_cast<uint64_t>(es)) throw bad("has a byte count that disagrees with its shape");
    t.source = path;
    out.push_back(std::move(t));
  }
  return out;
}

// Maps a tensor name to the group that becomes its shard's file name. With the prefix
// "model.layers.", the name "model.layers.12.mlp.weight" gives "layer.12". The layer test comes
// first, and names that match nothing go to "other".
std::string layer_group_key(const std::string& name, const LayerLayout& layout) {
  const std::string& p = layout.layer_prefix;
  // The size test makes name[p.size()] a valid index. A name with the prefix but no digit after it
  // falls through to the tests below.
  if (!p.empty() && name.size() > p.size() && name.starts_with(p) && name[p.size()] >= '0' && name[p.size()] <= '9') {
    size_t e = p.size();
    while (e < name.size() && name[e] >= '0' && name[e] <= '9') ++e;
    return "layer." + name.substr(p.size(), e - p.size());
  }
  // Empty layout fields are skipped because every name starts with an empty string, and the first
  // such field would take all the remaining tensors.
  if (!layout.embed.empty() && name.starts_with(layout.embed)) return "embed";
  if (!layout.lm_head.empty() && name.starts_with(layout.lm_head)) return "head";
  if (!layout.final_norm.empty() && name.starts_with(layout.final_norm)) return "norm";
  return "other";
}

namespace ckpt {

// Renumbers offsets from 0 with no gaps, in the order of `entries`: tensors of 12 and 8 bytes get
// [0,12] and [12,20]. write_group_shard must copy the data in this same order.
std::string build_header(const std::vector<StTensorEntry>& entries) {
  // Names and dtypes go through the JSON writer, so quotes and control
  // characters in them stay valid JSON.
  std::string out = "{";
  uint64_t off = 0;
  for (const StTensorEntry& e : entries) {
    const uint64_t size = e.data_end - e.data_begin;
    out += nlohmann::json(e.name).dump() + ":{\"dtype\":" + nlohmann::json(e.dtype).dump() + ",\"shape\":[";
    for (size_t i = 0; i < e.shape.size(); ++i) out += (i ? "," : "") + std::to_string(e.shape[i]);
    out += "],\"data_offsets\":[" + std::to_string(off) + "," + std::to_string(off + size) + "]},";
    off += size;
  }
  // Each tensor entry ends in a comma, so this closing member keeps the JSON valid, also when
  // there are no entries.
  out += "\"__metadata__\":{\"format\":\"pt\"}}";
  return out;
}

}  // namespace ckpt

// Writes length, header and tensor bytes to a temporary file, renames it and then adds the ".done"
// marker. Entries may come from different source files. A failure before the rename removes the
// temporary file and throws.
void write_group_shard(const std::string& path, const std::vector<StTensorEntry>& entries) {
  const std::string header = ckpt::build_header(entries);
  const std::string tmp = path + ".tmp";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.get() < 0) throw std::runtime_error("write_group_shard: cannot create " + tmp);
  auto fail = [&](const std::string& msg) {
    ::unlink(tmp.c_str());
    return std::runtime_error(msg);
  };
  unsigned char len[8];
  // Stores the header length lowest byte first, the order read_st_header expects.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>((header.size() >> (8 * i)) & 0xFF);
  if (!write_exact(out.get(), len, 8) || !write_exact(out.get(), header.data(), header.size()))
    throw fail("write_group_shard: cannot write " + tmp);
  uint64_t expected = 8 + header.size();
  // Each source's data start, read once per shard.
  std::unordered_map<std::string, uint64_t> starts;
  std::vector<char> buf;
  // Copies at most 8 MiB at a time, so memory use does not grow with tensor size: a 20 MiB tensor
  // goes in pieces of 8, 8 and 4.
  constexpr size_t kChunk = 8u << 20;
  for (const StTensorEntry& e : entries) {
    Fd src(::open(e.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.get() < 0) throw fail("checkpoint-split: cannot open source " + e.source);
    auto it = starts.find(e.source);
    if (it == starts.end()) {
      unsigned char b[8] = {};
      uint64_t n = 0;
      if (read_exact(src.get(), b, 8, 0))
        for (int i = 7; i >= 0; --i) n = (n << 8) | b[i];
      it = starts.emplace(e.source, n + 8).first;
    }
    // data_begin counts from the source's data section, so that section's start is added to get a
    // file position.
    uint64_t at = it->second + e.data_begin;
    uint64_t left = e.data_end - e.data_begin;
    expected += left;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      if (buf.size() < n) buf.resize(n);
      if (!read_exact(src.get(), buf.data(), n, at)) throw fail("write_group_shard: short read on " + e.source);
      if (!write_exact(out.get(), buf.data(), n)) throw fail("write_group_shard: cannot write " + tmp);
      at += n;
      left -= n;
    }
  }
  struct stat st {};
  // The size must equal length field, header and all tensor bytes together; otherwise the shard
  // never gets its final name.
  if (::fsync(out.get()) != 0 || ::fstat(out.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != expected)
    throw fail("write_group_shard: cannot write " + tmp);
  if (::close(out.release()) != 0) throw fail("write_group_shard: cannot write " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail("write_group_shard: cannot rename " + tmp + " to " + path);
  // Comes last on purpose. A stop between the rename and this line leaves a shard without a
  // marker, which split_exists does not count, so the next run writes it again.
  write_small_file(path + ".done", "ok", "write_group_shard");
}

// Throws when the file system holding `dir` has too little room. The folder is created first
// because statvfs needs an existing path. If statvfs itself fails, no check is made.
void ensure_free_space(const std::string& dir, uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
  const uint64_t avail = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  const uint64_t margin = 67108864;
  // The 64 MiB margin leaves room for headers and markers, which `bytes` does not include in
  // split_checkpoint's call. The sum stops at the 64-bit maximum instead of wrapping to a small
  // number.
  const uint64_t need = bytes > std::numeric_limits<uint64_t>::max() - margin ? std::numeric_limits<uint64_t>::max()
                                                                              : bytes + margin;
  if (avail < need)
    throw std::runtime_error(fmt::format("checkpoint split needs {:.6f} GB but only {:.6f} GB free on {}",
                                         static_cast<double>(need) / 1e9, static_cast<double>(avail) / 1e9, dir));
}

bool split_exists(const std::string& shard_path) {
  std::error_code ec;
  return fs::exists(shard_path, ec) && fs::exists(shard_path + ".done", ec);
}

namespace {

// Removes what a split or a compression wrote into the folder: shards,
// markers, .qz shards, files left half-written and the source record.
void clear_split_folder(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Paths are collected first and removed afterwards, since it is unspecified whether a directory
  // iterator notices entries removed during the walk.
  std::vector<fs::path> ours;
  size_t seen = 0;
  for (fs::directory_iterator end; it != end && seen < 65536; it.increment(ec), ++seen) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    std::error_code sec;
    // is_regular_file follows links, so symbolic links need their own test; they are left in
    // place, as are subfolders.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (name == kSplitSourceFile || name.ends_with(".safetensors") || name.ends_with(".done") ||
        name.ends_with(".qz") || name.ends_with(".tmp"))
      ours.push_back(p);
  }
  for (const fs::path& p : ours) {
    // remove returns false without an error when the file is already gone, which is accepted; only
    // a real error throws.
    if (!fs::remove(p, ec) && ec)
      throw std::runtime_error("checkpoint split: cannot remove the stale " + p.string() + ": " + ec.message());
  }
}

}  // namespace

// Can be run again on the same folder: groups already finished from the same weights are kept and
// only the rest are written. Every header is read and checked before anything is created in the
// output folder.
SplitReport split_checkpoint(const std::string& src_dir, const std::string& out_dir, const LayerLayout& layout) {
  // Taken before any tensor is read and checked again after the last one is
  // written: groups of two different sources are never recorded as one.
  const std::string fingerprint = weights_source_fingerprint(src_dir);
  // The map sorts keys as text, so "layer.10" comes before "layer.2" both in the writing order and
  // in report.groups.
  std::map<std::string, std::vector<StTensorEntry>> groups;
  uint64_t total = 0;
  std::unordered_set<std::string> seen;
  for (const std::string& shard : enumerate_source_shards(src_dir)) {
    for (StTensorEntry& e : read_st_header(shard)) {
      // The first shard that holds a name wins, as the loader does.
      if (!seen.insert(e.name).second) continue;
      // Counts tensor data only, and only the copy that was kept when a name occurs twice.
      total += e.data_end - e.data_begin;
      const std::string key = layer_group_key(e.name, layout);
      groups[key].push_back(std::move(e));
    }
  }
  // Nothing is created under a folder another user could write.
  fs::path existing = fs::absolute(out_dir);
  // Climbs to the nearest folder that exists, because out_dir may not have been created yet. The
  // loop ends at the file system root, which has no relative part.
  for (std::error_code ec; !fs::exists(existing, ec) && existing.has_relative_path();) existing = existing.parent_path();
  if (std::string why = untrusted_path_problem(existing.string(), existing != fs::absolute(out_dir)); !why.empty())
    throw std::runtime_error("checkpoint split: split folder refused: " + why);
  ensure_free_space(out_dir, total);
  fs::create_directories(out_dir);
  // The earlier check may have looked at a parent; now that out_dir exists, it is checked itself.
  if (std::string why = split_folder_problem(out_dir); !why.empty())
    throw std::runtime_error("checkpoint split: split folder refused: " + why);
  if (fingerprint == "none") throw std::runtime_error("checkpoint split: cannot read the weights in " + src_dir);
  // Groups of other weights are never kept: a folder that records another
  // source, or none, is emptied and written again.
  if (split_source_fingerprint(out_dir) != fingerprint) {
    clear_split_folder(out_dir);
    // The record is written before any group. After an interruption the next run finds a matching
    // fingerprint and keeps the shards that have markers.
    write_small_file(out_dir + "/" + kSplitSourceFile, fingerprint + "\n", "checkpoint split");
  }
  SplitReport report;
  report.out_dir = out_dir;
  report.total_bytes = total;
  for (const auto& [key, entries] : groups) {
    const std::string path = out_dir + "/" + key + ".safetensors";
    if (!split_exists(path)) write_group_shard(path, entries);
    report.groups.push_back(key);
  }
  // A change during the copy means the groups may mix old and new weights, so everything is
  // removed, the source record included, and the caller gets an error instead of a report.
  if (weights_source_fingerprint(src_dir) != fingerprint) {
    clear_split_folder(out_dir);
    throw std::runtime_error("checkpoint split: the weights in " + src_dir + " changed during the split; run it again");
  }
  return report;
}

}  // namespace vnxp
