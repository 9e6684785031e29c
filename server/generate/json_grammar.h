// JSON-constrained sampling: a byte-level pushdown scanner that tells whether
// a text is a prefix of one JSON value (and whether it is a whole one), and
// the sampler that keeps a JSON-mode answer inside that language.
//
// The grammar is plain JSON syntax; no schema is applied while sampling.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/array/array.hpp"
#include "server/tokenizer/tokenizer.h"

namespace vnxp {

namespace jg {

enum State : int32_t {
  ExpectValue = 0,
  ArrayFirst = 1,
  KeyNext = 2,
  ObjectFirst = 3,
  Colon = 4,
  AfterValue = 5,
  InString = 6,
  Escape = 7,
  InNumber = 8,
  InLiteral = 9,
  Done = 10,
  Unicode = 11,  // the hex digits of a \u escape
};

enum NumberState : int32_t { Sign = 0, Zero = 1, Int = 2, Dot = 3, Frac = 4, Exp = 5, ExpSign = 6, ExpDigits = 7 };

// Whitespace between tokens (and around the value) comes in runs of at most
// this many bytes, and blank characters inside a string or key in runs of
// at most this many characters (written or escaped, any Unicode space or
// zero-width character): room for a line break and deep indentation, but a
// model that would pad its answer with blanks until its token limit must
// write the value instead.
inline constexpr int32_t kMaxBlankRun = 32;

// Whether a character counts as blank inside a string: Unicode white space
// and the zero-width characters that show nothing.
bool blank_character(uint32_t cp);

// One scan over bytes. A rejected byte clears `ok`; a failed scanner ignores
// every later byte. Whitespace is allowed between tokens and after the value,
// in runs of at most kMaxBlankRun bytes.
struct Scanner {
  int32_t state = ExpectValue;
  int32_t blank_run = 0;  // whitespace bytes just read between tokens
  int32_t string_blank_run = 0;  // blank characters just read inside a string
  int32_t utf8_left = 0;  // continuation bytes the character in a string still needs
  uint32_t utf8_cp = 0;
  int32_t hex_left = 0;  // hex digits a \u escape still needs
  uint32_t hex_cp = 0;
  std::string stack;  // open containers, innermost last: '[' or '{'
  bool ok = true;
  bool key = false;  // the string being scanned is an object key
  std::string literal_rest;
  int32_t number_state = Sign;

  void feed(unsigned char c);
  void start_value(unsigned char c);
  // Whether the byte was consumed by the string, number or literal in progress.
  bool scalar_feed(unsigned char c);
  // Whether the byte belongs to the number in progress.
  bool number_feed(unsigned char c);

  // No value started yet: state ExpectValue and no open container.
  bool idle() const { return state == ExpectValue && stack.empty(); }
  // One whole top-level value was read (a bare number counts once complete).
  bool complete() const;

 private:
  void finish_value();
  // One character of a string's text has been read.
  void string_char(bool blank);
  void fail() { ok = false; }
};

}  // namespace jg

struct JsonPrefix {
  bool valid = false;     // a prefix of one JSON value, maybe followed by whitespace
  bool complete = false;  // one whole JSON value, maybe surrounded by whitespace
};
JsonPrefix json_prefix(std::string_view text);

// The logits (flattened) with entry `id` set to -inf, computed with array
// operations so the logits stay where they are.
mx::array reject(const mx::array& logits, int32_t id);

// Thrown when a constrained sampler refused its whole budget of draws: the
// row ends with this error instead of an end of sequence that would pass an
// incomplete answer off as finished.
struct ConstraintExhausted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Draws refused before a constrained sampler gives up.
inline constexpr int kConstrainedDraws = 64;

// A token for the JSON-mode answer `answer`: a candidate is taken when the
// answer with its piece appended is still a JSON prefix; end of sequence
// only once the answer is one complete value. Refused candidates are masked
// and drawn again; after kConstrainedDraws refusals ConstraintExhausted is
// thrown ("the model could not continue within the JSON grammar").
int32_t sample_grammar_token(const mx::array& logits, const std::string& answer, const Tokenizer& tok, int top_k,
                             float temperature, float top_p, float min_p);

}  // namespace vnxp
