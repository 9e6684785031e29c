// Splitting a safetensors checkpoint into a split folder: one shard per
// layer group ("embed", "layer.N", "norm", "head", "other"), each followed
// by a ".done" marker once it is written, synced and checked. The folder
// records the fingerprint of the weights it was made from. The split is
// resumable: a group with shard and marker is not written again, unless the
// folder records other weights, when everything in it is written anew.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/wstream/arch_pack.h"

namespace vnxp {

// One tensor as listed in a source shard's header.
struct StTensorEntry {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t data_begin = 0;  // relative to the source's data section
  uint64_t data_end = 0;
  std::string source;
};

struct SplitReport {
  std::string out_dir;
  std::vector<std::string> groups;  // every group key, in visiting order
  uint64_t total_bytes = 0;
};

// Where a model folder's split folder lives: VNXM_SPLIT_DIR when set and
// not empty, else the user's private folder (created 0700; one of another
// owner or open to others is refused with std::runtime_error), joined with
// "vnxm-split-" and the model folder's name plus a hash of its canonical
// path, so two same-named models never share one.
std::string split_dir_for(const std::string& model_dir);
// The private default base (without VNXM_SPLIT_DIR).
std::string private_split_root();

// Why a split folder must not be read, or empty when it may: the folder,
// every folder above it (links resolved) and every entry in it must be
// owned by this user (or root) and writable by no other user
// (untrusted_folder_problem). Anyone who can write there could plant the
// weights a prefill computes with.
std::string split_folder_problem(const std::string& split_dir);

// The file in a split folder that records the fingerprint
// (weights_source_fingerprint) of the weights it was made from.
inline constexpr const char* kSplitSourceFile = "source.fingerprint";
// The fingerprint the split folder records, or empty when it records none.
std::string split_source_fingerprint(const std::string& split_dir);
// Why the split folder must not stand for the model folder's weights, or
// empty when it may: it records no source, or one other than the folder's
// weights now or than the weights this process loaded from it.
std::string stale_split_problem(const std::string& split_dir, const std::string& model_dir);

// Total size of the ".safetensors" files under the folder (recursive; links
// to folders not followed; unreadable entries add nothing).
uint64_t safetensors_bytes_of(const std::string& dir);

// "model-*.safetensors" in name order when the index file is present,
// else "model.safetensors"; throws for a pickle checkpoint or no weights.
std::vector<std::string> enumerate_source_shards(const std::string& dir);
// Every tensor entry of a safetensors file, each checked: a known dtype,
// a shape whose byte count matches its offsets, offsets inside the file.
std::vector<StTensorEntry> read_st_header(const std::string& path);
// "layer.<digits>", "embed", "head", "norm" or "other".
std::string layer_group_key(const std::string& name, const LayerLayout& layout);

namespace ckpt {
// The shard header: entries in order with offsets packed from 0, then the
// "__metadata__" member {"format":"pt"}.
std::string build_header(const std::vector<StTensorEntry>& entries);
}  // namespace ckpt

// Writes the group shard (beside, synced, size checked, renamed) and then
// its ".done" marker; throws std::runtime_error naming the file.
void write_group_shard(const std::string& path, const std::vector<StTensorEntry>& entries);
// Creates the folder and throws when its file system has less than
// bytes + 64 MiB available.
void ensure_free_space(const std::string& dir, uint64_t bytes);
// Shard and "<shard>.done" both exist.
bool split_exists(const std::string& shard_path);

// Throws std::runtime_error as well for an output folder split_folder_problem
// refuses, and when the source's fingerprint changed while it was split.
SplitReport split_checkpoint(const std::string& src_dir, const std::string& out_dir, const LayerLayout& layout);

}  // namespace vnxp
