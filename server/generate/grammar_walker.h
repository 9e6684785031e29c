// Follows the text a speculative decode loop emits and tells which bytes
// the output is forced to continue with: the rest of a JSON literal ("rue"
// after 't'), or the rest of a forced function name and its closing quote
// inside an opened tool call. Encoded to tokens, those bytes are free
// drafts; the target model still verifies them, so the output never changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vnxp {

class GrammarWalker {
 public:
  // `name`: the forced function name; empty means no name check.
  explicit GrammarWalker(std::string name = {});
  GrammarWalker(const GrammarWalker& other);
  GrammarWalker& operator=(const GrammarWalker& other);
  ~GrammarWalker();

  bool enabled() const;
  // Enabled, and the scanner is inside a JSON value.
  bool armed() const;
  // Feeds every byte of `text` in order. Bytes that cannot start JSON are
  // skipped while idle; a byte that breaks a value in progress resets the
  // scanner (and may start the next value).
  void feed(const std::string& text);
  // The bytes forced after `pending` would be fed, at most `limit` of them.
  std::string forced_after(const std::string& pending, size_t limit) const;
  // Adds one verification's counts of grammar-forced drafts; at 32 or more
  // proposals with fewer than half accepted the walker switches itself off.
  void record(int64_t proposed, int64_t accepted);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vnxp
