// Named array sets saved at a prefill boundary, one safetensors file per
// (request, index) under a private root folder: the file side of keeping a
// recurrent layer's state for a later prompt with the same prefix.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/array/array.hpp"

namespace vnxp {

using NamedArrays = std::unordered_map<std::string, mx::array>;

class BoundarySnapshotStore {
 public:
  // The root is created (mode 0700) when missing; a root that is not a
  // private folder of this user makes every save fail.
  explicit BoundarySnapshotStore(std::string root);

  // root/request/index.safetensors. Request names are letters, digits, '-'
  // and '_' only (at most 64); other names are refused by every operation.
  std::string path_for(const std::string& request, int index) const;
  bool save(const std::string& request, int index, const NamedArrays& tensors);
  bool has(const std::string& request, int index) const;
  std::optional<NamedArrays> load(const std::string& request, int index) const;
  // Removes the files this store saved for the request / for every request.
  void cleanup_request(const std::string& request);
  void cleanup_all();
  const std::string& root() const { return root_; }
  bool usable() const { return usable_; }

 private:
  std::string root_;
  bool usable_ = false;
  std::mutex mu_;
  std::vector<std::string> written_;
};

// The safetensors bytes of a set of arrays (names in ascending order).
std::vector<uint8_t> encode_safetensors(const NamedArrays& tensors);

}  // namespace vnxp
