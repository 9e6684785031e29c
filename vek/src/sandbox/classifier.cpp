#include "sandbox/classifier.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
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
  enum class Target { None, File, FileOrDescriptor };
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
    Wrapper{"busybox", "", 0},
};

const Wrapper* wrapper_of(const std::string& program) {
  for (const Wrapper& w : kWrappers)
    if (program == w.name) return &w;
  return nullptr;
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
    for (const SimpleCommand& c : parsed.commands) {
      add(c.text);
      words(c.words, c.dynamic, 0, depth);
    }
  }

 private:
  void opaque(std::string_view why) {
    if (out_.opaque.empty()) out_.opaque = std::string(why);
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
    while (from < w.size() && is_assignment(w[from])) ++from;
    if (from >= w.size()) return;
    add(join(w, from));
    if (w[from] != "[" && (dyn(from) || is_dynamic_word(w[from]))) opaque("the program it runs is named by an expansion or a pattern");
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
          // `command -v NAME` and `command -V NAME` only say what NAME is.
          if (program == "command" && (a == "-v" || a == "-V")) return;
          if (program == "env" && (a.starts_with("-S") || a.starts_with("--split-string") ||
                                   (a[1] != '-' && contains(a, 'S'))))
            opaque("env -S splits a text into the command it runs");
          if (program == "env" && (a == "-C" || a == "--chdir") && i + 1 < w.size()) written(w[i + 1], dyn(i + 1));
          // A short option that takes a value and has none attached takes
          // the next word.
          if (a[1] != '-' && a.size() == 2 && contains(wrapper->options_with_value, a[1])) ++i;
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
      if (i < w.size()) words(w, dynamic, i, depth + 1);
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
    if (program == "git") return git(w, from);
    if (program == "hash" && std::find(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(), "-p") != w.end())
      opaque("hash -p gives a program another name");
    if (runs_hidden_commands(program)) opaque("it runs commands this check cannot follow");
    if (!only_reads(program)) arguments_written(w, from + 1);
  }

  // The arguments of a program that may change files: every word but the
  // options, and the values of `--name=value` options and `name=value`
  // operands (dd's `of=`).
  void arguments_written(const std::vector<std::string>& w, size_t from) {
    for (size_t i = from; i < w.size(); ++i) {
      const std::string& a = w[i];
      if (a.empty() || a == "--" || a == "-") continue;
      const size_t eq = a.find('=');
      if (a[0] == '-') {
        if (eq != std::string::npos) {
          written(a.substr(eq + 1), dyn(i));
        } else if (a.size() > 2 && a[1] != '-' && (a[2] == '/' || a[2] == '~' || a[2] == '.' || a[2] == '$')) {
          written(a.substr(2), dyn(i));  // `-o/path`: a short option with its value attached
        }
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
      arguments_written(w, i);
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

  void git(const std::vector<std::string>& w, size_t from) {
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
    if (git_only_reads(command)) {
      for (size_t k = i + 1; k < w.size(); ++k)
        if (w[k].starts_with("--output=")) written(w[k].substr(9), dyn(k));
      return;
    }
    arguments_written(w, i + 1);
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
    if (writes || (!reads && positional >= 2)) written(file, file_dynamic);
  }

  Spellings& out_;
  std::set<std::string> seen_;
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
