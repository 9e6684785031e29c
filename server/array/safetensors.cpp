#include "server/array/safetensors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>
#include <nlohmann/json.hpp>

#include "server/array/internal.hpp"

namespace vnxp::mx {

using namespace detail;

namespace {

// Real headers are a few megabytes at most; the whole header is parsed at once.
constexpr uint64_t kMaxHeaderBytes = 64u << 20;

[[noreturn]] void bad(const std::string& path, const std::string& why) {
  throw std::runtime_error(fmt::format("[load_safetensors] {}: {}", path, why));
}

std::optional<Dtype> dtype_of_name(const std::string& s) {
  static const std::map<std::string, Dtype> names = {
      {"BOOL", bool_}, {"U8", uint8},    {"I8", int8},   {"U16", uint16}, {"I16", int16},
      {"U32", uint32}, {"I32", int32},   {"U64", uint64}, {"I64", int64}, {"F16", float16},
      {"BF16", bfloat16}, {"F32", float32}, {"F64", float64}};
  auto it = names.find(s);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

const char* name_of_dtype(Dtype d) {
  switch (d.val) {
    case Dtype::Val::bool_: return "BOOL";
    case Dtype::Val::uint8: return "U8";
    case Dtype::Val::int8: return "I8";
    case Dtype::Val::uint16: return "U16";
    case Dtype::Val::int16: return "I16";
    case Dtype::Val::uint32: return "U32";
    case Dtype::Val::int32: return "I32";
    case Dtype::Val::uint64: return "U64";
    case Dtype::Val::int64: return "I64";
    case Dtype::Val::float16: return "F16";
    case Dtype::Val::bfloat16: return "BF16";
    case Dtype::Val::float32: return "F32";
    case Dtype::Val::float64: return "F64";
    default: return nullptr;
  }
}

// Weight files stay mapped, not copied: a model may be larger than memory,
// and pages are read only when a tensor is used. A file truncated (or
// rewritten through truncation, as `cp` does) while mapped makes every read
// of a page past its new end raise SIGBUS, which would end the process.
// Copying every file at load would rule that out only for models that fit
// in memory twice over, and jumping out of the faulting read with
// siglongjmp cannot be made safe inside array kernels running on several
// threads. Instead the handler below makes the read succeed: it replaces the
// vanished part of that mapping with zero pages and marks the mapping
// damaged, the faulting instruction runs again, and generation, which asks
// mapped_files_damaged() before every pick, ends the request with an error.
// The handler touches only lock-free atomics and calls mmap, and it acts only
// on addresses inside a registered mapping; any other SIGBUS keeps its
// default action.
struct MappedSlot {
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> length{0};
  std::atomic<bool> damaged{false};
  // The mapped file, kept open so that a file cut shorter on disk is seen
  // before any of its lost pages is read (-1 while the slot is free).
  std::atomic<int> fd{-1};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler reads these atomics");
constexpr size_t kMappedSlots = 4096;
MappedSlot g_mapped[kMappedSlots];
size_t g_page_size = 4096;
std::atomic<bool> g_any_damage{false};  // set once; spares the slot scan until then

void on_sigbus(int sig, siginfo_t* info, void*) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappedSlot& slot : g_mapped) {
    const uintptr_t start = slot.start.load();
    const size_t length = slot.length.load();
    if (start == 0 || addr < start || addr - start >= length) continue;
    const uintptr_t page = addr & ~(static_cast<uintptr_t>(g_page_size) - 1);
    void* p = ::mmap(reinterpret_cast<void*>(page), start + length - page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) break;
    slot.damaged.store(true);
    g_any_damage.store(true);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);  // the faulting access runs again and ends the process as before
}

void install_sigbus_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<size_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

// Registers a mapping with the handler; false when every slot is taken.
MappedSlot* register_mapping(void* p, size_t length, int fd) {
  for (MappedSlot& slot : g_mapped) {
    uintptr_t free = 0;
    if (slot.start.compare_exchange_strong(free, reinterpret_cast<uintptr_t>(p))) {
      slot.damaged.store(false);
      slot.length.store(length);
      slot.fd.store(fd);
      return &slot;
    }
  }
  return nullptr;
}

// A private, copy-on-write mapping of the whole file: nothing is read until
// a tensor is used, and writes through data<T>() never reach the file.
std::shared_ptr<char> map_file(const std::string& path, size_t& size) {
  install_sigbus_handler();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) bad(path, "cannot open file");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    bad(path, "not a regular file");
  }
  size = static_cast<size_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    bad(path, "file is too short to hold a header");
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    bad(path, "cannot map file");
  }
  MappedSlot* slot = register_mapping(p, size, fd);
  if (slot == nullptr) {
    ::munmap(p, size);
    ::close(fd);
    bad(path, fmt::format("more than {} weight files are mapped at once", kMappedSlots));
  }
  const size_t len = size;
  return std::shared_ptr<char>(static_cast<char*>(p), [len, slot](char* q) {
    const int held = slot->fd.exchange(-1);
    slot->start.store(0);
    ::munmap(q, len);
    if (held >= 0) ::close(held);
  });
}

}  // namespace

bool mapped_files_damaged() {
  bool damaged = false;
  for (MappedSlot& slot : g_mapped) {
    if (slot.start.load() == 0) continue;
    if (g_any_damage.load() && slot.damaged.load()) return true;
    // A file now shorter than its mapping has lost pages, read or not.
    const int fd = slot.fd.load();
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < slot.length.load()) {
      slot.damaged.store(true);
      g_any_damage.store(true);
      damaged = true;
    }
  }
  return damaged;
}

SafetensorsLoad load_safetensors(const std::string& path) {
  size_t size = 0;
  std::shared_ptr<char> map = map_file(path, size);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(map.get()[i]);
  if (n > size - 8) bad(path, fmt::format("header length {} exceeds the file size {}", n, size));
  if (n > kMaxHeaderBytes) bad(path, fmt::format("header length {} exceeds the limit of {} bytes", n, kMaxHeaderBytes));
  // The JSON reader keeps the last of two equal keys; a name given twice is
  // refused instead, since either choice would be a guess.
  std::string duplicate;
  std::unordered_set<std::string> names;
  const nlohmann::json::parser_callback_t note_names = [&](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && duplicate.empty() &&
        !names.insert(parsed.get<std::string>()).second)
      duplicate = parsed.get<std::string>();
    return true;
  };
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(map.get() + 8, map.get() + 8 + n, note_names);
  } catch (const nlohmann::json::exception& e) {
    bad(path, fmt::format("invalid header: {}", e.what()));
  }
  if (!duplicate.empty()) bad(path, "a tensor name is listed twice");
  if (!header.is_object()) bad(path, "header is not a JSON object");
  const uint64_t data_start = 8 + n;
  const uint64_t data_len = size - data_start;
  SafetensorsLoad result;
  // Data ranges of the tensors, to refuse two tensors sharing bytes.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    const auto& e = it.value();
    if (name == "__metadata__") {
      if (!e.is_object()) bad(path, "__metadata__ is not an object");
      for (auto m = e.begin(); m != e.end(); ++m) {
        if (!m.value().is_string()) bad(path, fmt::format("metadata value of '{}' is not a string", m.key()));
        result.second.emplace(m.key(), m.value().get<std::string>());
      }
      continue;
    }
    if (!e.is_object() || !e.contains("dtype") || !e.contains("shape") || !e.contains("data_offsets") ||
        !e["dtype"].is_string() || !e["shape"].is_array() || !e["data_offsets"].is_array() ||
        e["data_offsets"].size() != 2)
      bad(path, fmt::format("malformed entry for tensor '{}'", name));
    const auto dt = dtype_of_name(e["dtype"].get<std::string>());
    if (!dt) bad(path, fmt::format("unsupported dtype '{}' of tensor '{}'", e["dtype"].get<std::string>(), name));
    Shape shape;
    uint64_t count = 1;
    for (const auto& d : e["shape"]) {
      if (!d.is_number_unsigned() || d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        bad(path, fmt::format("invalid shape of tensor '{}'", name));
      const uint64_t v = d.get<uint64_t>();
      if (v != 0 && count > std::numeric_limits<uint64_t>::max() / v / 8) bad(path, fmt::format("tensor '{}' is too large", name));
      count *= v;
      shape.push_back(static_cast<int32_t>(v));
    }
    const auto& off = e["data_offsets"];
    if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      bad(path, fmt::format("invalid data offsets of tensor '{}'", name));
    const uint64_t begin = off[0].get<uint64_t>(), end = off[1].get<uint64_t>();
    if (begin > end || end > data_len)
      bad(path, fmt::format("data offsets [{}, {}] of tensor '{}' lie outside the data region of {} bytes", begin, end,
                            name, data_len));
    if (end - begin != count * dt->size)
      bad(path, fmt::format("tensor '{}' has {} bytes but its shape {} needs {}", name, end - begin, shape_str(shape),
                            count * dt->size));
    if (end > begin) ranges.emplace_back(begin, end);
    char* p = map.get() + data_start + begin;
    array a = (reinterpret_cast<uintptr_t>(p) % dt->size == 0)
                  ? make_view(std::shared_ptr<char>(map, p), shape, row_major_strides(shape), *dt)
                  : array::from_bytes(p, shape, *dt);  // misaligned data is copied once
    result.first.emplace(name, std::move(a));
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second)
      bad(path, fmt::format("two tensors share data bytes: [{}, {}) and [{}, {})", ranges[i - 1].first,
                            ranges[i - 1].second, ranges[i].first, ranges[i].second));
  return result;
}

void save_safetensors(const std::string& path, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata) {
  std::vector<std::string> names;
  for (const auto& [k, v] : arrays) names.push_back(k);
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    std::map<std::string, std::string> sorted(metadata.begin(), metadata.end());
    header["__metadata__"] = sorted;
  }
  uint64_t offset = 0;
  for (const auto& name : names) {
    if (name == "__metadata__") throw std::runtime_error("[save_safetensors] '__metadata__' is not a valid tensor name");
    const array& a = arrays.at(name);
    const char* dn = name_of_dtype(a.dtype());
    if (!dn) throw std::runtime_error(fmt::format("[save_safetensors] dtype {} of '{}' cannot be saved", dtype_name(a.dtype()), name));
    header[name] = {{"dtype", dn}, {"shape", a.shape()}, {"data_offsets", {offset, offset + a.nbytes()}}};
    offset += a.nbytes();
  }
  std::string text = header.dump();
  while (text.size() % 8 != 0) text.push_back(' ');
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error(fmt::format("[save_safetensors] cannot open {} for writing", tmp));
  bool ok = true;
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  ok = ok && std::fwrite(len, 1, 8, f) == 8;
  ok = ok && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  for (const auto& name : names) {
    const array& a = arrays.at(name);
    if (a.nbytes()) ok = ok && std::fwrite(a.data<char>(), 1, a.nbytes(), f) == a.nbytes();
  }
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(::fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error(fmt::format("[save_safetensors] cannot write {}", path));
  }
}

}  // namespace vnxp::mx
