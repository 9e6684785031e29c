/*
 * Holds blocks of bytes by key in two levels: a host memory map bounded in bytes, and slot files
 * on disk. A put goes to the host map, which pushes its policy's victims down to disk to make
 * room; a get asks the host map and then the disk. The disk level keeps its index in memory and
 * checks it against each file's header on reading. A failed write turns the disk level off, while
 * a bad read costs one slot. The folder must be claimed through its lock file before a store is
 * built on it, as make_kv_tiers() does.
 */
#include "server/kv/tier_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "server/kv/exit_cleanup.h"
#include "server/kv/kv_keys.h"
#include "server/kv/private_dir.h"
#include "server/moe/ram_budget.h"

namespace vnxp {

namespace {

constexpr char kSlotMagic[8] = {'V', 'N', 'X', 'M', 'K', 'V', '1', '\0'};
constexpr char kManifestMagic[8] = {'V', 'N', 'X', 'M', 'K', 'V', 'M', '\0'};
// Magic (8 bytes), key (8) and payload length (8), the numbers little-endian; the payload starts
// right after.
constexpr size_t kSlotHeader = 24;
// Magic at 0, the number 1 at 8, model hash at 16, then quant, chunk and layers as 4 bytes each
// from 24; the last 4 bytes stay zero.
constexpr size_t kManifestBytes = 40;
constexpr const char* kManifestName = "MANIFEST.vkv";

// Shifting out single bytes fixes the file format whatever the host's byte order: 0x0102 over two
// bytes is stored as 02 01.
void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; retrying it could loop forever.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool pread_all(int fd, uint8_t* p, size_t n, off_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file, so a file shorter than asked for gives false rather than a partly
    // filled buffer that looks complete.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// A fresh file `name` in the folder: any old entry of that name is removed
// first, then the file is created exclusively without following links.
int create_fresh(int dir_fd, const char* name) {
  if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return -1;
  return openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Index of a name "slot-NNNNN.vkv" (at least one digit); -1 otherwise.
int parse_slot_name(const char* name) {
  if (std::strncmp(name, "slot-", 5) != 0) return -1;
  const char* p = name + 5;
  long v = 0;
  int digits = 0;
  // Nine digits at most keep the value within an int. A tenth digit is left for the suffix
  // comparison, which then fails.
  while (*p >= '0' && *p <= '9' && digits < 9) {
    v = v * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || std::strcmp(p, ".vkv") != 0) return -1;
  return static_cast<int>(v);
}

// Names of the folder's entries (a bounded walk through a duplicate of the
// folder descriptor).
std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> out;
  // closedir() closes the descriptor it was given, so the walk uses a duplicate and the caller's
  // stays open.
  const int fd = dup(dir_fd);
  if (fd < 0) return out;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return out;
  }
  // A duplicate shares its read position with the original, so without the rewind a second walk of
  // the same folder would start at the end and find nothing.
  rewinddir(d);
  while (dirent* e = readdir(d)) {
    if (out.size() > 1u << 20) break;
    out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

void remove_slot_files(int dir_fd) {
  // The names are collected before the first unlink, so the folder does not change under readdir.
  // Names that do not parse as slots, the manifest among them, are kept.
  for (const std::string& name : list_names(dir_fd))
    if (parse_slot_name(name.c_str()) >= 0) unlinkat(dir_fd, name.c_str(), 0);
}

uint64_t env_u64(const char* name, uint64_t fallback, bool zero_is_unset) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || *v < '0' || *v > '9') return fallback;
  const unsigned long long n = std::strtoull(v, nullptr, 10);
  if (zero_is_unset && n == 0) return fallback;
  return n;
}

}  // namespace

// The limit to one message lies in the callers' flags; this function prints each time it is
// called.
void KVHealth::log_once(const std::string& tag, const std::string& why) const {
  std::fprintf(stderr, "[vnxm kv-health] %s %s: %s \u2014 degrading to recompute, requests continue\n",
               component.c_str(), tag.c_str(), why.c_str());
}

// `ok` stays as it is, so the tier goes on serving after a fault. Later faults are counted but not
// logged.
void KVHealth::note_fault(const std::string& why) {
  ++faults;
  if (!fault_logged) {
    fault_logged = true;
    log_once("FAULT", why);
  }
}

void KVHealth::mark_failed(const std::string& why) {
  ++faults;
  // The first reason is kept; later failures only raise the count.
  if (ok) reason = why;
  ok = false;
  if (!failure_logged) {
    failure_logged = true;
    log_once("FAILED", why);
  }
}

DiskSlotTier::DiskSlotTier(std::string dir, uint64_t capacity, size_t slots, const std::string& unusable)
    : dir_(std::move(dir)), capacity_(capacity), slots_(slots) {
  if (capacity_ == 0) return;  // no disk tier asked for
  // `unusable` matters only without a folder, because the search for one may leave a reason behind
  // and still succeed on a later try.
  if (dir_.empty() && !unusable.empty()) {
    health_.mark_failed("cache dir unusable: " + unusable);
    return;
  }
  std::string why;
  if (!ensure_private_dir(dir_, &why)) {
    health_.mark_failed("cache dir unusable: " + dir_ + " (" + why + ")");
    return;
  }
  dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd_ < 0) {
    health_.mark_failed("cache dir unusable: " + dir_ + " (" + std::strerror(errno) + ")");
    return;
  }
  // SIGTERM and SIGINT end the process without destructors: the slot files
  // of a tier that is not kept go with it all the same.
  struct OwnFd {
    int fd;
    ~OwnFd() { close(fd); }
  };
  // The cleanup owns a descriptor of its own, closed when the last copy of the lambda goes. It
  // reads the keep flag when it runs, not when it is registered, so persistence may be switched on
  // afterwards.
  if (const int fd = dup(dir_fd_); fd >= 0) {
    const std::shared_ptr<OwnFd> own(new OwnFd{fd});
    cleanup_id_ = add_exit_cleanup([own, keep = keep_] {
      if (!keep->load()) remove_slot_files(own->fd);
    });
  }
}

DiskSlotTier::~DiskSlotTier() {
  if (cleanup_id_ != 0) drop_exit_cleanup(cleanup_id_);
  if (dir_fd_ >= 0) {
    if (!keep_->load()) remove_slot_files(dir_fd_);
    close(dir_fd_);
  }
  // The folder lock goes last: closed earlier, it would let another server claim the folder while
  // its slot files are still being removed.
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string DiskSlotTier::slot_name(int slot) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "slot-%05d.vkv", slot);
  return buf;
}

std::string DiskSlotTier::path_for(int slot) const { return dir_ + "/" + slot_name(slot); }

// Only chooses: the slot returned may still hold a block, and put() must retire it before writing.
// The result is -1 only when there are no slots.
int DiskSlotTier::claim_slot() const {
  for (size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i].used) return static_cast<int>(i);
  return lru_used_slot();
}

int DiskSlotTier::lru_used_slot() const {
  int best = -1;
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].used && (best < 0 || slots_[i].last_use < slots_[static_cast<size_t>(best)].last_use))
      best = static_cast<int>(i);
  return best;
}

// An unused or out-of-range slot is ignored, so put() can call this on whatever claim_slot()
// returned. The entry is cleared last because its length and key are needed for the byte count and
// the index.
void DiskSlotTier::retire(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
  DiskSlot& s = slots_[static_cast<size_t>(slot)];
  if (!s.used) return;
  if (dir_fd_ >= 0) unlinkat(dir_fd_, slot_name(slot).c_str(), 0);
  used_bytes_ -= s.len;
  index_.erase(s.key);
  s = DiskSlot{};
}

void DiskSlotTier::quarantine(int slot, const std::string& why) {
  retire(slot);
  health_.note_fault(why);
}

bool DiskSlotTier::put(uint64_t key, const uint8_t* data, size_t n) {
  if (!health_.ok || n > capacity_ || slots_.empty()) return false;
  // A key already held is not rewritten, nor is its last use refreshed.
  if (index_.count(key) != 0) return true;
  const int slot = claim_slot();
  if (slot < 0) return false;
  retire(slot);
  // The claimed slot's bytes are already given back here. With capacity 100, three used slots of
  // 30 and n = 50, the claim leaves 60, one more retirement leaves 30, and 80 then fits. Headers
  // are not counted.
  while (used_bytes_ + n > capacity_) {
    const int v = lru_used_slot();
    if (v < 0) break;
    retire(v);
  }
  if (used_bytes_ + n > capacity_) return false;
  const std::string name = slot_name(slot);
  const int fd = create_fresh(dir_fd_, name.c_str());
  if (fd < 0) {
    health_.mark_failed("slot unwritable: " + path_for(slot));
    return false;
  }
  uint8_t header[kSlotHeader];
  std::memcpy(header, kSlotMagic, 8);
  put_le(header + 8, key, 8);
  put_le(header + 16, n, 8);
  const bool ok = write_all(fd, header, kSlotHeader) && write_all(fd, data, n);
  close(fd);
  if (!ok) {
    unlinkat(dir_fd_, name.c_str(), 0);
    health_.mark_failed("short write: " + path_for(slot));
    return false;
  }
  // The slot is recorded only after a complete write, so a failed one leaves it free and the index
  // without the key.
  slots_[static_cast<size_t>(slot)] = {key, n, ++tick_, true};
  index_[key] = slot;
  used_bytes_ += n;
  return true;
}

std::optional<Bytes> DiskSlotTier::get(uint64_t key) {
  if (!health_.ok) return std::nullopt;
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // The slot number is copied out because quarantine() erases the index entry `it` points to.
  const int slot = it->second;
  const std::string path = path_for(slot);
  const int fd = openat(dir_fd_, slot_name(slot).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    quarantine(slot, "slot vanished: " + path);
    return std::nullopt;
  }
  struct stat st{};
  uint8_t header[kSlotHeader];
  std::optional<Bytes> out;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !pread_all(fd, header, kSlotHeader, 0)) {
    quarantine(slot, "truncated slot header: " + path);
  } else if (std::memcmp(header, kSlotMagic, 8) != 0 || get_le(header + 8, 8) != key) {
    quarantine(slot, "corrupt slot header: " + path);
  } else {
    // The length is bounded by the file and by what this tier recorded.
    const uint64_t len = get_le(header + 16, 8);
    // A file shorter than the header has already failed the read above, so this subtraction does
    // not wrap.
    const uint64_t avail = static_cast<uint64_t>(st.st_size) - kSlotHeader;
    if (len != slots_[static_cast<size_t>(slot)].len || len > avail || len > capacity_) {
      quarantine(slot, "truncated slot payload: " + path);
    } else {
      Bytes data(len);
      if (len > 0 && !pread_all(fd, data.data(), len, static_cast<off_t>(kSlotHeader))) {
        quarantine(slot, "truncated slot payload: " + path);
      } else {
        slots_[static_cast<size_t>(slot)].last_use = ++tick_;
        out = std::move(data);
      }
    }
  }
  close(fd);
  return out;
}

// Rebuilds the index from the slot files' headers. Last-use ticks follow the order of the folder
// listing, so the earlier run's recency is not restored. A file that is passed over stays on disk,
// and put() replaces it when it writes under that name.
size_t DiskSlotTier::recover() {
  if (dir_fd_ < 0) return 0;
  size_t found = 0;
  for (const std::string& name : list_names(dir_fd_)) {
    const int i = parse_slot_name(name.c_str());
    if (i < 0 || static_cast<size_t>(i) >= slots_.size() || slots_[static_cast<size_t>(i)].used) continue;
    const int fd = openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    uint8_t header[kSlotHeader];
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kSlotHeader) &&
                    pread_all(fd, header, kSlotHeader, 0);
    close(fd);
    if (!ok || std::memcmp(header, kSlotMagic, 8) != 0) continue;
    const uint64_t key = get_le(header + 8, 8), len = get_le(header + 16, 8);
    // The length must account for the file exactly: 124 bytes with a recorded length of 100 pass,
    // but a file cut off during writing does not. When two files carry the same key, the first one
    // listed wins.
    if (len != static_cast<uint64_t>(st.st_size) - kSlotHeader || index_.count(key) != 0) continue;
    slots_[static_cast<size_t>(i)] = {key, len, ++tick_, true};
    index_[key] = i;
    used_bytes_ += len;
    ++found;
  }
  return found;
}

void DiskSlotTier::reset() {
  // Works from the folder listing, not the index, so files that were never recovered go too. The
  // manifest stays.
  if (dir_fd_ >= 0) remove_slot_files(dir_fd_);
  for (auto& s : slots_) s = DiskSlot{};
  index_.clear();
  used_bytes_ = 0;
}

bool write_manifest(int dir_fd, const KVStoreManifest& m) {
  if (dir_fd < 0) return false;
  uint8_t b[kManifestBytes] = {};
  std::memcpy(b, kManifestMagic, 8);
  put_le(b + 8, 1, 8);
  put_le(b + 16, m.model_hash, 8);
  put_le(b + 24, m.quant, 4);
  put_le(b + 28, m.chunk, 4);
  put_le(b + 32, m.layers, 4);
  const int fd = create_fresh(dir_fd, kManifestName);
  if (fd < 0) return false;
  const bool ok = write_all(fd, b, kManifestBytes);
  close(fd);
  return ok;
}

std::optional<KVStoreManifest> read_manifest(int dir_fd) {
  if (dir_fd < 0) return std::nullopt;
  const int fd = openat(dir_fd, kManifestName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The spare byte exposes a file that is too long: it reads as 41 bytes and fails the exact
  // length test below.
  uint8_t b[kManifestBytes + 1];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t r = ::read(fd, b + got, sizeof b - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != kManifestBytes || std::memcmp(b, kManifestMagic, 8) != 0 || get_le(b + 8, 4) != 1) return std::nullopt;
  return KVStoreManifest{get_le(b + 16, 8), static_cast<uint32_t>(get_le(b + 24, 4)),
                         static_cast<uint32_t>(get_le(b + 28, 4)), static_cast<uint32_t>(get_le(b + 32, 4))};
}

bool manifest_matches(int dir_fd, const KVStoreManifest& m) {
  const std::optional<KVStoreManifest> got = read_manifest(dir_fd);
  return got && *got == m;
}

KVTierStore::KVTierStore(uint64_t host_bytes, uint64_t disk_bytes, const std::string& dir, size_t slots,
                         const std::string& policy, const std::string& unusable)
    : host_cap_(host_bytes), policy_(make_eviction_policy(policy)), disk_(dir, disk_bytes, slots, unusable) {}

// A block larger than the whole host level goes straight to disk without pushing anything out.
// Otherwise victims are demoted until it fits, and the disk is the fallback when the policy has
// none left to name.
bool KVTierStore::put(uint64_t key, const Bytes& bytes) {
  if (host_.count(key) != 0 || disk_.contains(key)) return true;
  const uint64_t n = bytes.size();
  if (n <= host_cap_) {
    for (;;) {
      if (host_used_ + n <= host_cap_) {
        policy_->note_insert(key);
        host_used_ += n;
        host_[key] = bytes;
        return true;
      }
      if (!demote_one_host_block()) break;
    }
  }
  return disk_.put(key, bytes.data(), bytes.size());
}

bool KVTierStore::demote_one_host_block() {
  const std::optional<uint64_t> v = policy_->victim();
  if (!v) return false;
  if (auto it = host_.find(*v); it != host_.end()) {
    // The result is not checked: a block the disk level refuses is dropped, and a later get()
    // misses.
    disk_.put(*v, it->second.data(), it->second.size());
    host_used_ -= it->second.size();
    policy_->note_erase(*v);
    host_.erase(it);
  } else {
    // The policy named a key the map does not hold. Forgetting it lets the loop in put() move on
    // instead of being handed the same victim again.
    policy_->note_erase(*v);
  }
  return true;
}

std::optional<Bytes> KVTierStore::get(uint64_t key) {
  if (auto it = host_.find(key); it != host_.end()) {
    policy_->note_access(key);
    ++host_hits;
    host_bytes += it->second.size();
    return it->second;
  }
  // A disk hit is not moved back into the host map, so repeated gets read the file each time.
  std::optional<Bytes> b = disk_.get(key);
  if (b) {
    ++disk_hits;
    disk_bytes += b->size();
  }
  return b;
}

bool KVTierStore::contains(uint64_t key) const { return host_.count(key) != 0 || disk_.contains(key); }

void KVTierStore::enable_persistence(const KVStoreManifest& manifest) {
  disk_.set_persistent(true);
  if (manifest_matches(disk_.dir_fd(), manifest)) {
    disk_.recover();
  } else {
    // Old slots go before the new manifest is written, so blocks made under other settings do not
    // end up beside a manifest that would admit them.
    disk_.reset();
    write_manifest(disk_.dir_fd(), manifest);
  }
}

void sweep_abandoned_tier_folders(const std::string& base) {
  const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (base_fd < 0) return;
  for (int n = 0; n < 64; ++n) {
    const std::string leaf = "slots-" + std::to_string(n);
    const int lock = openat(base_fd, (leaf + ".lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock < 0) continue;
    // Getting the lock shows that no running server holds the folder, as the kernel drops a flock
    // when its holder ends. The folder this process claimed is skipped too: its lock belongs to a
    // separate open of the file, and the two conflict even within one process.
    if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
      const int dir = openat(base_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir >= 0) {
        // A folder with a manifest was kept on purpose for the next start.
        if (!read_manifest(dir)) remove_slot_files(dir);
        close(dir);
      }
    }
    close(lock);
  }
  close(base_fd);
}

// Takes the first of 64 numbered folders whose lock is free. The lock descriptor is returned open
// and passes to the caller; closing it gives the folder up.
std::optional<TierFolder> claim_tier_folder(const std::string& base, std::string* why) {
  if (!ensure_private_dir(base, why)) return std::nullopt;
  const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (base_fd < 0) {
    if (why) *why = base + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::optional<TierFolder> out;
  for (int n = 0; n < 64 && !out; ++n) {
    const std::string leaf = "slots-" + std::to_string(n);
    const int lock = openat(base_fd, (leaf + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      continue;
    }
    std::string sub_why;
    if (!ensure_private_dir(base + "/" + leaf, &sub_why)) {
      if (why) *why = base + "/" + leaf + " (" + sub_why + ")";
      close(lock);
      continue;
    }
    out = TierFolder{base + "/" + leaf, lock};
  }
  close(base_fd);
  // A more specific reason from the loop is kept; this text is used only when none was recorded.
  if (!out && why && why->empty()) *why = base + ": every slot folder is held by another server";
  return out;
}

// VNXM_KV_TIER needs only to be set, while VNXM_KV_PERSIST must be non-empty and not exactly "0",
// so "false" counts as yes. A true result also means the model id is non-empty, which
// make_kv_tiers() relies on when it hashes it.
bool kv_persistence_requested() {
  const char* persist = std::getenv("VNXM_KV_PERSIST");
  const char* model = std::getenv("VNXM_KV_MODEL_ID");
  return std::getenv("VNXM_KV_TIER") != nullptr && persist != nullptr && *persist != '\0' &&
         std::string_view(persist) != "0" && model != nullptr && *model != '\0';
}

std::unique_ptr<KVTierStore> make_kv_tiers(const std::string& weights) {
  if (std::getenv("VNXM_KV_TIER") == nullptr) return nullptr;
  // The RAM plan made at load (VNXM_RAM_AUTOTUNE) sizes the host tier with
  // what it left over (2048 MiB when nothing was left); the variable wins.
  uint64_t host_default = 2048;
  // The plan is in bytes and the setting in MiB, hence the shift by 20, which rounds down.
  if (const RamBudgetPlan* plan = applied_ram_budget(); plan != nullptr && plan->kv_host_tier_bytes > 0)
    host_default = plan->kv_host_tier_bytes >> 20;
  const uint64_t host_mb = env_u64("VNXM_KV_TIER_HOST_MB", host_default, false);  // 0: straight to disk
  const uint64_t disk_bytes = env_u64("VNXM_KV_TIER_DISK_MB", 8192, false) << 20;
  std::string dir;
  std::string why;
  int lock_fd = -1;
  if (disk_bytes > 0) {
    std::optional<std::string> base;
    if (const char* d = std::getenv("VNXM_KV_TIER_DIR"); d != nullptr && *d != '\0') {
      base = d;
    } else {
      base = private_cache_dir("kv-tier", &why);
    }
    // Without a folder the disk tier fails with the reason; the host level
    // still works.
    if (base) {
      // Claiming comes before sweeping, so our own folder is already locked and the sweep passes
      // over it.
      if (std::optional<TierFolder> folder = claim_tier_folder(*base, &why)) {
        dir = folder->dir;
        lock_fd = folder->lock_fd;
        sweep_abandoned_tier_folders(*base);
      }
    }
    if (dir.empty() && why.empty()) why = "no private folder";
  }
  const char* ev = std::getenv("VNXM_KV_EVICT");
  auto store = std::make_unique<KVTierStore>(host_mb << 20, disk_bytes, dir, kDiskSlots,
                                             ev != nullptr && *ev != '\0' ? ev : "lru", why);
  // The disk tier takes over the lock and closes it in its destructor, so the folder stays claimed
  // as long as the store lives.
  if (lock_fd >= 0) store->disk().hold_lock(lock_fd);
  const char* model = std::getenv("VNXM_KV_MODEL_ID");
  if (!kv_persistence_requested()) {
    // What a killed server left in this folder is nobody's any more.
    store->disk().reset();
  } else {
    KVStoreManifest m;
    // Mixing in the weights keeps blocks from being reused when the same model id is served with
    // different weights.
    m.model_hash = weights.empty() ? model_id_hash(model) : key_with_model(model_id_hash(model), weights);
    m.quant = static_cast<uint32_t>(env_u64("VNXM_KV_QUANT", 0, false));
    m.chunk = static_cast<uint32_t>(env_u64("VNXM_KV_CHUNK", 256, false));
    m.layers = static_cast<uint32_t>(env_u64("VNXM_KV_LAYERS", 0, false));
    store->enable_persistence(m);
  }
  return store;
}

}  // namespace vnxp
