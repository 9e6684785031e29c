/*
 * Parses GGUF version 3 data into an index of tensors and loads their bytes. A Cursor moves
 * forward over a GGUFSource, which can be memory, a stream or an open file, and compares each
 * length with the bytes left before using it. The metadata has to be walked before the tensor
 * table, since both are variable in length and the alignment found there fixes where the data
 * section starts. load_gguf then reads each tensor at data_start plus its offset. Malformed input
 * ends in a std::runtime_error thrown by bad().
 */
#include "server/weights/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace vnxp {

GGUFSource::~GGUFSource() = default;

namespace {

// Being noreturn lets a function with a return value, such as ggml_type_to_vnxp, end in a call to
// it.
[[noreturn]] void bad(const std::string& why) { throw std::runtime_error("gguf: " + why); }

// A forward reader over a source, every read bounded by the source's size.
class Cursor {
 public:
  // `pos` must not exceed the source's size, or left() would wrap around to a huge number. The
  // source is held by reference and must outlive the cursor.
  explicit Cursor(const GGUFSource& s, uint64_t pos = 0) : src_(s), pos_(pos) {}
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return src_.size() - pos_; }
  void bytes(void* out, size_t n, const char* what) {
    // The bound is tested before the source is asked, and pos_ moves only after a successful read.
    if (n > left() || !src_.read(pos_, out, n)) bad(std::string("file cut short in ") + what);
    pos_ += n;
  }
  void skip(uint64_t n, const char* what) {
    // Comparing with left() avoids computing pos_ + n, which could wrap for a length near 2^64.
    if (n > left()) bad(std::string("file cut short in ") + what);
    pos_ += n;
  }
  template <typename T>
  T num(const char* what) {
    unsigned char b[sizeof(T)];
    bytes(b, sizeof(T), what);
    uint64_t v = 0;
    // Builds the value from its last byte down, so the file is read as little-endian on any host:
    // bytes 01 02 00 00 give 0x0201 = 513.
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) v = (v << 8) | b[i];
    return static_cast<T>(v);
  }
  // A string whose length is bounded by what is left of the file.
  std::string str(const char* what) {
    const uint64_t n = num<uint64_t>(what);
    // Checked before the string is allocated, so a corrupt length cannot request more memory than
    // the file has bytes.
    if (n > left()) bad(std::string("string length past the end of the file in ") + what);
    std::string s(static_cast<size_t>(n), '\0');
    bytes(s.data(), s.size(), what);
    return s;
  }
  void skip_str(const char* what) { skip(num<uint64_t>(what), what); }

 private:
  const GGUFSource& src_;
  uint64_t pos_;
};

// Bytes of one scalar value; 0 for strings, arrays and unknown types.
uint64_t scalar_size(uint32_t t) {
  switch (static_cast<GGUFType>(t)) {
    case GGUFType::UInt8:
    case GGUFType::Int8:
    case GGUFType::Bool: return 1;
    case GGUFType::UInt16:
    case GGUFType::Int16: return 2;
    case GGUFType::UInt32:
    case GGUFType::Int32:
    case GGUFType::Float32: return 4;
    case GGUFType::UInt64:
    case GGUFType::Int64:
    case GGUFType::Float64: return 8;
    default: return 0;
  }
}

// Bounds the recursion of skip_value, and with it the stack. The outermost array has depth 0, so
// eight nested levels pass and a ninth is refused.
constexpr int kMaxArrayDepth = 8;

// Moves past one value without storing it. Scalars and arrays of scalars take a single skip;
// arrays of strings or arrays are walked element by element, since each element carries its own
// length.
void skip_value(Cursor& c, uint32_t type, int depth) {
  if (const uint64_t s = scalar_size(type)) return c.skip(s, "a metadata value");
  if (type == static_cast<uint32_t>(GGUFType::String)) return c.skip_str("a metadata string");
  if (type != static_cast<uint32_t>(GGUFType::Array)) bad("unknown metadata value type " + std::to_string(type));
  if (depth >= kMaxArrayDepth) bad("metadata arrays nested too deeply");
  const uint32_t elem = c.num<uint32_t>("a metadata array");
  const uint64_t count = c.num<uint64_t>("a metadata array");
  if (const uint64_t s = scalar_size(elem)) {
    // Dividing avoids a wrapped product: 2^61 elements of 8 bytes would multiply to 0 and look as
    // if they fit.
    if (count > c.left() / s) bad("metadata array longer than the file");
    return c.skip(count * s, "a metadata array");
  }
  // Every string takes 8 bytes at least and every array 12: a count the
  // rest of the file cannot hold is refused before the walk.
  const uint64_t min = elem == static_cast<uint32_t>(GGUFType::String) ? 8 : 12;
  if (elem != static_cast<uint32_t>(GGUFType::String) && elem != static_cast<uint32_t>(GGUFType::Array))
    bad("unknown metadata value type " + std::to_string(elem));
  if (count > c.left() / min) bad("metadata array longer than the file");
  for (uint64_t i = 0; i < count; ++i) skip_value(c, elem, depth + 1);
}

class MemorySource final : public GGUFSource {
 public:
  // Borrows the buffer, which must stay alive as long as the source.
  MemorySource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint64_t size() const override { return n_; }
  bool read(uint64_t off, void* out, size_t n) const override {
    if (off > n_ || n > n_ - off) return false;
    // memcpy must not be given a null pointer even for zero bytes, and an empty buffer may have
    // one.
    if (n > 0) std::memcpy(out, d_ + off, n);
    return true;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

// The rest of an input stream as a source, from its current position.
class StreamSource final : public GGUFSource {
 public:
  explicit StreamSource(std::ifstream& in) : in_(in) {
    // tellg gives -1 on a failed stream, which turns into a huge unsigned value; the test of `in`
    // below catches that case.
    start_ = static_cast<uint64_t>(in.tellg());
    in.seekg(0, std::ios::end);
    end_ = static_cast<uint64_t>(in.tellg());
    in.seekg(static_cast<std::streamoff>(start_));
    if (!in || end_ < start_) bad("cannot read the stream");
  }
  uint64_t size() const override { return end_ - start_; }
  bool read(uint64_t off, void* out, size_t n) const override {
    if (off > size() || n > size() - off) return false;
    in_.seekg(static_cast<std::streamoff>(start_ + off));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }
  // Skips move only the cursor, not the stream, so this places the stream just after the consumed
  // bytes. clear() comes first because seekg does nothing while the fail bit is set.
  void finish(uint64_t consumed) const {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(start_ + consumed));
  }

 private:
  std::ifstream& in_;
  uint64_t start_ = 0, end_ = 0;
};

}  // namespace

std::string ggml_type_name(uint32_t t) {
  // The position in the table is the type number, so entries must keep their order. A number past
  // the end, such as 99, gives "type 99".
  static const char* const names[] = {"F32",  "F16",  "Q4_0", "Q4_1", "type 4", "type 5", "Q5_0", "Q5_1",
                                      "Q8_0", "Q8_1", "Q2_K", "Q3_K", "Q4_K",   "Q5_K",   "Q6_K", "Q8_K",
                                      "IQ2_XXS", "IQ2_XS", "IQ3_XXS", "IQ1_S", "IQ4_NL", "IQ3_S", "IQ2_S",
                                      "IQ4_XS", "I8", "I16", "I32", "I64", "F64", "IQ1_M", "BF16"};
  if (t < sizeof(names) / sizeof(names[0])) return names[t];
  return "type " + std::to_string(t);
}

// Accepts fewer types than the table above can name: BF16, for one, has a name but is refused, and
// the name then appears in the message.
DType ggml_type_to_vnxp(uint32_t t) {
  switch (t) {
    case 0: return DType::F32;
    case 1: return DType::F16;
    case 2: return DType::Q4_0;
    case 8: return DType::Q8_0;
    case 12: return DType::Q4_K;
    default: bad("unsupported tensor type " + ggml_type_name(t));
  }
}

GGUFIndex read_gguf_index(const GGUFSource& source) {
  Cursor c(source);
  char magic[4];
  c.bytes(magic, 4, "the header");
  if (std::memcmp(magic, "GGUF", 4) != 0) bad("bad magic");
  const uint32_t version = c.num<uint32_t>("the header");
  if (version != 3) bad("unsupported version " + std::to_string(version));
  const uint64_t n_tensors = c.num<uint64_t>("the header");
  const uint64_t n_meta = c.num<uint64_t>("the header");
  // A metadata entry takes 13 bytes at least, a tensor entry 24.
  if (n_meta > c.left() / 13) bad("metadata count larger than the file can hold");
  // 24 is 8 bytes of name length, 4 of dimension count, 4 of type and 8 of offset. This bound also
  // keeps the reserve() below in proportion to the file.
  if (n_tensors > c.left() / 24) bad("tensor count larger than the file can hold");
  GGUFIndex index;
  for (uint64_t i = 0; i < n_meta; ++i) {
    const uint64_t key_len = c.num<uint64_t>("a metadata key");
    if (key_len > c.left()) bad("string length past the end of the file in a metadata key");
    // "general.alignment" has 17 characters, so only keys of that length are read into memory; the
    // others are skipped unread.
    const bool is_alignment = key_len == 17;
    std::string key;
    if (is_alignment) {
      key.resize(17);
      c.bytes(key.data(), 17, "a metadata key");
    } else {
      c.skip(key_len, "a metadata key");
    }
    const uint32_t type = c.num<uint32_t>("a metadata value type");
    if (key == "general.alignment") {
      if (type != static_cast<uint32_t>(GGUFType::UInt32)) bad("general.alignment is not a uint32");
      const uint32_t a = c.num<uint32_t>("general.alignment");
      // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32. Zero
      // is tested apart, as it would pass that test and later divide by zero.
      if (a == 0 || (a & (a - 1)) != 0 || a > (1u << 20)) bad("general.alignment " + std::to_string(a) + " is not a power of two up to 1 MiB");
      // If the key is repeated, the last value wins; without it the index keeps its default.
      index.alignment = a;
      continue;
    }
    skip_value(c, type, 0);
  }
  index.tensors.reserve(static_cast<size_t>(n_tensors));
  std::unordered_set<std::string> names;
  for (uint64_t i = 0; i < n_tensors; ++i) {
    GGUFTensorInfo t;
    t.name = c.str("a tensor name");
    // load_gguf stores tensors by name with emplace, which would silently drop a second one of the
    // same name.
    if (!names.insert(t.name).second) bad("tensor " + std::to_string(i) + " repeats an earlier name");
    const uint32_t nd = c.num<uint32_t>("a tensor's dimension count");
    if (nd < 1 || nd > 4) bad("tensor " + std::to_string(i) + " has " + std::to_string(nd) + " dimensions (1 to 4 allowed)");
    uint64_t count = 1;
    for (uint32_t d = 0; d < nd; ++d) {
      const uint64_t v = c.num<uint64_t>("a tensor's dimensions");
      // Tests the product before forming it: 2^40 x 2^30 is refused. A zero dimension skips the
      // division and makes the count 0.
      if (v != 0 && count > std::numeric_limits<uint64_t>::max() / v) bad("tensor " + std::to_string(i) + " dimensions overflow");
      count *= v;
      t.dims.push_back(v);
    }
    t.type = c.num<uint32_t>("a tensor's type");
    const DType dt = ggml_type_to_vnxp(t.type);
    const DTypeBlock blk = dtype_block(dt);
    // dims[0] is the row length, and a row must fill whole blocks: with 32 elements per block, a
    // row of 100 would be refused.
    if (t.dims[0] % blk.elements != 0)
      bad("tensor " + std::to_string(i) + " rows are not whole " + ggml_type_name(t.type) + " blocks");
    // Matters where size_t is narrower than 64 bits, since the cast below would cut the count.
    if (count > std::numeric_limits<size_t>::max()) bad("tensor " + std::to_string(i) + " is too large");
    const std::optional<size_t> nbytes = dtype_nbytes(dt, static_cast<size_t>(count));
    if (!nbytes) bad("tensor " + std::to_string(i) + " is too large");
    t.nbytes = *nbytes;
    t.offset = c.num<uint64_t>("a tensor's offset");
    index.tensors.push_back(std::move(t));
  }
  const uint64_t pos = c.pos();
  // Rounds up to the alignment: with 32, position 100 becomes 128 and position 128 stays.
  index.data_start = (pos + index.alignment - 1) / index.alignment * index.alignment;
  const uint64_t size = source.size();
  // A file cut inside the padding before its data section holds no tensor,
  // not even an empty one.
  if (!index.tensors.empty() && index.data_start > size) bad("the data section starts past the end of the file");
  // With no tensors, data_start may lie past the end of the file; min() then gives a length of 0
  // instead of a wrapped one.
  const uint64_t data_len = size - std::min(index.data_start, size);
  uint64_t total = 0;
  for (size_t i = 0; i < index.tensors.size(); ++i) {
    const GGUFTensorInfo& t = index.tensors[i];
    if (t.offset % index.alignment != 0) bad("tensor " + std::to_string(i) + " offset is not aligned");
    // Offsets count from data_start. Testing the offset first keeps the subtraction from wrapping.
    if (t.offset > data_len || t.nbytes > data_len - t.offset) bad("tensor " + std::to_string(i) + " lies past the end of the file");
    // Tensors that overlap can each pass the test above, so the sum is checked as well. Checking
    // it in every round keeps it from overflowing.
    total += t.nbytes;
    // Tensors may not claim more bytes than the data section holds: that
    // bounds what loading allocates by the file's size.
    if (total > data_len) bad("tensors claim more bytes than the file holds");
  }
  return index;
}

GGUFIndex read_gguf_index(const uint8_t* data, size_t size) {
  const MemorySource src(data, size);
  return read_gguf_index(src);
}

GGUFFileSource::GGUFFileSource(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("load_gguf: cannot open " + path);
  struct stat st {};
  // The descriptor is closed by hand because the destructor does not run when a constructor
  // throws.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("load_gguf: not a regular file: " + path);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

GGUFFileSource::~GGUFFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// pread may deliver fewer bytes than asked, so pointer, count and offset advance together until n
// is 0. An interrupted call is retried; a result of 0 means the file ended early, for instance
// because it shrank after its size was taken.
bool GGUFFileSource::read(uint64_t offset, void* out, size_t n) const {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

std::unordered_map<std::string, Tensor> load_gguf(const std::string& path) {
  const GGUFFileSource src(path);
  // The whole index is validated before the first tensor is allocated.
  const GGUFIndex index = read_gguf_index(src);
  std::unordered_map<std::string, Tensor> out;
  for (const GGUFTensorInfo& t : index.tensors) {
    std::vector<size_t> shape(t.dims.begin(), t.dims.end());
    Tensor tensor(std::move(shape), ggml_type_to_vnxp(t.type));
    // The read below writes t.nbytes into the tensor's buffer, so both sizes must agree first.
    if (tensor.nbytes() != t.nbytes) bad("tensor byte count mismatch");
    // A tensor of zero bytes is kept in the result but needs no read.
    if (t.nbytes > 0 && !src.read(index.data_start + t.offset, tensor.data_ptr(), t.nbytes))
      bad("file cut short in tensor data");
    out.emplace(t.name, std::move(tensor));
  }
  return out;
}

// Starts at the stream's current position and leaves it just past the string. If the string is
// malformed, the exception skips finish() and the position is not restored.
std::string read_gguf_string(std::ifstream& in) {
  const StreamSource src(in);
  Cursor c(src);
  std::string s = c.str("a string");
  src.finish(c.pos());
  return s;
}

// The stream must stand on the value's first byte, with the type tag already read by the caller,
// because only the value is skipped.
void skip_gguf_value(std::ifstream& in, GGUFType type) {
  const StreamSource src(in);
  Cursor c(src);
  skip_value(c, static_cast<uint32_t>(type), 0);
  src.finish(c.pos());
}

}  // namespace vnxp
