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
  // Beside `words`: whether bash expands the word further (FileWord).
  std::vector<bool> dynamic;
};

// A word that may name a file: its text after quote removal, and whether
// bash expands it further when it runs (a parameter, command or process
// substitution, an unquoted pattern or brace), so that the text does not
// say which file it names.
struct FileWord {
  std::string text;
  bool dynamic = false;
  friend bool operator==(const FileWord&, const FileWord&) = default;
};

struct ParsedLine {
  std::vector<SimpleCommand> commands;
  // The targets of the line's output redirections (`>`, `>>`, `>|`, `&>`,
  // `<>`, `>&` naming a file).
  std::vector<FileWord> written;
  // The files of its input redirections (`<`).
  std::vector<FileWord> read;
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
// `bash -c`, `sh -c` and `eval` strings, and the command lines that options
// and variables hand to a shell (`flock -c`, tar's `--checkpoint-action=exec=`,
// ssh's `ProxyCommand`, `GIT_EDITOR=...`). `incomplete` as for parse_commands.
struct Spellings {
  std::vector<std::string> texts;
  bool incomplete = false;
  // Why what the line runs cannot be read from its text: a program named by
  // an expansion or a pattern, `eval`, `source`, a shell or interpreter
  // running code from its arguments or its input, `find -exec`, a git
  // alias, ... Empty when every program the line runs is known.
  std::string opaque;
  // Every command bash would run, past wrappers and assignments: the
  // program's word first.
  std::vector<std::vector<std::string>> programs;
  // Commands the line may run beside `texts`: the arguments of programs
  // this reader does not know (any of which may run the rest as a command)
  // and the values of variable assignments. A rule that matches one of them
  // but none of `texts` may or may not apply: the line is asked about.
  std::vector<std::string> possible;
  // `possible` was cut short (a very long line): any rule may match it.
  bool possible_cut = false;
  // Words that may name files the line changes: redirection targets, and
  // the arguments (and `name=value` values) of programs that are not known
  // to only read, `cd` targets and the git configuration a `git config`
  // writes.
  std::vector<FileWord> written;
  // Files the line's input redirections read.
  std::vector<FileWord> read;
  // Why the line runs what a file holds rather than its own text: a shell
  // or interpreter given a script or module, a build tool, package manager
  // or test runner reading the project's files. Empty when it runs none.
  // (A program named by its path is judged by the caller, who can see
  // where it lies.) A deny rule cannot see into such a file.
  std::string runs_file;
  // The program words that name a program by its path ("./x.sh",
  // "/usr/bin/env"), wrappers included, as written.
  std::vector<std::string> named_by_path;
};
Spellings command_spellings(std::string_view line);

// True when the git setting `key` (any ASCII case; "section.name" or
// "section.subsection.name") set to `value` names a program git runs or a
// place git writes: the fsmonitor, hooks path, pager, editor, ssh command,
// external diff or textconv, filter and merge drivers, credential helper,
// an alias starting with "!", a file of further settings to include, ...
bool git_setting_names_program(std::string_view key, std::string_view value);

// True when a word's meaning is only known when bash runs it: it holds an
// expansion (`$`, a backquote) or a pattern or brace (`*`, `?`, `[`, `{`).
bool is_dynamic_word(std::string_view word);

}  // namespace vek::sandbox
