/*
 * Reads and writes a git repository's loose objects, branch ref and basic layout directly through
 * system calls, SHA-1 and zlib. An object's id is hashed first; if no loose object has that id,
 * the bytes are deflated into a temporary file and renamed to their final name, so a reader never
 * meets a half-written object. Trees and commits are built as plain bodies by tree_body and
 * commit_body and then go through Store::write. To move a branch, a caller takes a Head from
 * read_head, writes its objects, and hands the same Head to update_head, which refuses if the ref
 * has changed since.
 */
#include "checkpoint/objects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/files.hpp"

namespace vek::checkpoint::objects {
namespace {

namespace fs = std::filesystem;

// Ref files and packed-refs are small; anything larger is not ours.
constexpr uint64_t kMaxRefFile = 64 << 20;
// Bounds the memory used per read and per deflate call, and keeps each piece within zlib's uInt
// lengths however large the object is.
constexpr size_t kChunk = 256 * 1024;

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

Error io_error(int err, const fs::path& path) { return Error::io(std::error_code(err, std::generic_category()), path.string()); }

using util::Fd;
using util::write_all;

std::atomic<uint64_t> g_tmp_counter{0};

// A name for a temporary file that no other thread or process picks.
std::string tmp_name(std::string_view prefix) {
  // The pid separates processes; the counter separates threads and repeated calls within one
  // process.
  return fmt::format("{}{}-{}", prefix, ::getpid(), g_tmp_counter.fetch_add(1));
}

}  // namespace

std::string to_hex(const ObjectId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(40, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 15];
  }
  return out;
}

// Accepts exactly 40 lowercase digits, the form to_hex produces; uppercase is refused, so an id
// has one spelling only.
std::optional<ObjectId> from_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  ObjectId id{};
  for (size_t i = 0; i < 40; ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return std::nullopt;
    // An even position fills the high half of a byte and an odd one the low half: "a7" gives 0xa0,
    // then 0xa7.
    id[i / 2] = static_cast<uint8_t>(id[i / 2] | (i % 2 ? v : v << 4));
  }
  return id;
}

Sha1::Sha1() : h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

// Mixes one 64-byte block into h_. The bytes are read as big-endian words whatever the machine's
// own order, as SHA-1 requires.
void Sha1::block(const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) | p[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    const uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d, d = c, c = rol(b, 30), b = a, a = t;
  }
  h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
}

// Tops up a partly filled buf_ first, then hashes whole blocks straight from the input and keeps
// the tail. With used_ at 10, 100 new bytes give 54 to complete the block and leave 46 buffered.
// On return used_ is always below 64.
void Sha1::update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += size;
  if (used_ > 0) {
    const size_t take = std::min(size, 64 - used_);
    std::memcpy(buf_ + used_, p, take);
    used_ += take, p += take, size -= take;
    if (used_ < 64) return;
    block(buf_);
    used_ = 0;
  }
  for (; size >= 64; p += 64, size -= 64) block(p);
  std::memcpy(buf_, p, size);
  used_ = size;
}

// Ends the hash and leaves the padded state behind, so an instance serves for one digest only.
ObjectId Sha1::finish() {
  // Taken before padding, because update() adds the padding bytes to total_ as well.
  const uint64_t bits = total_ * 8;
  const uint8_t pad = 0x80;
  // The 0x80 byte and zeros run up to position 56, leaving 8 bytes for the length. A 3-byte
  // message takes 52 zeros; one that ends at position 60 spills into a further block.
  update(&pad, 1);
  const uint8_t zero = 0;
  while (used_ != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(len, 8);
  ObjectId out{};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h_[i] >> (24 - 8 * k));
  return out;
}

ObjectId object_id(std::string_view type, std::string_view body) {
  const std::string header = fmt::format("{} {}", type, body.size());
  Sha1 sha;
  // c_str-style storage of std::string guarantees the NUL just past size(), so it can be hashed
  // without being appended.
  sha.update(header.data(), header.size() + 1);  // with its NUL
  sha.update(body.data(), body.size());
  return sha.finish();
}

std::string tree_body(std::vector<TreeEntry> entries) {
  const auto key = [](const TreeEntry& e) { return e.mode == kModeTree ? e.name + "/" : e.name; };
  // std::string compares its characters as unsigned bytes, which is what git's order needs for
  // names outside ASCII.
  std::sort(entries.begin(), entries.end(), [&](const TreeEntry& a, const TreeEntry& b) { return key(a) < key(b); });
  std::string out;
  for (const auto& e : entries) {
    // Octal without a leading zero, so a folder's mode is written "40000" and not "040000".
    out += fmt::format("{:o} ", e.mode);
    out += e.name;
    out += '\0';
    // The id goes in as 20 raw bytes, not hex; its fixed length is what lets the next entry follow
    // without a separator.
    out.append(reinterpret_cast<const char*>(e.id.data()), e.id.size());
  }
  return out;
}

bool Store::has_loose(const ObjectId& id) const {
  const std::string hex = to_hex(id);
  struct stat st {};
  return ::lstat((git_dir_ / "objects" / hex.substr(0, 2) / hex.substr(2)).c_str(), &st) == 0;
}

// Deflates header and body (from memory, or `fd_size` bytes read from `fd`)
// into a temporary file of the object's folder and renames it into place.
Result<void> Store::store(const ObjectId& id, std::string_view header, std::string_view body, int fd,
                          uint64_t fd_size) const {
  const std::string hex = to_hex(id);
  const fs::path folder = git_dir_ / "objects" / hex.substr(0, 2);
  // The folder is shared by all ids with the same first two digits, so finding it already there is
  // normal.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(io_error(errno, folder));
  // Placed in the final folder so that the rename stays within one directory and replaces the name
  // atomically.
  const fs::path tmp = folder / tmp_name("tmp_obj_");
  // O_EXCL refuses a name already in use. Mode 0400 makes the finished object read-only, while
  // this descriptor stays writable.
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
  if (out.fd < 0) return Unexpected(io_error(errno, tmp));
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) {
    ::unlink(tmp.c_str());
    return Unexpected(Error::io_text("zlib could not start"));
  }
  std::vector<unsigned char> outbuf(kChunk);
  std::vector<char> inbuf(fd >= 0 ? kChunk : 0);
  bool ok = true;
  const auto pump = [&](const char* data, size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room. By then the input is used up, and with Z_FINISH the stream is ended.
    do {
      z.next_out = outbuf.data();
      z.avail_out = static_cast<uInt>(outbuf.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      if (!write_all(out.fd, std::string_view(reinterpret_cast<const char*>(outbuf.data()), outbuf.size() - z.avail_out))) return false;
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    return true;
  };
  // Reads one byte past the view, so `header` must view a whole std::string, whose NUL ends the
  // object header.
  ok = pump(header.data(), header.size() + 1, Z_NO_FLUSH);
  if (ok && fd < 0) {
    for (size_t at = 0; ok && at < body.size(); at += kChunk)
      ok = pump(body.data() + at, std::min(kChunk, body.size() - at), Z_NO_FLUSH);
  } else if (ok) {
    // The bytes hashed before are read again: a file that changed in
    // between fails the size check or differs, and is then reported.
    uint64_t left = fd_size;
    Sha1 check;
    check.update(header.data(), header.size() + 1);
    off_t at = 0;
    while (ok && left > 0) {
      // Asks for no more than `left`, so bytes appended after the size was taken are not stored; a
      // read of 0 means the file became shorter.
      const ssize_t n = ::pread(fd, inbuf.data(), std::min<uint64_t>(kChunk, left), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      check.update(inbuf.data(), static_cast<size_t>(n));
      ok = pump(inbuf.data(), static_cast<size_t>(n), Z_NO_FLUSH);
      left -= static_cast<uint64_t>(n);
      at += n;
    }
    // The second pass must hash to the id that names the object, otherwise other content would be
    // filed under it.
    if (ok && check.finish() != id) ok = false;
  }
  if (ok) ok = pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Unexpected(Error::io_text(fmt::format("could not store object {}", hex)));
  }
  const fs::path final_path = folder / hex.substr(2);
  // If another writer stored the same id meanwhile, the rename replaces it with an object of equal
  // content.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Kept because unlink may overwrite errno before the error is built.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Unexpected(io_error(err, final_path));
  }
  return {};
}

Result<ObjectId> Store::write(std::string_view type, std::string_view body) const {
  const ObjectId id = object_id(type, body);
  if (has_loose(id)) return id;
  const std::string header = fmt::format("{} {}", type, body.size());
  if (auto stored = store(id, header, body, -1, 0); !stored) return Unexpected(stored.error());
  return id;
}

Result<ObjectId> Store::write_file_blob(int dir_fd, const std::string& name, uint64_t expect_size) const {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is now a FIFO; the S_ISREG
  // check below then turns it away.
  Fd in(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return Unexpected(io_error(errno, name));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Unexpected(io_error(errno, name));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != expect_size)
    return Unexpected(Error::io_text("a file changed while it was recorded"));
  const uint64_t size = expect_size;
  const std::string header = fmt::format("blob {}", size);
  Sha1 sha;
  sha.update(header.data(), header.size() + 1);
  std::vector<char> buf(kChunk);
  uint64_t left = size;
  off_t at = 0;
  // First of two passes: the id must be known before the object can be named, and a file already
  // stored is never compressed. pread takes its own offset, so store() can start again at 0 on the
  // same descriptor.
  while (left > 0) {
    const ssize_t n = ::pread(in.fd, buf.data(), std::min<uint64_t>(kChunk, left), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(Error::io_text("a file changed while it was recorded"));
    sha.update(buf.data(), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
    at += n;
  }
  const ObjectId id = sha.finish();
  if (has_loose(id)) return id;
  if (auto stored = store(id, header, {}, in.fd, size); !stored) return Unexpected(stored.error());
  return id;
}

std::string commit_body(const ObjectId& tree, const std::optional<ObjectId>& parent, int64_t when,
                        std::string_view message) {
  std::string out = "tree " + to_hex(tree) + "\n";
  if (parent) out += "parent " + to_hex(*parent) + "\n";
  const std::string ident = fmt::format("vek checkpoint <checkpoint@vek.invalid> {} +0000", when);
  // The empty line ends the headers; what follows is the message.
  out += "author " + ident + "\ncommitter " + ident + "\n\n";
  out += message;
  if (!message.ends_with('\n')) out += '\n';
  return out;
}

Result<Head> read_head(const fs::path& git_dir) {
  auto text = util::read_file_bounded(git_dir / "HEAD", kMaxRefFile);
  if (!text) return Unexpected(Error::io_text("the repository has no readable HEAD"));
  std::string_view head = *text;
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r' || head.back() == ' ')) head.remove_suffix(1);
  // A detached HEAD, which holds a bare commit id, fails here, since there is no branch to move.
  if (!head.starts_with("ref: refs/heads/")) return Unexpected(Error::io_text("HEAD is not a branch"));
  Head out;
  out.ref = std::string(head.substr(5));
  // A ref name with "..", a NUL or a leading '/' would leave the repository.
  if (out.ref.find("..") != std::string::npos || out.ref.find('\0') != std::string::npos ||
      out.ref.find("//") != std::string::npos || out.ref.ends_with('/'))
    return Unexpected(Error::io_text("HEAD names an invalid branch"));
  const fs::path ref_path = git_dir / out.ref;
  struct stat st {};
  // A loose ref wins over packed-refs, which may still list an older commit for the same name.
  if (::lstat(ref_path.c_str(), &st) == 0) {
    auto ref = util::read_file_bounded(ref_path, kMaxRefFile);
    if (!ref) return Unexpected(Error::io_text("the branch could not be read"));
    out.commit = from_hex(std::string_view(*ref).substr(0, 40));
    if (!out.commit) return Unexpected(Error::io_text("the branch holds no commit id"));
    return out;
  }
  // Not loose: the packed-refs line "<id> <ref>", if any.
  auto packed = util::read_file_bounded(git_dir / "packed-refs", kMaxRefFile);
  if (!packed) return out;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // 40 digits and a space make 41, so "refs/heads/master" matches a line of 58 characters only.
    // Testing the length first also keeps line[40] in range; comment lines and peeled "^" lines do
    // not match.
    if (line.size() == 41 + out.ref.size() && line[40] == ' ' && line.substr(41) == out.ref) {
      out.commit = from_hex(line.substr(0, 40));
      break;
    }
  }
  return out;
}

Result<void> update_head(const fs::path& git_dir, const Head& head, const ObjectId& to) {
  const fs::path ref_path = git_dir / head.ref;
  std::error_code ec;
  // Needed for a branch with a slash in its name, whose folder may not exist yet.
  fs::create_directories(ref_path.parent_path(), ec);
  if (ec) return Unexpected(Error::io(ec, ref_path.parent_path().string()));
  const fs::path lock = ref_path.string() + ".lock";
  // Creating the lock exclusively lets one writer in at a time; a second one fails here with
  // EEXIST instead of waiting.
  Fd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return Unexpected(io_error(errno, lock));
  // Under the lock: the ref must still be where this writer saw it.
  auto now = read_head(git_dir);
  // HEAD is read again too, so a switch to another branch is refused just like a moved commit.
  if (!now || now->ref != head.ref || now->commit != head.commit) {
    ::unlink(lock.c_str());
    return Unexpected(Error::io_text("the checkpoint branch moved under this session"));
  }
  const std::string line = to_hex(to) + "\n";
  // Not synced, as git does not sync a ref it moves.
  if (!write_all(fd.fd, line) || ::rename(lock.c_str(), ref_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(lock.c_str());
    return Unexpected(io_error(err, ref_path));
  }
  return {};
}

Result<void> init_bare(const fs::path& git_dir) {
  // Parents come before their children, as mkdir makes one level only. Existing folders are
  // accepted, so a run that was cut short can be repeated.
  for (const char* sub : {"objects", "objects/info", "objects/pack", "refs", "refs/heads", "refs/tags", "info"}) {
    const fs::path folder = git_dir / sub;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(io_error(errno, folder));
  }
  // The same settings `git init --bare --shared=0600` writes; HEAD last, as
  // its presence is what marks the repository as made.
  const std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = true\n\tsharedrepository = 0600\n"
      "[receive]\n\tdenyNonFastforwards = true\n";
  if (auto wrote = util::atomic::atomic_write(git_dir / "config", config); !wrote) return wrote;
  return util::atomic::atomic_write(git_dir / "HEAD", "ref: refs/heads/master\n");
}

}  // namespace vek::checkpoint::objects
