/*
 * Pins down how command lines are read and how a policy judges them. The classifier tests feed
 * lines to split_compound, matches_pattern, parse_commands and command_spellings and compare
 * pieces, words, written files and the `opaque` and `runs_file` reasons. The policy tests build a
 * SandboxPolicy from inline TOML and check the verdicts evaluate_shell draws from those spellings,
 * and the hosts that are allowed. One test writes a real policy file under a temporary home and
 * queries it through the overload that loads it. Table rows print their command on failure, so a
 * new case needs only a new row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sandbox/classifier.hpp"
#include "sandbox/policy.hpp"
#include "testing/test_support.hpp"

namespace vek::sandbox {
namespace {

using Kind = ShellVerdict::Kind;

// split_compound cuts at `&&`, `||` and `;` without regard for quotes, so `echo 'a;b'` falls into
// two pieces, while pipes and newlines stay inside a piece. Pieces come trimmed. A blank line
// gives one empty piece rather than none, and a line of separators alone comes back whole.
TEST(SandboxClassifier, SplitCompound) {
  struct Case {
    const char* command;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a && b || c ; d", {"a", "b", "c", "d"}},
      {"echo 'a;b'", {"echo 'a", "b'"}},
      {"ls | rm x", {"ls | rm x"}},
      {"  ", {""}},
      {";;", {";;"}},
      {"a\nb", {"a\nb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_compound(c.command), c.pieces) << c.command;
}

TEST(SandboxClassifier, MatchesPattern) {
  struct Case {
    const char* pattern;
    const char* piece;
    bool match;
  };
  // A pattern has to cover the whole piece: `rm` does not match `rm -rf x`. A final space and star
  // also accept the bare command, so `git push *` takes `git push` but not `git pushx`; a tab
  // before the star has no such effect. Blanks around a pattern are dropped, and a blank pattern
  // matches nothing, whereas `*` matches even the empty piece. Case counts, `.` and parentheses
  // are plain characters, and the star runs across newlines.
  const Case cases[] = {
      {"git push *", "git push", true},
      {"git push *", "git push origin main", true},
      {"git push *", "git pushx", false},
      {"git push *", "echo git push", false},
      {"rm", "rm", true},
      {"rm", "rm -rf x", false},
      {"*sudo*", "visudoers", true},
      {"*", "", true},
      {"ls *", "ls  -la", true},
      {"ls *", "ls\t-la", false},
      {"ls\t*", "ls", false},
      {"Sudo *", "sudo ls", false},
      {"  rm *  ", "rm x", true},
      {"", "", false},
      {"   ", "x", false},
      {"a.b *", "axb c", false},
      {"(x) *", "(x) y", true},
      {"echo *", "echo a\nb", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_pattern(c.pattern, c.piece), c.match) << c.pattern << " / " << c.piece;
}

// Keeps just the word lists, in the parser's order, so that table rows can be written as plain
// vectors.
std::vector<std::vector<std::string>> commands(const char* line) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : parse_commands(line).commands) out.push_back(c.words);
  return out;
}

TEST(SandboxClassifier, ParsesCommandsAsBashSplitsThem) {
  using W = std::vector<std::vector<std::string>>;
  struct Case {
    const char* line;
    W commands;
  };
  // A substituted command is listed before the command that holds it: the row with `$(rm y)` and
  // `ls` in backquotes gives `rm y`, `ls`, then `echo` with both substitutions as source text. A
  // here-document's commands follow the command that reads it, and a quoted delimiter (`<<'E'`)
  // makes the body plain data that yields none. Shell keywords, the `for` header, redirections and
  // comments leave no words, but an assignment such as `X=1` stays as the first word.
  const Case cases[] = {
      {"echo x\nrm -rf y", W{{"echo", "x"}, {"rm", "-rf", "y"}}},
      {"r\\m -rf y", W{{"rm", "-rf", "y"}}},
      {"\"rm\" -rf 'y z'", W{{"rm", "-rf", "y z"}}},
      {"a;b&c&&d||e|f|&g", W{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}},
      {"(cd x && rm y)", W{{"cd", "x"}, {"rm", "y"}}},
      {"{ rm y; }", W{{"rm", "y"}}},
      {"echo $(rm y) `ls`", W{{"rm", "y"}, {"ls"}, {"echo", "$(rm y)", "`ls`"}}},
      {"echo \"a $(rm y) b\"", W{{"rm", "y"}, {"echo", "a $(rm y) b"}}},
      {"cat <(rm y) > out 2>&1", W{{"rm", "y"}, {"cat", "<(rm y)"}}},
      {"if true; then rm y; fi", W{{"true"}, {"rm", "y"}}},
      {"for f in *; do rm \"$f\"; done", W{{"rm", "$f"}}},
      {"X=1 rm y # rm z", W{{"X=1", "rm", "y"}}},
      {"echo $'r\\x6d' ok", W{{"echo", "rm", "ok"}}},
      {"cat <<E\n$(rm y)\nE\nls", W{{"cat"}, {"rm", "y"}, {"ls"}}},
      {"cat <<'E'\n$(rm y)\nE\nls", W{{"cat"}, {"ls"}}},
      {"echo a \\\nb", W{{"echo", "a", "b"}}},
      {"f() { rm y; }", W{{"f"}, {"rm", "y"}}},
      {"echo $((1 + $(rm y)))", W{{"rm", "y"}, {"echo", "$((1 + $(rm y)))"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(commands(c.line), c.commands) << c.line;
}

TEST(SandboxClassifier, DeepNestingIsIncompleteNotACrash) {
  std::string line;
  // The substitutions are never closed, so a reader that recursed once per level without a limit
  // could exhaust the stack. It has to stop early and say so through `incomplete`, which
  // evaluate_shell turns into an ask unless a pattern has already decided.
  for (int i = 0; i < 5000; ++i) line += "$(";
  line += "rm y";
  EXPECT_TRUE(parse_commands(line).incomplete);
  EXPECT_TRUE(command_spellings(line).incomplete);
  // `bash -c` strings inside each other, each level escaping the next.
  std::string shells = "rm y";
  for (int i = 0; i < 16; ++i) {
    std::string escaped;
    for (char c : shells) {
      // Backslashes must be escaped along with spaces; otherwise the next shell level would strip
      // the escapes of the level inside it.
      if (c == ' ' || c == '\\') escaped += '\\';
      escaped += c;
    }
    shells = "bash -c " + escaped;
  }
  EXPECT_TRUE(command_spellings(shells).incomplete);
}

// Every prefix of a line full of unfinished constructs reads without
// running past its end (quotes, substitutions, here-documents cut short).
TEST(SandboxClassifier, EveryPrefixOfAnUnfinishedLineReads) {
  const std::string line =
      "A=$'x\\101' r\\m \"$(ls `pwd`)\" <<-E 2>&1 | ${x:-$(rm y)} $((1+(2))) <(a) >(b) {fd}>f 'q\nE\n\tE\nf() { (x; y) ; }";
  // `<=` takes in the whole line as well as the empty prefix.
  for (size_t n = 0; n <= line.size(); ++n) {
    const ParsedLine parsed = parse_commands(line.substr(0, n));
    // Wherever the text breaks off, a command without words must not be reported.
    for (const auto& c : parsed.commands) EXPECT_FALSE(c.words.empty());
    // The result is dropped on purpose; the call only has to return for each prefix.
    command_spellings(line.substr(0, n));
  }
}

// The fixed name is what the problem texts start with, so tests can look for `sandbox.toml:
// deny[0]`.
SandboxPolicy policy(const char* text) { return parse_policy(text, "sandbox.toml"); }

TEST(SandboxPolicy, DenySeesEveryCommandOfALine) {
  // One deny and one ask pattern, so that the rows can show which of them wins when a line holds
  // both commands.
  const SandboxPolicy p = policy("[[deny]]\npattern = 'rm *'\n[[ask]]\npattern = 'npm publish *'\n");
  struct Case {
    const char* command;
    Kind kind;
  };
  // The Deny rows hide `rm` behind line operators, quoting, a path, wrappers, shell strings and
  // substitutions. In `find . | xargs -n 1 rm` the command is a bare `rm`, which `rm *` also
  // matches. `npm publish; rm -rf build` fits both lists and is refused, because evaluate_shell
  // goes through the deny patterns first. In the Allow rows `rm` is mere data: an argument of
  // `echo` or `grep`, a comment, or the body of a quoted here-document.
  const Case cases[] = {
      {"echo x\nrm -rf y", Kind::Deny},
      {"r\\m -rf y", Kind::Deny},
      {"\"rm\" -rf y", Kind::Deny},
      {"/bin/rm -rf y", Kind::Deny},
      {"ls | rm -rf y", Kind::Deny},
      {"true && rm -rf y", Kind::Deny},
      {"false || rm -rf y", Kind::Deny},
      {"(rm -rf y)", Kind::Deny},
      {"echo $(rm -rf y)", Kind::Deny},
      {"echo `rm -rf y`", Kind::Deny},
      {"sudo rm -rf y", Kind::Deny},
      {"sudo -u root rm -rf y", Kind::Deny},
      {"env -i A=1 rm -rf y", Kind::Deny},
      {"timeout 5 rm -rf y", Kind::Deny},
      {"find . | xargs -n 1 rm", Kind::Deny},
      {"X=1 rm -rf y", Kind::Deny},
      {"bash -c 'rm -rf y'", Kind::Deny},
      {"sh -ec \"cd /; rm -rf y\"", Kind::Deny},
      {"eval 'rm -rf y'", Kind::Deny},
      {"bash -c \"sh -c 'nice -n 5 rm -rf y'\"", Kind::Deny},
      {"cat <<E\n$(rm -rf y)\nE", Kind::Deny},
      {"npm publish; rm -rf build", Kind::Deny},
      {"npm publish --tag x", Kind::Ask},
      {"echo rm -rf y", Kind::Allow},
      {"echo 'rm -rf y'", Kind::Allow},
      {"grep rm file", Kind::Allow},
      {"ls # rm -rf y", Kind::Allow},
      {"cat <<'E'\n$(rm -rf y)\nE", Kind::Allow},
  };
  for (const Case& c : cases) {
    const ShellVerdict v = evaluate_shell(p, c.command);
    EXPECT_EQ(v.kind, c.kind) << c.command << " -> " << v.message;
  }
  // Compares the whole message, since it quotes the pattern rather than the command that matched
  // it.
  EXPECT_EQ(evaluate_shell(p, "rm x").message, "sandbox deny: matches 'rm *'");
  EXPECT_EQ(evaluate_shell(p, "npm publish").message, "sandbox ask: command matches 'npm publish *'");
}

// Commands whose programs only show when bash runs them: no pattern can be
// said not to match, so with rules in the policy they are asked about (or
// denied where the classifier still sees the program), never allowed; an
// empty policy leaves them alone.
TEST(SandboxPolicy, CommandsTheClassifierCannotSeeThroughAreAsked) {
  // The policy needs at least one pattern here: evaluate_shell allows everything under an empty
  // one before it looks at the command.
  const SandboxPolicy p = policy("[[deny]]\npattern = 'touch *'\n");
  const char* const opaque[] = {
      "touch${IFS}m",
      "{touch,m}",
      "/usr/bin/tou?h m",
      "bash -c '$0 m' touch",
      "eval \"$1\"",
      "echo touch m | sh",
      "echo dG91Y2ggbQ== | base64 -d | sh",
      "bash <<E\ntouch m\nE",
      "sh <<< 'touch m'",
      "env -S 'touch m'",
      "script -qc 'touch m' /dev/null",
      "find . -exec touch m \\;",
      "find . -fprint m",
      "source ./make-m.sh",
      ". ./make-m.sh",
      "python3 -c 'import os; os.system(\"touch m\")'",
      "perl -e 'system(\"touch m\")'",
      "perl -ne 'print'",
      "awk 'BEGIN { system(\"touch m\") }'",
      "git -c alias.t='!touch m' t",
      "git t",
      "xargs -I{} sh -c '{}'",
      "nice -n 5 $CMD m",
      "timeout 5 python3",
      "`echo touch` m",
      "$(echo touch) m",
  };
  for (const char* command : opaque) {
    const ShellVerdict v = evaluate_shell(p, command);
    // Tests for "not Allow" instead of Ask because a row may also end in Deny, where the
    // classifier finds `touch` in spite of the opaque part.
    EXPECT_NE(v.kind, Kind::Allow) << command;
    // Checked on its own because the verdict alone does not tell why: a deny pattern that matches
    // only a possible spelling leads to Ask as well.
    EXPECT_FALSE(command_spellings(command).opaque.empty()) << command;
    // The same line under an empty policy is allowed, which shows that opacity matters only when
    // there are rules to apply.
    EXPECT_EQ(evaluate_shell(policy(""), command).kind, Kind::Allow) << command;
  }
  // The classifier supplies the clause "eval runs a text as commands" and evaluate_shell puts the
  // rest around it, so rewording either side breaks this line.
  EXPECT_EQ(evaluate_shell(p, "eval \"$1\"").message,
            "sandbox ask: eval runs a text as commands, so the policy's patterns cannot be checked against it");
  // Programs the classifier knows stay known.
  const char* known[] = {"python3 script.py", "python3 -m pytest -q", "awk '{ print $1 }' f", "git status",
                         "git -c color.ui=never log", "find . -name '*.o'", "bash -c 'ls'", "[ -f x ]",
                         "perl script.pl", "ls *.txt", "git commit -m 'x'", "bash script.sh"};
  for (const char* command : known) {
    // An Allow under this policy already requires an empty `opaque`; comparing the text first
    // makes a failure print the reason.
    EXPECT_EQ(command_spellings(command).opaque, "") << command;
    EXPECT_EQ(evaluate_shell(p, command).kind, Kind::Allow) << command;
  }
}

// A deny pattern holds however the command is spelled: behind a wrapper's
// options whose value is a word of its own, behind runners, inside options
// and variables that carry a command line. What the classifier resolves is
// denied; what only may run (a program it does not know, a variable naming
// a program) is asked. None is allowed.
TEST(SandboxPolicy, DenyHoldsBehindWrappersRunnersOptionsAndVariables) {
  // A single deny pattern, so an Ask in the table cannot come from an ask rule. It comes from a
  // possible match or from a line the classifier could not follow.
  const SandboxPolicy p = policy("[[deny]]\npattern = 'touch *'\n");
  struct Case {
    const char* command;
    Kind kind;
  };
  // The option values decide where the real command starts. If `KILL` in `timeout --signal KILL 5
  // touch x` were not taken as the option's value, it would be read as the duration and `5` as the
  // program, and `touch` would be no more than an argument. Abbreviated options (`--sig`) and
  // clusters (`-iu HOME`) have to be resolved in the same way. `prlimit --nofile=100 touch x` is
  // denied while `--nofile 100` with a blank only asks, because just the joined form settles which
  // word is the program.
  const Case cases[] = {
      // Wrappers whose options take a value of their own.
      {"env --unset HOME touch x", Kind::Deny},
      {"env --unset=HOME touch x", Kind::Deny},
      {"env -iu HOME touch x", Kind::Deny},
      {"env --chdir . touch x", Kind::Deny},
      {"env - A=1 touch x", Kind::Deny},
      {"timeout --signal KILL 5 touch x", Kind::Deny},
      {"timeout --sig KILL 5 touch x", Kind::Deny},
      {"timeout --kill-after 1 -s KILL 5 touch x", Kind::Deny},
      {"nice --adjustment 5 touch x", Kind::Deny},
      {"nice -5 touch x", Kind::Deny},
      {"stdbuf --output L touch x", Kind::Deny},
      {"stdbuf --error 0 -o L touch x", Kind::Deny},
      {"ionice --class 3 touch x", Kind::Deny},
      {"ionice --classdata 7 --class 2 touch x", Kind::Deny},
      {"sudo --user root touch x", Kind::Deny},
      {"sudo -Eu root touch x", Kind::Deny},
      {"xargs -i touch x", Kind::Deny},
      {"xargs --max-args 1 touch x", Kind::Deny},
      {"/usr/bin/time --output t.log touch x", Kind::Deny},
      {"strace -f -o t.log touch x", Kind::Deny},
      {"watch -n 1 touch x", Kind::Deny},
      {"watch 'ls; touch x'", Kind::Deny},
      {"chrt --fifo 1 touch x", Kind::Deny},
      // A wrapper option it does not know: both readings are judged.
      {"nice --frobnicate 5 touch x", Kind::Deny},
      {"timeout --new-flag KILL 5 touch x", Kind::Deny},
      // Runners.
      {"prlimit --nofile=100 touch x", Kind::Deny},
      {"setpriv touch x", Kind::Deny},
      {"setpriv --reuid 1000 touch x", Kind::Deny},
      {"valgrind -q touch x", Kind::Deny},
      {"valgrind --tool=memcheck touch x", Kind::Deny},
      {"ltrace -o t.log touch x", Kind::Deny},
      {"eatmydata touch x", Kind::Deny},
      {"setarch x86_64 -R touch x", Kind::Deny},
      {"strace -o '|touch x' true", Kind::Deny},
      // Options that carry a command line.
      {"flock lk -c 'touch x'", Kind::Deny},
      {"flock -w 5 lk --command 'touch x'", Kind::Deny},
      {"npm exec -c 'touch x'", Kind::Deny},
      {"npx --call='touch x'", Kind::Deny},
      {"tar --checkpoint=1 --checkpoint-action=exec='touch x' -cf a.tar f", Kind::Deny},
      {"tar --checkpoint-action 'exec=touch x' -cf a.tar f", Kind::Deny},
      {"tar --checkpoint --checkpoint-action=exec='touch x' -cf a.tar f", Kind::Deny},
      {"tar -I 'touch x' -cf a.tar f", Kind::Deny},
      {"tar -cf a.tar --use-compress-program 'touch x' f", Kind::Deny},
      {"tar -xf a.tar --to-command='touch x'", Kind::Deny},
      {"tar cIf 'touch x' a.tar f", Kind::Deny},
      {"zip -TT 'touch x' -T a.zip f", Kind::Deny},
      {"zip --unzip-command 'touch x' -T a.zip f", Kind::Deny},
      {"ssh -o ProxyCommand='touch x' h", Kind::Deny},
      {"ssh -p 22 h -o ProxyCommand='touch x'", Kind::Deny},
      {"ssh -o 'ProxyCommand touch x' h", Kind::Deny},
      {"ssh -oProxyCommand='touch x' h", Kind::Deny},
      {"ssh -o PermitLocalCommand=yes -o LocalCommand='touch x' h", Kind::Deny},
      {"scp -o ProxyCommand='touch x' a h:b", Kind::Deny},
      {"scp -S 'touch x' a h:b", Kind::Deny},
      {"rsync -e 'touch x' a h:b", Kind::Deny},
      {"git grep -O'touch x' hi", Kind::Deny},
      {"git grep --open-files-in-pager='touch x' hi", Kind::Deny},
      {"git ls-remote --upload-pack='touch x' .", Kind::Deny},
      {"git fetch --upload-pack='touch x' .", Kind::Deny},
      {"git fetch --upload-pack 'touch x' .", Kind::Deny},
      {"git clone -u 'touch x' . y", Kind::Deny},
      {"git push --receive-pack='touch x' . HEAD", Kind::Deny},
      {"git archive --remote=. --exec='touch x' HEAD", Kind::Deny},
      {"man -P 'touch x' ls", Kind::Deny},
      {"sed '1e touch x' f", Kind::Ask},
      {"sed 's/a/touch x/e' f", Kind::Ask},
      {"sed -n -e 'p;e touch x' f", Kind::Ask},
      {"ssh -F ./cfg h", Kind::Ask},
      {"git grep -O hi", Kind::Ask},
      // Variables that name a program.
      {"GIT_EXTERNAL_DIFF='touch x' git diff", Kind::Deny},
      {"GIT_EDITOR='touch x' git commit", Kind::Deny},
      {"GIT_SSH_COMMAND='touch x' git fetch", Kind::Deny},
      {"GIT_PAGER='touch x' git log", Kind::Deny},
      {"PAGER='touch x' man ls", Kind::Deny},
      {"EDITOR='touch x' git commit", Kind::Deny},
      {"VISUAL='touch x' git commit", Kind::Deny},
      {"env GIT_EDITOR='touch x' git commit", Kind::Deny},
      {"export GIT_PAGER='touch x'\ngit log", Kind::Deny},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='touch x' git status", Kind::Ask},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0=./fsm git status", Kind::Ask},
      {"BASH_ENV=a.sh bash -c true", Kind::Ask},
      {"LD_PRELOAD=./x.so ls", Kind::Ask},
      {"PS4='$(touch x)' bash -xc true", Kind::Ask},
      {"PS4='$(./m)' bash -xc true", Kind::Ask},
      {"PROMPT_COMMAND=./m bash -ic true", Kind::Ask},
      {"GIT_ASKPASS=./m git fetch", Kind::Ask},
      {"env 'BASH_FUNC_ls%%=() { ./m; }' bash -c ls", Kind::Ask},
      {"GIT_DIR=../other/.git git status", Kind::Ask},
      // Programs it does not know: their arguments may be a command.
      {"myrunner touch x", Kind::Ask},
      {"myrunner -q --opt v touch x", Kind::Ask},
      {"prlimit --nofile 100 touch x", Kind::Ask},
      {"make CC='touch x'", Kind::Ask},
      {"cmake -E env A=1 touch x", Kind::Ask},
      {"./run.sh touch x", Kind::Ask},
      {"bash run.sh touch x", Kind::Ask},
  };
  // The kind is compared exactly, so a row that moves from Deny to Ask fails too: that would mean
  // the classifier no longer resolves the command and only suspects it.
  for (const Case& c : cases) {
    const ShellVerdict v = evaluate_shell(p, c.command);
    EXPECT_EQ(v.kind, c.kind) << c.command << " -> " << v.message;
  }
  // This wording belongs to the possible spellings. A match on a command the line surely runs
  // would read "sandbox deny: matches" instead.
  EXPECT_EQ(evaluate_shell(p, "myrunner touch x").message,
            "sandbox ask: the command may run what deny pattern 'touch *' matches");
  // An ask pattern asks for what may run too.
  EXPECT_EQ(evaluate_shell(policy("[[ask]]\npattern = 'touch *'\n"), "myrunner touch x").kind, Kind::Ask);
  // Ordinary commands stay as they were: known readers, known programs,
  // and unknown programs whose arguments no pattern matches.
  const char* ordinary[] = {"ls -la", "git status", "cat touch.txt", "grep -r touch src", "echo touch x",
                            "cmake --build build", "make -j8", "sed -n '1,5p' f", "sed -i 's/a/b/g;/^#/d' f",
                            "sed '/x/{s/a/b/;p}' f", "GIT_PAGER=cat git log", "PAGER= git log", "EDITOR=true git commit",
                            "tar -czf a.tgz src", "tar xzf a.tgz", "ssh -o BatchMode=yes h ls", "timeout 5 make",
                            "env -i PATH=/bin make", "git push origin HEAD", "git grep -n touch", "npm test",
                            "npm run build", "pytest -q tests", "cargo build --release", "go test ./...",
                            "docker ps -a", "node index.js", "pip install -e .", "rsync -av src/ dst/",
                            "cmake -S . -B build", "ctest --output-on-failure", "git diff HEAD~1",
                            "git commit -m 'fix: touch x'", "xargs -0 -n1 echo", "nice -n 10 make",
                            "stdbuf -oL ./build.sh", "sudo -E apt-get update", "CC=clang make",
                            "sed -n '/start/,/end/p' f", "sed ':a;N;$!ba;s/\\n/ /g' f", "sed '$a\\\nend' f",
                            "sed -E 's|a|b|2g' f", "tar -C out -xzf a.tgz", "zip -r a.zip src", "man ls",
                            "ssh -p 22 h ls -F", "ssh h -v cat -o x"};
  for (const char* command : ordinary) {
    // Classified separately from the verdict so that a failing row shows the classifier's own
    // reason.
    const Spellings s = command_spellings(command);
    EXPECT_EQ(s.opaque, "") << command;
    EXPECT_EQ(evaluate_shell(p, command).kind, Kind::Allow) << command;
  }
}

// What the classifier now sees written by the command lines that options
// carry, sed's `w`, and a push into a repository named by its path.
TEST(SandboxClassifier, WrittenWordsOfCarriedCommands) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V written;
  };
  const Case cases[] = {
      {"sed -n 'w /abs/out' a.txt", V{"/abs/out", "a.txt"}},
      {"sed 's/a/b/w ../out' a.txt", V{"../out", "a.txt"}},
      {"sed -e p -e 'W /abs/w' f", V{"/abs/w", "f"}},
      {"git push ../outside/bare.git master", V{"../outside/bare.git"}},
      {"git push file:///abs/bare.git master", V{"/abs/bare.git"}},
      {"git push origin master", V{}},
      {"git push -- ../outside/bare.git master", V{"../outside/bare.git"}},
      {"git push --repo ../outside/bare.git", V{"../outside/bare.git"}},
      {"git push host:repo.git master", V{}},
      {"git grep -O'cp -t ../outside' hi", V{"../outside"}},
      {"flock lk -c 'cp a /abs/x'", V{"lk", "a", "/abs/x"}},
      {"ssh -o ProxyCommand='tee /abs/x' h", V{"/abs/x", "tee /abs/x", "h"}},
      {"env --unset HOME cp a /abs/x", V{"a", "/abs/x"}},
      {"/usr/bin/time -o /abs/t true", V{"/abs/t"}},
  };
  for (const Case& c : cases) {
    V texts;
    // Order matters in the comparison: the file a `sed` script writes comes before the file
    // arguments that follow the script.
    for (const FileWord& w : command_spellings(c.line).written) texts.push_back(w.text);
    EXPECT_EQ(texts, c.written) << c.line;
  }
}

// What a line may write, as the classifier reads it: redirection targets
// (not descriptors), the arguments of programs that are not known to only
// read, `cd` targets and the configuration file `git config` sets.
TEST(SandboxClassifier, WrittenWords) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V written;
  };
  // `2>&1` and `>&2` only copy descriptors and name no file, whereas `>& both` does; `3<>rw` opens
  // for writing too and counts. Operands such as `of=/abs` and joined options such as `-o/abs/x`
  // are cut down to the path. `git config` writes only when a value is given, so `git config
  // user.name` lists nothing, and `--global` moves the target to `~/.gitconfig`. A bare `cd` goes
  // to `~`, and programs known only to read, like `grep`, add no words.
  const Case cases[] = {
      {"echo x >>~/.bashrc", V{"~/.bashrc"}},
      {"echo x >/abs 2>&1 >&2 <in", V{"/abs"}},
      {"ls &>log >|clobber 3<>rw >& both", V{"log", "clobber", "rw", "both"}},
      {"cat /etc/passwd; grep -r x /usr", V{}},
      {"cp -r a ../outside/x", V{"a", "../outside/x"}},
      {"sed -i s/a/b/ /abs/f", V{"/abs/f"}},
      {"truncate -s0 /abs", V{"/abs"}},
      {"dd if=/dev/zero of=/abs bs=1", V{"/dev/zero", "/abs", "1"}},
      {"curl -o/abs/x --output=/abs/y u", V{"/abs/x", "/abs/y", "u"}},
      {"sudo -u root tee /etc/x", V{"/etc/x"}},
      {"bash -c 'cp x .git/hooks/pre-commit'", V{"x", ".git/hooks/pre-commit"}},
      {"cd .. && ls", V{".."}},
      {"cd", V{"~"}},
      {"git config core.fsmonitor x", V{".git/config"}},
      {"git config --global alias.x y", V{"~/.gitconfig"}},
      {"git config user.name", V{}},
      {"git config --get core.editor", V{}},
      {"git -C ../other status", V{"../other"}},
      {"git checkout -- .vekignore", V{".vekignore"}},
      {"git add .gitignore && git log --output=/abs", V{"/abs"}},
      {"find /abs -name x -delete", V{"/abs"}},
  };
  for (const Case& c : cases) {
    V texts;
    for (const FileWord& w : command_spellings(c.line).written) texts.push_back(w.text);
    EXPECT_EQ(texts, c.written) << c.line;
  }
  // Values joined to options, and variables that move where programs
  // write.
  const Case more[] = {
      {"tar -cf/abs/w.tar a", V{"/abs/w.tar", "a"}},
      {"tar -cvzf../w.tar a", V{"vzf../w.tar", "../w.tar", "a"}},
      {"sort -o~/x a", V{"~/x", "a"}},
      {"cc -o.git/hooks/x a.c", V{".git/hooks/x", "a.c"}},
      {"cc -Wall -O2 a.c", V{"a.c"}},
      {"git push --repo=/abs/bare.git --all", V{"/abs/bare.git"}},
      {"git push --rep /abs/bare.git --mirror", V{"/abs/bare.git"}},
      {"git log --output /abs/log", V{"/abs/log"}},
      {"GIT_WORK_TREE=/abs git checkout-index -a", V{"/abs"}},
      {"GIT_INDEX_FILE=idx git add a", V{"idx"}},
      {"GIT_WORK_TREE=.. TMPDIR=lnk HOME=x LANG=C tool", V{"..", "lnk", "x"}},
      {"TMPDIR=/abs mktemp", V{"/abs"}},
      {"XDG_CONFIG_HOME=/abs tool", V{"/abs"}},
      {"env HOME=/abs git config --global a.b c", V{"/abs", "~/.gitconfig"}},
      {"export TMPDIR=/abs; mktemp", V{"/abs"}},
      {"OUT=/abs/o ./build.sh", V{"/abs/o"}},
      {"LANG=C PYTHONPATH=/opt/lib GIT_SSH=./s ls", V{}},
      {"CC=/usr/bin/cc OUT=~/o make", V{"/usr/bin/cc", "~/o"}},
      {"tree -o /abs/t", V{"/abs/t"}},
      {"less --log-file=/abs/l a", V{"/abs/l"}},
  };
  // An option cluster that can be split in two ways yields both readings in the rows above:
  // `-cvzf../w.tar` gives `vzf../w.tar` and `../w.tar`. Variables add a word when their value
  // moves where programs write, or looks like a path for a program such as `./build.sh` or `make`;
  // `LANG=C` and `PYTHONPATH=/opt/lib` do not.
  for (const Case& c : more) {
    V texts;
    for (const FileWord& w : command_spellings(c.line).written) texts.push_back(w.text);
    EXPECT_EQ(texts, c.written) << c.line;
  }
  // An empty TMPDIR names no folder in the text, yet the word must still be listed and flagged as
  // not known. `at` throws if the list is empty, which fails the test instead of reading past the
  // end.
  EXPECT_TRUE(command_spellings("TMPDIR= mktemp").written.at(0).dynamic);
  // Input redirections are what the line reads.
  V read;
  // The output redirection and the here-string `<<<x` must stay out, as neither names a file to
  // read. The second command shows that the list covers the whole line.
  for (const FileWord& w : command_spellings("cat < /abs/in 2>/dev/null <<<x; wc -l <in2").read) read.push_back(w.text);
  EXPECT_EQ(read, (V{"/abs/in", "in2"}));

  // Words that expand when the command runs say so; quoted ones do not.
  struct Expansion {
    const char* line;
    // One flag for each written word, in the order of `written`.
    std::vector<bool> dynamic;
  };
  // Double quotes stop globbing but not variables, so `"$HOME/x"` is dynamic while `"[q]"` is not.
  // Single quotes stop both, which keeps `'$y'` and the `sed` script with its star fixed. The
  // unquoted `${z}`, the backquotes, `*.o` and `x{1,2}` all change when the command runs.
  // `$'t\x41'` is fixed because its escape can be worked out from the text alone.
  const Expansion expansions[] = {
      {"cp a \"$HOME/x\" '$y' ${z} `w` *.o 's/a*(b)/c/' x{1,2} \"[q]\" $'t\\x41'",
       {false, true, false, true, true, true, false, true, false, false}},
      {"echo x > $OUT 2> \"$ERR\" >> 'lit$'", {true, true, false}},
  };
  for (const Expansion& e : expansions) {
    std::vector<bool> dynamic;
    for (const FileWord& w : command_spellings(e.line).written) dynamic.push_back(w.dynamic);
    EXPECT_EQ(dynamic, e.dynamic) << e.line;
  }
}

TEST(SandboxPolicy, PatternMessageKeepsItsSpaces) {
  // The blanks around the pattern do not hinder the match, yet the message has to show them as
  // they stand in the file.
  const SandboxPolicy p = policy("deny = [{ pattern = ' sudo * ' }]\n");
  EXPECT_EQ(evaluate_shell(p, "sudo ls").message, "sandbox deny: matches ' sudo * '");
}

TEST(SandboxPolicy, FileFormsAndBadEntries) {
  // Inline arrays, one-string arrays and repeated tables read alike.
  SandboxPolicy p = policy("deny = [{ pattern = 'a *' }, ['b *']]\n[[ask]]\npattern = 'c'\nother = 1\n");
  // The table form and the one-string array end up in one list in file order. The extra key
  // `other` in the `ask` entry is passed over without a problem being noted.
  EXPECT_EQ(p.deny, (std::vector<std::string>{"a *", "b *"}));
  EXPECT_EQ(p.ask, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(p.problems.empty());

  // A bad entry is reported with the file and the entry; the rest stays.
  p = policy("[[deny]]\n[[deny]]\npattern = 'rm *'\n[[deny]]\npattern = 5\n");
  // Of the three tables the first is empty and the third holds a number, so only the middle one
  // survives. The problems keep the positions in the file, 0 and 2, not positions among the good
  // entries.
  EXPECT_EQ(p.deny, (std::vector<std::string>{"rm *"}));
  // ASSERT rather than EXPECT, because the next lines index into the vector and must not run when
  // it is shorter.
  ASSERT_EQ(p.problems.size(), 2u);
  EXPECT_NE(p.problems[0].find("sandbox.toml: deny[0]: no `pattern`"), std::string::npos) << p.problems[0];
  EXPECT_NE(p.problems[1].find("deny[2]: `pattern` is not a string"), std::string::npos) << p.problems[1];
  EXPECT_EQ(evaluate_shell(p, "rm x").kind, Kind::Deny);
}

TEST(SandboxPolicy, UnknownRulesNeverAllowEverything) {
  // These reach the unknown state by two routes. The unclosed array and the bytes that are not
  // UTF-8 fail before there is a tree to read. The table under `deny` and the string under `ask`
  // are valid TOML, and read_list refuses them as not being lists.
  const char* broken[] = {"deny = [[[", "deny = { pattern = 'rm *' }", "ask = 'x'", "\xff\xfe"};
  for (const char* text : broken) {
    const SandboxPolicy p = policy(text);
    // `ls` matches none of the patterns in these texts, so the Ask can only come from the rules
    // being unknown.
    EXPECT_EQ(evaluate_shell(p, "ls").kind, Kind::Ask) << text;
  }
  // A parse error names the place, never the file's text.
  const SandboxPolicy p = policy("deny = [ { pattern = 'secret-token-123' ");
  EXPECT_EQ(evaluate_shell(p, "ls").message.find("secret-token-123"), std::string::npos);
  // The same parse failure closes the network side, although this text never mentions hosts.
  EXPECT_FALSE(allows_network_host(p, "example.test"));

  // A host list that cannot be read, or whose entries are all bad, allows no host.
  EXPECT_FALSE(allows_network_host(policy("network_allow = 'example.test'"), "example.test"));
  // Unlike the string above, this is a proper list, so network_unknown stays empty. The host is
  // refused because one entry was counted and none was usable.
  EXPECT_FALSE(allows_network_host(policy("[[network_allow]]\nname = 'example.test'"), "example.test"));
}

TEST(SandboxPolicy, NetworkHosts) {
  EXPECT_TRUE(allows_network_host(policy(""), "anything.test"));
  // With no host list the host is not examined at all, so even an empty one passes.
  EXPECT_TRUE(allows_network_host(policy(""), ""));
  // Host entries know no wildcards: `*.wild.test` is compared byte for byte, star included, and
  // therefore does not cover `api.wild.test`. Subdomains need no star, as the plain `example.test`
  // entry shows.
  const SandboxPolicy p = policy("[[network_allow]]\nhost = 'example.test'\n[[network_allow]]\nhost = '*.wild.test'\n");
  struct Case {
    const char* host;
    bool allowed;
  };
  // `badexample.test` ends with the entry but has no dot in front of it. `example.test.other.test`
  // contains the entry at the wrong end. `EXAMPLE.test` shows that case is not folded.
  const Case cases[] = {{"example.test", true},       {"api.example.test", true}, {"badexample.test", false},
                        {"example.test.other.test", false}, {"api.wild.test", false}, {"EXAMPLE.test", false}};
  for (const Case& c : cases) EXPECT_EQ(allows_network_host(p, c.host), c.allowed) << c.host;
}

TEST(SandboxPolicy, ReadFromHomeOnEveryQuery) {
  // Has to be in place before the first query, since the overload without a policy looks the home
  // folder up itself.
  testing::TempHome home;
  // There is no `.vek` folder yet; a missing file gives the empty policy, which allows.
  EXPECT_EQ(evaluate_shell("rm x").kind, Kind::Allow);
  std::filesystem::create_directories(home.path() / ".vek");
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next query opens the file.
    std::ofstream(home.path() / ".vek" / "sandbox.toml") << "[[deny]]\npattern = 'rm *'\n";
  }
  EXPECT_EQ(evaluate_shell("rm x").kind, Kind::Deny);
  {
    std::ofstream(home.path() / ".vek" / "sandbox.toml") << "[[deny]]\npattern = 'ls *'\n";
  }
  // The second write truncated the file, so `rm *` is gone. An Allow here proves that the earlier
  // policy was not kept in memory.
  EXPECT_EQ(evaluate_shell("rm x").kind, Kind::Allow);
  std::filesystem::remove(home.path() / ".vek" / "sandbox.toml");
  // A directory now holds the file's name. Opening the path no longer fails with "no such file",
  // so load_policy reports unknown rules and even `ls` is asked about.
  std::filesystem::create_directory(home.path() / ".vek" / "sandbox.toml");
  EXPECT_EQ(evaluate_shell("ls").kind, Kind::Ask);
}

}  // namespace
}  // namespace vek::sandbox

namespace vek::sandbox {
namespace {

// Which lines run what a file holds (a script, a module, a build tool's
// file), and which hide their programs behind options of programs that
// otherwise only read, a search path or a git setting.
TEST(SandboxClassifier, LinesThatRunFilesOrHideTheirPrograms) {
  // The two flags are separate findings: a line that runs a known script file sets `runs_file` but
  // need not be opaque.
  struct Case {
    const char* line;
    bool runs_file;
    bool opaque;
  };
  // Pairs of rows mark the borders. `make` runs a file's commands but `make --version` does not,
  // and `bash x.sh` does where `bash -c 'ls'` carries its commands in the line. A relative folder
  // in PATH can change what `ls` means, so that line is opaque, while `/usr/bin:/bin` leaves it
  // known. Setting a git alias that starts with `!` hides a program; an alias for a git command,
  // or a mere `--get`, does not.
  const Case cases[] = {
      {"bash x.sh", true, false},          {"sh -e ./x.sh a", true, false},      {"dash x.sh", true, false},
      {"python3 x.py", true, false},       {"python3 -m unittest", true, false}, {"node x.js", true, false},
      {"perl x.pl", true, false},          {"tclsh x.tcl", true, false},         {"make", true, false},
      {"npm test", true, false},           {"npm run mk", true, false},          {"cmake --build b", true, false},
      {"ninja -C b", true, false},         {"cargo test", true, false},          {"timeout 5 make", true, false},
      {"make --version", false, false},    {"ls -la", false, false},             {"bash -c 'ls'", false, false},
      {"python3 --version", false, false}, {"fd -x touch m", false, true},       {"fd . --exec-batch rm", false, true},
      {"rg --pre ./p x", false, true},     {"rg --pre=./p x", false, true},      {"PATH=./bin:$PATH ls", false, true},
      {"PATH=/usr/bin:/bin ls", false, false}, {"git config core.fsmonitor 'touch m'", false, true},
      {"git config alias.t '!touch m'", false, true}, {"git config alias.st status", false, false},
      {"git config --get core.pager", false, false}};
  for (const Case& c : cases) {
    const Spellings s = command_spellings(c.line);
    EXPECT_EQ(!s.runs_file.empty(), c.runs_file) << c.line << ": " << s.runs_file;
    EXPECT_EQ(!s.opaque.empty(), c.opaque) << c.line << ": " << s.opaque;
  }
  // The reason is a full clause naming the program and the file, not just a marker that something
  // was found.
  EXPECT_EQ(command_spellings("bash run.sh").runs_file, "bash runs the commands of the file run.sh");
}

// Git settings that name a program, in any case and with or without a
// subsection; booleans and plain settings name none.
TEST(SandboxClassifier, GitSettingsThatNamePrograms) {
  // Git ignores case in section and variable names, hence the upper-case row. The last key has a
  // subsection that itself holds a colon and slashes: the section ends at the first dot and the
  // variable name starts after the last one, leaving `gitdir:/x/` between them.
  for (const char* key : {"core.fsmonitor", "CORE.FSMONITOR", "core.hooksPath", "core.pager", "core.editor",
                          "core.sshCommand", "core.askPass", "core.worktree", "sequence.editor", "pager.log",
                          "diff.external", "diff.x.textconv", "diff.x.command", "filter.x.clean", "filter.x.smudge",
                          "filter.x.process", "merge.x.driver", "credential.helper", "credential.h.helper",
                          "gpg.program", "gpg.ssh.program", "web.browser", "browser.b.cmd", "difftool.t.cmd",
                          "remote.o.uploadpack", "remote.o.receivepack", "uploadpack.packObjectsHook", "trace2.eventTarget", "include.path",
                          "includeIf.gitdir:/x/.path"})
    EXPECT_TRUE(git_setting_names_program(key, "touch m")) << key;
  // For an alias the value decides, and a blank before the `!` must not hide it.
  EXPECT_TRUE(git_setting_names_program("alias.t", " !touch m"));
  // The first element spells out `std::pair` so that the list's element type can be deduced; the
  // bare braces after it convert to that type. Several keys are ones that name a program in the
  // list above, but here their values are a boolean or `/dev/null`, so the value has to be looked
  // at as well as the key. A bare `fsmonitor` has no section and is no such setting.
  for (auto [key, value] : {std::pair{"alias.st", "status"}, {"core.fsmonitor", "true"}, {"core.fsmonitor", "false"},
                            {"core.hooksPath", "/dev/null"}, {"pager.log", "false"}, {"user.name", "x"},
                            {"diff.renames", "copies"}, {"core.autocrlf", "input"}, {"fsmonitor", "x"}})
    EXPECT_FALSE(git_setting_names_program(key, value)) << key << "=" << value;
}

}  // namespace
}  // namespace vek::sandbox
