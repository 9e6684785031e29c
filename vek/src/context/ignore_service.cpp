#include "context/ignore_service.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tool/ignore_rules.hpp"
#include "util/path.hpp"

namespace vek::context {

namespace fs = std::filesystem;

namespace {

struct Service {
  std::mutex mutex;
  fs::path root;
  std::shared_ptr<const tool::RootIgnoreFiles> files;
  // The version of each .vekignore whose skipped lines were last reported,
  // so that a rebuild for another reason does not repeat the notice.
  std::map<fs::path, tool::FileStamp> reported;
  std::vector<std::string> notices;
};

Service& service() {
  static Service s;
  return s;
}

fs::path canonical_or_same(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

void note_rejects(Service& s, const tool::RootIgnoreFiles& files) {
  const fs::path file = files.root() / ".vekignore";
  auto seen = s.reported.find(file);
  if (seen != s.reported.end() && seen->second == files.vekignore_stamp()) return;
  s.reported[file] = files.vekignore_stamp();
  for (const auto& r : files.vekignore_rejects())
    s.notices.push_back(fmt::format("{}:{}: ignore pattern skipped ({}); the file's other lines apply",
                                    file.string(), r.line, r.error));
}

// The rules for the working folder, rebuilt when stale or for another root.
std::shared_ptr<const tool::RootIgnoreFiles> current(const fs::path& workdir) {
  const fs::path root = canonical_or_same(workdir);
  Service& s = service();
  std::lock_guard l(s.mutex);
  if (!s.files || s.root != root || s.files->stale()) {
    s.files = std::make_shared<const tool::RootIgnoreFiles>(root);
    s.root = root;
    note_rejects(s, *s.files);
  }
  return s.files;
}

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return util::path::normalize(ec ? path : abs);
}

// The rules as seen from one spelling of the working folder. A path is
// judged both as written (under the folder's canonical name) and with its
// links resolved, and is excluded when either is: a link cannot open an
// excluded file, nor hide a path inside an excluded folder.
class WorkdirCheck : public tool::IgnoreCheck {
 public:
  WorkdirCheck(std::shared_ptr<const tool::RootIgnoreFiles> files, const fs::path& workdir)
      : files_(std::move(files)), workdir_(absolute_normal(workdir)) {}

  std::optional<std::string> check_path(const fs::path& path) const override {
    fs::path lexical = util::path::normalize(path.is_absolute() ? path : workdir_ / path);
    const fs::path& root = files_->root();
    if (workdir_ != root) {
      // The same place named through the working folder's own spelling.
      auto [w, l] = std::mismatch(workdir_.begin(), workdir_.end(), lexical.begin(), lexical.end());
      if (w == workdir_.end()) {
        fs::path mapped = root;
        for (; l != lexical.end(); ++l) mapped /= *l;
        lexical = std::move(mapped);
      }
    }
    if (auto refusal = files_->check_path(lexical)) return refusal;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(lexical, ec);
    if (ec || real == lexical) return std::nullopt;
    return files_->check_path(real);
  }

 private:
  std::shared_ptr<const tool::RootIgnoreFiles> files_;
  fs::path workdir_;
};

WorkdirCheck checker(const fs::path& workdir) { return WorkdirCheck(current(workdir), workdir); }

}  // namespace

void refresh_at_turn_start(const fs::path& workdir) { current(workdir); }

bool is_ignored(const fs::path& workdir, const fs::path& path) { return checker(workdir).is_ignored(path); }

std::expected<void, std::string> check_path(const fs::path& workdir, const fs::path& path) {
  if (auto refusal = checker(workdir).check_path(path)) return std::unexpected(std::move(*refusal));
  return {};
}

std::vector<std::string> take_ignore_notices() {
  Service& s = service();
  std::lock_guard l(s.mutex);
  return std::exchange(s.notices, {});
}

void install_ignore_service() {
  tool::set_ignore_provider([](const fs::path& workdir) -> std::shared_ptr<const tool::IgnoreCheck> {
    return std::make_shared<WorkdirCheck>(checker(workdir));
  });
}

}  // namespace vek::context
