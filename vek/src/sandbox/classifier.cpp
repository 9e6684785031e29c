#include "sandbox/classifier.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "http/framing.hpp"
#include "util/ascii.hpp"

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
// The texts a line may run beside the ones it surely runs (Spellings::possible).
constexpr size_t kMaxPossibleBytes = size_t{1} << 20;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool contains(std::string_view list, char c) { return c != '\0' && list.find(c) != std::string_view::npos; }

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
          // `(` inside a word: part of it (as in an array assignment or
          // an extended pattern).
          ++paren_;
          word_ += c;
          in_word_ = true;
          word_dynamic_ = true;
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
        word_dynamic_ = true;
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
    dynamic_.clear();
    word_.clear();
    in_word_ = false;
    word_dynamic_ = false;
    skip_next_word_ = false;
    target_ = Target::None;
    paren_ = 0;
    command_start_ = i_;
  }

  void end_word() {
    if (!in_word_) return;
    if (skip_next_word_) {
      skip_next_word_ = false;
      // `>&2` and `<&-` name descriptors; `>& file` names a file.
      const bool descriptor = std::all_of(word_.begin(), word_.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
                              word_ == "-";
      if (target_ == Target::File || (target_ == Target::FileOrDescriptor && !descriptor))
        out_.written.push_back({word_, word_dynamic_});
      if (target_ == Target::Read) out_.read.push_back({word_, word_dynamic_});
      target_ = Target::None;
    } else if (heredoc_word_) {
      heredoc_word_ = false;
      pending_.back().delimiter = word_;
      pending_.back().expands = !word_quoted_;
    } else {
      words_.push_back(word_);
      dynamic_.push_back(word_dynamic_);
    }
    word_.clear();
    in_word_ = false;
    word_quoted_ = false;
    word_dynamic_ = false;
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
    std::vector<bool> dynamic(dynamic_.begin() + static_cast<std::ptrdiff_t>(first), dynamic_.end());
    while (!words.empty() && (words.back() == "}" || words.back() == "fi" || words.back() == "done")) {
      words.pop_back();
      dynamic.pop_back();
    }
    static const std::set<std::string> kHeaders = {"for", "select", "case", "function", "[[", "(("};
    if (!words.empty() && !kHeaders.contains(words.front())) {
      if (out_.commands.size() >= kMaxCommands) {
        out_.incomplete = true;
      } else {
        out_.commands.push_back({std::move(words), std::move(text), std::move(dynamic)});
      }
    }
    words_.clear();
    dynamic_.clear();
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
    // Every form but `$'...'` (and a `$` that starts nothing) expands.
    if (n != '\'' && (n == '(' || n == '{' || is_name_char(n) || contains("@*#?-$!", n))) word_dynamic_ = true;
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
        if (c == '$' && (is_name_char(peek(1)) || contains("@*#?-$!", peek(1)))) word_dynamic_ = true;
        word_ += c;
        ++i_;
      }
    }
    if (i_ < s_.size()) ++i_;
  }

  // A backquoted substitution at i_ inside a word: its commands are read,
  // and the word keeps its text as written.
  void read_backquoted_part() {
    word_dynamic_ = true;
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
      // Unquoted pattern and brace characters expand to file names or
      // several words.
      if (contains("*?[{", c)) word_dynamic_ = true;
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
    target_ = Target::None;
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
      const size_t op = i_;
      if (s_[i_] == '&') ++i_;
      ++i_;
      while (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '&' || s_[i_] == '<')) ++i_;
      // `>&-` and `<&2`: the target is a descriptor, written without space.
      skip_next_word_ = true;
      const std::string_view written = s_.substr(op, i_ - op);
      if (written.find('>') != std::string_view::npos)
        target_ = written.size() > 1 && written.back() == '&' ? Target::FileOrDescriptor : Target::File;
      else if (written == "<")
        target_ = Target::Read;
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
  // The word being read expands further (see FileWord::dynamic).
  bool word_dynamic_ = false;
  std::vector<bool> dynamic_;  // beside words_
  bool skip_next_word_ = false;
  bool heredoc_word_ = false;
  // What the word after a redirection names.
  enum class Target { None, File, FileOrDescriptor, Read };
  Target target_ = Target::None;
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

// Options with which a shell or interpreter prints something and exits.
bool prints_and_exits(std::string_view option) {
  return option == "--version" || option == "-V" || option == "--help" || option == "-h";
}

// Programs that run the rest of their arguments as a command, with the
// options they take before it. An option a wrapper is not known to take
// leaves open whether the next word is its value or the command, so both
// readings are followed.
struct Wrapper {
  std::string_view name;
  std::string_view short_value;  // letters of short options that take a value
  std::string_view short_flags;  // letters of short options that take none
  std::string_view long_value;   // long options (space-separated) that take a value
  std::string_view long_flags;   // long options that take none, or only an attached `=value`
  int positional;                // arguments before the command (timeout's duration)
};

constexpr std::array kWrappers = {
    Wrapper{"sudo", "aCcDgpRrTtUu", "ABbEeHhiKklNnPSsVv",
            "auth-type close-from login-class chdir group host prompt chroot role type command-timeout other-user user",
            "askpass background bell preserve-env edit set-home login remove-timestamp reset-timestamp list "
            "non-interactive preserve-groups stdin shell validate version help",
            0},
    Wrapper{"doas", "Cu", "Lns", "", "", 0},
    Wrapper{"env", "uCS", "0iv", "unset chdir split-string argv0",
            "null ignore-environment debug list-signal-handling block-signal default-signal ignore-signal help version",
            0},
    Wrapper{"command", "", "pvV", "", "", 0},
    Wrapper{"builtin", "", "", "", "", 0},
    Wrapper{"exec", "a", "cl", "", "", 0},
    Wrapper{"nohup", "", "", "", "help version", 0},
    Wrapper{"nice", "n", "0123456789", "adjustment", "help version", 0},
    Wrapper{"ionice", "cnpPu", "th", "class classdata pid pgid uid", "ignore help version", 0},
    Wrapper{"time", "fo", "apqvV", "format output", "append portability quiet verbose help version", 0},
    Wrapper{"timeout", "ks", "fpv", "kill-after signal", "foreground preserve-status verbose help version", 1},
    Wrapper{"xargs", "adEILnPs", "0eilprtxo", "arg-file delimiter max-args max-procs max-chars process-slot-var",
            "null open-tty interactive no-run-if-empty verbose exit show-limits eof replace max-lines help version", 0},
    Wrapper{"stdbuf", "ioe", "", "input output error", "help version", 0},
    Wrapper{"setsid", "", "cfw", "", "ctty fork wait help version", 0},
    Wrapper{"chrt", "TPD", "abdfiomrvR", "sched-runtime sched-period sched-deadline",
            "all-tasks batch deadline fifo idle other rr verbose max reset-on-fork help version", 1},
    Wrapper{"taskset", "", "ac", "", "all-tasks cpu-list help version", 1},
    Wrapper{"unbuffer", "", "p", "", "", 0},
    Wrapper{"flock", "wE", "sxeunoFh", "wait timeout conflict-exit-code",
            "shared exclusive unlock nonblock nb close no-fork verbose help version", 1},
    Wrapper{"watch", "nq", "bcCdegprtwx", "interval equexit shotsdir",
            "beep color no-color differences errexit chgexit precise no-title no-wrap exec no-rerun help version", 0},
    Wrapper{"strace", "abeEIoOpPsSuUX", "cCdDfFhikqrtTvVwxyzZ", "output", "", 0},
    Wrapper{"ltrace", "aAeFlnopsuwxX", "bcCdfhiLrStTV", "output", "", 0},
    Wrapper{"valgrind", "", "qvhd", "", "version help help-debug quiet verbose", 0},
    Wrapper{"prlimit", "po", "cdefilmnqrstuvxyhV", "pid output",
            "noheadings raw verbose help version core data nice fsize sigpending memlock rss nofile msgqueue rtprio "
            "stack cpu nproc as locks rttime",
            0},
    Wrapper{"setpriv", "", "dhV",
            "reuid regid groups inh-caps ambient-caps bounding-set securebits pdeathsig selinux-label "
            "apparmor-profile landlock-access landlock-rule",
            "clear-groups keep-groups init-groups nnp no-new-privs reset-env dump list-caps help version", 0},
    Wrapper{"numactl", "CimNpPw", "alsHS", "interleave cpunodebind physcpubind membind preferred preferred-many",
            "all localalloc show hardware huge touch strict", 0},
    Wrapper{"caffeinate", "tw", "dimsu", "", "", 0},
    Wrapper{"busybox", "", "", "", "", 0},
    Wrapper{"nocache", "n", "", "", "", 0},
    Wrapper{"eatmydata", "", "", "", "", 0},
    Wrapper{"catchsegv", "", "", "", "", 0},
    Wrapper{"chronic", "", "ev", "", "", 0},
    Wrapper{"ifne", "", "n", "", "", 0},
    Wrapper{"torsocks", "uapP", "idq6", "user pass address port", "isolate debug quiet", 0},
    Wrapper{"proxychains", "f", "q", "", "", 0},
    Wrapper{"proxychains4", "f", "q", "", "", 0},
    Wrapper{"setarch", "", "vRFZLXBIST3", "", "verbose addr-no-randomize fdpic-funcptrs mmap-page-zero addr-compat-layout "
            "read-implies-exec 32bit short-inode whole-seconds sticky-timeouts 3gb 4gb uname-2.6 list help version",
            1},
    Wrapper{"linux32", "", "vRFZLXBIST3", "", "", 0},
    Wrapper{"linux64", "", "vRFZLXBIST3", "", "", 0},
    Wrapper{"faketime", "", "fm", "exclude-monotonic date-prog", "", 1},
    Wrapper{"gosu", "", "", "", "", 1},
    Wrapper{"su-exec", "", "", "", "", 1},
    Wrapper{"tini", "e", "shvwgl", "", "", 0},
    Wrapper{"dumb-init", "r", "cvV", "rewrite", "single-child verbose version help", 0},
    Wrapper{"cpulimit", "lpe", "zkivr", "limit pid exe", "lazy background kill include-children verbose", 0},
    Wrapper{"ssh-agent", "aEPt", "cDdks", "", "", 0},
    Wrapper{"systemd-inhibit", "", "", "what who why mode", "list no-pager no-legend no-ask-password help version", 0},
};

const Wrapper* wrapper_of(const std::string& program) {
  for (const Wrapper& w : kWrappers)
    if (program == w.name) return &w;
  return nullptr;
}

// Whether a space-separated list holds `name`, or (as getopt_long accepts)
// a longer name that `name` abbreviates; `exact` asks for the name itself.
bool lists_option(std::string_view list, std::string_view name, bool exact = false) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    if (entry == name || (!exact && !name.empty() && entry.starts_with(name))) return true;
    start = end + 1;
  }
  return false;
}

// Environment variables whose value names a program (or code, a library,
// a start-up file or a git configuration) that the commands run: what such
// a line runs only shows when it runs.
bool names_program(std::string_view variable) {
  static const std::set<std::string, std::less<>> kNames = {
      "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR", "VISUAL", "SUDO_EDITOR", "GIT_PAGER", "PAGER", "MANPAGER",
      "SYSTEMD_PAGER", "LESSOPEN", "LESSCLOSE", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PROXY_COMMAND",
      "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR", "GIT_CONFIG",
      "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_DIR",
      "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "BASH_ENV", "ENV", "PS0", "PS1", "PS4", "PROMPT_COMMAND",
      "SHELLOPTS", "BASHOPTS", "ZDOTDIR", "PERL5OPT", "NODE_OPTIONS", "RUBYOPT", "PYTHONSTARTUP", "BROWSER"};
  return kNames.contains(variable) || variable.starts_with("GIT_CONFIG_KEY_") ||
         variable.starts_with("GIT_CONFIG_VALUE_") || variable.starts_with("BASH_FUNC_");
}

// Environment variables whose value says where programs write: git's
// repository, work tree and index, the temporary folder, the home folder
// and the folders under it that programs keep their files in.
bool moves_writes(std::string_view variable) {
  static const std::set<std::string, std::less<>> kNames = {
      "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES", "GIT_TRACE", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF",
      "GIT_TRACE_PACKET", "GIT_TRACE_PERFORMANCE", "GIT_TRACE_SETUP", "GIT_TRACE_CURL", "GIT_TRACE_PACKFILE",
      "TMPDIR", "TMP", "TEMP", "TEMPDIR", "HOME", "PWD", "OLDPWD", "CDPATH", "ZDOTDIR", "HISTFILE", "LESSHISTFILE",
      "CARGO_HOME", "CARGO_TARGET_DIR", "RUSTUP_HOME", "GOPATH", "GOCACHE", "GOBIN", "GOMODCACHE", "GNUPGHOME",
      "PYTHONUSERBASE", "PYTHONPYCACHEPREFIX", "npm_config_prefix", "npm_config_cache", "NPM_CONFIG_PREFIX",
      "NPM_CONFIG_CACHE", "PREFIX", "DESTDIR", "CCACHE_DIR", "PIP_TARGET", "PIP_PREFIX"};
  return kNames.contains(variable) || variable.starts_with("XDG_");
}

// A PATH value of the system's program folders and the current PATH only:
// the programs its names find are the ones this check judges by name.
bool system_search_path(std::string_view value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(start, end - start);
    static constexpr std::string_view kKnown[] = {"$PATH", "${PATH}", "/bin", "/usr/bin", "/usr/local/bin",
                                                  "/sbin", "/usr/sbin", "/usr/local/sbin"};
    if (std::find(std::begin(kKnown), std::end(kKnown), entry) == std::end(kKnown)) return false;
    start = end + 1;
  }
  return true;
}

// Of those, the ones whose value is a command line run through the shell.
bool holds_command(std::string_view variable) {
  static const std::set<std::string, std::less<>> kCommands = {
      "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR", "VISUAL", "SUDO_EDITOR", "GIT_PAGER", "PAGER", "MANPAGER",
      "SYSTEMD_PAGER", "LESSOPEN", "LESSCLOSE", "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PROXY_COMMAND",
      "PROMPT_COMMAND", "BROWSER", "GIT_SSH", "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS"};
  return kCommands.contains(variable);
}

bool is_shell(const std::string& program) {
  static const std::set<std::string> kShells = {"bash", "sh",   "dash", "zsh",  "ksh",  "mksh", "ash",
                                                "rbash", "posh", "yash", "fish", "csh", "tcsh", "ksh93"};
  return kShells.contains(program);
}

// Programs that run code given in their arguments or read from their input.
struct Interpreter {
  std::string_view name;
  bool prefix;                             // also the name with a version (python3.12, perl5.36)
  std::string_view code_letters;           // short options whose value or presence is code
  std::array<std::string_view, 3> code_words;  // long options or subcommands that are the same
  std::string_view value_letters;          // short options that take the next word
  std::string_view module_letters;         // options naming what to run instead of a script
  bool reads_input;                        // without a script it reads code from its input
};

constexpr std::array kInterpreters = {
    Interpreter{"python", true, "c", {}, "WXQ", "m", true},
    Interpreter{"pypy", true, "c", {}, "WX", "m", true},
    Interpreter{"perl", true, "eE", {}, "", "", true},
    Interpreter{"ruby", true, "e", {}, "", "", true},
    Interpreter{"node", false, "ep", {"--eval", "--print"}, "r", "", true},
    Interpreter{"nodejs", false, "ep", {"--eval", "--print"}, "r", "", true},
    Interpreter{"bun", false, "e", {"--eval", "--print"}, "", "", true},
    Interpreter{"deno", false, "", {"eval", "repl"}, "", "", true},
    Interpreter{"php", true, "rRBEF", {}, "cdz", "", true},
    Interpreter{"lua", true, "e", {}, "l", "", true},
    Interpreter{"Rscript", false, "e", {"--expr"}, "", "", false},
    Interpreter{"R", false, "e", {}, "", "", true},
    Interpreter{"julia", false, "eE", {"--eval", "--print"}, "", "", true},
    Interpreter{"tclsh", true, "", {}, "", "", true},
    Interpreter{"wish", true, "", {}, "", "", true},
    Interpreter{"expect", false, "c", {}, "", "", true},
    Interpreter{"osascript", false, "e", {}, "", "", true},
    Interpreter{"pwsh", false, "c", {"-Command", "-EncodedCommand", "-command"}, "", "", true},
    Interpreter{"guile", false, "c", {}, "", "", true},
    Interpreter{"racket", false, "e", {"--eval"}, "", "", true},
    Interpreter{"sbcl", false, "", {"--eval", "--load", "--script"}, "", "", true},
    Interpreter{"irb", false, "", {}, "", "", true},
    Interpreter{"jshell", false, "", {}, "", "", true},
    Interpreter{"gdb", false, "x", {"-ex", "--eval-command", "--command"}, "", "", false},
    Interpreter{"vim", false, "cS", {"--cmd"}, "", "", false},
    Interpreter{"nvim", false, "cS", {"--cmd"}, "", "", false},
    Interpreter{"vi", false, "cS", {"--cmd"}, "", "", false},
    Interpreter{"ex", false, "cS", {"--cmd"}, "", "", false},
    Interpreter{"emacs", false, "l", {"--eval", "--load", "--script"}, "", "", false},
};

const Interpreter* interpreter_of(const std::string& program) {
  for (const Interpreter& in : kInterpreters)
    if (program == in.name ||
        (in.prefix && program.starts_with(in.name) && program.size() > in.name.size() &&
         std::isdigit(static_cast<unsigned char>(program[in.name.size()]))))
      return &in;
  return nullptr;
}

// Programs that run commands in ways this reader does not follow (another
// user, another root, a terminal multiplexer, a schedule, a trap, an alias)
// or that load code into the shell.
bool runs_hidden_commands(const std::string& program) {
  static const std::set<std::string> kRunners = {
      "su",     "runuser", "sg",     "pkexec",   "chroot", "unshare", "nsenter", "fakeroot",
      "firejail", "bwrap", "systemd-run", "dbus-run-session", "script", "tmux", "screen", "at",
      "batch",  "crontab", "parallel", "trap",   "alias",  "enable",  "ld.so",   "coproc"};
  return kRunners.contains(program) || program.starts_with("ld-linux") || program.starts_with("ld-musl");
}

// Programs whose arguments name only what they read or show.
bool only_reads(const std::string& program) {
  static const std::set<std::string> kReaders = {
      "cat",     "tac",      "ls",       "dir",      "grep",    "egrep",   "fgrep",   "rg",       "ag",
      "ack",     "head",     "tail",     "less",     "more",    "wc",      "file",    "stat",     "du",
      "df",      "diff",     "cmp",      "comm",     "which",   "type",    "whereis", "echo",     "printf",
      "pwd",     "true",     "false",    "test",     "[",       "basename", "dirname", "realpath", "readlink",
      "id",      "whoami",   "date",     "printenv", "uname",   "hostname", "tr",      "cut",      "paste",
      "column",  "nl",       "od",       "hexdump",  "strings", "md5sum",  "sha1sum", "sha256sum", "sha512sum",
      "b2sum",   "cksum",    "jq",       "tree",     "fd",      "fdfind",  "ps",      "nproc",    "seq",
      "sleep",   "yes",      "expr",     "locate",   "getent",  "man",     "info",    "help",     "whatis",
      "apropos", "free",     "uptime",   "groups",   "tty",     "ldd",     "nm",      "objdump",  "readelf",
      "size",    "export",   "set",      "unset",    "local",   "declare", "typeset", "readonly", "shopt",
      "ulimit",  "umask",    "wait",     "jobs",     "kill",    "exit",    "return",  "shift",    "break",
      "continue", "let",     "getopts",  "read",     "env",     "hash"};
  return kReaders.contains(program);
}

// The git commands this reader knows; any other name runs an alias or an
// outside `git-<name>` program.
bool known_git_command(const std::string& c) {
  static const std::set<std::string> kCommands = {
      "add",         "am",          "annotate",     "apply",        "archive",     "bisect",       "blame",
      "branch",      "bundle",      "cat-file",     "check-attr",   "check-ignore", "checkout",    "checkout-index",
      "cherry",      "cherry-pick", "clean",        "clone",        "commit",      "commit-tree",  "config",
      "count-objects", "describe",  "diff",         "diff-files",   "diff-index",  "diff-tree",    "difftool",
      "fetch",       "for-each-ref", "format-patch", "fsck",        "gc",          "grep",         "hash-object",
      "help",        "init",        "log",          "ls-files",     "ls-remote",   "ls-tree",      "merge",
      "merge-base",  "mergetool",   "mv",           "name-rev",     "notes",       "pull",         "push",
      "range-diff",  "read-tree",   "rebase",       "reflog",       "remote",      "repack",       "replace",
      "reset",       "restore",     "rev-list",     "rev-parse",    "revert",      "rm",           "shortlog",
      "show",        "show-branch", "show-ref",     "sparse-checkout", "stash",    "status",       "submodule",
      "switch",      "symbolic-ref", "tag",         "update-index", "update-ref",  "var",          "verify-commit",
      "verify-tag",  "version",     "whatchanged",  "worktree",     "write-tree",  "prune",        "maintenance",
      "filter-branch"};
  return kCommands.contains(c);
}

// Git commands that only read: their arguments name no file they change.
bool git_only_reads(const std::string& c) {
  static const std::set<std::string> kReaders = {
      "status",   "log",       "diff",         "show",       "blame",     "annotate",  "grep",
      "ls-files", "ls-tree",   "ls-remote",    "rev-parse",  "rev-list",  "describe",  "shortlog",
      "cat-file", "show-ref",  "for-each-ref", "name-rev",   "merge-base", "help",     "version",
      "var",      "check-ignore", "check-attr", "count-objects", "whatchanged", "cherry", "show-branch",
      "diff-tree", "diff-files", "diff-index", "range-diff", "verify-commit", "verify-tag", "fsck",
      "add",      "commit",    "branch",       "tag",        "push",      "fetch",     "remote",
      "notes",    "reflog",    "gc",           "prune",      "maintenance", "repack", "update-ref",
      "symbolic-ref", "write-tree", "commit-tree", "hash-object", "update-index", "replace", "bisect"};
  return kReaders.contains(c);
}

// `git -c name=value` settings that never name a program git runs.
bool harmless_git_setting(std::string_view setting) {
  std::string key(setting.substr(0, setting.find('=')));
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr std::string_view kPrefixes[] = {"color.", "user.", "advice.", "init.", "safe.",
                                                   "i18n.",  "column.", "core.quotepath", "pull.rebase"};
  for (std::string_view p : kPrefixes)
    if (key.starts_with(p)) return true;
  return false;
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
    for (FileWord& target : parsed.written) written(std::move(target.text), target.dynamic);
    for (FileWord& source : parsed.read)
      if (out_.read.size() < kMaxCommands) out_.read.push_back(std::move(source));
      else out_.incomplete = true;
    for (const SimpleCommand& c : parsed.commands) {
      add(c.text);
      words(c.words, c.dynamic, 0, depth);
    }
  }

 private:
  void opaque(std::string_view why) {
    if (out_.opaque.empty()) out_.opaque = std::string(why);
  }

  void runs_file(std::string why) {
    if (out_.runs_file.empty()) out_.runs_file = std::move(why);
  }

  void written(std::string word, bool dynamic) {
    if (out_.written.size() >= kMaxCommands) {
      out_.incomplete = true;
      return;
    }
    out_.written.push_back({std::move(word), dynamic});
  }

  // Whether word i of the command being judged expands further.
  bool dyn(size_t i) const { return dynamic_ && i < dynamic_->size() && (*dynamic_)[i]; }

  // The spellings of the command made of w[from..].
  void words(const std::vector<std::string>& w, const std::vector<bool>& dynamic, size_t from, int depth) {
    if (depth > kMaxDepth) {
      out_.incomplete = true;
      return;
    }
    // A `bash -c` string read below brings its own words; this command's
    // flags are back in force after it.
    const std::vector<bool>* outer = dynamic_;
    dynamic_ = &dynamic;
    struct Restore {
      const std::vector<bool>*& slot;
      const std::vector<bool>* value;
      ~Restore() { slot = value; }
    } restore{dynamic_, outer};
    while (from < w.size() && is_assignment(w[from])) {
      assignment(w[from], dyn(from), depth);
      ++from;
    }
    if (from >= w.size()) return;
    add(join(w, from));
    if (w[from] != "[" && (dyn(from) || is_dynamic_word(w[from]))) opaque("the program it runs is named by an expansion or a pattern");
    const std::string program = base_name(w[from]);
    if (program != w[from] && !dyn(from) && out_.named_by_path.size() < kMaxCommands) out_.named_by_path.push_back(w[from]);
    if (program != w[from]) {
      std::vector<std::string> renamed(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
      renamed[0] = program;
      add(join(renamed, 0));
    }
    if (const Wrapper* wrapper = wrapper_of(program)) {
      WrapperScan scan{*wrapper, program, w, depth};
      scan_wrapper(scan, from + 1, wrapper->positional);
      if (scan.describes_only) return;
      for (size_t start : scan.starts) {
        if (start >= w.size()) continue;
        if (program == "flock" && (w[start] == "-c" || w[start] == "--command")) {
          // `flock FILE -c COMMAND` runs COMMAND through the shell.
          if (start + 1 < w.size()) line(w[start + 1], depth + 1);
        } else if (program == "watch" && !scan.watch_exec) {
          // watch joins its words and hands them to `sh -c`.
          line(join(w, start), depth + 1);
        } else {
          words(w, dynamic, start, depth + 1);
        }
      }
      return;
    }
    out_.programs.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
    if (program == "eval") {
      opaque("eval runs a text as commands");
      if (from + 1 < w.size()) line(join(w, from + 1), depth + 1);
      return;
    }
    if (program == "source" || program == ".") {
      opaque("source runs the commands of a file");
      return;
    }
    if (program == "cd" || program == "pushd") {
      // Later relative paths are judged from where the line went.
      if (from + 1 >= w.size()) written("~", false);
      for (size_t i = from + 1; i < w.size(); ++i)
        if (w[i] == "-") written("$OLDPWD", true);
        else if (!w[i].starts_with("-")) written(w[i], dyn(i));
      return;
    }
    if (is_shell(program)) return shell(w, from, depth);
    if (const Interpreter* in = interpreter_of(program); in && interpreter(*in, w, from)) return;
    if (program == "awk" || program == "gawk" || program == "mawk" || program == "nawk") return awk(w, from);
    if (program == "find") return find(w, from);
    if (program == "git") return git(w, from, depth);
    if (program == "sed" || program == "gsed") return sed(w, from);
    if (program == "hash" && std::find(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(), "-p") != w.end())
      opaque("hash -p gives a program another name");
    if (runs_hidden_commands(program)) opaque("it runs commands this check cannot follow");
    if (runs_project_files(program, w, from))
      runs_file(fmt::format("{} runs what the project's files name", program));
    reader_options(program, w, from);
    carried_commands(program, w, from, depth);
    if (is_declaration(program))
      for (size_t i = from + 1; i < w.size(); ++i)
        if (is_assignment(w[i])) assignment(w[i], dyn(i), depth);
    if (!only_reads(program)) {
      arguments_written(w, from + 1);
      possible_arguments(w, from + 1);
    }
  }

  void possible(std::string text) {
    if (out_.possible.size() >= kMaxSpellings || possible_bytes_ + text.size() > kMaxPossibleBytes) {
      out_.possible_cut = true;
      return;
    }
    possible_bytes_ += text.size();
    if (possible_seen_.insert(text).second) out_.possible.push_back(std::move(text));
  }

  // A program this reader does not know may run its arguments as a
  // command: every run of its last arguments, and the values of its
  // `name=value` arguments, are commands it may run.
  void possible_arguments(const std::vector<std::string>& w, size_t from) {
    for (size_t k = from; k < w.size(); ++k) {
      possible(join(w, k));
      if (const size_t eq = w[k].find('='); eq != std::string::npos && eq + 1 < w[k].size()) {
        std::vector<std::string> rest(w.begin() + static_cast<std::ptrdiff_t>(k), w.end());
        rest[0] = rest[0].substr(eq + 1);
        possible(join(rest, 0));
      }
    }
  }

  // `NAME=value`, before a command, alone, after `env` or `export`. Its
  // value may be a command something runs; a variable that names a program
  // hides what the line runs, unless it names only programs that read.
  void assignment(const std::string& word, bool dynamic, int depth) {
    const size_t eq = word.find('=');
    std::string name = word.substr(0, eq);
    if (const size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
    if (!name.empty() && name.back() == '+') name.pop_back();
    const std::string value = word.substr(eq + 1);
    if (!value.empty()) possible(value);
    // A variable that tells programs where to write moves the writes of
    // the commands after it; any other value that reads as a path, but for
    // search lists and programs, may be one a program writes into.
    if (moves_writes(name)) {
      written(value, dynamic || value.empty());  // empty: the program's own fallback
    } else if (!value.empty() && (value.front() == '~' || value.find('/') != std::string::npos) &&
               !name.ends_with("PATH") && !names_program(name)) {
      written(value, dynamic);  // (search lists and programs are judged as what they run)
    }
    if (name == "PATH" && !system_search_path(value))
      opaque("the variable PATH points program names at folders this check does not know");
    if (!names_program(name)) return;
    if (holds_command(name) && !dynamic) {
      if (value.empty()) return;  // `GIT_PAGER=`: no pager at all
      Spellings inner;
      SpellingBuilder reader(inner);
      reader.line(value, depth + 1);
      line(value, depth + 1);
      const bool reads_only = inner.opaque.empty() && !inner.incomplete && inner.written.empty() &&
                              std::all_of(inner.programs.begin(), inner.programs.end(),
                                          [](const std::vector<std::string>& p) { return only_reads(base_name(p.front())); });
      if (reads_only) return;
    }
    opaque(fmt::format("the variable {} names a program or code the command runs", name));
  }

  // What scan_wrapper found: where the wrapped command may start (several
  // places when an option's value is uncertain).
  struct WrapperScan {
    const Wrapper& wrapper;
    const std::string& program;
    const std::vector<std::string>& w;
    int depth;
    std::set<size_t> starts;
    int branches = 16;
    bool describes_only = false;  // `command -v`
    bool watch_exec = false;      // `watch -x`: the words are the command itself
  };

  // What one option of a wrapper does besides being skipped.
  void wrapper_option(WrapperScan& scan, std::string_view option, bool is_long, const std::string* value,
                      size_t value_at) {
    const std::string& program = scan.program;
    auto is = [&](char letter, std::string_view name) {
      return is_long ? lists_option(name, option) : option.size() == 1 && option[0] == letter;
    };
    const bool value_dynamic = value && value_at != std::string::npos && dyn(value_at);
    if (program == "env" && is('S', "split-string")) opaque("env -S splits a text into the command it runs");
    if (program == "env" && is('C', "chdir") && value) written(*value, value_dynamic);
    if (program == "command" && (is('v', "") || is('V', ""))) scan.describes_only = true;
    if (program == "watch" && is('x', "exec")) scan.watch_exec = true;
    if (program == "time" && is('o', "output") && value) written(*value, value_dynamic);
    if ((program == "strace" || program == "ltrace") && is('o', "output") && value) {
      // `-o '|command'` and `-o '!command'` pipe the trace into a command.
      if (value->starts_with("|") || value->starts_with("!")) line(value->substr(1), scan.depth + 1);
      else written(*value, value_dynamic);
    }
  }

  // Options of ordinary programs that carry a command line they run (tar's
  // checkpoint actions and compressor, zip's test command, ssh's proxy
  // command, rsync's remote shell, npm's `exec -c`, man's pager).
  void carried_commands(const std::string& program, const std::vector<std::string>& w, size_t from, int depth) {
    // Every value of the options in `longs` (written `--name=value` or
    // `--name value`) or of the short letter `letter` (attached, or the
    // next word) is handed to `take`.
    size_t limit = w.size();  // options are read up to here
    auto values = [&](std::initializer_list<std::string_view> longs, std::string_view letters, auto take,
                      size_t shortest = 3) {
      for (size_t k = from + 1; k < limit; ++k) {
        const std::string& a = w[k];
        if (a.starts_with("--")) {
          const size_t eq = a.find('=');
          const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
          for (std::string_view l : longs) {
            if (name.size() < shortest || !l.starts_with(name)) continue;
            if (eq != std::string::npos) take(a.substr(eq + 1));
            else if (k + 1 < w.size()) take(w[++k]);
            break;
          }
        } else if (a.size() > 1 && a[0] == '-' && !letters.empty()) {
          for (size_t c = 1; c < a.size(); ++c) {
            if (!contains(letters, a[c])) continue;
            if (c + 1 < a.size()) take(a.substr(c + 1));
            else if (k + 1 < w.size()) take(w[++k]);
            break;
          }
        }
      }
    };
    auto run = [&](const std::string& command) { line(command, depth + 1); };
    if (program == "tar" || program == "bsdtar" || program == "gtar") {
      values({"to-command", "use-compress-program", "info-script", "new-volume-script", "rsh-command", "rmt-command"},
             "", run);
      // (`--checkpoint` itself, whose value is only attached, is another option.)
      values(
          {"checkpoint-action"}, "",
          [&](const std::string& action) {
            for (std::string_view kind : {"exec=", "exec "})
              if (action.starts_with(kind)) run(action.substr(kind.size()));
          },
          std::string_view("checkpoint-").size());
      // The short options that take a value, bundled or not: -I and -F run it.
      for (size_t k = from + 1; k < w.size(); ++k) {
        const std::string& a = w[k];
        const bool old_style = k == from + 1 && !a.empty() && a[0] != '-';
        if (!old_style && (a.size() < 2 || a[0] != '-' || a[1] == '-')) continue;
        size_t next = k + 1;
        for (size_t c = old_style ? 0 : 1; c < a.size(); ++c) {
          const char letter = a[c];
          if (!contains("fbCgHIKLNTVXF", letter)) continue;
          std::string value;
          if (!old_style && c + 1 < a.size()) value = a.substr(c + 1);
          else if (next < w.size()) value = w[next++];
          if (letter == 'I' || letter == 'F') run(value);
          if (!old_style) break;  // a bundle ends at its first option with a value
        }
        k = next - 1;
      }
    } else if (program == "zip") {
      values({"unzip-command"}, "", run);
      for (size_t k = from + 1; k < w.size(); ++k)
        if (w[k] == "-TT" && k + 1 < w.size()) run(w[k + 1]);
        else if (w[k].starts_with("-TT") && w[k].size() > 3) run(w[k].substr(3));
    } else if (program == "ssh" || program == "scp" || program == "sftp" || program == "slogin") {
      if (program == "ssh" || program == "slogin") {
        // ssh reads options before the host and again right after it; the
        // words from the remote command on are not its options.
        int operands = 0;
        for (size_t k = from + 1; k < w.size(); ++k) {
          const std::string& a = w[k];
          if (a == "--" || (a.size() < 2 || a[0] != '-')) {
            if (a == "--" || ++operands == 2) {
              limit = k;
              break;
            }
            continue;
          }
          for (size_t c = 1; c < a.size(); ++c)
            if (contains("BbcDEeFIiJLlmOoPpQRSWw", a[c])) {
              if (c + 1 == a.size()) ++k;
              break;
            }
        }
      }
      values({}, "o", [&](const std::string& option) { ssh_option(option, depth); });
      values({}, "F", [&](const std::string&) { opaque("ssh reads a configuration file that may name programs"); });
      values({}, "I", [&](const std::string&) { opaque("ssh loads a library it is given"); });
      if (program != "ssh") values({}, "S", run);  // the program used in place of ssh
      if (program == "sftp") {
        values({}, "D", run);
        values({}, "b", [&](const std::string&) { opaque("sftp runs a batch file, which may run commands"); });
      }
    } else if (program == "rsync") {
      values({"rsh"}, "e", run);
    } else if (program == "npm" || program == "npx" || program == "pnpm" || program == "pnpx" || program == "yarn") {
      values({"call"}, "c", run);
    } else if (program == "man") {
      values({"pager", "html"}, "PH", run);
    }
  }

  // One `ssh -o` setting: the ones that run a local command or load code.
  void ssh_option(const std::string& option, int depth) {
    const size_t split = option.find_first_of("= \t");
    std::string key = option.substr(0, split);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = split == std::string::npos ? std::string_view() : std::string_view(option).substr(split);
    while (!value.empty() && (value.front() == '=' || is_blank(value.front()))) value.remove_prefix(1);
    if (key == "proxycommand" || key == "localcommand" || key == "knownhostscommand") {
      if (value != "none") line(value, depth + 1);
    } else if (key == "pkcs11provider" || key == "securitykeyprovider" || key == "match" || key == "include") {
      opaque("an ssh setting loads code or runs a command");
    }
  }

  // Build tools, package managers and test runners: what they run is
  // written in the project's files (a Makefile, package.json's scripts, a
  // build script), not on the command line. Asking for a version or help
  // runs nothing.
  static bool runs_project_files(const std::string& program, const std::vector<std::string>& w, size_t from) {
    static const std::set<std::string> kTools = {
        "make",   "gmake",  "bmake",  "cmake",  "ctest",   "ninja",  "samu",   "meson",  "scons",  "bazel",
        "bazelisk", "buck", "buck2",  "gradle", "mvn",     "ant",    "sbt",    "cargo",  "go",     "npm",
        "npx",    "yarn",   "pnpm",   "pnpx",   "bun",     "deno",   "pytest", "py.test", "tox",   "nox",
        "rake",   "bundle", "just",   "task",   "invoke",  "poetry", "pipenv", "uv",     "uvx",    "pip",
        "pip3",   "composer", "mix",  "rebar3", "dotnet",  "swift",  "stack",  "cabal",  "dune",   "zig",
        "pre-commit", "hatch", "pdm", "lein",   "clj",     "ctest3", "cmake3", "qmake",  "autoreconf", "waf"};
    if (!kTools.contains(program)) return false;
    for (size_t k = from + 1; k < w.size(); ++k)
      if (prints_and_exits(w[k]) || w[k] == "--version" || w[k] == "version" || w[k] == "help") return false;
    return true;
  }

  // Options of programs otherwise known to only read that run a command
  // or write a file (fd's `--exec`, ripgrep's `--pre`, tree's and less's
  // output files).
  void reader_options(const std::string& program, const std::vector<std::string>& w, size_t from) {
    auto option = [&](size_t k, std::string_view letter, std::initializer_list<std::string_view> longs,
                      std::string* value) {
      const std::string& a = w[k];
      if (!letter.empty() && a.starts_with(letter) && !a.starts_with("--")) {
        if (a.size() > letter.size()) *value = a.substr(letter.size());
        else if (k + 1 < w.size()) *value = w[k + 1];
        return true;
      }
      for (std::string_view l : longs) {
        if (a == l) {
          if (k + 1 < w.size()) *value = w[k + 1];
          return true;
        }
        if (a.starts_with(std::string(l) + "=")) {
          *value = a.substr(l.size() + 1);
          return true;
        }
      }
      return false;
    };
    for (size_t k = from + 1; k < w.size(); ++k) {
      std::string value;
      if ((program == "fd" || program == "fdfind") &&
          (option(k, "-x", {"--exec"}, &value) || option(k, "-X", {"--exec-batch"}, &value)))
        opaque("fd runs a command for what it finds");
      if ((program == "rg" || program == "ripgrep") && option(k, "", {"--pre"}, &value))
        opaque("ripgrep runs a preprocessor command");
      if (program == "tree" && option(k, "-o", {}, &value)) written(value, dyn(k) || dyn(k + 1));
      if ((program == "less" || program == "more") &&
          (option(k, "-o", {"--log-file"}, &value) || option(k, "-O", {"--LOG-FILE"}, &value)))
        written(value, dyn(k) || dyn(k + 1));
    }
  }

  static bool is_declaration(const std::string& program) {
    return program == "export" || program == "declare" || program == "typeset" || program == "local" ||
           program == "readonly";
  }

  // sed: the script's `e` command and `e` flag run commands, its `w`
  // command and flag write files; a script file is not read here. The
  // other words are the files it reads or, with -i, changes.
  void sed(const std::vector<std::string>& w, size_t from) {
    std::vector<std::string> scripts;
    std::vector<size_t> files;
    bool given = false;
    for (size_t k = from + 1; k < w.size(); ++k) {
      const std::string& a = w[k];
      if (a == "--") {
        for (++k; k < w.size(); ++k) files.push_back(k);
        break;
      }
      if (a == "-e" || a == "--expression" || a == "-f" || a == "--file" || a == "-l" || a == "--line-length") {
        if (a == "-f" || a == "--file") opaque("sed runs a script file");
        if ((a == "-e" || a == "--expression") && k + 1 < w.size()) scripts.push_back(w[k + 1]);
        given = given || a != "-l";
        ++k;
      } else if (a.starts_with("--expression=")) {
        scripts.push_back(a.substr(13));
        given = true;
      } else if (a.starts_with("--file=") || (a.starts_with("-f") && !a.starts_with("--"))) {
        opaque("sed runs a script file");
        given = true;
      } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('e') != std::string::npos &&
                 a.find_first_not_of("nrEsuzie") == std::string::npos && !a.starts_with("-i")) {
        // Bundled flags ending in -e: the script is the next word or the rest.
        const size_t e = a.find('e');
        if (e + 1 < a.size()) scripts.push_back(a.substr(e + 1));
        else if (k + 1 < w.size()) scripts.push_back(w[++k]);
        given = true;
      } else if (a.size() > 1 && a[0] == '-') {
        continue;
      } else if (!given) {
        scripts.push_back(a);
        given = true;
      } else {
        files.push_back(k);
      }
    }
    for (const std::string& script : scripts)
      if (!sed_script(script)) opaque("sed's script cannot be read here");
    for (size_t k : files) written(w[k], dyn(k));
  }

  // Reads a sed script: false when it holds what this reader does not know.
  bool sed_script(std::string_view s) {
    size_t i = 0;
    auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
    auto skip_blanks = [&] {
      while (i < s.size() && is_blank(s[i])) ++i;
    };
    // A delimited part (regular expression, replacement) from i, after its
    // opening delimiter; false when it does not end.
    auto delimited = [&](char delim) {
      while (i < s.size() && s[i] != delim) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '\n' && delim != '\n') return false;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
      return true;
    };
    auto rest_of_line = [&] {
      const size_t end = std::min(s.find('\n', i), s.size());
      std::string_view text = s.substr(i, end - i);
      i = end;
      return text;
    };
    auto address = [&] {
      if (std::isdigit(static_cast<unsigned char>(at(i)))) {
        while (std::isdigit(static_cast<unsigned char>(at(i))) || at(i) == '~') ++i;
      } else if (at(i) == '$') {
        ++i;
      } else if (at(i) == '/' || at(i) == '\\') {
        const char delim = at(i) == '\\' ? at(i + 1) : '/';
        i += at(i) == '\\' ? 2 : 1;
        if (!delimited(delim)) return false;
        while (at(i) == 'I' || at(i) == 'M') ++i;
      }
      return true;
    };
    while (i < s.size()) {
      while (i < s.size() && (is_blank(s[i]) || s[i] == '\n' || s[i] == ';')) ++i;
      if (i >= s.size()) break;
      if (s[i] == '#') {
        rest_of_line();
        continue;
      }
      if (!address()) return false;
      if (at(i) == ',') {
        ++i;
        if (at(i) == '+' || at(i) == '~') {
          ++i;
          while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
        } else if (!address()) {
          return false;
        }
      }
      skip_blanks();
      while (at(i) == '!') {
        ++i;
        skip_blanks();
      }
      if (i >= s.size()) return false;
      const char command = s[i++];
      switch (command) {
        case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n':
        case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
          break;
        case 'l': case 'L': case 'q': case 'Q':
          skip_blanks();
          while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
          break;
        case ':': case 'b': case 't': case 'T': case 'v':
          while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
          break;
        case 'a': case 'i': case 'c':
          while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
          break;
        case 'r': case 'R':
          rest_of_line();
          break;
        case 'w': case 'W': {
          skip_blanks();
          written(std::string(rest_of_line()), false);
          break;
        }
        case 'e':
          opaque("sed's script runs a command");
          rest_of_line();
          break;
        case 's': case 'y': {
          const char delim = at(i);
          if (delim == '\0' || delim == '\n' || delim == '\\') return false;
          ++i;
          if (!delimited(delim) || !delimited(delim)) return false;
          if (command == 'y') break;
          for (bool flags = true; flags && i < s.size();) {
            const char f = s[i];
            if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
                std::isdigit(static_cast<unsigned char>(f))) {
              ++i;
            } else if (f == 'e') {
              opaque("sed's script runs a command");
              ++i;
            } else if (f == 'w') {
              ++i;
              skip_blanks();
              written(std::string(rest_of_line()), false);
            } else if (f == ';' || f == '\n' || f == '}' || f == '#' || is_blank(f)) {
              flags = false;
            } else {
              return false;
            }
          }
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  // Reads a wrapper's options from word i on; adds where its command starts.
  void scan_wrapper(WrapperScan& scan, size_t i, int positional) {
    const Wrapper& wr = scan.wrapper;
    const std::vector<std::string>& w = scan.w;
    // An option whose value is uncertain: follow both readings, a bounded
    // number of times.
    auto both = [&](size_t flag_next) {
      if (--scan.branches < 0) {
        out_.incomplete = true;
        return;
      }
      scan_wrapper(scan, flag_next, positional);
      scan_wrapper(scan, flag_next + 1, positional);
    };
    while (i < w.size()) {
      const std::string& a = w[i];
      if (a == "--") {
        ++i;
        break;
      }
      if (scan.program == "env" && a == "-") {  // `env -` is `env -i`
        ++i;
        continue;
      }
      if (scan.program == "env" && is_assignment(a)) {
        assignment(a, dyn(i), scan.depth);
        ++i;
        continue;
      }
      if (a.size() < 2 || a[0] != '-') break;
      if (a.starts_with("--")) {
        const size_t eq = a.find('=');
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const bool takes = lists_option(wr.long_value, name), flag = lists_option(wr.long_flags, name);
        if (eq != std::string::npos) {
          const std::string value = a.substr(eq + 1);
          wrapper_option(scan, name, true, &value, i);
          ++i;
        } else if (takes && !flag) {
          wrapper_option(scan, name, true, i + 1 < w.size() ? &w[i + 1] : nullptr, i + 1);
          i += 2;
        } else if (flag && !takes) {
          wrapper_option(scan, name, true, nullptr, std::string::npos);
          ++i;
        } else {
          return both(i + 1);
        }
        continue;
      }
      size_t next = i + 1;
      for (size_t k = 1; k < a.size(); ++k) {
        const char letter = a[k];
        const std::string_view one(&a[k], 1);
        if (contains(wr.short_value, letter)) {
          if (k + 1 < a.size()) {
            const std::string value = a.substr(k + 1);
            wrapper_option(scan, one, false, &value, i);
          } else {
            wrapper_option(scan, one, false, next < w.size() ? &w[next] : nullptr, next);
            ++next;
          }
          break;
        }
        if (contains(wr.short_flags, letter)) {
          wrapper_option(scan, one, false, nullptr, std::string::npos);
          continue;
        }
        if (k + 1 == a.size()) return both(i + 1);
      }
      if (scan.describes_only) return;
      i = next;
    }
    const bool had_positional = positional > 0;
    for (; positional > 0 && i < w.size(); --positional, ++i)
      if (scan.program == "flock") written(w[i], dyn(i));  // the lock file is created
    // Some wrappers take options after their operand too (`setarch ARCH -R`):
    // a dash word there may be an option or the command.
    if (had_positional && i < w.size() && w[i].size() > 1 && w[i][0] == '-' && w[i] != "--" &&
        !(scan.program == "flock" && (w[i] == "-c" || w[i] == "--command")) && --scan.branches >= 0)
      scan_wrapper(scan, i, 0);
    scan.starts.insert(i);
  }

  // The arguments of a program that may change files: every word but the
  // options, and the values of `--name=value` options and `name=value`
  // operands (dd's `of=`).
  void arguments_written(const std::vector<std::string>& w, size_t from) {
    for (size_t i = from; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a.size() <= 2 && a.find_first_not_of('-') == std::string::npos) continue;  // "", "-", "--"
      const size_t eq = a.find('=');
      if (a[0] == '-') {
        if (eq != std::string::npos) written(a.substr(eq + 1), dyn(i));
        else if (a[1] != '-') joined_values(a, dyn(i));
        continue;
      }
      if (eq != std::string::npos && eq > 0 &&
          std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(eq),
                      [](char c) { return is_name_char(c) || c == '-' || c == '.'; })) {
        written(a.substr(eq + 1), dyn(i));
        continue;
      }
      written(a, dyn(i));
    }
  }

  // A bundle of short options may end in one whose value is attached
  // (`-o/path`, tar's `-cfOUT/w.tar`): which letter takes it is the
  // program's own business, so every place where a value could start after
  // a run of option letters and that names something beside the project's
  // plain files (an absolute path, the home folder, a dot file, a climb, an
  // expansion) is a word the program may write.
  void joined_values(const std::string& a, bool dynamic) {
    auto special = [](char c) { return c == '/' || c == '~' || c == '.' || c == '$'; };
    for (size_t k = 2; k < a.size(); ++k) {
      const bool first = k == 2;
      if (special(a[k]) || (first && (a.find("/.", k) != std::string::npos || a.find("..", k) != std::string::npos)))
        written(a.substr(k), dynamic);
      if (!std::isalnum(static_cast<unsigned char>(a[k]))) break;  // the letters end here
    }
  }

  // `bash -c STRING`, also with the letters of several options together
  // (`bash -lc STRING`, `sh -ec STRING`), is read; a shell reading its input
  // runs what this reader cannot see. A script file is a program like
  // `./script.sh`, its arguments judged as any program's.
  void shell(const std::vector<std::string>& w, size_t from, int depth) {
    bool code = false;
    size_t i = from + 1;
    for (; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "--") {
        ++i;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (prints_and_exits(a)) return;
      if (a.starts_with("--")) {
        if (a == "--rcfile" || a == "--init-file") {
          opaque("a shell reads a start-up file");
          ++i;
        }
        continue;
      }
      if (a[0] == '-' && contains(a, 'c')) code = true;
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O") ++i;
    }
    if (code) {
      if (i < w.size()) line(w[i], depth + 1);
    } else if (i < w.size() && w[i] != "-") {
      runs_file(fmt::format("{} runs the commands of the file {}", base_name(w[from]), w[i]));
      arguments_written(w, i);
      possible_arguments(w, i + 1);  // the script may run its arguments
    } else {
      opaque("a shell reads commands from its input");
    }
  }

  // True when it runs code from its arguments or input (what that code
  // touches is then unknown, and its arguments are no file names).
  bool interpreter(const Interpreter& in, const std::vector<std::string>& w, size_t from) {
    bool script = false;
    for (size_t i = from + 1; i < w.size() && !script; ++i) {
      const std::string& a = w[i];
      for (std::string_view word : in.code_words)
        if (!word.empty() && (a == word || (word.starts_with("--") && a.starts_with(std::string(word) + "="))))
          return opaque_code("an interpreter runs code given in its arguments");
      if (a == "--") {
        script = i + 1 < w.size();
        break;
      }
      if (a == "-") break;
      if (prints_and_exits(a)) return false;
      if (in.name == "vim" || in.name == "nvim" || in.name == "vi" || in.name == "ex") {
        if (a.starts_with("+")) return opaque_code("an editor runs commands given in its arguments");
      }
      if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
        for (size_t k = 1; k < a.size(); ++k) {
          if (contains(in.code_letters, a[k])) return opaque_code("an interpreter runs code given in its arguments");
          if (contains(in.module_letters, a[k])) {
            script = true;
            break;
          }
          if (contains(in.value_letters, a[k])) {
            if (k + 1 == a.size()) ++i;
            break;
          }
        }
        continue;
      }
      if (a.starts_with("--")) continue;
      script = true;
    }
    if (!script && in.reads_input) return opaque_code("an interpreter reads code from its input");
    if (script) runs_file(fmt::format("{} runs the code of a file or module", in.name));
    return false;
  }

  bool opaque_code(std::string_view why) {
    opaque(why);
    return true;
  }

  // An awk program that runs commands (`system`, a pipe) or writes files
  // (`>`), or one read from a file.
  void awk(const std::vector<std::string>& w, size_t from) {
    for (size_t i = from + 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "-f" || a.starts_with("--file") || (a.starts_with("-f") && a.size() > 2))
        return opaque("awk runs a program file");
      std::string_view program;
      if (a == "-e" || a == "--source") {
        if (i + 1 >= w.size()) return;
        program = w[++i];
      } else if (a == "-F" || a == "-v" || a == "-i" || a == "-l" || a == "-E" || a == "--assign" ||
                 a == "--field-separator" || a == "--include" || a == "--load") {
        if (a == "-E") return opaque("awk runs a program file");
        ++i;
        continue;
      } else if (a.size() > 1 && a[0] == '-' && a != "--") {
        continue;
      } else {
        if (a == "--") {
          if (i + 1 >= w.size()) return;
          ++i;
        }
        program = w[i];
      }
      if (program.find("system") != std::string_view::npos || program.find('|') != std::string_view::npos ||
          program.find('>') != std::string_view::npos)
        opaque("an awk program runs commands or writes files");
      if (a != "-e" && a != "--source") break;
    }
  }

  void find(const std::vector<std::string>& w, size_t from) {
    static const std::set<std::string> kRunning = {"-exec",   "-execdir", "-ok",  "-okdir",
                                                   "-fprint", "-fprint0", "-fprintf", "-fls"};
    bool deletes = false;
    for (size_t i = from + 1; i < w.size(); ++i) {
      if (kRunning.contains(w[i])) opaque("find runs a command or writes a file for what it finds");
      if (w[i] == "-delete") deletes = true;
    }
    if (!deletes) return;
    for (size_t i = from + 1; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a.starts_with("-") || a == "(" || a == "!") break;
      written(a, dyn(i));
    }
  }

  void git(const std::vector<std::string>& w, size_t from, int depth) {
    size_t i = from + 1;
    for (; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a == "-c") {
        if (i + 1 < w.size() && !harmless_git_setting(w[i + 1]))
          opaque("git -c may name a program or alias git runs");
        ++i;
      } else if (a.starts_with("--config-env") || a.starts_with("--exec-path")) {
        opaque("git is told where to find the programs it runs");
      } else if (a == "-C" || a == "--git-dir" || a == "--work-tree") {
        if (i + 1 < w.size()) written(w[i + 1], dyn(i + 1));
        ++i;
      } else if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=")) {
        written(a.substr(a.find('=') + 1), dyn(i));
      } else if (a == "--namespace" || a == "--super-prefix") {
        ++i;
      } else if (!a.starts_with("-")) {
        break;
      }
    }
    if (i >= w.size()) return;
    const std::string& command = w[i];
    if (!known_git_command(command)) return opaque("git runs an alias or an outside program");
    auto has = [&](std::initializer_list<std::string_view> options) {
      for (size_t k = i + 1; k < w.size(); ++k)
        for (std::string_view o : options)
          if (w[k] == o || (o.starts_with("--") && w[k].starts_with(std::string(o) + "="))) return true;
      return false;
    };
    if ((command == "rebase" && has({"-x", "--exec"})) || (command == "bisect" && has({"run"})) ||
        (command == "submodule" && has({"foreach"})) || command == "filter-branch" ||
        (command == "difftool" && has({"-x", "--extcmd"})) || command == "mergetool")
      return opaque("git runs a command given in its arguments");
    if (command == "config") return git_config(w, i);
    git_carried(w, i, depth);
    if (git_only_reads(command)) {
      // The diff options' `--output=FILE` or `--output FILE`.
      for (size_t k = i + 1; k < w.size(); ++k)
        if (w[k].starts_with("--output=")) written(w[k].substr(9), dyn(k));
        else if (w[k] == "--output" && k + 1 < w.size()) written(w[k + 1], dyn(k + 1));
      return;
    }
    arguments_written(w, i + 1);
  }

  // Options of git commands that name a program git runs through the
  // shell (the pager of `grep -O`, the remote side's program of a local
  // fetch or push), and the repository a push writes into.
  void git_carried(const std::vector<std::string>& w, size_t at, int depth) {
    const std::string& command = w[at];
    // `--name=value` or `--name value`, abbreviations included.
    auto value_of = [&](size_t& k, std::string_view option, std::string_view letter) -> std::optional<std::string> {
      const std::string& a = w[k];
      if (!letter.empty() && a.starts_with(letter)) {
        if (a.size() > letter.size()) return a.substr(letter.size());
        if (k + 1 < w.size()) return w[++k];
        return std::string();
      }
      if (!a.starts_with("--")) return std::nullopt;
      const size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name.size() < 2 || !option.starts_with(name)) return std::nullopt;
      if (eq != std::string::npos) return a.substr(eq + 1);
      if (k + 1 < w.size()) return w[++k];
      return std::string();
    };
    bool repository_seen = false, operands = false;
    for (size_t k = at + 1; k < w.size(); ++k) {
      const std::string& a = w[k];
      if (a == "--" && !operands) {
        operands = true;  // what follows are operands (a push's repository first)
        continue;
      }
      if (operands && command != "push") break;
      std::optional<std::string> program;
      if (operands) {
        // no options past `--`
      } else if (command == "grep") {
        // -O takes its pager only attached; bare, git runs the configured one.
        if (a == "-O" || a == "--open-files-in-pager" || (a.size() > 4 && a.starts_with("--op") &&
                                                            std::string_view("--open-files-in-pager").starts_with(a))) {
          opaque("git grep -O runs the configured pager");
        } else if (a.starts_with("-O")) {
          program = a.substr(2);
        } else if (a.starts_with("--open-files-in-pager=") || (a.starts_with("--op") && a.find('=') != std::string::npos)) {
          program = a.substr(a.find('=') + 1);
        }
      } else if (command == "fetch" || command == "pull" || command == "ls-remote" || command == "clone" ||
                 command == "archive" || command == "push" || command == "submodule") {
        for (std::string_view option : {"upload-pack", "receive-pack", "exec"}) {
          const std::string_view letter = option == "upload-pack" && (command == "clone" || command == "ls-remote")
                                              ? "-u"
                                              : "";
          if (auto v = value_of(k, option, letter)) {
            program = std::move(v);
            break;
          }
        }
      }
      if (program) {
        line(*program, depth + 1);
        continue;
      }
      if (command == "push" && (operands || !a.starts_with("-")) && !repository_seen) {
        // A repository named by its path (not a remote's name or a URL)
        // is written by the push.
        repository_seen = true;
        const bool url = a.find("://") != std::string::npos;
        const size_t colon = a.find(':');
        const bool scp_like = colon != std::string::npos && a.find('/') > colon;
        if (a.starts_with("file://")) written(a.substr(7), dyn(k));
        else if (!url && !scp_like && (a.find('/') != std::string::npos || a.starts_with("."))) written(a, dyn(k));
      } else if (command == "push" && (a == "-o" || a == "--push-option")) {
        ++k;
      } else if (command == "push" && a.starts_with("--rep")) {
        // `--repo X`, `--repo=X` and their abbreviations name the
        // repository written, whether or not an operand names one too.
        const size_t at = k;
        if (auto repo = value_of(k, "repo", "")) {
          const size_t eq = a.find('=');
          written(*repo, eq != std::string::npos ? dyn(at) : dyn(k));
        }
      }
    }
  }

  // `git config` that sets something writes the repository's configuration
  // (where `core.fsmonitor`, hooks paths and aliases live), or the user's.
  void git_config(const std::vector<std::string>& w, size_t at) {
    static const std::set<std::string> kReading = {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list",
                                                   "-l",    "get",       "list",         "--get-color", "--get-colorbool"};
    static const std::set<std::string> kWriting = {"--unset", "--unset-all", "--add", "--replace-all",
                                                   "--rename-section", "--remove-section", "--edit", "-e",
                                                   "set", "unset", "rename-section", "remove-section", "edit"};
    static const std::set<std::string> kWithValue = {"--file", "-f", "--blob", "--type", "--default", "--comment"};
    bool writes = false, reads = false, file_dynamic = false;
    std::string file = ".git/config";
    size_t positional = 0;
    for (size_t k = at + 1; k < w.size(); ++k) {
      const std::string& a = w[k];
      if (kReading.contains(a)) reads = true;
      if (kWriting.contains(a)) writes = true;
      if (a == "--global") file = "~/.gitconfig";
      if (a == "--system") file = "/etc/gitconfig";
      if ((a == "--file" || a == "-f") && k + 1 < w.size()) {
        file = w[k + 1];
        file_dynamic = dyn(k + 1);
      }
      if (a.starts_with("--file=")) {
        file = a.substr(7);
        file_dynamic = dyn(k);
      }
      if (kWithValue.contains(a)) {
        ++k;
        continue;
      }
      if (!a.starts_with("-") && !kReading.contains(a) && !kWriting.contains(a)) ++positional;
    }
    if (writes || (!reads && positional >= 2)) {
      written(file, file_dynamic);
      // A setting that names a program runs it at a later git command,
      // perhaps the next one on this line.
      for (size_t k = at + 1; k < w.size(); ++k)
        if (!w[k].starts_with("-") && git_setting_names_program(w[k], k + 1 < w.size() ? w[k + 1] : std::string()))
          opaque("git config names a program git runs");
    }
  }

  Spellings& out_;
  std::set<std::string> seen_;
  std::set<std::string> possible_seen_;
  size_t possible_bytes_ = 0;
  const std::vector<bool>* dynamic_ = nullptr;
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

bool git_setting_names_program(std::string_view key, std::string_view value) {
  const std::string k = util::ascii_lower(key);
  const size_t first = k.find('.'), last = k.rfind('.');
  if (first == std::string::npos) return false;
  const std::string section = k.substr(0, first), name = k.substr(last + 1);
  const bool sub = first != last;  // `section.subsection.name`
  const std::string v = util::ascii_lower(trim_unicode(value));
  const bool boolean = v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" || v == "off" ||
                       v == "1" || v == "0";
  if (section == "core")
    return (name == "fsmonitor" && !boolean) || (name == "hookspath" && v != "/dev/null") || name == "pager" ||
           name == "editor" || name == "sshcommand" || name == "askpass" || name == "gitproxy" ||
           name == "worktree" || name == "alternaterefscommand";
  if (section == "pager") return !boolean;
  if (section == "alias") return trim_unicode(value).starts_with("!");
  if (section == "submodule") return name == "update" && trim_unicode(value).starts_with("!");
  if (section == "diff") return name == "external" || (sub && (name == "textconv" || name == "command"));
  if (section == "merge") return sub && name == "driver";
  if (section == "filter") return name == "clean" || name == "smudge" || name == "process";
  if (section == "sequence") return name == "editor";
  if (section == "credential") return name == "helper";
  if (section == "gpg") return name == "program";
  if (section == "web") return name == "browser";
  if (section == "browser" || section == "man" || section == "difftool" || section == "mergetool")
    return name == "cmd" || name == "path";
  if (section == "remote") return name == "uploadpack" || name == "receivepack" || name == "vcs";
  if (section == "uploadpack") return name == "packobjectshook";
  if (section == "trace2") return true;  // where git writes its traces
  if (section == "include" || section == "includeif") return name == "path";  // a file of further settings
  return false;
}

bool is_dynamic_word(std::string_view word) {
  return word.find_first_of("$`*?[{}(") != std::string_view::npos;
}

Spellings command_spellings(std::string_view line) {
  Spellings out;
  SpellingBuilder builder(out);
  builder.line(line, 0);
  return out;
}

}  // namespace vek::sandbox
