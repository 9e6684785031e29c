/*
 * Reads one text value from the top level of a property list file. `plist_read_key` loads the file
 * within a size bound, gets the library's functions from `plist_library` and gives nothing when
 * any step fails, so a caller cannot tell a missing key from an unreadable file.
 */
#include <plist/plist.h>

#include <cstdlib>

#include "re/project.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/shared_library.hpp"
#include "util/utf8.hpp"

// libplist reads both the XML and the binary form of a property list. It is
// loaded when a bundle's Info.plist is first read rather than linked, so the
// other commands do not pay for loading it; its header gives types only.
namespace vek::re::project {
namespace {

constexpr std::uint64_t kMaxPlistBytes = 1 << 20;

struct PlistApi {
  decltype(&::plist_from_memory) from_memory = nullptr;
  decltype(&::plist_get_node_type) node_type = nullptr;
  decltype(&::plist_dict_get_item) dict_get_item = nullptr;
  decltype(&::plist_get_string_val) string_val = nullptr;
  decltype(&::plist_free) free = nullptr;
};

// The load is tried once per process and its outcome kept, a failure included. The table is handed
// out only when `lib.ok()` holds after all five binds.
const PlistApi* plist_library() {
  static const std::optional<PlistApi> loaded = [] {
    std::optional<PlistApi> out;
    util::env::locked([&] {
      util::SharedLibrary lib("libplist-2.0.so.3");
      PlistApi api;
      lib.bind(api.from_memory, "plist_from_memory");
      lib.bind(api.node_type, "plist_get_node_type");
      lib.bind(api.dict_get_item, "plist_dict_get_item");
      lib.bind(api.string_val, "plist_get_string_val");
      lib.bind(api.free, "plist_free");
      if (lib.ok()) out = api;
    });
    return out;
  }();
  return loaded ? &*loaded : nullptr;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

std::optional<std::string> plist_read_key(const std::filesystem::path& path, const std::string& key) {
  auto bytes = util::read_file_bounded(path, kMaxPlistBytes);
  if (!bytes || bytes->size() > kMaxPlistBytes) return std::nullopt;
  const PlistApi* api = plist_library();
  if (!api) return std::nullopt;
  plist_t root = nullptr;
  api->from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  // The parser's return value is not used; a root that is still null means that the bytes were no
  // property list.
  if (!root) return std::nullopt;
  std::optional<std::string> out;
  if (api->node_type(root) == PLIST_DICT) {
    plist_t item = api->dict_get_item(root, key.c_str());
    if (item && api->node_type(item) == PLIST_STRING) {
      char* value = nullptr;
      api->string_val(item, &value);
      if (value) {
        // libplist gives the caller a copy of the string to free, so the text is taken over first.
        // Text of white space only counts as absent.
        std::string text = trim(util::utf8::lossy(value));
        std::free(value);
        if (!text.empty()) out = std::move(text);
      }
    }
  }
  // `item` belongs to the root, so the root is freed last.
  api->free(root);
  return out;
}

}  // namespace vek::re::project
