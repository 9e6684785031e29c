#include "sandbox/classifier.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "http/framing.hpp"

namespace vek::sandbox {

namespace {

using http::trim_unicode;

// How deep substitutions, subshells and `bash -c` strings are followed, and
// how many commands and spellings one line may give, before the reader
// gives up and calls the line incomplete.
constexpr int kMaxDepth = 12;
constexpr size_t kMaxCommands = 2000;
constexpr size_t kMaxSpellings = 8000;
constexpr size_t kMaxLine = size_t{1} << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// NAME=value (also NAME+=value, NAME[i]=value): a variable assignment word.
bool is_assignment(const std::string& w) {
  if (w.empty() || (w[0] >= '0' && w[0] <= '9')) return false;
  size_t i = 0;
  while (i < w.size() && is_name_char(w[i])) ++i;
  if (i == 0) return false;
  if (i < w.size() && w[i] == '[') {
    const size_t close = w.find(']', i);
    if (close == std::string::npos) return false;
    i = close + 1;
  }
  if (i < w.size() && w[i] == '+') ++i;
  return i < w.size() && w[i] == '=';
}

struct HereDoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool expands = true;  // unquoted delimiter: substitutions in the body run
};

// A reader of one command list (a line, or the inside of a substitution,
// subshell or `bash -c` string), adding every simple command it finds to
// `out`. It follows bash's quoting and word rules closely enough to find
// each command's words; it runs nothing and expands no variables.
class Reader {
 public:
  Reader(std::string_view s, int depth, ParsedLine& out) : s_(s), depth_(depth), out_(out) {}

  // Reads up to the end of the text, or up to an unmatched `close` (a
  // closing parenthesis of a subshell or substitution) when `close` is set;
  // returns the position after it.
  size_t read_list(size_t i, char close) {
    i_ = i;
    start_command();
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (close && c == close && paren_ == 0) {
        end_command();
        return i_ + 1;
      }
      if (is_blank(c)) {
        end_word();
        ++i_;
      } else if (c == '\n') {
        end_command();
        ++i_;
        read_heredoc_bodies();
        start_command();
      } else if (c == '#' && !in_word_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == ';' || c == '|' || (c == '&' && peek(1) != '>')) {
        end_command();
        ++i_;
        while (i_ < s_.size() && (s_[i_] == ';' || s_[i_] == '|' || s_[i_] == '&')) ++i_;
        start_command();
      } else if (c == '(') {
        if (!in_word_ && words_.empty()) {
          // A subshell (or an arithmetic command `((...))`).
          const bool arith = peek(1) == '(';
          Reader inner(s_, depth_ + 1, out_);
          if (!enter()) return s_.size();
          i_ = arith ? skip_balanced(i_ + 2, '(', ')', 2) : inner.read_list(i_ + 1, ')');
          start_command();
        } else if (peek(1) == ')') {
          // A function definition: `name()`; its body follows.
          end_command();
          i_ += 2;
          start_command();
        } else {
          // `(` inside a word: part of it (as in an array assignment).
          ++paren_;
          word_ += c;
          in_word_ = true;
          ++i_;
        }
      } else if (c == ')') {
        if (paren_ > 0) {
          --paren_;
          word_ += c;
          ++i_;
        } else {
          // A `)` with nothing open: a case pattern's end; what follows is
          // a new command.
          end_command();
          ++i_;
          start_command();
        }
      } else if ((c == '<' || c == '>') && peek(1) == '(') {
        // Process substitution: its commands run.
        if (!enter()) return s_.size();
        Reader inner(s_, depth_ + 1, out_);
        const size_t from = i_;
        i_ = inner.read_list(i_ + 2, ')');
        word_ += std::string(s_.substr(from, i_ - from));
        in_word_ = true;
      } else if (c == '<' || c == '>' || (c == '&' && peek(1) == '>')) {
        read_redirection();
      } else {
        read_word_part();
      }
    }
    end_command();
    return i_;
  }

 private:
  char peek(size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  bool enter() {
    if (depth_ + 1 > kMaxDepth) {
      out_.incomplete = true;
      return false;
    }
    return true;
  }
  void start_command() {
    words_.clear();
    word_.clear();
    in_word_ = false;
    skip_next_word_ = false;
    paren_ = 0;
    command_start_ = i_;
  }

  void end_word() {
    if (!in_word_) return;
    if (skip_next_word_) {
      skip_next_word_ = false;
    } else if (heredoc_word_) {
      heredoc_word_ = false;
      pending_.back().delimiter = word_;
      pending_.back().expands = !word_quoted_;
    } else {
      words_.push_back(word_);
    }
    word_.clear();
    in_word_ = false;
    word_quoted_ = false;
  }

  void end_command() {
    end_word();
    const size_t end = std::min(i_, s_.size());
    std::string text(trim_unicode(s_.substr(command_start_, end > command_start_ ? end - command_start_ : 0)));
    // Reserved words that open or close a compound command carry no
    // command of their own; the header of `for`, `select`, `case` and
    // `function` names no program either.
    static const std::set<std::string> kOpeners = {"if", "then", "elif", "else", "do", "while", "until", "!",
                                                   "{",  "}",    "fi",   "done", "esac", "coproc", "time"};
    size_t first = 0;
    while (first < words_.size() && kOpeners.contains(words_[first])) {
      ++first;
      if (first < words_.size() && words_[first - 1] == "time" && words_[first] == "-p") ++first;
    }
    std::vector<std::string> words(words_.begin() + static_cast<std::ptrdiff_t>(first), words_.end());
    while (!words.empty() && (words.back() == "}" || words.back() == "fi" || words.back() == "done"))
      words.pop_back();
    static const std::set<std::string> kHeaders = {"for", "select", "case", "function", "[[", "(("};
    if (!words.empty() && !kHeaders.contains(words.front())) {
      if (out_.commands.size() >= kMaxCommands) {
        out_.incomplete = true;
      } else {
        out_.commands.push_back({std::move(words), std::move(text)});
      }
    }
    words_.clear();
    command_start_ = i_;
  }

  // Skips a balanced run opened `open_count` times already; returns the
  // position after the closing one. Command substitutions inside are read.
  size_t skip_balanced(size_t i, char open, char close, int open_count) {
    int level = open_count;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '$' && i + 1 < s_.size() && s_[i + 1] == '(' && (i + 2 >= s_.size() || s_[i + 2] != '(')) {
        if (!enter()) return s_.size();
        Reader inner(s_, depth_ + 1, out_);
        i = inner.read_list(i + 2, ')');
        continue;
      }
      if (c == '`') {
        i = read_backquoted(i);
        continue;
      }
      if (c == open) ++level;
      if (c == close && --level == 0) return i + 1;
      ++i;
    }
    return i;
  }

  // A backquoted command substitution starting at `i`: its text with `\``,
  // `\\` and `\$` unescaped is read as a command list; returns the position
  // after the closing backquote.
  size_t read_backquoted(size_t i) {
    std::string inner;
    size_t j = i + 1;
    for (; j < s_.size() && s_[j] != '`'; ++j) {
      if (s_[j] == '\\' && j + 1 < s_.size() && (s_[j + 1] == '`' || s_[j + 1] == '\\' || s_[j + 1] == '$')) ++j;
      inner += s_[j];
    }
    if (enter()) {
      ParsedLine& out = out_;
      Reader sub(inner, depth_ + 1, out);
      sub.read_list(0, '\0');
    }
    return j < s_.size() ? j + 1 : j;
  }

  // `$(...)`, `$((...))`, `${...}`, `$'...'`, `$"..."` or a plain `$` at i_;
  // appends what the word holds and moves past it.
  void read_dollar() {
    const char n = peek(1);
    const size_t from = i_;
    if (n == '(' && peek(2) == '(') {
      i_ = skip_balanced(i_ + 3, '(', ')', 2);
      word_ += std::string(s_.substr(from, i_ - from));
    } else if (n == '(') {
      if (!enter()) {
        i_ = s_.size();
        return;
      }
      Reader inner(s_, depth_ + 1, out_);
      i_ = inner.read_list(i_ + 2, ')');
      word_ += std::string(s_.substr(from, i_ - from));
    } else if (n == '{') {
      i_ = skip_balanced(i_ + 2, '{', '}', 1);
      word_ += std::string(s_.substr(from, i_ - from));
    } else if (n == '\'') {
      i_ += 2;
      read_ansi_c();
      word_quoted_ = true;
    } else if (n == '"') {
      ++i_;
      read_double_quoted();
    } else {
      word_ += '$';
      ++i_;
    }
  }

  // The body of `$'...'` from i_ (after the opening quote): backslash
  // escapes decoded as bash decodes them.
  void read_ansi_c() {
    while (i_ < s_.size() && s_[i_] != '\'') {
      char c = s_[i_++];
      if (c != '\\' || i_ >= s_.size()) {
        word_ += c;
        continue;
      }
      const char e = s_[i_++];
      switch (e) {
        case 'n': word_ += '\n'; break;
        case 't': word_ += '\t'; break;
        case 'r': word_ += '\r'; break;
        case 'a': word_ += '\a'; break;
        case 'b': word_ += '\b'; break;
        case 'e':
        case 'E': word_ += '\x1b'; break;
        case 'f': word_ += '\f'; break;
        case 'v': word_ += '\v'; break;
        case 'x': {
          int v = 0, k = 0;
          while (k < 2 && i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
            const char h = s_[i_++];
            v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            ++k;
          }
          word_ += static_cast<char>(v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0', k = 1;
            while (k < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7') {
              v = v * 8 + (s_[i_++] - '0');
              ++k;
            }
            word_ += static_cast<char>(v & 0xFF);
          } else {
            word_ += e;  // \\ \' \" \? and unknown escapes
          }
      }
    }
    if (i_ < s_.size()) ++i_;
  }

  // A double-quoted part from i_ (at the opening quote).
  void read_double_quoted() {
    ++i_;
    word_quoted_ = true;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char e = s_[i_ + 1];
        if (e == '\n') {
          i_ += 2;
        } else if (e == '"' || e == '\\' || e == '$' || e == '`') {
          word_ += e;
          i_ += 2;
        } else {
          word_ += c;
          ++i_;
        }
      } else if (c == '$' && (peek(1) == '(' || peek(1) == '{')) {
        read_dollar();
      } else if (c == '`') {
        read_backquoted_part();
      } else {
        word_ += c;
        ++i_;
      }
    }
    if (i_ < s_.size()) ++i_;
  }

  // A backquoted substitution at i_ inside a word: its commands are read,
  // and the word keeps its text as written.
  void read_backquoted_part() {
    const size_t from = i_;
    i_ = read_backquoted(i_);
    word_ += std::string(s_.substr(from, i_ - from));
  }

  // One part of a word at i_: a quoted run, an escape, a substitution or a
  // plain character.
  void read_word_part() {
    const char c = s_[i_];
    in_word_ = true;
    if (c == '\\') {
      if (peek(1) == '\n') {
        i_ += 2;  // a line continuation joins the lines
        if (word_.empty()) in_word_ = false;
        return;
      }
      if (i_ + 1 < s_.size()) word_ += s_[i_ + 1];
      word_quoted_ = true;
      i_ += 2;
    } else if (c == '\'') {
      const size_t close = s_.find('\'', i_ + 1);
      const size_t end = close == std::string_view::npos ? s_.size() : close;
      word_ += std::string(s_.substr(i_ + 1, end - i_ - 1));
      word_quoted_ = true;
      i_ = end == s_.size() ? end : end + 1;
    } else if (c == '"') {
      read_double_quoted();
    } else if (c == '$') {
      read_dollar();
    } else if (c == '`') {
      read_backquoted_part();
    } else {
      word_ += c;
      ++i_;
    }
  }

  // A redirection at i_ (`<`, `>`, `>>`, `>|`, `<>`, `<&`, `>&`, `&>`,
  // `&>>`, `<<`, `<<-`, `<<<`), after an optional file-descriptor number
  // that was read as a word; its target word is not part of the command.
  void read_redirection() {
    if (in_word_ && !word_quoted_ && !word_.empty() &&
        std::all_of(word_.begin(), word_.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      word_.clear();
      in_word_ = false;
    } else if (in_word_ && !word_.empty() && word_.front() == '{' && word_.back() == '}') {
      word_.clear();  // {name}> : a descriptor held in a variable
      in_word_ = false;
    }
    end_word();
    if (s_.compare(i_, 3, "<<<") == 0) {
      i_ += 3;
      skip_next_word_ = true;
    } else if (s_.compare(i_, 2, "<<") == 0) {
      i_ += 2;
      HereDoc doc;
      if (i_ < s_.size() && s_[i_] == '-') {
        doc.strip_tabs = true;
        ++i_;
      }
      pending_.push_back(doc);
      heredoc_word_ = true;
    } else {
      if (s_[i_] == '&') ++i_;
      ++i_;
      while (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '&' || s_[i_] == '<')) ++i_;
      // `>&-` and `<&2`: the target is a descriptor, written without space.
      skip_next_word_ = true;
    }
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  // After a line break: the bodies of the here-documents opened on the
  // line, up to their delimiter lines. Substitutions in a body whose
  // delimiter was not quoted run, so those bodies are read for them.
  void read_heredoc_bodies() {
    for (const HereDoc& doc : pending_) {
      const size_t body = i_;
      size_t body_end = s_.size();
      while (i_ < s_.size()) {
        size_t eol = s_.find('\n', i_);
        if (eol == std::string_view::npos) eol = s_.size();
        std::string_view line = s_.substr(i_, eol - i_);
        if (doc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        const size_t line_start = i_;
        i_ = eol == s_.size() ? eol : eol + 1;
        if (line == doc.delimiter) {
          body_end = line_start;
          break;
        }
      }
      if (doc.expands) read_expanding(s_.substr(body, std::min(body_end, s_.size()) - body));
    }
    pending_.clear();
  }

  // Text in which substitutions run but words are not split (the body of
  // an unquoted here-document): every `$(...)` and backquoted part in it.
  void read_expanding(std::string_view text) {
    Reader inner(text, depth_, out_);
    while (inner.i_ < text.size()) {
      const char c = text[inner.i_];
      if (c == '\\') {
        inner.i_ += 2;
      } else if (c == '$' && (inner.peek(1) == '(' || inner.peek(1) == '{')) {
        inner.read_dollar();
      } else if (c == '`') {
        inner.i_ = inner.read_backquoted(inner.i_);
      } else {
        ++inner.i_;
      }
    }
  }

  std::string_view s_;
  int depth_;
  ParsedLine& out_;
  size_t i_ = 0;
  size_t command_start_ = 0;
  std::vector<std::string> words_;
  std::string word_;
  bool in_word_ = false;
  bool word_quoted_ = false;
  bool skip_next_word_ = false;
  bool heredoc_word_ = false;
  int paren_ = 0;
  std::vector<HereDoc> pending_;
};

std::string join(const std::vector<std::string>& words, size_t from) {
  std::string s;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) s += ' ';
    s += words[i];
  }
  return s;
}

std::string base_name(const std::string& w) {
  const size_t slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// Programs that run the rest of their arguments as a command, with the
// options among their first arguments that take a value of their own.
struct Wrapper {
  const char* name;
  const char* options_with_value;  // letters of short options that take a value
  int positional;                  // arguments before the command (timeout's duration)
};

constexpr std::array kWrappers = {
    Wrapper{"sudo", "ugCDhprtTU", 0},  Wrapper{"doas", "uC", 0},  Wrapper{"env", "uCS", 0},
    Wrapper{"command", "", 0},         Wrapper{"builtin", "", 0}, Wrapper{"exec", "a", 0},
    Wrapper{"nohup", "", 0},           Wrapper{"nice", "n", 0},   Wrapper{"ionice", "cnp", 0},
    Wrapper{"time", "fo", 0},          Wrapper{"timeout", "sk", 1}, Wrapper{"xargs", "adEeIiLlnPs", 0},
    Wrapper{"stdbuf", "ioe", 0},       Wrapper{"setsid", "", 0},  Wrapper{"chrt", "", 1},
    Wrapper{"taskset", "", 1},         Wrapper{"unbuffer", "", 0}, Wrapper{"flock", "wEc", 1},
    Wrapper{"watch", "dn", 0},         Wrapper{"strace", "eoOpsSuU", 0}, Wrapper{"caffeinate", "t", 0},
};

const Wrapper* wrapper_of(const std::string& program) {
  for (const Wrapper& w : kWrappers)
    if (program == w.name) return &w;
  return nullptr;
}

bool is_shell(const std::string& program) {
  static const std::set<std::string> kShells = {"bash", "sh", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};
  return kShells.contains(program);
}

class SpellingBuilder {
 public:
  explicit SpellingBuilder(Spellings& out) : out_(out) {}

  void add(std::string text) {
    if (out_.texts.size() >= kMaxSpellings) {
      out_.incomplete = true;
      return;
    }
    if (seen_.insert(text).second) out_.texts.push_back(std::move(text));
  }

  void line(std::string_view text, int depth) {
    if (depth > kMaxDepth) {
      out_.incomplete = true;
      return;
    }
    for (std::string& piece : split_compound(text)) add(std::move(piece));
    ParsedLine parsed = parse_commands(text);
    if (parsed.incomplete) out_.incomplete = true;
    for (const SimpleCommand& c : parsed.commands) {
      add(c.text);
      words(c.words, 0, depth);
    }
  }

 private:
  // The spellings of the command made of words[from..].
  void words(const std::vector<std::string>& w, size_t from, int depth) {
    if (depth > kMaxDepth) {
      out_.incomplete = true;
      return;
    }
    while (from < w.size() && is_assignment(w[from])) ++from;
    if (from >= w.size()) return;
    add(join(w, from));
    const std::string program = base_name(w[from]);
    if (program != w[from]) {
      std::vector<std::string> renamed(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
      renamed[0] = program;
      add(join(renamed, 0));
    }
    if (const Wrapper* wrapper = wrapper_of(program)) {
      size_t i = from + 1;
      int positional = wrapper->positional;
      while (i < w.size()) {
        const std::string& a = w[i];
        if (a == "--") {
          ++i;
          break;
        }
        if (a.size() > 1 && a[0] == '-') {
          // A short option that takes a value and has none attached takes
          // the next word.
          if (a[1] != '-' && a.size() == 2 && std::string_view(wrapper->options_with_value).find(a[1]) != std::string_view::npos)
            ++i;
          ++i;
          continue;
        }
        if (program == "env" && is_assignment(a)) {
          ++i;
          continue;
        }
        if (positional > 0) {
          --positional;
          ++i;
          continue;
        }
        break;
      }
      if (i < w.size()) words(w, i, depth + 1);
    }
    if (program == "eval" && from + 1 < w.size()) line(join(w, from + 1), depth + 1);
    if (is_shell(program)) {
      // `bash -c STRING`, also with the letters of several options together
      // (`bash -lc STRING`, `sh -ec STRING`).
      for (size_t i = from + 1; i + 1 < w.size(); ++i) {
        const std::string& a = w[i];
        if (a.size() < 2 || a[0] != '-' || a[1] == '-') break;
        if (a.find('c') != std::string::npos) {
          line(w[i + 1], depth + 1);
          break;
        }
      }
    }
  }

  Spellings& out_;
  std::set<std::string> seen_;
};

}  // namespace

std::vector<std::string> split_compound(std::string_view command) {
  static const RE2 kSplit(R"(\s*&&\s*|\s*\|\|\s*|\s*;\s*)");
  std::vector<std::string> pieces;
  re2::StringPiece input(command.data(), command.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= command.size() &&
         kSplit.Match(input, pos, command.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t at = static_cast<size_t>(match.data() - command.data());
    std::string_view piece = trim_unicode(command.substr(pos, at - pos));
    if (!piece.empty()) pieces.emplace_back(piece);
    pos = at + match.size();
    if (match.empty()) ++pos;  // the expression never matches empty; guard anyway
  }
  if (pos < command.size()) {
    std::string_view piece = trim_unicode(command.substr(pos));
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  if (pieces.empty()) pieces.emplace_back(trim_unicode(command));
  return pieces;
}

bool matches_pattern(std::string_view pattern, std::string_view piece) {
  pattern = trim_unicode(pattern);
  if (pattern.empty()) return false;
  std::string body;
  for (char c : pattern) {
    if (c == '*') {
      body += ".*";
    } else {
      body += RE2::QuoteMeta(std::string_view(&c, 1));
    }
  }
  if (std::count(pattern.begin(), pattern.end(), '*') == 1 && pattern.ends_with(" *")) {
    // QuoteMeta writes a space as "\ "; the body ends in that and ".*".
    const std::string tail = RE2::QuoteMeta(" ") + ".*";
    if (body.ends_with(tail)) body = body.substr(0, body.size() - tail.size()) + "(?:" + tail + ")?";
  }
  RE2::Options options;
  options.set_dot_nl(true);
  options.set_log_errors(false);
  const RE2 re(body, options);
  if (!re.ok()) return false;
  const std::string_view subject = trim_unicode(piece);
  return RE2::FullMatch(re2::StringPiece(subject.data(), subject.size()), re);
}

ParsedLine parse_commands(std::string_view line) {
  ParsedLine out;
  if (line.size() > kMaxLine) {
    out.incomplete = true;
    line = line.substr(0, kMaxLine);
  }
  Reader reader(line, 0, out);
  reader.read_list(0, '\0');
  return out;
}

Spellings command_spellings(std::string_view line) {
  Spellings out;
  SpellingBuilder builder(out);
  builder.line(line, 0);
  return out;
}

}  // namespace vek::sandbox
