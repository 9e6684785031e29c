#pragma once

// Reading shell command lines for the sandbox policy: which commands a line
// runs, and whether a policy pattern matches one of them.

#include <string>
#include <string_view>
#include <vector>

namespace vek::sandbox {

// Cuts a command line at `&&`, `||` and `;` (with the white space around
// them) and trims the pieces; empty pieces are dropped. Knows nothing of
// quotes: `echo 'a;b'` gives `echo 'a` and `b'`. Never empty: a line with no
// piece gives one element, the trimmed line.
std::vector<std::string> split_compound(std::string_view command);

// Whether `pattern` covers the whole of `piece`: both trimmed of Unicode
// white space, `*` any run of characters (line breaks included), every other
// character itself. A pattern with exactly one `*` that ends in " *" also
// matches the bare prefix ("git push *" matches "git push"). An empty
// pattern matches nothing.
bool matches_pattern(std::string_view pattern, std::string_view piece);

// One simple command of a line as bash would run it: its words after quote
// removal and escapes, and the text it was written as.
struct SimpleCommand {
  std::vector<std::string> words;
  std::string text;
};

struct ParsedLine {
  std::vector<SimpleCommand> commands;
  // The line nests deeper, or holds more, than the reader follows: what it
  // runs is not fully known.
  bool incomplete = false;
};

// Every simple command of `line`: split at newlines, `;`, `&`, `&&`, `||`,
// `|` and `|&`, inside subshells and groups, command and process
// substitutions (also inside double quotes and unquoted here-documents),
// with reserved words, redirections and their targets left out.
ParsedLine parse_commands(std::string_view line);

// The texts a policy pattern is tried against for one command line: the
// pieces of `split_compound`, and for every command bash would run its
// written text and its words joined by one space, also with the program
// named by its base name, without leading variable assignments, behind
// wrappers (`sudo`, `env`, `nohup`, `timeout 5`, `xargs`, ...) and inside
// `bash -c`, `sh -c` and `eval` strings. `incomplete` as for parse_commands.
struct Spellings {
  std::vector<std::string> texts;
  bool incomplete = false;
};
Spellings command_spellings(std::string_view line);

}  // namespace vek::sandbox
