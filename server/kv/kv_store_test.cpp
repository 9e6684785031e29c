// The tier store and its disk slot tier, the private cache folders, and the
// boundary snapshot store, on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/array/ops.hpp"
#include "server/kv/boundary_snapshots.h"
#include "server/kv/kv_keys.h"
#include "server/kv/private_dir.h"
#include "server/kv/tier_store.h"
#include "server/kv/weights_fingerprint.h"
#include "server/moe/ram_budget.h"

namespace vnxp {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vnxp_kv_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  std::string root;
};

Bytes bytes(size_t n, uint8_t fill) { return Bytes(n, fill); }

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

using TierStore = TempDir;

TEST_F(TierStore, HostLevelDemotesToDiskByPolicy) {
  for (const char* policy : {"lru", "fifo", "lfu", "noop"}) {
    SCOPED_TRACE(policy);
    const std::string dir = root + "/" + policy;
    KVTierStore s(100, 1 << 20, dir, 8, policy);
    EXPECT_TRUE(s.put(1, bytes(60, 1)));
    EXPECT_TRUE(s.put(2, bytes(60, 2)));
    EXPECT_TRUE(s.put(2, bytes(60, 9)));  // stored once
    const bool noop = std::string(policy) == "noop";
    EXPECT_EQ(s.in_host(1), noop);
    EXPECT_EQ(s.in_host(2), !noop);
    EXPECT_TRUE(s.disk().contains(noop ? 2 : 1));
    EXPECT_EQ(*s.get(1), bytes(60, 1));
    EXPECT_EQ(*s.get(2), bytes(60, 2));
    EXPECT_EQ(s.host_hits + s.disk_hits, 2u);
    EXPECT_EQ(s.disk_bytes, 60u);
    EXPECT_FALSE(s.get(3));
    // A page larger than the host level goes straight to disk.
    EXPECT_TRUE(s.put(4, bytes(150, 4)));
    EXPECT_TRUE(s.disk().contains(4));
  }
}

using DiskTier = TempDir;

TEST_F(DiskTier, SlotReuseCorruptionRecoveryAndManifest) {
  const std::string dir = root + "/tier";
  {
    DiskSlotTier d(dir, 200, 2);
    ASSERT_TRUE(d.health().ok);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(d.put(1, bytes(80, 1).data(), 80));
    EXPECT_TRUE(d.put(2, bytes(80, 2).data(), 80));
    EXPECT_TRUE(d.get(1));  // 2 is now the least recently used
    EXPECT_TRUE(d.put(3, bytes(80, 3).data(), 80));
    EXPECT_FALSE(d.contains(2));
    EXPECT_EQ(d.used_bytes(), 160u);
    EXPECT_FALSE(d.put(4, bytes(201, 4).data(), 201));

    // A slot whose key field was changed is reported once and read as missing.
    testing::internal::CaptureStderr();
    const std::string p1 = d.path_for(d.slots()[0].key == 1 ? 0 : 1);
    {
      std::fstream f(p1, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(8);
      f.put('\x7f');
    }
    EXPECT_FALSE(d.get(1));
    const std::string p3 = d.path_for(d.slots()[0].key == 3 ? 0 : 1);
    fs::resize_file(p3, 30);
    EXPECT_FALSE(d.get(3));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FAULT: corrupt slot header: "), std::string::npos) << err;
    EXPECT_EQ(err.find("truncated"), std::string::npos) << err;
    EXPECT_EQ(d.health().faults, 2u);
    EXPECT_TRUE(d.health().ok);
  }
  {
    // Recovery indexes valid slot files only.
    DiskSlotTier d(dir, 1 << 20, 16);
    ASSERT_TRUE(d.put(5, bytes(10, 5).data(), 10));
    ASSERT_TRUE(d.put(6, bytes(10, 6).data(), 10));
    std::ofstream(dir + "/slot-00007.vkv") << "VNXMKV1";            // short header
    std::ofstream(dir + "/notes.txt") << "not a slot";
    {
      std::fstream f(d.path_for(1), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(16);
      f.put('\x09');  // length disagrees with the file size
    }
    DiskSlotTier again(dir, 1 << 20, 16);
    EXPECT_EQ(again.recover(), 1u);
    EXPECT_EQ(*again.get(5), bytes(10, 5));
    EXPECT_FALSE(again.contains(6));

    // A manifest of other settings wipes the slots and is rewritten.
    const KVStoreManifest m{model_id_hash("m"), 0, 256, 4};
    EXPECT_TRUE(write_manifest(again.dir_fd(), m));
    EXPECT_TRUE(manifest_matches(again.dir_fd(), m));
    KVTierStore store(0, 1 << 20, dir, 16, "lru");
    store.enable_persistence(m);
    EXPECT_TRUE(store.disk().contains(5));
    KVStoreManifest other = m;
    other.chunk = 512;
    KVTierStore wiped(0, 1 << 20, dir, 16, "lru");
    wiped.enable_persistence(other);
    EXPECT_FALSE(wiped.disk().contains(5));
    EXPECT_FALSE(fs::exists(dir + "/slot-00000.vkv"));
    EXPECT_TRUE(manifest_matches(wiped.disk().dir_fd(), other));
  }
}

TEST_F(DiskTier, NeverWritesThroughAPlantedLink) {
  const std::string dir = root + "/tier";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string victim = root + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/slot-00000.vkv").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/MANIFEST.vkv").c_str()), 0);
  DiskSlotTier d(dir, 1 << 20, 4);
  EXPECT_TRUE(d.put(1, bytes(10, 1).data(), 10));
  EXPECT_TRUE(write_manifest(d.dir_fd(), {1, 2, 3, 4}));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir + "/slot-00000.vkv"));
  EXPECT_EQ(*d.get(1), bytes(10, 1));
}

TEST_F(DiskTier, FolderThatIsNotPrivateFailsTheTier) {
  const std::string open_dir = root + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  chmod(open_dir.c_str(), 0777);
  const std::string link = root + "/link";
  ASSERT_EQ(symlink(open_dir.c_str(), link.c_str()), 0);
  for (const std::string& dir : {open_dir, link, std::string()}) {
    testing::internal::CaptureStderr();
    DiskSlotTier d(dir, 1 << 20, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d.health().ok) << dir;
    EXPECT_NE(err.find("FAILED: cache dir unusable: "), std::string::npos) << err;
    EXPECT_FALSE(d.put(1, bytes(4, 1).data(), 4));
  }
  // The host level still serves.
  testing::internal::CaptureStderr();
  KVTierStore s(100, 1 << 20, open_dir, 4, "lru");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.put(1, bytes(10, 1)));
  EXPECT_TRUE(s.get(1));
}

// Sets environment variables for one test and puts the old values back.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

size_t slot_files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("slot-")) ++n;
  return n;
}

using TierFolders = TempDir;

// Two servers of one user each take a folder of their own under the shared
// disk-tier folder, so neither removes or overwrites the other's slots.
TEST_F(TierFolders, EachProcessTakesItsOwnFolder) {
  std::string why;
  std::optional<TierFolder> a = claim_tier_folder(root + "/kv", &why);
  std::optional<TierFolder> b = claim_tier_folder(root + "/kv", &why);
  ASSERT_TRUE(a && b) << why;
  EXPECT_NE(a->dir, b->dir);
  // The lock is held per open file: a second claim in this process is
  // refused just as another process's would be.
  {
    DiskSlotTier da(a->dir, 1 << 20, 4), db(b->dir, 1 << 20, 4);
    EXPECT_TRUE(da.put(1, bytes(8, 1).data(), 8));
    EXPECT_TRUE(db.put(1, bytes(8, 2).data(), 8));
    EXPECT_EQ(*da.get(1), bytes(8, 1));
    EXPECT_EQ(*db.get(1), bytes(8, 2));
  }
  close(a->lock_fd);
  std::optional<TierFolder> again = claim_tier_folder(root + "/kv", &why);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dir, a->dir);  // freed when its holder let go
  close(again->lock_fd);
  close(b->lock_fd);
}

// The host tier takes what the RAM plan left over, 2048 MiB without a plan
// or when the plan left nothing; VNXM_KV_TIER_HOST_MB wins over both.
TEST_F(TierFolders, HostTierFollowsTheRamPlan) {
  EnvScope env;
  env.set("VNXM_KV_TIER", "1");
  env.set("VNXM_KV_TIER_DIR", (root + "/kv").c_str());
  env.set("VNXM_KV_TIER_DISK_MB", "0");
  env.set("VNXM_KV_PERSIST", nullptr);
  env.set("VNXM_KV_MODEL_ID", nullptr);
  env.set("VNXM_RAM_AUTOTUNE", nullptr);
  struct Case {
    const char* budget_gb;  // null: no plan applied
    const char* host_mb;
    uint64_t want_mb;
  };
  // A dense model with no weights: the plan leaves the budget less the
  // 3.7 GB reserve to the host tier.
  const Case cases[] = {
      {nullptr, nullptr, 2048},
      {"10", nullptr, 6'300'000'000ull >> 20},
      {"10", "100", 100},
      {"1", nullptr, 2048},
  };
  for (const auto& c : cases) {
    if (c.budget_gb != nullptr) {
      env.set("VNXM_RAM_AUTOTUNE", "1");
      env.set("VNXM_RAM_BUDGET_GB", c.budget_gb);
      ASSERT_NE(apply_ram_budget(ModelConfig{}, RamEstimate{}), nullptr);
    }
    env.set("VNXM_KV_TIER_HOST_MB", c.host_mb);
    std::unique_ptr<KVTierStore> s = make_kv_tiers();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host_cap(), c.want_mb << 20) << (c.budget_gb ? c.budget_gb : "no plan");
  }
}

// Without persistence a tier's slot files live no longer than it does, and
// what a killed server left behind is removed when its folder is taken
// again; with persistence they stay for the next start.
TEST_F(TierFolders, SlotFilesLeaveWithTheirServer) {
  EnvScope env;
  env.set("VNXM_KV_TIER", "1");
  env.set("VNXM_KV_TIER_DIR", (root + "/kv").c_str());
  env.set("VNXM_KV_TIER_HOST_MB", nullptr);
  env.set("VNXM_KV_TIER_DISK_MB", nullptr);
  env.set("VNXM_KV_PERSIST", nullptr);
  env.set("VNXM_KV_MODEL_ID", nullptr);
  std::string dir;
  {
    std::unique_ptr<KVTierStore> s = make_kv_tiers();
    ASSERT_TRUE(s && s->disk().health().ok);
    dir = s->disk().dir();
    EXPECT_TRUE(s->disk().put(1, bytes(8, 1).data(), 8));
    EXPECT_EQ(slot_files(dir), 1u);
  }
  EXPECT_EQ(slot_files(dir), 0u);
  // A killed server's slot (no destructor ran) is gone at the next start.
  std::ofstream(dir + "/slot-00003.vkv") << "VNXMKV1 leftover of a killed server";
  {
    std::unique_ptr<KVTierStore> s = make_kv_tiers();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->disk().dir(), dir);
    EXPECT_EQ(slot_files(dir), 0u);
  }
  env.set("VNXM_KV_PERSIST", "1");
  env.set("VNXM_KV_MODEL_ID", "m");
  {
    std::unique_ptr<KVTierStore> s = make_kv_tiers("weights-a");
    EXPECT_TRUE(s->disk().put(7, bytes(8, 7).data(), 8));
  }
  EXPECT_EQ(slot_files(dir), 1u);
  {
    std::unique_ptr<KVTierStore> s = make_kv_tiers("weights-a");
    EXPECT_TRUE(s->disk().contains(7));
  }
  // Other weights in the same folder under the same model id: a miss.
  {
    std::unique_ptr<KVTierStore> s = make_kv_tiers("weights-b");
    EXPECT_FALSE(s->disk().contains(7));
    EXPECT_TRUE(s->disk().put(7, bytes(8, 7).data(), 8));
  }
  EXPECT_TRUE(kv_persistence_requested());
  // "0" is off, as is an empty value: the slots go with the tier, and what
  // a persisted run left is not recovered.
  for (const char* off : {"0", ""}) {
    env.set("VNXM_KV_PERSIST", off);
    EXPECT_FALSE(kv_persistence_requested()) << off;
    {
      std::unique_ptr<KVTierStore> s = make_kv_tiers("weights-b");
      EXPECT_FALSE(s->disk().contains(7)) << off;
      EXPECT_TRUE(s->disk().put(7, bytes(8, 7).data(), 8));
    }
    EXPECT_EQ(slot_files(dir), 0u) << off;
  }
  // Persistence needs a model id and a tier.
  env.set("VNXM_KV_PERSIST", "1");
  EXPECT_TRUE(kv_persistence_requested());
  env.set("VNXM_KV_MODEL_ID", "");
  EXPECT_FALSE(kv_persistence_requested());
  env.set("VNXM_KV_MODEL_ID", "m");
  env.set("VNXM_KV_TIER", nullptr);
  EXPECT_FALSE(kv_persistence_requested());
}

// A disk budget of 0 is no disk tier, and a refused private folder is
// reported with its reason.
TEST_F(TierFolders, NoDiskTierAndTheRefusalReason) {
  EnvScope env;
  env.set("VNXM_KV_TIER", "1");
  env.set("VNXM_KV_TIER_DIR", nullptr);
  env.set("VNXM_KV_PERSIST", nullptr);
  env.set("XDG_RUNTIME_DIR", nullptr);
  env.set("TMPDIR", root.c_str());
  env.set("VNXM_KV_TIER_DISK_MB", "0");
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<KVTierStore> s = make_kv_tiers();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->put(1, bytes(8, 1)));  // the host level serves
    EXPECT_FALSE(s->disk().put(2, bytes(8, 2).data(), 8));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(root + "/varnix-" + std::to_string(geteuid())));

  env.set("VNXM_KV_TIER_DISK_MB", "1");
  const std::string per_user = root + "/varnix-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(per_user.c_str(), 0700), 0);
  chmod(per_user.c_str(), 0755);
  testing::internal::CaptureStderr();
  std::unique_ptr<KVTierStore> s = make_kv_tiers();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s->disk().health().ok);
  EXPECT_NE(err.find("cache dir unusable: open to other users"), std::string::npos) << err;
  EXPECT_EQ(err.find("(empty path)"), std::string::npos) << err;
}

// The weights' fingerprint changes when a file is rewritten with the same
// shape and size, so persisted pages of the old weights are never served.
TEST_F(TierFolders, WeightsFingerprintFollowsTheFiles) {
  const std::string model = root + "/model";
  ASSERT_EQ(mkdir(model.c_str(), 0700), 0);
  std::ofstream(model + "/config.json") << "{}";
  std::ofstream(model + "/model.safetensors") << std::string(4096, 'a');
  std::ofstream(model + "/notes.txt") << "x";
  const std::string first = weights_fingerprint(model);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(weights_fingerprint(model), first);
  std::ofstream(model + "/notes.txt") << "other";  // not a weights file
  EXPECT_EQ(weights_fingerprint(model), first);
  // Same size, other bytes, the modification time put back.
  struct stat st {};
  ASSERT_EQ(stat((model + "/model.safetensors").c_str(), &st), 0);
  std::ofstream(model + "/model.safetensors") << std::string(4096, 'b');
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (model + "/model.safetensors").c_str(), times, 0), 0);
  EXPECT_NE(weights_fingerprint(model), first);
  EXPECT_EQ(weights_fingerprint(root + "/missing"), "none");

  // A same-size change anywhere in a large file, its time kept: past the
  // first MiB, in a later hashing segment, in the last byte.
  std::string big(40u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i * 31);
  std::ofstream(model + "/model-00002.safetensors", std::ios::binary) << big;
  const std::string before = weights_fingerprint(model);
  EXPECT_EQ(weights_fingerprint(model), before);
  const std::string path = model + "/model-00002.safetensors";
  for (size_t at : {size_t{1} << 20, (size_t{1} << 20) + 1, size_t{9} << 20, big.size() - 1}) {
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(big[at] ^ 1));
    }
    const timespec kept[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), kept, 0), 0);
    EXPECT_NE(weights_fingerprint(model), before) << "byte " << at;
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(big[at]);
    }
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), kept, 0), 0);
    EXPECT_EQ(weights_fingerprint(model), before) << "byte " << at << " put back";
  }
}

using PrivateDir = TempDir;

TEST_F(PrivateDir, RuntimeFolderOrPerUserTemporaryFolder) {
  const char* old_xdg = getenv("XDG_RUNTIME_DIR");
  const char* old_tmp = getenv("TMPDIR");
  const std::string xdg = root + "/run";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  EXPECT_EQ(*private_cache_root(), xdg + "/varnix");
  // A runtime folder open to others is passed over for the temporary folder.
  chmod(xdg.c_str(), 0755);
  const std::string per_user = root + "/varnix-" + std::to_string(geteuid());
  EXPECT_EQ(*private_cache_root(), per_user);
  EXPECT_EQ(fs::status(per_user).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*private_cache_dir("kv-tier"), per_user + "/kv-tier");
  // A folder of that name open to others (or a link) is refused, not used.
  chmod(per_user.c_str(), 0777);
  std::string why;
  EXPECT_FALSE(private_cache_root(&why));
  EXPECT_EQ(why, "open to other users");
  fs::remove_all(per_user);
  ASSERT_EQ(symlink(xdg.c_str(), per_user.c_str()), 0);
  EXPECT_FALSE(private_cache_root(&why));
  if (old_xdg) setenv("XDG_RUNTIME_DIR", old_xdg, 1); else unsetenv("XDG_RUNTIME_DIR");
  if (old_tmp) setenv("TMPDIR", old_tmp, 1); else unsetenv("TMPDIR");
}

using Snapshots = TempDir;

TEST_F(Snapshots, SaveLoadCleanupAndRefusedNames) {
  BoundarySnapshotStore s(root + "/snaps");
  EXPECT_EQ(BoundarySnapshotStore("/tmp/x").path_for("0000000000001a2b", 3), "/tmp/x/0000000000001a2b/3.safetensors");
  const NamedArrays arrays = {{"L0.conv", mx::array({1.5f, -2.0f, 3.25f}, {3})},
                              {"L4.state", mx::astype(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}), mx::bfloat16)}};
  ASSERT_TRUE(s.save("abc", 1, arrays));
  ASSERT_TRUE(s.save("abcd", 1, arrays));
  EXPECT_TRUE(s.has("abc", 1));
  const std::optional<NamedArrays> back = s.load("abc", 1);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("L4.state").dtype(), mx::bfloat16);
  EXPECT_EQ(back->at("L4.state").shape(), (mx::Shape{2, 2}));
  const mx::array c = back->at("L0.conv");
  EXPECT_EQ(std::vector<float>(c.data<float>(), c.data<float>() + 3), (std::vector<float>{1.5f, -2.0f, 3.25f}));
  EXPECT_FALSE(s.load("abc", 2));
  EXPECT_FALSE(s.has("abc", 2));
  for (const char* bad : {"../x", "a/b", "", ".."}) {
    EXPECT_FALSE(s.save(bad, 1, arrays)) << bad;
    EXPECT_FALSE(s.load(bad, 1)) << bad;
  }
  // A damaged file is a miss.
  fs::resize_file(s.path_for("abcd", 1), 12);
  EXPECT_FALSE(s.load("abcd", 1));
  s.cleanup_request("abc");
  EXPECT_FALSE(s.has("abc", 1));
  EXPECT_TRUE(s.has("abcd", 1));
  s.cleanup_all();
  EXPECT_FALSE(s.has("abcd", 1));
  // An unwritable root fails every save.
  BoundarySnapshotStore denied(root + "/snaps/abcd/1.safetensors/x");
  EXPECT_FALSE(denied.save("r", 0, arrays));
}

// A snapshot reached through a link, at the file or at its request folder,
// is a miss: load opens every component without following links.
TEST_F(Snapshots, LoadFollowsNoLinks) {
  BoundarySnapshotStore s(root + "/snaps");
  const NamedArrays arrays = {{"L0.conv", mx::array({1.0f, 2.0f})}};
  ASSERT_TRUE(s.save("real", 1, arrays));
  ASSERT_TRUE(s.load("real", 1));
  struct Case {
    const char* label;
    std::string request;
    int index;
    std::string link, target;
  };
  const Case cases[] = {
      {"file is a link", "real", 2, s.path_for("real", 2), s.path_for("real", 1)},
      {"request folder is a link", "alias", 1, root + "/snaps/alias", root + "/snaps/real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_symlink(c.target, c.link);
    EXPECT_FALSE(s.load(c.request, c.index));
  }
}

}  // namespace
}  // namespace vnxp
