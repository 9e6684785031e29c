/*
 * Scans JSON one byte at a time and uses the scan to filter sampled tokens. Bytes of a string,
 * number or literal go to scalar_feed; the others are structure, and a stack of open brackets
 * decides what may follow a finished value. json_prefix runs a new scanner over a whole text.
 * sample_grammar_token calls it on the answer plus a candidate's text, masking refused tokens with
 * reject until one fits or the draws run out.
 */
#include "server/generate/json_grammar.h"

#include <limits>

#include "server/array/ops.hpp"
#include "server/generate/sampling.h"

namespace vnxp {

namespace jg {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The states in which a number may end: 0, 12, 1.5 and 1e3 are whole, while "-", "1.", "1e" and
// "1e+" still need a digit.
bool number_complete(int32_t s) { return s == Zero || s == Int || s == Frac || s == ExpDigits; }

}  // namespace

// A bare number has no closing byte, so 12 counts as complete while the state is still InNumber;
// inside a container the non-empty stack rules it out.
bool Scanner::complete() const {
  if (!ok || !stack.empty()) return false;
  return state == Done || (state == InNumber && number_complete(number_state));
}

// A closing bracket must be popped before this runs, since the stack then tells whether an
// enclosing container goes on or the top-level value is done.
void Scanner::finish_value() { state = stack.empty() ? Done : AfterValue; }

bool blank_character(uint32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200D) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF;
}

// The 32nd blank in a row passes and the 33rd fails the scan; a non-blank character starts the
// count again.
void Scanner::string_char(bool blank) {
  if (!blank) {
    string_blank_run = 0;
  } else if (++string_blank_run > kMaxBlankRun) {
    fail();
  }
}

void Scanner::feed(unsigned char c) {
  if (!ok) return;
  if (state == InString || state == Escape || state == Unicode || state == InNumber || state == InLiteral) {
    // A false return with ok still set means c ended a number. In [12] the closing bracket first
    // finishes the number, then falls through and is handled as structure below.
    if (scalar_feed(c)) return;
    if (!ok) return;
  }
  if (is_space(c)) {
    if (++blank_run > kMaxBlankRun) fail();
    return;
  }
  blank_run = 0;
  switch (state) {
    case ExpectValue:
      start_value(c);
      return;
    case ArrayFirst:
      if (c == ']') {
        stack.pop_back();
        finish_value();
      } else {
        start_value(c);
      }
      return;
    // Only ObjectFirst accepts a closing brace, so {} passes but a comma right before the brace
    // does not.
    case KeyNext:
    case ObjectFirst:
      if (c == '"') {
        state = InString;
        key = true;
        string_blank_run = 0;
        utf8_left = 0;
      } else if (c == '}' && state == ObjectFirst) {
        stack.pop_back();
        finish_value();
      } else {
        fail();
      }
      return;
    case Colon:
      if (c == ':') {
        state = ExpectValue;
      } else {
        fail();
      }
      return;
    case AfterValue: {
      const char inner = stack.empty() ? '\0' : stack.back();
      if ((c == '}' && inner == '{') || (c == ']' && inner == '[')) {
        stack.pop_back();
        finish_value();
      } else if (c == ',' && inner == '{') {
        state = KeyNext;
      } else if (c == ',' && inner == '[') {
        // ExpectValue takes no closing bracket, so [1,] fails, while ArrayFirst lets [] through.
        state = ExpectValue;
      } else {
        fail();
      }
      return;
    }
    default:  // Done: only whitespace may follow
      fail();
      return;
  }
}

void Scanner::start_value(unsigned char c) {
  switch (c) {
    case '"':
      state = InString;
      key = false;
      string_blank_run = 0;
      utf8_left = 0;
      return;
    case '-':
      state = InNumber;
      number_state = Sign;
      return;
    case '0':
      state = InNumber;
      number_state = Zero;
      return;
    case '[':
    case '{':
      stack.push_back(static_cast<char>(c));
      state = c == '[' ? ArrayFirst : ObjectFirst;
      return;
    case 't':
      state = InLiteral;
      literal_rest = "rue";
      return;
    case 'f':
      state = InLiteral;
      literal_rest = "alse";
      return;
    case 'n':
      state = InLiteral;
      literal_rest = "ull";
      return;
    default:
      if (c >= '1' && c <= '9') {
        state = InNumber;
        number_state = Int;
      } else {
        fail();
      }
  }
}

bool Scanner::scalar_feed(unsigned char c) {
  switch (state) {
    case InString:
      if (utf8_left > 0) {
        // Each continuation byte adds six bits: C2 A0 starts with 2 and gives 2 * 64 + 32 = 160,
        // the no-break space, counted as one blank.
        if ((c & 0xC0) == 0x80) {
          utf8_cp = (utf8_cp << 6) | (c & 0x3F);
          if (--utf8_left == 0) string_char(blank_character(utf8_cp));
          return true;
        }
        // A character cut short is text like any other; this byte starts anew.
        utf8_left = 0;
        string_char(false);
      }
      if (c == '\\') {
        state = Escape;
      } else if (c == '"') {
        // A finished key is not a value: a colon must come next, so finish_value is not called.
        if (key) {
          state = Colon;
          key = false;
        } else {
          finish_value();
        }
      } else if (c < 0x20) {
        fail();
      } else if (c >= 0xF0) {
        utf8_left = 3;
        utf8_cp = c & 0x07;
      } else if (c >= 0xE0) {
        utf8_left = 2;
        utf8_cp = c & 0x0F;
      } else if (c >= 0xC0) {
        utf8_left = 1;
        utf8_cp = c & 0x1F;
      } else {
        // ASCII text lands here, and so does a stray continuation byte, which counts as a
        // non-blank character.
        string_char(c == ' ');
      }
      return true;
    case Escape:
      // Escape letters are not validated; \n, \t, \r and \f are blanks,
      // and a \u escape is judged by the character it names.
      if (c == 'u') {
        state = Unicode;
        hex_left = 4;
        hex_cp = 0;
        return true;
      }
      state = InString;
      string_char(c == 'n' || c == 't' || c == 'r' || c == 'f');
      return true;
    case Unicode: {
      const int digit = is_digit(c)                ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
      if (digit < 0) {
        fail();
        return true;
      }
      hex_cp = hex_cp * 16 + static_cast<uint32_t>(digit);
      if (--hex_left == 0) {
        state = InString;
        string_char(blank_character(hex_cp));
      }
      return true;
    }
    case InNumber:
      if (number_feed(c)) return true;
      if (number_complete(number_state)) {
        // The number ends here; the byte is structure.
        finish_value();
        return false;
      }
      fail();
      return true;
    case InLiteral:
      if (!literal_rest.empty() && c == static_cast<unsigned char>(literal_rest.front())) {
        literal_rest.erase(0, 1);
        if (literal_rest.empty()) finish_value();
      } else {
        fail();
      }
      return true;
    default:
      return false;
  }
}

bool Scanner::number_feed(unsigned char c) {
  const bool digit = is_digit(c);
  switch (number_state) {
    case Sign:
      if (c == '0') {
        number_state = Zero;
      } else if (digit) {
        number_state = Int;
      } else {
        return false;
      }
      return true;
    case Zero:
    case Int:
    case Frac:
      // A digit after a leading zero is refused, so in 01 the number ends at 0 and the 1 then
      // fails as structure.
      if (digit && number_state != Zero) return true;
      if (c == '.' && number_state != Frac) {
        number_state = Dot;
      } else if (c == 'e' || c == 'E') {
        number_state = Exp;
      } else {
        return false;
      }
      return true;
    case Dot:
      if (!digit) return false;
      number_state = Frac;
      return true;
    case Exp:
      if (c == '+' || c == '-') {
        number_state = ExpSign;
      } else if (digit) {
        number_state = ExpDigits;
      } else {
        return false;
      }
      return true;
    case ExpSign:
    case ExpDigits:
      if (!digit) return false;
      number_state = ExpDigits;
      return true;
    default:
      return false;
  }
}

}  // namespace jg

// Empty text is a valid prefix but not complete. Stopping at the first failure loses nothing,
// since a failed scanner ignores later bytes.
JsonPrefix json_prefix(std::string_view text) {
  jg::Scanner s;
  for (const char c : text) {
    s.feed(static_cast<unsigned char>(c));
    if (!s.ok) return {};
  }
  return {true, s.complete()};
}

mx::array reject(const mx::array& logits, int32_t id) {
  const mx::array flat = mx::reshape(logits, {static_cast<int32_t>(logits.size())});
  const mx::array ids = mx::arange(0, static_cast<int>(flat.size()));
  const mx::array hit = mx::equal(ids, mx::array(id, mx::int32));
  return mx::where(hit, mx::array(-std::numeric_limits<float>::infinity(), mx::float32), flat);
}

int32_t sample_grammar_token(const mx::array& logits, const std::string& answer, const Tokenizer& tok, int top_k,
                             float temperature, float top_p, float min_p) {
  const int32_t eos = tok.eos_id;
  // Computed once, since answer stays the same over the draws. If answer has already left the
  // grammar, every candidate is refused and the loop ends in the throw.
  const bool complete = json_prefix(answer).complete;
  mx::array x = mx::reshape(logits, {static_cast<int32_t>(logits.size())});
  for (int i = 0; i < kConstrainedDraws; ++i) {
    const int32_t t = sample_token(x, top_k, temperature, top_p, min_p);
    if (t == eos) {
      if (complete) return t;
    } else if (json_prefix(answer + tok.decode({t})).valid) {
      return t;
    }
    x = reject(x, t);
  }
  throw ConstraintExhausted("the model could not continue within the JSON grammar");
}

}  // namespace vnxp
