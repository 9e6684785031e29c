#include "memory/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "record/record.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace vek::memory {

namespace fs = std::filesystem;

namespace {

Error io_error(const std::error_code& ec, const fs::path& path) {
  return Error::io(ec, fmt::format("{} at path \"{}\"", ec.message(), path.string()));
}

}  // namespace

Result<void> paths::make_dirs(const fs::path& dir) {
  // Made one level at a time so every folder this creates gets 0700 at
  // birth, not after a window with the umask's bits.
  std::vector<fs::path> missing;
  fs::path at = dir;
  for (int depth = 0; depth < 256 && !at.empty(); ++depth) {
    std::error_code ec;
    auto st = fs::status(at, ec);
    if (!ec && fs::is_directory(st)) break;
    if (!ec && fs::exists(st))
      return Unexpected(io_error(std::make_error_code(std::errc::not_a_directory), at));
    missing.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return Unexpected(io_error(std::error_code(errno, std::generic_category()), *it));
    std::error_code ec;
    if (!fs::is_directory(*it, ec))
      return Unexpected(io_error(std::make_error_code(std::errc::not_a_directory), *it));
  }
  return {};
}

Result<void> paths::ensure_dirs(const fs::path& root) {
  for (auto name : {kNotes, kTurns, kCompactions, kBackends})
    if (auto r = make_dirs(root / name); !r) return r;
  return {};
}

std::vector<fs::path> list_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator() && out.size() < kMaxFolderEntries; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

Result<std::string> read_text(const fs::path& path) {
  auto bytes = util::read_file_bounded(path, kMaxMemoryFileBytes);
  if (!bytes) return Unexpected(Error::io_text(fmt::format("{} at path \"{}\"", bytes.error(), path.string())));
  if (!util::utf8::valid(*bytes))
    return Unexpected(Error::io_text("stream did not contain valid UTF-8", EILSEQ));
  return std::move(*bytes);
}

namespace {

const record::Codec<Note>& note_codec() {
  static const auto codec = record::Record<Note>("Note")
                                .field("id", &Note::id, record::string())
                                .field("scope", &Note::scope, record::string())
                                .field("tags", &Note::tags, record::list(record::string()), std::vector<std::string>{})
                                .field("created", &Note::created, record::string())
                                .field("body", &Note::body, record::string(), std::string())
                                .codec();
  return codec;
}

// Replaces the file atomically in a folder that must already exist (the
// memory folders are made private by ensure_dirs, never on the way here).
// Links in the folder's path are resolved once; the folder is then held open
// without following links.
Result<void> write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path dir = fs::absolute(path.parent_path(), ec);
  if (ec) return Unexpected(io_error(ec, path));
  auto folder = util::safe::open_folder(util::path::resolve_links(dir), false);
  if (!folder) return Unexpected(folder.error());
  return util::atomic::atomic_write_in(*folder, path.filename().string(), text);
}

bool printable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

Result<void> refuse_name(std::string_view name) {
  return Unexpected(Error::io_text(fmt::format("not a plain file name: {:?}", std::string(name)), EINVAL));
}

}  // namespace

Result<Note> Note::read(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return Unexpected(text.error());
  auto note = record::read_text(note_codec(), *text, record::Source::Toml, true);
  if (!note) return Note{};
  return std::move(*note);
}

std::string Note::to_toml(const Note& note) {
  auto text = record::emit_toml(note_codec().write(note));
  return text ? *text : std::string();
}

Result<void> Note::write(const Note& note, const fs::path& dir) {
  std::string name = note.id + ".toml";
  if (!util::is_plain_name(name)) return refuse_name(name);
  auto text = record::emit_toml(note_codec().write(note));
  if (!text) return Unexpected(Error::io_text(text.error(), EINVAL));
  return write_file(dir / name, *text);
}

std::string privacy::redact_home(std::string_view text, const std::optional<fs::path>& home) {
  if (!home) return std::string(text);
  std::string needle = home->string();
  if (!util::utf8::valid(needle)) return std::string(text);
  while (needle.size() > 1 && needle.back() == '/') needle.pop_back();
  // An empty home, or "/" itself, would turn every slash of the text (or
  // every position) into "~": there is nothing private to hide then.
  if (needle.empty() || needle == "/") return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += '~';
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Upper-case ASCII copy of a variable name.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool secret_name(std::string_view name) {
  std::string n = upper(name);
  for (std::string_view tail : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIALS"})
    if (n.ends_with(tail)) return true;
  return false;
}

// A 40-character run of the base64 alphabet is taken for an AWS secret
// access key only when it looks random: both cases, and two digits or a
// dozen capitals, and not a path (three or more slashes). Git object names
// (lower-case hex), words and identifiers do not pass.
bool looks_random(std::string_view s) {
  int upper_case = 0, lower_case = 0, digits = 0, slashes = 0;
  for (char c : s) {
    upper_case += c >= 'A' && c <= 'Z';
    lower_case += c >= 'a' && c <= 'z';
    digits += c >= '0' && c <= '9';
    slashes += c == '/';
  }
  return upper_case > 0 && lower_case > 0 && (digits >= 2 || upper_case >= 12) && slashes < 3;
}

// The word after "Authorization:" alone is a scheme whose credentials were
// already replaced, not a secret.
bool not_a_scheme(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view scheme : {"basic", "bearer", "token", "digest", "negotiate"})
    if (lower == scheme) return false;
  return true;
}

// An unquoted value after `password=` and the like is a secret unless it
// is a plain identifier (`password=None`, `secret=value` in code).
bool not_an_identifier(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return true;
  return false;
}

// One form of secret: capture group 1 is what is replaced (the rest of a
// match is context, such as the `password=` before a value).
struct SecretShape {
  RE2 re;
  bool (*plausible)(std::string_view) = nullptr;
  SecretShape(const std::string& pattern, bool (*check)(std::string_view)) : re(pattern), plausible(check) {}
};

const std::vector<std::unique_ptr<SecretShape>>& secret_shapes() {
  static const auto shapes = [] {
    // The names whose assigned value is a secret, for the key=value forms.
    const std::string keys =
        "(?:password|passwd|pwd|passphrase|secret|client_secret|secret_key|secret_access_key|aws_secret_access_key"
        "|aws_session_token|api_key|apikey|access_token|auth_token|refresh_token|private_key|token)";
    // What may stand in an unquoted value.
    const std::string value_char = "[^\\s\"'`,;&(){}\\[\\]<>$]";
    std::vector<std::unique_ptr<SecretShape>> v;
    auto add = [&](const std::string& pattern, bool (*check)(std::string_view) = nullptr) {
      v.push_back(std::make_unique<SecretShape>(pattern, check));
    };
    // Private-key blocks (PEM, OpenSSH, PGP), a cut-off one to the end.
    add("(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)"
        "(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|$))");
    // Bearer tokens, with the word.
    add("((?i:bearer)\\s+[A-Za-z0-9._~+/=-]{16,})");
    // Credentials in an Authorization (or API key) header, with their scheme.
    add("(?i)\\b(?:proxy-)?(?:authorization|x-api-key|api-key)[\"']?\\s*[:=]\\s*[\"']?"
        "((?:(?:basic|bearer|token|digest|negotiate)\\s+)?" + value_char + "{6,})",
        not_a_scheme);
    // JSON web tokens: a JSON header and payload, base64url encoded.
    add("\\b(eyJ[A-Za-z0-9_-]{8,}\\.eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]*)");
    // Provider, GitHub, GitLab, Slack, Google and Hugging Face tokens.
    add("(sk-[A-Za-z0-9_-]{16,})");
    add("\\b(gh[pousr]_[A-Za-z0-9]{20,})");
    add("\\b(github_pat_[A-Za-z0-9_]{20,})");
    add("\\b(gl(?:pat|ptt|dt|rt|soat|cbt|ft|imt|oas)-[A-Za-z0-9_-]{20,})");
    add("\\b(GR1348941[A-Za-z0-9_-]{20,})");
    add("\\b(xox[abposre]-[A-Za-z0-9-]{10,})");
    add("\\b(xapp-[0-9]-[A-Za-z0-9-]{10,})");
    add("(https://hooks\\.slack\\.com/services/[A-Za-z0-9_/-]{20,})");
    add("\\b(AIza[0-9A-Za-z_-]{30,})");
    add("\\b(hf_[A-Za-z0-9]{30,})");
    // Stripe secret and restricted keys, npm access tokens.
    add("\\b([rs]k_(?:live|test)_[A-Za-z0-9]{16,})");
    add("\\b(npm_[A-Za-z0-9]{30,})");
    // The password of a URL's user information (scheme://user:password@host).
    add("(?i)\\b[a-z][a-z0-9+.-]*://[^\\s/?#@:]+:([^\\s/?#@]+)@");
    // AWS access key ids (long-term, temporary and the other kinds).
    add("\\b((?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|ANVA|APKA|AROA|ASCA)[0-9A-Z]{16})\\b");
    // `password="…"`, `"secret": 'two words'`: a quoted value, blanks and all.
    add("(?i)\\b" + keys + "[\"']?\\s*[:=]\\s*\"([^\"\\r\\n]+)\"");
    add("(?i)\\b" + keys + "[\"']?\\s*[:=]\\s*'([^'\\r\\n]+)'");
    // `password=hunter2`, `token: abc123`, `Password: x9` anywhere on a
    // line: an unquoted value, unless it is a plain identifier (code such
    // as `password: string` or `password = get_password()`).
    add("(?i)\\b" + keys + "[\"']?[ \\t]*[:=][ \\t]*(" + value_char + "{2,})", not_an_identifier);
    // AWS secret access keys standing alone: exactly 40 base64 characters.
    add("(?:^|[^A-Za-z0-9/+=])([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$)", looks_random);
    return v;
  }();
  return shapes;
}

void redact_shape(std::string& out, const SecretShape& shape) {
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= out.size() && shape.re.Match(out, pos, out.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t whole = static_cast<size_t>(groups[0].data() - out.data());
    if (groups[1].data() == nullptr) {
      pos = whole + std::max<size_t>(groups[0].size(), 1);
      continue;
    }
    const size_t start = static_cast<size_t>(groups[1].data() - out.data());
    if (shape.plausible && !shape.plausible(std::string_view(groups[1].data(), groups[1].size()))) {
      pos = start + 1;
      continue;
    }
    out.replace(start, groups[1].size(), privacy::kRedacted);
    pos = start + privacy::kRedacted.size();
  }
}

}  // namespace

std::string privacy::redact_secrets(std::string_view text, const std::map<std::string, std::string>& env) {
  std::string out(text);
  // The values first: a key whose form no pattern knows is still a key.
  std::vector<std::string> values;
  for (const auto& [name, value] : env)
    if (value.size() >= 8 && secret_name(name)) values.push_back(value);
  // Longer values first, so a value holding another is replaced whole.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : values) {
    for (size_t at = 0; (at = out.find(v, at)) != std::string::npos;) {
      out.replace(at, v.size(), kRedacted);
      at += kRedacted.size();
    }
  }
  for (const auto& shape : secret_shapes()) redact_shape(out, *shape);
  return out;
}

std::string privacy::redact(std::string_view text) {
  return redact_home(redact_secrets(text, util::env::snapshot()), util::home_dir());
}

std::string capture::turn_text(std::string_view session, std::uint64_t n, std::string_view redacted) {
  return fmt::format("session = \"{}\"\nn = {}\nbody = \"\"\"\n{}\n\"\"\"\n", session, n, redacted);
}

Result<void> capture::capture_turn(const fs::path& dir, std::string_view session, std::uint64_t n,
                                   std::string_view text) {
  std::string name = fmt::format("{}-{}.toml", session, n);
  if (!util::is_plain_name(name)) return refuse_name(name);
  return write_file(dir / name, turn_text(session, n, privacy::redact(text)));
}

std::string compact::quote_name(std::string_view name) {
  std::string out = "\"";
  std::string_view rest = name;
  // Walk by code point so characters outside ASCII are judged whole; bytes
  // that are not UTF-8 are shown as the replacement character.
  std::string text = util::utf8::lossy(rest);
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : c < 0xF0 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // Control, format, private-use and unassigned points and the line
        // and paragraph separators are not printable: written as escapes.
        if (!printable(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text, i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string compact::stamp_text(Stamp stamp) {
  if (stamp == 0) return "0";
  std::string digits;
  while (stamp > 0) {
    digits += static_cast<char>('0' + static_cast<int>(stamp % 10));
    stamp /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

std::string compact::record_text(Stamp stamp, std::string_view summary,
                                 const std::vector<std::string>& consumed) {
  std::string list;
  for (size_t i = 0; i < consumed.size(); ++i) {
    if (i) list += ", ";
    list += quote_name(consumed[i]);
  }
  return fmt::format("stamp = {}\nsource_turns = {}\nconsumed = [{}]\nsummary = \"\"\"\n{}\n\"\"\"\n", stamp_text(stamp),
                     consumed.size(), list, summary);
}

Result<fs::path> compact::write_compaction(const fs::path& dir, Stamp stamp, std::string_view summary,
                                           const std::vector<std::string>& consumed) {
  fs::path path = dir / (stamp_text(stamp) + ".toml");
  if (auto r = write_file(path, record_text(stamp, summary, consumed)); !r) return Unexpected(r.error());
  return path;
}

std::unordered_set<std::string> compact::distilled_filenames(const fs::path& dir) {
  std::unordered_set<std::string> out;
  for (const auto& path : list_files(dir)) {
    auto text = read_text(path);
    if (!text) continue;
    auto tree = record::parse_toml(*text);
    if (!tree || !tree->is_map()) continue;
    const record::Value* consumed = tree->find("consumed");
    if (!consumed || !consumed->is_seq()) continue;
    for (const auto& item : consumed->items)
      if (item.is_string()) out.insert(item.text);
  }
  return out;
}

Result<void> backends::manifest::ensure_default_manifests(const fs::path& root) {
  fs::path dir = root / paths::kBackends;
  if (auto r = paths::make_dirs(dir); !r) return r;
  fs::path file = dir / "local.toml";
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return {};
  return write_file(file, kDefaultManifest);
}

}  // namespace vek::memory
