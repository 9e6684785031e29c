#include "session/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/message_record.hpp"
#include "provider/text_util.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"

namespace vek::session {

namespace {

namespace fs = std::filesystem;

// The path's bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(const fs::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1 && !provider::text::is_utf8(s.substr(i, len))) ok = false;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> string_member(const record::Value& v, std::string_view key) {
  const record::Value* m = v.find(key);
  if (!m || m->kind != record::Value::Kind::String) return std::nullopt;
  return m->text;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

using nlohmann::json;

// A copy of `src` in which every array or object deeper than `limit`
// levels (the value itself is level 1) is replaced by a note. It walks with
// its own stack: the library's copy recurses once per level, and a model can
// send a tool input nested deeper than the program's stack.
json bounded_copy(const json& src, int limit) {
  json out;
  struct Item {
    const json* from;
    json* to;
    int depth;
  };
  std::vector<Item> stack{{&src, &out, 1}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const json& from = *item.from;
    json& to = *item.to;
    if ((from.is_array() || from.is_object()) && !from.empty() && item.depth >= limit) {
      to = fmt::format("[cut: nested deeper than {} levels]", limit);
    } else if (from.is_array()) {
      to = json::array();
      auto& items = to.get_ref<json::array_t&>();
      items.resize(from.size());  // no growth after this, so the slots stay put
      for (size_t i = 0; i < from.size(); ++i) stack.push_back({&from[i], &items[i], item.depth + 1});
    } else if (from.is_object()) {
      to = json::object();
      auto& members = to.get_ref<json::object_t&>();
      for (auto it = from.begin(); it != from.end(); ++it) {
        stack.push_back({&it.value(), &members[it.key()], item.depth + 1});  // map nodes stay put
      }
    } else {
      to = from;
    }
  }
  return out;
}

// The messages with every tool input bounded in depth (see kMaxToolInputDepth).
std::vector<provider::ApiMessage> bounded_messages(const std::vector<provider::ApiMessage>& messages) {
  std::vector<provider::ApiMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    provider::ApiMessage copy;
    copy.role = m.role;
    copy.content.reserve(m.content.size());
    for (const auto& block : m.content) {
      if (const auto* use = block.as<provider::ContentBlock::ToolUse>()) {
        copy.content.push_back(provider::ContentBlock::tool_use(
            use->id, use->name, provider::JsonValue(bounded_copy(use->input.get(), kMaxToolInputDepth))));
      } else {
        copy.content.push_back(block);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

SessionFile SessionFile::from_session(const Session& session) {
  SessionFile f;
  f.schema_version = 1;
  f.id = session.id;
  f.workdir = lossy_text(session.workdir);
  f.messages = bounded_messages(session.messages);
  f.title = session.title;
  f.tag = session.tag;
  f.archived = session.archived;
  f.forked_from = session.forked_from;
  f.branch = session.branch;
  f.provider = session.provider;
  f.model = session.model;
  f.checkpoint_ref = session.checkpoint_ref;
  if (session.compaction_summary_path) f.compaction_summary_path = lossy_text(*session.compaction_summary_path);
  return f;
}

Session SessionFile::to_session() const {
  Session s;
  s.id = id;
  s.workdir = fs::path(workdir);
  s.messages = bounded_messages(messages);
  s.title = title;
  s.tag = tag;
  s.archived = archived;
  s.forked_from = forked_from;
  s.branch = branch;
  s.provider = provider;
  s.model = model;
  s.checkpoint_ref = checkpoint_ref;
  if (compaction_summary_path) s.compaction_summary_path = fs::path(*compaction_summary_path);
  return s;
}

const record::Codec<SessionFile>& session_file_codec() {
  static const record::Codec<SessionFile> codec = [] {
    auto c = record::Record<SessionFile>("SessionFile")
                 .field("schema_version", &SessionFile::schema_version, record::u32())
                 .field("id", &SessionFile::id, record::string())
                 .field("workdir", &SessionFile::workdir, record::string())
                 .field("messages", &SessionFile::messages, provider::messages_codec())
                 .field("title", &SessionFile::title, record::optional(record::string()))
                 .field("tag", &SessionFile::tag, record::optional(record::string()))
                 .field("archived", &SessionFile::archived, record::boolean(), false)
                 .field("forked_from", &SessionFile::forked_from, record::optional(record::string()))
                 .field("branch", &SessionFile::branch, record::optional(record::string()))
                 .field("provider", &SessionFile::provider, record::optional(record::string()))
                 .field("model", &SessionFile::model, record::optional(record::string()))
                 .field("checkpoint_ref", &SessionFile::checkpoint_ref, record::optional(record::string()))
                 .field("compaction_summary_path", &SessionFile::compaction_summary_path,
                        record::optional(record::string()))
                 .codec();
    // `archived` is written only when true.
    auto write = c.write;
    c.write = [write](const SessionFile& f) {
      record::Value v = write(f);
      if (!f.archived) {
        std::erase_if(v.entries, [](const auto& e) { return e.first.text == "archived"; });
      }
      return v;
    };
    return c;
  }();
  return codec;
}

namespace storage {

bool is_valid_session_id(std::string_view id) { return util::is_plain_name(id); }

std::optional<fs::path> sessions_dir() {
  return util::home_path(".vek/sessions");
}

std::optional<fs::path> archived_dir() {
  auto dir = sessions_dir();
  if (!dir) return std::nullopt;
  return *dir / "archived";
}

fs::path session_path(const fs::path& dir, std::string_view id) {
  for (const char* ext : {".toml", ".yaml", ".json"}) {
    fs::path p = dir / (std::string(id) + ext);
    if (path_exists(p)) return p;
  }
  return dir / (std::string(id) + ".toml");
}

std::optional<fs::path> resolve_session_path(std::string_view id) {
  if (!is_valid_session_id(id)) return std::nullopt;
  for (auto dir : {sessions_dir(), archived_dir()}) {
    if (!dir) return std::nullopt;
    fs::path p = session_path(*dir, id);
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

namespace {

// Creates each missing folder of `dir` with mode 0700 and opens `dir`,
// taking group and other access off it when it grants any.
Result<util::safe::Folder> open_private_dirs(const fs::path& dir) {
  // Nearly always the folder exists or only it is missing: one call settles
  // that; the walk from the top runs only when a parent is missing too.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return std::unexpected(Error::io_errno(errno));
    fs::path walked;
    for (const auto& part : dir) {
      walked /= part;
      if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::io_errno(errno));
    }
  }
  // The folder's own links lead where the user put them (its path comes
  // from the home folder); what is opened here is where the file goes.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that can be searched but not listed still takes the file.
  const bool listable = fd >= 0;
  if (!listable && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io_errno(errno));
  util::safe::Folder folder(fd, dir);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io_errno(errno));
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    if (listable) ::fchmod(fd, st.st_mode & 07700);
    else ::chmod(dir.c_str(), st.st_mode & 07700);
  }
  return folder;
}

}  // namespace

Result<void> save_to_dir(const Session& session, const fs::path& dir) {
  if (!is_valid_session_id(session.id)) {
    return std::unexpected(Error::io_text("invalid session id", EINVAL));
  }
  // Session files hold whole conversations, answers the user typed
  // (credentials among them) included: every folder made here and the
  // sessions folder itself are private, and so is the file.
  auto folder = open_private_dirs(dir);
  if (!folder) return std::unexpected(folder.error());
  auto text = record::emit_toml(session_file_codec().write(SessionFile::from_session(session)));
  if (!text) return std::unexpected(Error::io_text(text.error(), EINVAL));
  const std::string name = session.id + ".toml";
  // A file an earlier version left readable by others is replaced by a
  // private one (the replacement keeps the owner's bits only).
  auto written = util::atomic::atomic_write_in(*folder, name, *text, 0700);
  // A link at the name is refused there: it is written through instead,
  // its target replaced.
  if (!written && written.error().code() == std::errc::too_many_symbolic_link_levels)
    return util::atomic::atomic_write(dir / name, *text, 0700);
  return written;
}

std::optional<Session> load_from_file(const fs::path& path) {
  auto text = util::read_text_file(path, kMaxSessionFileBytes);
  if (!text) return std::nullopt;
  auto raw = parse_session_raw(path, *text);
  if (!raw) return std::nullopt;
  return raw->to_session();
}

namespace {

std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

std::optional<std::string> join_surrogate_escapes(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= json.size()) {
      out += c;
      continue;
    }
    if (json[i + 1] != 'u') {
      out.append(json.substr(i, 2));
      ++i;
      continue;
    }
    const auto unit = hex4(json, i + 2);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(json.substr(i, 2));  // an ordinary escape (or a broken one the parser refuses)
      ++i;
      continue;
    }
    // A surrogate: valid only as a high one followed by an escaped low one,
    // the pair standing for one character beyond the first 65,536.
    if (*unit >= 0xDC00 || json.substr(i + 6, 2) != "\\u") return std::nullopt;
    const auto low = hex4(json, i + 8);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    const uint32_t cp = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    out += fmt::format("\\U{:08X}", cp);
    i += 11;
  }
  return out;
}

std::optional<SessionFile> parse_session_raw(const fs::path& path, std::string_view text) {
  if (path.extension().native() == ".toml") {
    auto f = record::read_text(session_file_codec(), text, record::Source::Toml);
    if (!f) return std::nullopt;
    return std::move(*f);
  }
  // JSON writes characters beyond the first 65,536 as two escaped UTF-16
  // halves (as Python's json module does); the YAML reader that takes the
  // JSON form knows them as one 8-digit escape.
  std::optional<std::string> joined;
  if (path.extension().native() == ".json") {
    joined = join_surrogate_escapes(text);
    if (!joined) return std::nullopt;
    text = *joined;
  }
  auto tree = record::parse_yaml(text);
  if (!tree) return std::nullopt;
  return parse_legacy_value(*tree);
}

std::optional<SessionFile> parse_legacy_value(const record::Value& value) {
  if (!value.is_map()) return std::nullopt;
  SessionFile f;
  f.schema_version = 0;
  auto id = string_member(value, "id");
  auto workdir = string_member(value, "workdir");
  const record::Value* messages = value.find("messages");
  if (!id || !workdir || !messages) return std::nullopt;
  f.id = std::move(*id);
  f.workdir = std::move(*workdir);
  auto read = record::read(provider::messages_codec(), *messages, record::Source::Json);
  if (!read) return std::nullopt;
  f.messages = std::move(*read);
  f.title = string_member(value, "title");
  f.tag = string_member(value, "tag");
  f.forked_from = string_member(value, "forked_from");
  f.branch = string_member(value, "branch");
  f.provider = string_member(value, "provider");
  f.model = string_member(value, "model");
  f.checkpoint_ref = string_member(value, "checkpoint_ref");
  f.compaction_summary_path = string_member(value, "compaction_summary_path");
  const record::Value* archived = value.find("archived");
  f.archived = archived && archived->kind == record::Value::Kind::Bool && archived->boolean;
  return f;
}

}  // namespace storage
}  // namespace vek::session
