/*
 * Renders chat templates written in the Jinja language, keeping a record of which output bytes
 * came from the request. The Template constructor runs the source through Lexer and Parser into a
 * tree of nodes; render() converts the caller's JSON into Values and has an Interp walk that tree.
 * Text carries byte ranges beside its string, and each string operation carries the ranges along
 * or marks its whole result, so the ranges reach Rendered. One Interp holds the state of a single
 * render, with counters that stop a template running too long or building too much. Failures leave
 * as TemplateError or TemplateRaised.
 */
#include "server/front/jinja.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "server/json/utf8.h"
#include "server/tokenizer/unicode.h"

namespace vnxp::jinja {

// ---------------------------------------------------------------------------
// Text with the byte ranges that came from the request.

namespace {

// A string together with the byte ranges of it that came from the request. Operations that keep
// bytes in place (add, sub) carry exact ranges; those that rewrite bytes go through derived()
// instead.
struct Text {
  std::string s;
  std::vector<ByteRange> taint;  // ascending, disjoint

  // Calls have to come in ascending order of `b`, because the new range is compared with the last
  // one alone. Ranges that overlap or touch are merged, which keeps the list disjoint: mark(0, 3)
  // then mark(3, 5) leaves the one range [0, 5). An empty range is dropped, so tainted() stays
  // false for empty text.
  void mark(std::size_t b, std::size_t e) {
    if (b >= e) return;
    if (!taint.empty() && taint.back().end >= b) {
      taint.back().end = std::max(taint.back().end, e);
      return;
    }
    taint.push_back({b, e});
  }
  void add(const Text& o) {
    // The length before appending is the shift for the other text's ranges, so it has to be taken
    // first. Adding "cd" marked [0, 2) to "ab" gives "abcd" marked [2, 4).
    const std::size_t base = s.size();
    s += o.s;
    for (const ByteRange& r : o.taint) mark(base + r.begin, base + r.end);
  }
  // Text added this way gets no mark: it is punctuation or wording that the renderer itself
  // supplies, not request data.
  void add(std::string_view fixed) { s += fixed; }
  // The bytes [b, e) with their marks.
  Text sub(std::size_t b, std::size_t e) const {
    // Each range is clipped to [b, e) and moved to the new start. With a mark on [2, 6), sub(4, 8)
    // yields lo = 4 and hi = 6, so the piece is marked [0, 2). A range wholly outside gives lo >=
    // hi and is skipped.
    Text t;
    t.s = s.substr(b, e - b);
    for (const ByteRange& r : taint) {
      std::size_t lo = std::max(r.begin, b), hi = std::min(r.end, e);
      if (lo < hi) t.mark(lo - b, hi - b);
    }
    return t;
  }
  bool tainted() const { return !taint.empty(); }
};

// For results whose bytes no longer line up with their source, such as a change of case or an
// escaped form. One marked byte in the source then marks the whole result, which can mark too much
// but does not lose a mark.
Text derived(std::string s, bool tainted) {
  Text t;
  t.s = std::move(s);
  if (tainted) t.mark(0, t.s.size());
  return t;
}

// ---------------------------------------------------------------------------
// Values, as Python sees them.

enum class T : std::uint8_t { Undefined, None, Bool, Int, Float, Str, List, Dict, Ns, Func };

struct Value;
using List = std::vector<Value>;
struct Dict;
struct Func;
struct Interp;

// One value of any kind, with `t` telling which member holds it. Strings, lists and functions sit
// behind pointers to const, so copying a Value is cheap and the copies share storage. A mapping is
// shared but not const: a write through one copy of a namespace is seen by every other copy.
struct Value {
  T t = T::Undefined;
  bool b = false;
  bool tuple = false;  // a list written as a tuple (its repr uses parentheses)
  std::int64_t i = 0;
  double f = 0;
  std::shared_ptr<const Text> s;  // Str; for Undefined the reason it is undefined
  std::shared_ptr<const List> l;
  std::shared_ptr<Dict> d;  // Dict and Ns (a namespace's members change)
  std::shared_ptr<const Func> fn;

  // An undefined value is not an error yet. It carries the reason as its text, and
  // undefined_error() reports that reason if the value is later used where a real one is needed;
  // until then it can be tested with `is defined`, replaced by `default`, or printed as nothing.
  static Value undefined(std::string why) {
    Value v;
    v.s = std::make_shared<Text>(derived(std::move(why), false));
    return v;
  }
  static Value none() {
    Value v;
    v.t = T::None;
    return v;
  }
  static Value boolean(bool x) {
    Value v;
    v.t = T::Bool;
    v.b = x;
    return v;
  }
  static Value integer(std::int64_t x) {
    Value v;
    v.t = T::Int;
    v.i = x;
    return v;
  }
  static Value real(double x) {
    Value v;
    v.t = T::Float;
    v.f = x;
    return v;
  }
  static Value str(Text x) {
    Value v;
    v.t = T::Str;
    v.s = std::make_shared<const Text>(std::move(x));
    return v;
  }
  static Value str(std::string x) { return str(derived(std::move(x), false)); }
  // The vector becomes shared and const here, so operations that appear to change a list (+, sort,
  // reverse) build a new one. `tuple` affects how the list prints and what it compares equal to.
  static Value list(List x, bool tuple = false) {
    Value v;
    v.t = T::List;
    v.tuple = tuple;
    v.l = std::make_shared<const List>(std::move(x));
    return v;
  }
  static Value dict(std::shared_ptr<Dict> x, bool ns = false) {
    Value v;
    v.t = ns ? T::Ns : T::Dict;
    v.d = std::move(x);
    return v;
  }
  const std::string& text() const { return s->s; }
};

// A mapping that keeps insertion order in `items`, as Python does. `by_text` gives string keys a
// direct index into `items`; keys of other kinds are found by a scan. Those indexes hold because
// single members are not removed: `items` grows, and is emptied as a whole at the end of a render,
// together with `by_text`.
struct Dict {
  std::vector<std::pair<Value, Value>> items;
  std::unordered_map<std::string, std::size_t> by_text;  // index of string keys

  const Value* find(const Value& key) const;
  const Value* find(const std::string& key) const {
    auto it = by_text.find(key);
    return it == by_text.end() ? nullptr : &items[it->second].second;
  }
  void put(Value key, Value value);
};

// Mappings are the only mutable values, so they are the only way a template
// can build a reference cycle (`{% set ns.self = ns %}`). Every mapping made
// while a template renders is noted here, and all of them are emptied when
// the render ends, so a cycle never outlives its render.
thread_local std::vector<std::weak_ptr<Dict>>* render_dicts = nullptr;

// Mappings for a render should be made through here rather than with make_shared, or RenderDicts
// cannot empty them and a cycle through one would leak. The list holds weak pointers, so being
// noted does not keep a mapping alive. With no render active on this thread, nothing is noted.
std::shared_ptr<Dict> new_dict() {
  auto d = std::make_shared<Dict>();
  if (render_dicts) render_dicts->push_back(d);
  return d;
}

// Scope object that collects the mappings made while it lives and breaks their cycles at the end.
// It remembers the list that was active before it, so a render started inside another on the same
// thread puts the outer list back when it ends.
struct RenderDicts {
  std::vector<std::weak_ptr<Dict>> made;
  std::vector<std::weak_ptr<Dict>>* outer;
  RenderDicts() : outer(render_dicts) { render_dicts = &made; }
  ~RenderDicts() {
    // The outer list is restored before any mapping is emptied, so the thread-local pointer no
    // longer refers to `made`, which is about to be destroyed.
    render_dicts = outer;
    for (auto& w : made)
      if (auto d = w.lock()) {
        // For `ns.self = ns` the mapping is held by `d` and by its own member. Swapping the
        // members out lets `items` die first, dropping the count from 2 to 1, and then `d` drops
        // the last reference. Destroying the members in place could instead re-enter a vector that
        // is being torn down.
        std::vector<std::pair<Value, Value>> items;
        items.swap(d->items);  // destroyed after the swap, outside the mapping
        d->by_text.clear();
      }
  }
  RenderDicts(const RenderDicts&) = delete;
  RenderDicts& operator=(const RenderDicts&) = delete;
};

// The evaluated arguments of one call, with positional ones and keyword ones apart. Keywords keep
// the order they were written in, and are searched by name with kwarg() or in call_macro().
struct Args {
  std::vector<Value> pos;
  std::vector<std::pair<std::string, Value>> kw;
};

// A callable value: a bound method, a global function or a macro. `call` gets the Interp passed in
// rather than captured, so the function can count steps and read limits of the render that calls
// it.
struct Func {
  std::string name;
  std::function<Value(Interp&, Args&)> call;
  std::size_t cost = 0;  // bytes a call reads (a string method's string)
};

// Throws without a line number. render() catches the error on its way out and adds the line and
// kind of the statement last entered.
[[noreturn]] void fail(const std::string& message) { throw TemplateError(message); }

// Booleans count as numbers, as in Python, so `true + 1` gives 2 and `true == 1` holds.
bool is_num(const Value& v) { return v.t == T::Int || v.t == T::Float || v.t == T::Bool; }
// Expects a value for which is_num() holds. Any other kind falls through to the `b` member, which
// is false there, and would read as 0.
double as_double(const Value& v) {
  return v.t == T::Float ? v.f : v.t == T::Int ? static_cast<double>(v.i) : v.b ? 1.0 : 0.0;
}
// A float is not converted here: it would fall through to `b` and give 0. Callers test for
// T::Float first or go through need_int().
std::int64_t as_int(const Value& v) { return v.t == T::Int ? v.i : v.b ? 1 : 0; }

const char* type_name(const Value& v) {
  switch (v.t) {
    case T::Undefined: return "Undefined";
    case T::None: return "NoneType";
    case T::Bool: return "bool";
    case T::Int: return "int";
    case T::Float: return "float";
    case T::Str: return "str";
    case T::List: return v.tuple ? "tuple" : "list";
    case T::Dict: return "dict";
    case T::Ns: return "Namespace";
    case T::Func: return "function";
  }
  return "object";
}

// Prefers the reason stored when the value was made, such as "'x' is undefined". A Value built by
// default has no text at all, which is why the pointer is checked before it is read.
[[noreturn]] void undefined_error(const Value& v) {
  fail(v.s && !v.s->s.empty() ? v.s->s : std::string("value is undefined"));
}

bool equal(const Value& a, const Value& b);

// String keys go through the index and the rest through equal(), so 1, 1.0 and true all find the
// same member, as in a Python dict. A key of another kind than any stored one simply is not found,
// with no error.
const Value* Dict::find(const Value& key) const {
  if (key.t == T::Str) return find(key.text());
  for (const auto& [k, v] : items)
    if (equal(k, key)) return &v;
  return nullptr;
}

// Writing an existing key replaces the value but keeps the key's first position, so {a, b} with
// `a` written again still lists `a` first. A new key goes to the end.
void Dict::put(Value key, Value value) {
  if (key.t == T::Str) {
    auto it = by_text.find(key.text());
    if (it != by_text.end()) {
      items[it->second].second = std::move(value);
      return;
    }
    // The index recorded is the slot that the emplace_back at the end of this method fills, so
    // nothing may be added to `items` between the two.
    by_text.emplace(key.text(), items.size());
  } else {
    for (auto& [k, v] : items)
      if (equal(k, key)) {
        v = std::move(value);
        return;
      }
  }
  items.emplace_back(std::move(key), std::move(value));
}

// Python's rules for what counts as true: empty strings, lists and dicts, zero, None and undefined
// are false. NaN differs from 0 and is therefore true. Namespaces and functions fall to the
// default and are true even when a namespace has no members.
bool truthy(const Value& v) {
  switch (v.t) {
    case T::Undefined:
    case T::None: return false;
    case T::Bool: return v.b;
    case T::Int: return v.i != 0;
    case T::Float: return v.f != 0;
    case T::Str: return !v.text().empty();
    case T::List: return !v.l->empty();
    case T::Dict: return !v.d->items.empty();
    default: return true;
  }
}

// Numbers are compared across kinds first, so 1 == 1.0 == true. After that, values of different
// kinds are unequal rather than an error: 1 == "1" is false. Lists differ from tuples with the
// same items. Dicts ignore order: equal sizes plus each key of one found with an equal value in
// the other. Namespaces and functions are equal when they are the same object.
bool equal(const Value& a, const Value& b) {
  if (is_num(a) && is_num(b)) {
    if (a.t == T::Float || b.t == T::Float) return as_double(a) == as_double(b);
    return as_int(a) == as_int(b);
  }
  if (a.t != b.t) return false;
  switch (a.t) {
    case T::Undefined:
    case T::None: return true;
    case T::Str: return a.text() == b.text();
    case T::List: {
      if (a.tuple != b.tuple || a.l->size() != b.l->size()) return false;
      for (std::size_t k = 0; k < a.l->size(); ++k)
        if (!equal((*a.l)[k], (*b.l)[k])) return false;
      return true;
    }
    case T::Dict: {
      if (a.d->items.size() != b.d->items.size()) return false;
      for (const auto& [k, v] : a.d->items) {
        const Value* o = b.d->find(k);
        if (!o || !equal(v, *o)) return false;
      }
      return true;
    }
    default: return a.d == b.d && a.fn == b.fn;
  }
}

// ---------------------------------------------------------------------------
// UTF-8 helpers: Python indexes strings by code point.

std::size_t next_cp(const std::string& s, std::size_t i) {
  // A byte that starts no well-formed sequence counts as one code point of one byte. The step is
  // therefore at least 1 and every loop built on this one ends, whatever bytes the text holds.
  const std::size_t n = utf8_valid_length(s, i);
  return i + (n == 0 ? 1 : n);
}

// Returns one more entry than there are code points, the last being the length in bytes. "aé"
// gives 0, 1, 3, so code point k is [at[k], at[k + 1]) for each k, the count is size() - 1, and an
// empty string gives the single entry 0.
std::vector<std::size_t> cp_offsets(const std::string& s) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < s.size(); i = next_cp(s, i)) at.push_back(i);
  at.push_back(s.size());
  return at;
}

// Counts by the same steps as cp_offsets(), so the two agree on malformed text, but without
// building the vector.
std::size_t cp_count(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i = next_cp(s, i)) ++n;
  return n;
}

// `i` has to be inside the string and at the start of a code point, as the offsets from
// cp_offsets() and next_cp() are. If decoding yields nothing, U+FFFD stands in, so a caller gets
// some code point.
unsigned cp_at(const std::string& s, std::size_t i) {
  std::vector<unsigned> one = tok::utf8_decode(s.substr(i, next_cp(s, i) - i));
  return one.empty() ? 0xFFFD : one[0];
}

// What Python's str.isspace() accepts.
bool py_space(unsigned c) {
  return (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// [b, e) of `s` after removing leading/trailing characters: white space when
// `chars` is null, else any code point of `chars`.
std::pair<std::size_t, std::size_t> strip_bounds(const std::string& s, const std::string* chars, bool left,
                                                 bool right) {
  // Works on code points and answers in byte offsets. For "  ab " the offsets are 0 to 5; `lo`
  // stops at index 2 and `hi` at index 4, giving (2, 4). The left side moves first and the right
  // side stops at `lo`, so text made up of nothing but dropped characters gives an empty range
  // instead of a crossed one.
  std::vector<unsigned> set;
  if (chars) set = tok::utf8_decode(*chars);
  auto drop = [&](unsigned c) { return chars ? std::find(set.begin(), set.end(), c) != set.end() : py_space(c); };
  std::vector<std::size_t> at = cp_offsets(s);
  std::size_t lo = 0, hi = at.size() - 1;
  if (left)
    while (lo < hi && drop(cp_at(s, at[lo]))) ++lo;
  if (right)
    while (hi > lo && drop(cp_at(s, at[hi - 1]))) --hi;
  return {at[lo], at[hi]};
}

// Maps each code point to exactly one other, so a case change that needs several letters is not
// made. The number of bytes can still change, which is why callers wrap the result in derived()
// rather than copy the ranges.
std::string map_case(const std::string& s, int mode) {  // 0 lower, 1 upper
  std::string out;
  for (unsigned c : tok::utf8_decode(s)) {
    const auto m = mode ? utf8proc_toupper(static_cast<utf8proc_int32_t>(c))
                        : utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
    utf8_append(out, static_cast<unsigned>(m));
  }
  return out;
}

bool is_cased_letter(unsigned c) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// A letter is lowered when it follows a cased letter and put in title case otherwise. An
// apostrophe is not cased, so "it's a" becomes "It'S A", as Python's str.title() does. The state
// follows the original letter, not the mapped one.
std::string title_case(const std::string& s) {
  std::string out;
  bool prev_cased = false;
  for (unsigned c : tok::utf8_decode(s)) {
    const auto cc = static_cast<utf8proc_int32_t>(c);
    utf8_append(out, static_cast<unsigned>(prev_cased ? utf8proc_tolower(cc) : utf8proc_totitle(cc)));
    prev_cased = is_cased_letter(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Python's text forms of values.

std::string float_repr(double d) {
  // Writes a double as Python's repr does. to_chars gives the shortest digits that read back to
  // the same value, in scientific form; the digits are then laid out again, because Python uses
  // plain notation for exponents from -4 to 15. Infinities, NaN and both zeros are answered first,
  // as they have no digits to lay out.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e_at = sci.find('e');
  const int exp = std::stoi(sci.substr(e_at + 1));
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  // 1234.5 arrives as 1.2345e+03: digits "12345", exponent 3, so the point goes after four digits.
  // 0.00012 has exponent -4, giving "0." plus three zeros plus "12". 100.0 has the single digit
  // "1" and exponent 2, so two zeros and ".0" are added.
  if (exp >= -4 && exp < 16) {
    std::string out;
    if (exp < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return sign + out;
  }
  // Outside the plain range the form is d.ddde±XX with at least two exponent digits: 1e16 prints
  // as "1e+16" and 0.00001 as "1e-05". A single digit gets no point.
  std::string mant = digits.substr(0, 1);
  if (digits.size() > 1) mant += "." + digits.substr(1);
  std::string e = std::to_string(std::abs(exp));
  if (e.size() < 2) e = "0" + e;
  return sign + mant + (exp < 0 ? "e-" : "e+") + e;
}

// Quotes a string as Python's repr does: single quotes, unless the text holds a single quote and
// no double one. So it's prints as "it's" in double quotes, while text holding both kinds keeps
// single quotes and has its own single quotes escaped.
std::string str_repr(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (unsigned c : tok::utf8_decode(s)) {
    if (c == static_cast<unsigned>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      // The code point is below 0xA0 here, so the escape is a backslash, x and two hex digits;
      // with the ending zero that is 5 of the 8 bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      utf8_append(out, c);
    }
  }
  out += q;
  return out;
}

// Bounds recursion in three places: printing a value, writing JSON, and parsing a template. A
// namespace that contains itself would otherwise recurse until the stack ran out.
constexpr int kMaxNesting = 100;

void repr_into(const Value& v, Text& out, bool top, int depth);

// Text of a value as `{{ }}` prints it. A bare string keeps its exact marks. An undefined value
// prints as nothing. Containers go on to repr_into(), which comes back here just for the kinds
// this switch handles itself, so the two do not bounce one value between them.
void str_into(const Value& v, Text& out, int depth = 0) {
  if (depth > kMaxNesting) fail("value nested too deeply to print");
  switch (v.t) {
    case T::Undefined: return;
    case T::None: out.add("None"); return;
    case T::Bool: out.add(v.b ? "True" : "False"); return;
    case T::Int: out.add(std::to_string(v.i)); return;
    case T::Float: out.add(float_repr(v.f)); return;
    case T::Str: out.add(*v.s); return;
    case T::Func: out.add("<function " + v.fn->name + ">"); return;
    default: repr_into(v, out, true, depth); return;
  }
}

// Text of a value inside a container, where strings appear quoted. Escaping moves bytes, so a
// string with any mark is marked in full, quotes included, while the brackets and commas around it
// stay unmarked. Each level adds one to `depth`, which is what stops a mapping that contains
// itself.
void repr_into(const Value& v, Text& out, bool top, int depth) {
  if (depth > kMaxNesting) fail("value nested too deeply to print");
  switch (v.t) {
    case T::Str: {
      Text t = derived(str_repr(v.text()), v.s->tainted());
      out.add(t);
      return;
    }
    case T::List: {
      out.add(v.tuple ? "(" : "[");
      for (std::size_t k = 0; k < v.l->size(); ++k) {
        if (k) out.add(", ");
        repr_into((*v.l)[k], out, false, depth + 1);
      }
      // A tuple of one item needs its comma, or "(1,)" would print as "(1)", which reads as a
      // plain number in parentheses.
      if (v.tuple && v.l->size() == 1) out.add(",");
      out.add(v.tuple ? ")" : "]");
      return;
    }
    case T::Dict:
    case T::Ns: {
      if (v.t == T::Ns) out.add("<Namespace ");
      out.add("{");
      bool first = true;
      for (const auto& [k, m] : v.d->items) {
        if (!first) out.add(", ");
        first = false;
        repr_into(k, out, false, depth + 1);
        out.add(": ");
        repr_into(m, out, false, depth + 1);
      }
      out.add("}");
      if (v.t == T::Ns) out.add(">");
      return;
    }
    default: (void)top; str_into(v, out, depth + 1); return;
  }
}

// The common way to get text from any value. Strings come back as a copy with exact marks; a list
// such as ['a', x] has marks on just those items that carry them.
Text to_text(const Value& v) {
  if (v.t == T::Str) return *v.s;
  Text t;
  str_into(v, t);
  return t;
}

// json.dumps as transformers' `tojson` calls it (ensure_ascii off by default).
struct JsonStyle {
  std::string indent;  // empty: none
  // Kept apart from `indent` because an indent of zero spaces still puts each item on its own
  // line, while no indent at all keeps everything on one line.
  bool has_indent = false;
  std::string item_sep = ", ";
  std::string key_sep = ": ";
  bool sort_keys = false;
  bool ensure_ascii = false;
};

// A string as json.dumps writes it; text that is not well-formed UTF-8 has
// each bad byte read as U+FFFD first, as Python would have decoded it.
void json_string(const std::string& s, std::string& out, bool ensure_ascii) {
  out += '"';
  json_escape_into(out, tok::utf8_sanitize(s), {.short_bf = true, .ascii = ensure_ascii});
  out += '"';
}

// At least how long json_into's text for `v` is (strings by their bytes
// and quotes, before escaping), adding to `acc`; it stops once `acc`
// passes `max`, so a text far too long is known before any of it is built.
void json_size_at_least(const Value& v, const JsonStyle& st, int level, std::size_t max, std::size_t& acc) {
  // A dry run of json_into() that allocates next to nothing. It has to stay a lower bound: if it
  // counted more than json_into() writes for some kind, a text that fits would be refused. [1, 2]
  // counts 2 for the brackets, 1 + 1 for the digits and 2 for the separator, which is 6, the exact
  // length.
  if (acc > max) return;
  if (level > kMaxNesting) fail("tojson: value nested too deeply");
  // Adds without overflowing: once the sum would pass `max` it is set to max + 1. With max = 10
  // and acc = 8, adding 5 compares 5 > 2 and gives 11. The min() keeps the subtraction from
  // wrapping when `acc` is already beyond `max`.
  const auto add = [&](std::size_t n) { acc = n > max - std::min(acc, max) ? max + 1 : acc + n; };
  // A line break and the indent of a level (lv is bounded by the nesting).
  const auto line = [&](int lv) {
    if (st.has_indent) add(1 + static_cast<std::size_t>(lv) * st.indent.size());
  };
  switch (v.t) {
    case T::None: add(4); return;
    case T::Bool: add(v.b ? 4 : 5); return;
    case T::Int: add(std::to_string(v.i).size()); return;
    // Three is the shortest text json_into() can write for a float, as in "1.0" or "NaN".
    case T::Float: add(3); return;
    case T::Str: add(v.text().size() + 2); return;
    case T::List:
      add(2);
      for (std::size_t k = 0; k < v.l->size() && acc <= max; ++k) {
        if (k) add(st.item_sep.size());
        line(level + 1);
        json_size_at_least((*v.l)[k], st, level + 1, max, acc);
      }
      if (!v.l->empty()) line(level);
      return;
    case T::Dict:
      add(2);
      for (std::size_t k = 0; k < v.d->items.size() && acc <= max; ++k) {
        const auto& [key, member] = v.d->items[k];
        if (k) add(st.item_sep.size());
        line(level + 1);
        // A key that is not a string still turns into at least one character, and each key is
        // written with two quotes and the key separator.
        add((key.t == T::Str ? key.text().size() : 1) + 2 + st.key_sep.size());
        json_size_at_least(member, st, level + 1, max, acc);
      }
      if (!v.d->items.empty()) line(level);
      return;
    // Undefined values, namespaces and functions have no JSON form. They count as nothing here and
    // json_into() raises the error that names the type.
    default: return;
  }
}

// The text is held to `max` bytes as it is built: every separator, indent
// and string is measured before it is added, so separators or an indent
// as long as a message, repeated at every item, are refused before they
// are written rather than after.
void json_into(const Value& v, std::string& out, const JsonStyle& st, int level, bool& tainted, std::size_t max) {
  // Appends the JSON text of `v` to `out`. One `tainted` flag is shared by the whole recursion:
  // escaping and layout move bytes, so the caller marks the complete result if any string or key
  // in it had a mark.
  if (level > kMaxNesting) fail("tojson: value nested too deeply");
  auto room = [&](std::size_t n) {
    // Testing n > max first keeps max - n from wrapping around; with n no larger than `max`, the
    // second comparison is exact.
    if (n > max || out.size() > max - n) fail("tojson: the text is too large (template output is too large)");
  };
  auto put = [&](std::string_view piece) {
    room(piece.size());
    out += piece;
  };
  auto newline = [&](int lv) {
    if (!st.has_indent) return;
    // lv is at most the nesting bound, so the product cannot overflow.
    room(1 + static_cast<std::size_t>(lv) * st.indent.size());
    out += '\n';
    for (int k = 0; k < lv; ++k) out += st.indent;
  };
  // An escaped string is at least as long as its text and its quotes.
  auto string_at_most_max = [&](const std::string& text) {
    room(text.size() + 2);
    json_string(text, out, st.ensure_ascii);
    // Checked again after writing because escaping can lengthen the text: a line feed becomes two
    // characters. The check before writing covers just the unescaped length.
    if (out.size() > max) fail("tojson: the text is too large (template output is too large)");
  };
  switch (v.t) {
    case T::None: put("null"); return;
    case T::Bool: put(v.b ? "true" : "false"); return;
    case T::Int: put(std::to_string(v.i)); return;
    case T::Float:
      // NaN and the infinities are not JSON, but these are the names Python's json.dumps writes
      // for them. Other floats use the same digits as repr.
      put(std::isnan(v.f) ? "NaN" : std::isinf(v.f) ? (v.f < 0 ? "-Infinity" : "Infinity") : float_repr(v.f));
      return;
    case T::Str:
      tainted = tainted || v.s->tainted();
      string_at_most_max(v.text());
      return;
    case T::List: {
      if (v.l->empty()) {
        put("[]");
        return;
      }
      put("[");
      for (std::size_t k = 0; k < v.l->size(); ++k) {
        if (k) put(st.item_sep);
        newline(level + 1);
        json_into((*v.l)[k], out, st, level + 1, tainted, max);
      }
      newline(level);
      put("]");
      return;
    }
    case T::Dict: {
      if (v.d->items.empty()) {
        put("{}");
        return;
      }
      // Pointers are sorted rather than members, so the mapping keeps its own order and no key or
      // value is copied.
      std::vector<const std::pair<Value, Value>*> members;
      for (const auto& m : v.d->items) members.push_back(&m);
      // Turns a key into text as json.dumps does: None becomes "null", true becomes "true", 1
      // becomes "1". A list, a namespace or any other kind of key is refused.
      auto key_text = [&](const Value& k) -> std::string {
        if (k.t == T::Str) return k.text();
        if (k.t == T::None) return "null";
        if (k.t == T::Bool) return k.b ? "true" : "false";
        if (k.t == T::Int) return std::to_string(k.i);
        if (k.t == T::Float) return float_repr(k.f);
        fail(std::string("tojson: keys must be str, int, float, bool or None, not ") + type_name(k));
      };
      // Keys are compared by their written text, byte by byte, which for UTF-8 is also code point
      // order. The sort is stable, so keys with the same text, such as 1 and "1", stay in
      // insertion order.
      if (st.sort_keys)
        std::stable_sort(members.begin(), members.end(),
                         [&](auto* a, auto* b) { return key_text(a->first) < key_text(b->first); });
      put("{");
      bool first = true;
      for (auto* m : members) {
        if (!first) put(st.item_sep);
        first = false;
        newline(level + 1);
        // Keys can come from the request just as values can, so a marked key marks the whole
        // result too.
        if (m->first.t == T::Str) tainted = tainted || m->first.s->tainted();
        string_at_most_max(key_text(m->first));
        put(st.key_sep);
        json_into(m->second, out, st, level + 1, tainted, max);
      }
      newline(level);
      put("}");
      return;
    }
    default: fail(std::string("tojson: Object of type ") + type_name(v) + " is not JSON serializable");
  }
}

// ---------------------------------------------------------------------------
// Lexer.

enum class Tk { Name, Str, Int, Float, Op, End };

struct Token {
  Tk k = Tk::End;
  std::string text;  // name, operator, decoded string
  std::int64_t i = 0;
  double f = 0;
  int line = 0;
};

enum class Seg { Data, Var, Block };

// One stretch of the source: plain text in `data`, or the tokens of a variable or block tag in
// `toks`. Comments make no segment. `line` is where the stretch starts and is what the parser
// reports in errors.
struct Segment {
  Seg k = Seg::Data;
  std::string data;
  std::vector<Token> toks;
  int line = 0;
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" gives "a\nb\nc". The rest of the lexer
// can then look for "\n" alone.
std::string normalize_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\r') {
      out += '\n';
      if (k + 1 < s.size() && s[k + 1] == '\n') ++k;
    } else {
      out += s[k];
    }
  }
  return out;
}

// A Python string literal's escapes, resolved.
std::string decode_literal(const std::string& body) {
  // `body` is the text between the quotes. A backslash pairs with the character after it; a lone
  // one at the very end is copied as it stands.
  std::string out;
  for (std::size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (c != '\\' || k + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++k];
    // Reads `n` hex digits after the escape letter at body[k], appends the code point and moves
    // `k` to the last digit, from where the loop steps on. For \x41 that is 4 * 16 + 1 = 65, the
    // letter A. Too few digits or a value above 0x10FFFF returns false with nothing written, and
    // the caller reports which escape was bad.
    auto hex = [&](int n) -> bool {
      unsigned v = 0;
      for (int j = 1; j <= n; ++j) {
        if (k + j >= body.size()) return false;
        char h = body[k + j];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      if (v > 0x10FFFF) return false;
      utf8_append(out, v);
      k += static_cast<std::size_t>(n);
      return true;
    };
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '0': out += '\0'; break;
      // A backslash at the end of a line joins it to the next: neither character is kept.
      case '\n': break;
      case 'x': if (!hex(2)) fail("template: bad \\x escape in a string literal"); break;
      case 'u': if (!hex(4)) fail("template: bad \\u escape in a string literal"); break;
      case 'U': if (!hex(8)) fail("template: bad \\U escape in a string literal"); break;
      // An unknown escape keeps its backslash, as in Python, so patterns such as "\d" pass through
      // as two characters.
      default: out += '\\'; out += e; break;
    }
  }
  return out;
}

// Splits a template into segments of text, variable tags and block tags. Trimming of white space
// around tags is settled here, so the parser sees text that is already final. Its behaviour
// matches Jinja with trim_blocks and lstrip_blocks both on.
class Lexer {
 public:
  // Like Jinja, line ends are made "\n" first and one trailing newline goes.
  explicit Lexer(std::string_view src) : src_(normalize_newlines(std::string(src))) {
    if (!src_.empty() && src_.back() == '\n') src_.pop_back();
    // Offsets are collected in ascending order, which the binary search in line_of() depends on.
    for (std::size_t k = src_.find('\n'); k != std::string::npos; k = src_.find('\n', k + 1)) newlines_.push_back(k);
  }

  // Each turn takes the text up to the next tag, trims its end for that tag, then reads the tag
  // and notes in `strip_next` whether the text after it loses its leading white space. The loop is
  // left when no further tag is found, after the remaining text has been pushed.
  std::vector<Segment> run() {
    std::vector<Segment> out;
    std::size_t pos = 0;
    bool strip_next = false;  // the previous tag ended with '-'
    while (pos <= src_.size()) {
      std::size_t at = find_tag(pos);
      std::string data = src_.substr(pos, (at == std::string::npos ? src_.size() : at) - pos);
      // True when this stretch of text begins a line, including when the line feed before it was
      // swallowed by the previous block tag. Without it, the space between two tags on one line
      // would be taken for indentation.
      const bool line_start = pos == 0 || src_[pos - 1] == '\n';
      if (strip_next) data = lstrip_ws(data);
      if (at == std::string::npos) {
        push_data(out, data, line_of(pos));
        break;
      }
      const char kind = src_[at + 1];
      const char mod = at + 2 < src_.size() ? src_[at + 2] : '\0';
      if (mod == '-') {
        // A minus removes all white space before the tag, line feeds included, while the
        // indentation rule below removes spaces and tabs on the tag's own line.
        data = rstrip_ws(data);
      } else if (kind != '{' && mod != '+') {
        // lstrip_blocks: spaces and tabs between a line start and a block tag go.
        std::size_t nl = data.rfind('\n');
        std::size_t from = nl == std::string::npos ? 0 : nl + 1;
        // In "a\n  {% if x %}" the part after the line feed is blank, so the text shrinks to
        // "a\n". In "{% if a %} {% if b %}" there is no line feed and the text does not begin a
        // line, so the space stays.
        if (nl != std::string::npos || line_start) {
          if (data.find_first_not_of(" \t", from) == std::string::npos) data.resize(from);
        }
      }
      push_data(out, data, line_of(pos));
      // Skips the two opening characters and a modifier, so a minus that belongs to the opening is
      // not read as a negation.
      std::size_t p = at + 2 + ((mod == '-' || mod == '+') ? 1 : 0);
      const int line = line_of(at);
      if (kind == '#') {
        std::size_t end = src_.find("#}", p);
        if (end == std::string::npos) fail("template: unclosed comment at line " + std::to_string(line));
        // Requiring end > p keeps the one minus in "{#-#}" from counting twice: it belongs to the
        // opening, so the text after the comment is not stripped.
        strip_next = end > p && src_[end - 1] == '-';
        pos = end + 2;
        // One line feed right after a comment goes, as it does after a block tag. A plus before
        // the close keeps it; a minus needs no special step, because the stripping of the next
        // text removes it.
        if (!strip_next && !(end > p && src_[end - 1] == '+') && pos < src_.size() && src_[pos] == '\n') ++pos;
        continue;
      }
      Segment seg;
      seg.k = kind == '{' ? Seg::Var : Seg::Block;
      seg.line = line;
      char end_mod = '\0';
      pos = tokens(p, kind == '{' ? '}' : '%', seg.toks, end_mod, line);
      strip_next = end_mod == '-';
      // Block tags swallow the line feed that follows them; variable tags do not, so "{{ x }}\n"
      // still ends its line.
      if (seg.k == Seg::Block && end_mod != '-' && end_mod != '+' && pos < src_.size() && src_[pos] == '\n') ++pos;
      // What follows a raw tag has to be copied without looking for tags in it, so raw_body()
      // takes over. The parser still gets the raw tag, the body as text and the endraw tag, in
      // that order.
      if (seg.k == Seg::Block && !seg.toks.empty() && seg.toks[0].k == Tk::Name && seg.toks[0].text == "raw") {
        out.push_back(std::move(seg));
        pos = raw_body(pos, out, strip_next);
        continue;
      }
      out.push_back(std::move(seg));
    }
    return out;
  }

 private:
  std::string src_;

  std::vector<std::size_t> newlines_;  // offsets of the line feeds, for line numbers in messages

  int line_of(std::size_t pos) const {
    return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), pos) - newlines_.begin());
  }

  // A brace opens a tag when another brace, a percent sign or a hash follows; any other brace is
  // ordinary text. A result therefore has at least one more character after it, which run() reads
  // without a check.
  std::size_t find_tag(std::size_t from) const {
    for (std::size_t k = src_.find('{', from); k != std::string::npos; k = src_.find('{', k + 1))
      if (k + 1 < src_.size() && (src_[k + 1] == '{' || src_[k + 1] == '%' || src_[k + 1] == '#')) return k;
    return std::string::npos;
  }

  static std::string lstrip_ws(const std::string& s) {
    auto [b, e] = strip_bounds(s, nullptr, true, false);
    return s.substr(b, e - b);
  }
  static std::string rstrip_ws(const std::string& s) {
    auto [b, e] = strip_bounds(s, nullptr, false, true);
    return s.substr(b, e - b);
  }

  // Empty text makes no segment, so the interpreter does not spend a step on statements that print
  // nothing.
  static void push_data(std::vector<Segment>& out, const std::string& data, int line) {
    if (data.empty()) return;
    Segment seg;
    seg.k = Seg::Data;
    seg.data = normalize_newlines(data);
    seg.line = line;
    out.push_back(std::move(seg));
  }

  // The body of a raw block up to its endraw tag, as data.
  std::size_t raw_body(std::size_t pos, std::vector<Segment>& out, bool& strip_next) {
    // Looks for "{%" followed by optional modifier and blanks and then "endraw"; any other tag on
    // the way is left as text. The returned position is after the closing tag, with its line feed
    // swallowed as for other block tags.
    for (std::size_t k = src_.find("{%", pos); k != std::string::npos; k = src_.find("{%", k + 2)) {
      std::size_t p = k + 2;
      bool minus = p < src_.size() && src_[p] == '-';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
      while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\n')) ++p;
      if (src_.compare(p, 6, "endraw") != 0) continue;
      std::string data = src_.substr(pos, k - pos);
      // Still the value set by the raw tag's own end, so "{% raw -%}" strips the start of the
      // body. It is replaced below by what the endraw tag says about the text after it.
      if (strip_next) data = lstrip_ws(data);
      if (minus) data = rstrip_ws(data);
      push_data(out, data, line_of(pos));
      Segment seg;
      seg.k = Seg::Block;
      seg.line = line_of(k);
      char end_mod = '\0';
      // Starts at the word itself, past the modifier, so that the parser sees "endraw" as the
      // first token of the tag.
      std::size_t after = tokens(p, '%', seg.toks, end_mod, seg.line);
      strip_next = end_mod == '-';
      if (end_mod != '-' && end_mod != '+' && after < src_.size() && src_[after] == '\n') ++after;
      out.push_back(std::move(seg));
      return after;
    }
    fail("template: raw block without endraw");
  }

  // Tokens of a tag's inside from `p`; returns the position after its close.
  std::size_t tokens(std::size_t p, char close, std::vector<Token>& out, char& end_mod, int line) {
    // Counts open brackets. The tag's close is looked for at depth 0 only, so in "{{ {'a': {}} }}"
    // the first two closing braces end the two dicts, and the pair after the space ends the tag.
    int depth = 0;
    const std::string closing = std::string(1, close) + "}";
    for (;;) {
      while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\n' || src_[p] == '\r')) {
        if (src_[p] == '\n') ++line;
        ++p;
      }
      if (p >= src_.size()) fail("template: unclosed tag at line " + std::to_string(line));
      if (depth == 0) {
        // A plus or minus counts as a modifier just when the close follows at once; otherwise it
        // goes on to be read as an operator.
        if ((src_[p] == '-' || src_[p] == '+') && src_.compare(p + 1, 2, closing) == 0) {
          end_mod = src_[p];
          return p + 3;
        }
        if (src_.compare(p, 2, closing) == 0) {
          end_mod = '\0';
          return p + 2;
        }
      }
      Token t;
      t.line = line;
      char c = src_[p];
      if (is_name_start(c)) {
        std::size_t e = p;
        while (e < src_.size() && is_name_char(src_[e])) ++e;
        t.k = Tk::Name;
        t.text = src_.substr(p, e - p);
        p = e;
      } else if (c >= '0' && c <= '9') {
        std::size_t e = p;
        bool real = false;
        while (e < src_.size() && ((src_[e] >= '0' && src_[e] <= '9') || src_[e] == '_')) ++e;
        // A point belongs to the number when a digit follows it. Otherwise it stays behind as an
        // operator token of its own.
        if (e + 1 < src_.size() && src_[e] == '.' && src_[e + 1] >= '0' && src_[e + 1] <= '9') {
          real = true;
          ++e;
          while (e < src_.size() && ((src_[e] >= '0' && src_[e] <= '9') || src_[e] == '_')) ++e;
        }
        // An "e" is part of the number if digits follow, with or without a sign. If not, the
        // number ends before it and the letter starts a name.
        if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
          std::size_t x = e + 1;
          if (x < src_.size() && (src_[x] == '+' || src_[x] == '-')) ++x;
          if (x < src_.size() && src_[x] >= '0' && src_[x] <= '9') {
            real = true;
            e = x;
            while (e < src_.size() && src_[e] >= '0' && src_[e] <= '9') ++e;
          }
        }
        // Underscores that group digits are dropped, as in Python: 1_000 is 1000.
        std::string num;
        for (std::size_t k = p; k < e; ++k)
          if (src_[k] != '_') num += src_[k];
        if (real) {
          t.k = Tk::Float;
          t.f = std::strtod(num.c_str(), nullptr);
        } else {
          t.k = Tk::Int;
          // from_chars reports a value beyond 64 bits, where the largest literal is
          // 9223372036854775807. A minus sign is a token of its own, so it does not widen the
          // range.
          auto r = std::from_chars(num.data(), num.data() + num.size(), t.i);
          if (r.ec != std::errc()) fail("template: integer literal too large at line " + std::to_string(line));
        }
        p = e;
      } else if (c == '\'' || c == '"') {
        std::size_t e = p + 1;
        while (e < src_.size() && src_[e] != c) {
          // Skips whatever follows a backslash, so an escaped quote does not end the literal. The
          // escapes themselves are decoded once the whole literal has been cut out.
          if (src_[e] == '\\') ++e;
          ++e;
        }
        if (e >= src_.size()) fail("template: unclosed string literal at line " + std::to_string(line));
        t.k = Tk::Str;
        t.text = decode_literal(normalize_newlines(src_.substr(p + 1, e - p - 1)));
        // A literal may span lines. `line` is moved on after the token took its own, so this token
        // reports the line it starts on and the next ones stay right.
        line += static_cast<int>(std::count(src_.begin() + static_cast<long>(p), src_.begin() + static_cast<long>(e), '\n'));
        p = e + 1;
      } else {
        // The first match wins, so two-character operators have to stand before their
        // one-character beginnings: with "/" first, "//" would be read as two divisions.
        static const char* kOps[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">",
                                     "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|"};
        bool found = false;
        for (const char* op : kOps) {
          const std::size_t n = std::char_traits<char>::length(op);
          if (src_.compare(p, n, op) == 0) {
            t.k = Tk::Op;
            t.text = op;
            p += n;
            found = true;
            break;
          }
        }
        if (!found) fail("template: unexpected character '" + std::string(1, c) + "' at line " + std::to_string(line));
        if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
        if (t.text == ")" || t.text == "]" || t.text == "}") --depth;
        if (depth < 0) fail("template: unbalanced '" + t.text + "' at line " + std::to_string(line));
      }
      out.push_back(std::move(t));
    }
  }
};

// ---------------------------------------------------------------------------
// Syntax tree.

struct Expr;
using ExprP = std::unique_ptr<Expr>;

// The operand layout for each kind is fixed by the parser and relied on by Interp::eval(), so the
// two have to change together.
enum class Ek {
  Lit, Name, Attr, Item, Slice, Call, Filter, Test, Not, Neg, Pos, Bin, Cmp, And, Or, Cond, ListLit, TupleLit, DictLit
};

// One node of an expression. In a call the callee is a[0] and the positional arguments follow; in
// a conditional a[] holds the condition, the value if true and the value if false, the last one
// null when there is no else. A dict literal alternates keys and values. The default kind is a
// literal, which the `map` filter makes use of.
struct Expr {
  Ek k = Ek::Lit;
  Value lit;
  std::string name;        // Name, Attr, Filter, Test; Bin operator
  std::vector<ExprP> a;    // operands; Filter/Test: subject first; Slice: obj, start, stop, step (null allowed)
  std::vector<std::string> ops;  // Cmp operators
  std::vector<std::pair<std::string, ExprP>> kw;
  bool negate = false;  // Test: "is not"
  int line = 0;
};

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

// render() turns these into the names shown in errors by using the value as an index, so a new
// kind needs its name in kNames at the same position.
enum class Nk { Data, Out, If, For, Set, SetBlock, Macro, CallBlock, Break, Continue, Scope };

// One statement. A single struct serves all the kinds, and the parser fills just the members a
// kind needs. Macro and caller functions made while rendering keep plain pointers to these nodes,
// so nodes must neither move nor die during a render.
struct Node {
  Nk k = Nk::Data;
  std::string data;
  ExprP e;                                    // Out, Set value, For iterable, CallBlock call
  std::vector<std::pair<ExprP, Body>> branches;  // If: conditions (null for else)
  std::vector<std::string> targets;           // For/Set names; Set ns.attr as {"ns", "attr"} with attr set
  std::string attr;                           // Set ns.attr
  ExprP filter;                               // For ... if
  Body body, else_body;
  // Macro and call block parameters.
  std::vector<std::pair<std::string, ExprP>> params;
  std::string name;
  int line = 0;
};

struct Macro {
  const Node* node;
};

}  // namespace

// The finished tree that a Template holds. Rendering reads it without changing it; all state of a
// render is in the Interp.
struct Program {
  Body body;
};

namespace {

// The parser refuses any name that is not listed, so an unknown filter fails when the template is
// loaded, even in a branch that would not run. The same list answers the `filter` test and checks
// the name given to `map`. A name added here also needs its branch in Interp::filter().
const std::vector<std::string> kFilters = {
    "abs", "attr", "capitalize", "count", "d", "default", "dictsort", "e", "escape", "first", "float", "indent",
    "int", "items", "join", "last", "length", "list", "lower", "map", "max", "min", "reject", "rejectattr",
    "replace", "reverse", "round", "safe", "select", "selectattr", "sort", "string", "sum", "title", "tojson",
    "trim", "unique", "upper", "wordcount", "batch"};
// Checked by the parser and again by select, reject and their attribute forms, which get the
// test's name as a value while rendering. Each entry needs a branch, or a line in kCmp, in
// Interp::test().
const std::vector<std::string> kTests = {
    "boolean", "callable", "defined", "divisibleby", "eq", "equalto", "even", "false", "filter", "float", "ge",
    "gt", "in", "integer", "iterable", "le", "lower", "lt", "mapping", "ne", "none", "number", "odd", "sameas",
    "sequence", "string", "test", "true", "undefined", "upper", "==", "!=", "<", "<=", ">", ">="};

bool known(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The parser checks a called method against these lists by name alone, as it cannot know the
// object's type. Whether this object has the method is settled by method() while rendering.
const std::vector<std::string> kStrMethods = {"strip", "lstrip", "rstrip", "split", "startswith", "endswith",
                                              "replace", "upper", "lower", "title", "capitalize", "find",
                                              "count", "join", "isdigit", "isspace", "isalpha", "isupper",
                                              "islower", "splitlines", "rfind", "index"};
// Methods that change a list or dict: the sandbox refuses them while rendering.
const std::vector<std::string> kMutators = {"append", "extend", "insert", "pop", "remove", "clear",
                                            "sort", "reverse", "update", "setdefault", "popitem"};
const std::vector<std::string> kOtherMethods = {"items", "keys", "values", "get", "cycle"};
// The functions that add_globals() provides, plus `caller`, which is no global: it is bound inside
// a macro that a call block invokes, and is listed so that macros may call it.
const std::vector<std::string> kGlobalFunctions = {"range", "dict", "namespace", "raise_exception", "strftime_now",
                                                   "caller"};

// A recursive descent parser with one method for each level of precedence, from expr() for the
// loosest down to primary(). `si_` moves through the segments and `ti_` through the tokens of the
// current tag. What the interpreter could not run is refused here where it can be seen, so that it
// shows when the template is loaded.
class Parser {
 public:
  explicit Parser(std::vector<Segment> segs) : segs_(std::move(segs)) {}

  Body parse_all() {
    Body body;
    std::string end = parse_body(body, {});
    if (!end.empty()) fail("template: unexpected '" + end + "'");
    // A call of a name that is neither a global function nor defined in the
    // template (lipsum, cycler, joiner, ...) could only fail while rendering.
    for (const auto& [name, line] : called_) {
      // The check waits until the end because a macro may be called in the text before its
      // definition, from within another macro. Scope is not looked at: a name bound anywhere in
      // the template passes, and a wrong use then fails while rendering.
      if (known(kGlobalFunctions, name) || defined_.count(name)) continue;
      // The parser has moved past the call by now, so the line kept with the name is put back for
      // the message.
      line_ = line;
      unsupported("the function '" + name + "'");
    }
    return body;
  }

 private:
  std::vector<Segment> segs_;
  std::size_t si_ = 0;
  const std::vector<Token>* toks_ = nullptr;
  std::size_t ti_ = 0;
  int line_ = 0;
  int depth_ = 0;
  std::vector<std::pair<std::string, int>> called_;  // names called as functions
  std::unordered_map<std::string, bool> defined_;     // names the template binds

  void define(const std::string& name) { defined_[name] = true; }

  // A call's callee: a method must be one the interpreter has, a bare name
  // is checked once the whole template is read.
  void check_callee(const Expr& callee) {
    // Keeps the current line with the name, for the check at the end of parse_all().
    if (callee.k == Ek::Name) called_.emplace_back(callee.name, line_);
    if (callee.k != Ek::Attr) return;
    if (callee.name == "format") unsupported("str.format");
    if (!known(kStrMethods, callee.name) && !known(kMutators, callee.name) && !known(kOtherMethods, callee.name))
      unsupported("the method '" + callee.name + "'");
  }

  // Counts how deep the parser has recursed, over nested blocks and nested expressions together,
  // and fails before the call stack could run out. Going through a destructor takes the count back
  // on every return path.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& x) : d(x) {
      if (++d > kMaxNesting) fail("template: nested too deeply");
    }
    ~DepthGuard() { --d; }
  };

  [[noreturn]] void error(const std::string& what) const {
    fail("template: " + what + " at line " + std::to_string(line_));
  }
  [[noreturn]] void unsupported(const std::string& what) const {
    fail("template uses " + what + ", which this server cannot render (line " + std::to_string(line_) + ")");
  }

  // Past the last token this gives an end token instead of failing, so look-ahead such as
  // at_op("=", 1) needs no bounds check.
  const Token& peek(std::size_t ahead = 0) const {
    static const Token kEnd;
    return ti_ + ahead < toks_->size() ? (*toks_)[ti_ + ahead] : kEnd;
  }
  bool at_op(const char* op, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.k == Tk::Op && t.text == op;
  }
  bool at_name(const char* n, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.k == Tk::Name && t.text == n;
  }
  bool at_end() const { return ti_ >= toks_->size(); }
  // Returns a copy, which stays good after the parser moves on to another segment. Unlike peek(),
  // it fails at the end of the tag.
  Token next() {
    if (at_end()) error("unexpected end of tag");
    return (*toks_)[ti_++];
  }
  void expect_op(const char* op) {
    if (!at_op(op)) error(std::string("expected '") + op + "'");
    ++ti_;
  }
  void expect_name(const char* n) {
    if (!at_name(n)) error(std::string("expected '") + n + "'");
    ++ti_;
  }
  std::string take_name() {
    if (peek().k != Tk::Name) error("expected a name");
    return next().text;
  }
  void expect_end() {
    if (!at_end()) error("unexpected '" + peek().text + "'");
  }

  // Parses nodes until a block tag whose first word is in `ends`; returns that word.
  std::string parse_body(Body& body, const std::vector<std::string>& ends) {
    // On return the parser stands in the closing tag, just after its first word, so that the
    // caller can read the rest, such as the condition of an elif. Nested bodies move `toks_`,
    // `ti_` and `line_` along, so a statement has to read everything it needs from its own tag
    // before it parses its body.
    DepthGuard guard(depth_);
    while (si_ < segs_.size()) {
      Segment& seg = segs_[si_++];
      line_ = seg.line;
      if (seg.k == Seg::Data) {
        auto n = std::make_unique<Node>();
        n->k = Nk::Data;
        // The text is moved out, as each segment is visited once.
        n->data = std::move(seg.data);
        body.push_back(std::move(n));
        continue;
      }
      toks_ = &seg.toks;
      ti_ = 0;
      if (seg.k == Seg::Var) {
        auto n = std::make_unique<Node>();
        n->k = Nk::Out;
        n->line = line_;
        n->e = expr();
        // Anything left in the tag after a complete expression is an error, as in "{{ a b }}".
        expect_end();
        body.push_back(std::move(n));
        continue;
      }
      std::string word = take_name();
      if (std::find(ends.begin(), ends.end(), word) != ends.end()) return word;
      body.push_back(statement(word));
    }
    // The last word of `ends` is the one that closes the block, which is why callers put "endif"
    // or "endfor" last. With an empty list, running out of segments is the normal end of the
    // template.
    if (!ends.empty()) fail("template: missing '" + ends.back() + "' at the end of the template");
    return {};
  }

  // Builds the node for one block tag, whose first word has been taken. Statements with a body
  // also consume their closing tag, so the caller goes on with the segment after it.
  std::unique_ptr<Node> statement(const std::string& word) {
    auto n = std::make_unique<Node>();
    n->line = line_;
    if (word == "if") {
      n->k = Nk::If;
      ExprP cond = expr();
      expect_end();
      // Each turn parses the body for the condition in hand and then looks at the word that ended
      // it. An elif supplies the next condition and goes round again; an else adds a last branch
      // with a null condition, after which nothing but endif is accepted.
      for (;;) {
        Body b;
        std::string end = parse_body(b, {"elif", "else", "endif"});
        n->branches.emplace_back(std::move(cond), std::move(b));
        if (end == "endif") break;
        if (end == "elif") {
          cond = expr();
          expect_end();
          continue;
        }
        expect_end();
        Body eb;
        parse_body(eb, {"endif"});
        n->branches.emplace_back(nullptr, std::move(eb));
        break;
      }
      expect_end();
    } else if (word == "for") {
      // The loop variables are also noted as defined, so calling one of them passes the check in
      // parse_all().
      n->k = Nk::For;
      n->targets.push_back(take_name());
      while (at_op(",")) {
        ++ti_;
        n->targets.push_back(take_name());
      }
      for (const std::string& t : n->targets) define(t);
      expect_name("in");
      n->e = or_expr();  // a condition may follow; Jinja parses it without the ternary
      if (at_name("if")) {
        ++ti_;
        n->filter = or_expr();
      }
      if (at_name("recursive")) unsupported("a recursive for loop");
      expect_end();
      std::string end = parse_body(n->body, {"else", "endfor"});
      if (end == "else") {
        expect_end();
        parse_body(n->else_body, {"endfor"});
      }
      expect_end();
    } else if (word == "set") {
      std::string first = take_name();
      if (at_op(".")) {
        ++ti_;
        n->attr = take_name();
      }
      n->targets.push_back(first);
      // Either one member of a namespace or a list of plain names can be assigned; after a dotted
      // target no comma is accepted.
      while (n->attr.empty() && at_op(",")) {
        ++ti_;
        n->targets.push_back(take_name());
      }
      for (const std::string& t : n->targets) define(t);
      if (at_end()) {
        if (n->targets.size() != 1) error("a block set takes one name");
        n->k = Nk::SetBlock;
        parse_body(n->body, {"endset"});
        expect_end();
      } else {
        if (at_op("|")) unsupported("a filtered block set");
        n->k = Nk::Set;
        expect_op("=");
        // Allows a tuple without parentheses, so that "set a, b = 1, 2" gives two values to
        // unpack.
        n->e = tuple_or_expr();
        expect_end();
      }
    } else if (word == "macro") {
      n->k = Nk::Macro;
      n->name = take_name();
      params(n->params);
      define(n->name);
      expect_end();
      parse_body(n->body, {"endmacro"});
      // Jinja allows the macro's name to be repeated after endmacro. It is skipped without being
      // compared.
      if (peek().k == Tk::Name) ++ti_;
      expect_end();
    } else if (word == "call") {
      n->k = Nk::CallBlock;
      if (at_op("(")) params(n->params);
      n->e = expr();
      // The interpreter takes this node apart itself to add the `caller` argument, so the
      // outermost expression has to be the call; a filter applied to it would be another kind of
      // node.
      if (n->e->k != Ek::Call) error("call block needs a macro call");
      expect_end();
      parse_body(n->body, {"endcall"});
      expect_end();
    } else if (word == "break" || word == "continue") {
      n->k = word == "break" ? Nk::Break : Nk::Continue;
      expect_end();
    } else if (word == "generation") {
      // Marks the assistant's text for training masks; renders its body.
      n->k = Nk::Scope;
      expect_end();
      parse_body(n->body, {"endgeneration"});
      expect_end();
    } else if (word == "raw") {
      // The lexer has already turned everything up to endraw into plain text, so the body holds at
      // most one text node.
      n->k = Nk::Scope;
      expect_end();
      parse_body(n->body, {"endraw"});
      expect_end();
    } else {
      unsupported("the '" + word + "' statement");
    }
    return n;
  }

  // Default values are kept as expressions and evaluated on each call that needs them, not when
  // the macro is defined. Parameter names count as defined, so a macro can call a function it was
  // passed.
  void params(std::vector<std::pair<std::string, ExprP>>& out) {
    expect_op("(");
    while (!at_op(")")) {
      std::string p = take_name();
      ExprP def;
      if (at_op("=")) {
        ++ti_;
        def = expr();
      }
      define(p);
      out.emplace_back(std::move(p), std::move(def));
      if (!at_op(",")) break;
      ++ti_;
    }
    expect_op(")");
  }

  ExprP make(Ek k) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->line = line_;
    return e;
  }

  // Used where a tuple may stand without parentheses. A trailing comma is enough to make one: "1,"
  // is a tuple of one item.
  ExprP tuple_or_expr() {
    ExprP first = expr();
    if (!at_op(",")) return first;
    auto t = make(Ek::TupleLit);
    t->a.push_back(std::move(first));
    while (at_op(",")) {
      ++ti_;
      if (at_end()) break;
      t->a.push_back(expr());
    }
    return t;
  }

  // Parses "value if condition else other". The value comes first in the source but the condition
  // is stored first, in the order the interpreter needs them. The else part recurses, so a chain
  // of conditionals groups to the right; without an else the third operand stays null.
  ExprP expr() {
    DepthGuard guard(depth_);
    ExprP e = or_expr();
    if (at_name("if")) {
      ++ti_;
      auto c = make(Ek::Cond);
      ExprP cond = or_expr();
      ExprP other;
      if (at_name("else")) {
        ++ti_;
        other = expr();
      }
      c->a.push_back(std::move(cond));
      c->a.push_back(std::move(e));
      c->a.push_back(std::move(other));
      return c;
    }
    return e;
  }

  ExprP or_expr() {
    ExprP e = and_expr();
    while (at_name("or")) {
      ++ti_;
      auto o = make(Ek::Or);
      o->a.push_back(std::move(e));
      o->a.push_back(and_expr());
      e = std::move(o);
    }
    return e;
  }

  ExprP and_expr() {
    ExprP e = not_expr();
    while (at_name("and")) {
      ++ti_;
      auto o = make(Ek::And);
      o->a.push_back(std::move(e));
      o->a.push_back(not_expr());
      e = std::move(o);
    }
    return e;
  }

  // Binds more loosely than comparisons, so "not a == b" negates the comparison. The guard is
  // needed because a long row of "not" recurses here without passing through expr().
  ExprP not_expr() {
    if (at_name("not")) {
      ++ti_;
      DepthGuard guard(depth_);
      auto n = make(Ek::Not);
      n->a.push_back(not_expr());
      return n;
    }
    return compare();
  }

  // A whole chain goes into one node: "a < b < c" has three operands and two operators. The
  // interpreter can then evaluate `b` once and compare neighbours, as Python does. "not in" is two
  // tokens in the source and one operator, "notin", from here on.
  ExprP compare() {
    ExprP e = math1();
    ExprP cmp;
    for (;;) {
      std::string op;
      if (peek().k == Tk::Op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                 peek().text == ">" || peek().text == "<=" || peek().text == ">=")) {
        op = next().text;
      } else if (at_name("in")) {
        ++ti_;
        op = "in";
      } else if (at_name("not") && at_name("in", 1)) {
        ti_ += 2;
        op = "notin";
      } else {
        break;
      }
      if (!cmp) {
        cmp = make(Ek::Cmp);
        cmp->a.push_back(std::move(e));
      }
      cmp->ops.push_back(op);
      cmp->a.push_back(math1());
    }
    return cmp ? std::move(cmp) : std::move(e);
  }

  ExprP bin(const std::string& op, ExprP l, ExprP r) {
    auto b = make(Ek::Bin);
    b->name = op;
    b->a.push_back(std::move(l));
    b->a.push_back(std::move(r));
    return b;
  }

  // Plus and minus bind more loosely than "~" here, following Jinja's grammar: "1 + 2 ~ 3" groups
  // as 1 + (2 ~ 3).
  ExprP math1() {
    ExprP e = concat();
    while (at_op("+") || at_op("-")) {
      std::string op = next().text;
      e = bin(op, std::move(e), concat());
    }
    return e;
  }

  // Multiplication binds more tightly, so "'a' ~ 2 * 3" gives "a6".
  ExprP concat() {
    ExprP e = math2();
    while (at_op("~")) {
      ++ti_;
      e = bin("~", std::move(e), math2());
    }
    return e;
  }

  ExprP math2() {
    ExprP e = power();
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      std::string op = next().text;
      // Formatting with "%" can be recognised here when the left side is a literal. When it is a
      // variable holding a string, binop() refuses it while rendering.
      if (op == "%" && e->k == Ek::Lit && e->lit.t == T::Str) unsupported("string formatting with '%'");
      e = bin(op, std::move(e), power());
    }
    return e;
  }

  // Groups from the left, as Jinja does: "2 ** 3 ** 2" is (2 ** 3) ** 2 = 64.
  ExprP power() {
    ExprP e = unary(true);
    while (at_op("**")) {
      ++ti_;
      e = bin("**", std::move(e), unary(true));
    }
    return e;
  }

  // The operand of a sign is parsed without its filters, and the filters are then applied to the
  // signed value. So "-3|abs" is abs(-3) = 3 rather than -(abs(3)).
  ExprP unary(bool with_filter) {
    DepthGuard guard(depth_);
    ExprP e;
    if (at_op("-") || at_op("+")) {
      const bool neg = next().text == "-";
      e = make(neg ? Ek::Neg : Ek::Pos);
      e->a.push_back(unary(false));
    } else {
      e = primary();
    }
    e = postfix(std::move(e));
    if (with_filter) e = filters(std::move(e));
    return e;
  }

  ExprP primary() {
    const Token t = next();
    if (t.k == Tk::Name) {
      if (t.text == "true" || t.text == "True") return lit(Value::boolean(true));
      if (t.text == "false" || t.text == "False") return lit(Value::boolean(false));
      if (t.text == "none" || t.text == "None") return lit(Value::none());
      auto n = make(Ek::Name);
      n->name = t.text;
      return n;
    }
    if (t.k == Tk::Str) {
      // Neighbouring string literals are joined into one, as in Python: 'a' 'b' is "ab".
      std::string s = t.text;
      while (peek().k == Tk::Str) s += next().text;
      return lit(Value::str(std::move(s)));
    }
    if (t.k == Tk::Int) return lit(Value::integer(t.i));
    if (t.k == Tk::Float) return lit(Value::real(t.f));
    if (t.k == Tk::Op && t.text == "(") {
      // "()" is an empty tuple, "(x)" is just x, and a comma makes a tuple, so "(x,)" has one
      // item.
      if (at_op(")")) {
        ++ti_;
        auto tup = make(Ek::TupleLit);
        return tup;
      }
      ExprP e = expr();
      if (at_op(",")) {
        auto tup = make(Ek::TupleLit);
        tup->a.push_back(std::move(e));
        while (at_op(",")) {
          ++ti_;
          if (at_op(")")) break;
          tup->a.push_back(expr());
        }
        e = std::move(tup);
      }
      expect_op(")");
      return e;
    }
    if (t.k == Tk::Op && t.text == "[") {
      auto l = make(Ek::ListLit);
      while (!at_op("]")) {
        l->a.push_back(expr());
        if (!at_op(",")) break;
        ++ti_;
      }
      expect_op("]");
      return l;
    }
    if (t.k == Tk::Op && t.text == "{") {
      auto d = make(Ek::DictLit);
      while (!at_op("}")) {
        // Keys and values are pushed in turn into the same operand list; eval() reads them back in
        // steps of two.
        d->a.push_back(expr());
        expect_op(":");
        d->a.push_back(expr());
        if (!at_op(",")) break;
        ++ti_;
      }
      expect_op("}");
      return d;
    }
    error("unexpected '" + t.text + "'");
  }

  ExprP lit(Value v) {
    auto e = make(Ek::Lit);
    e->lit = std::move(v);
    return e;
  }

  // Appends to `a` behind what is already there, which is the callee of a call or the subject of a
  // filter or test. Arguments therefore begin at index 1 for all three. A keyword argument is told
  // by a name followed by "="; "==" is a token of its own and is not mistaken for it.
  void call_args(Expr& call) {
    expect_op("(");
    while (!at_op(")")) {
      if (at_op("*") || at_op("**")) unsupported("argument unpacking in a call");
      if (peek().k == Tk::Name && at_op("=", 1)) {
        std::string key = next().text;
        ++ti_;
        call.kw.emplace_back(std::move(key), expr());
      } else {
        call.a.push_back(expr());
      }
      if (!at_op(",")) break;
      ++ti_;
    }
    expect_op(")");
  }

  // Applies member access, subscripts and calls from left to right, each wrapping the expression
  // so far. A number after a point is an index, so "x.0" means the same as "x[0]".
  ExprP postfix(ExprP e) {
    for (;;) {
      if (at_op(".")) {
        ++ti_;
        const Token t = next();
        auto a = make(t.k == Tk::Int ? Ek::Item : Ek::Attr);
        a->a.push_back(std::move(e));
        if (t.k == Tk::Int) {
          a->a.push_back(lit(Value::integer(t.i)));
        } else if (t.k == Tk::Name) {
          a->name = t.text;
        } else {
          error("expected an attribute name");
        }
        e = std::move(a);
      } else if (at_op("[")) {
        ++ti_;
        ExprP parts[3];
        bool slice = false;
        // Up to three parts, each of which may be missing. For "x[1:]" the first turn takes 1 and
        // the colon, the second finds "]" and stops, leaving stop and step null. For "x[::2]" two
        // colons pass with no part and the third turn takes 2.
        for (int k = 0; k < 3; ++k) {
          if (!at_op(":") && !at_op("]")) parts[k] = expr();
          if (k < 2 && at_op(":")) {
            ++ti_;
            slice = true;
          } else {
            break;
          }
        }
        expect_op("]");
        auto s = make(slice ? Ek::Slice : Ek::Item);
        s->a.push_back(std::move(e));
        if (slice) {
          for (auto& p : parts) s->a.push_back(std::move(p));
        } else {
          if (!parts[0]) error("empty subscript");
          s->a.push_back(std::move(parts[0]));
        }
        e = std::move(s);
      } else if (at_op("(")) {
        auto c = make(Ek::Call);
        // Has to come before the move into the call node, which leaves `e` null.
        check_callee(*e);
        c->a.push_back(std::move(e));
        call_args(*c);
        e = std::move(c);
      } else {
        return e;
      }
    }
  }

  // Filters and tests bind to the operand before them and can be chained: "x|trim|length" wraps
  // twice. A call is accepted here as well, for a filter whose result is a function.
  ExprP filters(ExprP e) {
    for (;;) {
      if (at_op("|")) {
        ++ti_;
        std::string name = take_name();
        while (at_op(".")) {
          ++ti_;
          name += "." + take_name();
        }
        if (!known(kFilters, name)) unsupported("the filter '" + name + "'");
        auto f = make(Ek::Filter);
        f->name = name;
        f->a.push_back(std::move(e));
        if (at_op("(")) call_args(*f);
        e = std::move(f);
      } else if (at_name("is")) {
        ++ti_;
        auto t = make(Ek::Test);
        if (at_name("not")) {
          ++ti_;
          t->negate = true;
        }
        const Token nt = next();
        std::string name = nt.text;
        // Both spellings of the constants are accepted as tests, and the lower-case one is stored,
        // which is the one Interp::test() compares with.
        if (nt.k == Tk::Name && (name == "none" || name == "None")) name = "none";
        if (nt.k == Tk::Name && (name == "true" || name == "True")) name = "true";
        if (nt.k == Tk::Name && (name == "false" || name == "False")) name = "false";
        if (!known(kTests, name)) unsupported("the test '" + name + "'");
        t->name = name;
        t->a.push_back(std::move(e));
        if (at_op("(")) {
          call_args(*t);
        } else {
          const Token& p = peek();
          // A test may take one argument without parentheses, as in "x is divisibleby 3". The
          // words excluded continue the surrounding expression: in "x is defined and y" the "and"
          // is no argument. The argument is parsed without filters, so a filter after it applies
          // to the test's result.
          const bool arg = (p.k == Tk::Name && p.text != "else" && p.text != "or" && p.text != "and" &&
                            p.text != "if" && p.text != "is" && p.text != "not" && p.text != "in") ||
                           p.k == Tk::Str || p.k == Tk::Int || p.k == Tk::Float ||
                           (p.k == Tk::Op && (p.text == "[" || p.text == "{"));
          if (arg) t->a.push_back(postfix(primary()));
        }
        e = std::move(t);
      } else if (at_op("(")) {
        auto c = make(Ek::Call);
        check_callee(*e);
        c->a.push_back(std::move(e));
        call_args(*c);
        e = std::move(c);
      } else {
        return e;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Interpreter.

enum class Flow { Normal, Break, Continue };

// One scope of names. frames[0] holds the globals and the caller's variables, frames[1] the
// template's top-level names; loops and macros push more on top.
struct Frame {
  std::unordered_map<std::string, Value> vars;
};

// Everything that changes during one render. Values come from eval(), statements run through
// exec(), and text goes to the innermost entry of `outs`. Three separate bounds apply: steps for
// time, output for size, and work for values that are built but not printed.
struct Interp {
  const Limits& limits;
  std::vector<Frame> frames;  // frames[0] holds the globals
  std::vector<Text*> outs;    // output stack (macro bodies, block sets)
  std::size_t steps = 0;
  int depth = 0;
  std::size_t total_out = 0;

  explicit Interp(const Limits& l) : limits(l) {}

  std::size_t work = 0;  // bytes built by string and list operations
  const Node* at = nullptr;  // the statement last entered, named when rendering fails

  // Charged for each statement, loop round, call, filter and test. An expression's other parts are
  // not counted, as their number is fixed by the template's own length.
  void step() {
    if (++steps > limits.max_steps) fail("template rendering took too many steps");
  }

  // Building values costs time in proportion to their size: a bound on the
  // total keeps a loop that keeps copying a large value from running long.
  void cost(std::size_t bytes) {
    // The total does not go down when a value is dropped. With a max_output of 1,000,000 bytes, a
    // render may build or read 16,000,000 bytes in all, however short its output is.
    work += bytes;
    if (work > limits.max_output * 16) fail("template rendering built or read too much text");
  }
  // The size of a value as the cost of building or walking it.
  static std::size_t size_of(const Value& v) {
    // An estimate that looks at the top level alone, so it costs no walk: a list of 100 items
    // counts 1600 and a dict of 10 members 320, whatever they contain. Numbers and other scalars
    // count nothing.
    return v.t == T::Str ? v.text().size()
           : v.t == T::List ? v.l->size() * 16
           : (v.t == T::Dict || v.t == T::Ns) ? v.d->items.size() * 32
                                              : 0;
  }
  const Value& charge(const Value& v) {
    cost(size_of(v));
    return v;
  }

  // Text captured by a macro or a block set is counted here too, and again when its result is
  // printed, so passing text through several macros uses up the output bound faster than the final
  // text would.
  void emit(const Text& t) {
    total_out += t.s.size();
    if (total_out > limits.max_output) fail("template output is too large");
    outs.back()->add(t);
  }

  // The innermost scope wins. The pointer leads into a frame's map, so callers copy the value, or
  // finish with it, before that frame goes or the name is written again.
  const Value* lookup(const std::string& name) const {
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
      auto it = f->vars.find(name);
      if (it != f->vars.end()) return &it->second;
    }
    return nullptr;
  }

  // Writes to the innermost scope, without looking for the name further out. A variable set inside
  // a for loop is therefore gone after that round, while one set inside an if stays, because an if
  // opens no scope. Templates carry results out of loops in a namespace.
  void assign(const std::string& name, Value v) { frames.back().vars[name] = std::move(v); }

  // ---- expressions ----
  Value eval(const Expr& e);
  Value attr(const Value& obj, const std::string& name);
  Value item(const Value& obj, const Value& key);
  Value call(const Value& fn, Args& args);
  Value filter(const Expr& e);
  bool test(const std::string& name, const Value& v, const std::vector<Value>& args);
  Value binop(const std::string& op, const Value& a, const Value& b);
  bool compare(const std::string& op, const Value& a, const Value& b);

  // ---- statements ----
  Flow exec(const Body& body);
  Flow exec(const Node& n);
  Value call_macro(const Node& m, Args& args, const Node* caller);
};

// A list a template builds holds at most this many bytes, counted as its
// items really take them: each item is a value of its own, and an item
// made for the list (a character or a piece of a text) holds a text of its
// own too, so a list of a long text's characters costs far more than the
// text.
constexpr std::size_t kMaxBuiltListBytes = 32u << 20;
// An item that copies an existing value costs the Value itself; what it points to is shared and
// not counted again.
constexpr std::size_t kItemBytes = sizeof(Value);
// A value that holds a short text made for it: the value, its shared text
// and that text's control block and allocation.
constexpr std::size_t kNewTextItemBytes = sizeof(Value) + sizeof(Text) + 48;

// Divides instead of multiplying, so a huge `n` cannot overflow. If a Value takes 88 bytes,
// 33554432 / 88 allows 381300 items. Callers check before the list grows, or item by item while it
// does.
void check_items(std::size_t n, std::size_t item_bytes = kItemBytes) {
  if (n > kMaxBuiltListBytes / item_bytes) fail("template rendering built a list that is too long");
}

// The items a for loop or a list filter sees: the code points of a string, each with its own
// marks, the keys of a dict, or a copy of a list. An undefined value gives no items, so callers
// that want an error for it test beforehand. Namespaces, numbers and None are refused.
std::vector<Value> iterate(const Value& v) {
  switch (v.t) {
    case T::Undefined: return {};
    case T::Str: {
      std::vector<Value> out;
      const std::string& s = v.text();
      // A string has no more code points than bytes, so a short one needs no count. For a longer
      // one the exact number decides, since a text of multi-byte characters has far fewer items
      // than bytes.
      if (s.size() > kMaxBuiltListBytes / kNewTextItemBytes) check_items(cp_offsets(s).size() - 1, kNewTextItemBytes);
      for (std::size_t k = 0; k < s.size();) {
        std::size_t n = next_cp(s, k);
        out.push_back(Value::str(v.s->sub(k, n)));
        k = n;
      }
      return out;
    }
    case T::List: return *v.l;
    case T::Dict: {
      std::vector<Value> out;
      for (const auto& kv : v.d->items) out.push_back(kv.first);
      return out;
    }
    default: fail(std::string("'") + type_name(v) + "' object is not iterable");
  }
}

// Strings are counted in code points, not bytes: "é" has length 1.
std::int64_t length_of(const Value& v) {
  switch (v.t) {
    case T::Undefined: return 0;
    case T::Str: return static_cast<std::int64_t>(cp_count(v.text()));
    case T::List: return static_cast<std::int64_t>(v.l->size());
    case T::Dict: return static_cast<std::int64_t>(v.d->items.size());
    default: fail(std::string("object of type '") + type_name(v) + "' has no len()");
  }
}

// A keyword beats a positional argument, and the default is used when neither is there. Callers
// pass index 99 for arguments that are meant to be given by keyword.
Value kwarg(Args& a, std::size_t index, const char* name, Value def) {
  for (auto& [k, v] : a.kw)
    if (k == name) return v;
  if (index < a.pos.size()) return a.pos[index];
  return def;
}

// Refuses surplus and misspelt arguments, which kwarg() would silently ignore in favour of the
// default.
void check_args(const Args& a, std::size_t max_pos, std::initializer_list<const char*> names, const char* what) {
  if (a.pos.size() > max_pos) fail(std::string(what) + ": too many arguments");
  for (const auto& [k, v] : a.kw) {
    bool ok = false;
    for (const char* n : names) ok = ok || k == n;
    if (!ok) fail(std::string(what) + ": unexpected keyword argument '" + k + "'");
  }
}

// The reference leads into the value's own text, so the Value passed in has to outlive its use; a
// temporary would leave it dangling.
const std::string& need_str(const Value& v, const char* what) {
  if (v.t != T::Str) fail(std::string(what) + " needs a string, not " + type_name(v));
  return v.text();
}

// Booleans pass as 0 and 1. A float is refused even when it is whole, as Python does for indexes
// and counts.
std::int64_t need_int(const Value& v, const char* what) {
  if (v.t != T::Int && v.t != T::Bool) fail(std::string(what) + " needs an integer, not " + type_name(v));
  return as_int(v);
}

// Wraps a C++ function as a template value. `cost` is what each call is charged for reading, on
// top of the size of its result.
Value make_func(std::string name, std::function<Value(Interp&, Args&)> fn, std::size_t cost = 0) {
  Value v;
  v.t = T::Func;
  auto f = std::make_shared<Func>();
  f->name = std::move(name);
  f->call = std::move(fn);
  f->cost = cost;
  v.fn = std::move(f);
  return v;
}

// Python's str.split.
Value split_str(const Value& self, const Value* sep, std::int64_t maxsplit) {
  // Two modes. Without a separator, runs of white space split the text and no empty parts come
  // out: " a  b " gives "a" and "b". With one, each occurrence splits and empty parts are kept:
  // "a,,b" gives "a", "" and "b", and an empty text gives one empty part. Parts keep their marks,
  // as they are cut with sub().
  const Text& t = *self.s;
  const std::string& s = t.s;
  List parts;
  if (!sep || sep->t == T::None) {
    std::size_t k = 0;
    std::int64_t done = 0;
    auto skip = [&] {
      while (k < s.size() && py_space(cp_at(s, k))) k = next_cp(s, k);
    };
    skip();
    while (k < s.size()) {
      if (maxsplit >= 0 && done == maxsplit) {
        auto [b, e] = strip_bounds(s.substr(k), nullptr, false, true);
        parts.push_back(Value::str(t.sub(k + b, k + e)));
        return Value::list(std::move(parts));
      }
      std::size_t start = k;
      while (k < s.size() && !py_space(cp_at(s, k))) k = next_cp(s, k);
      check_items(parts.size() + 1, kNewTextItemBytes);
      parts.push_back(Value::str(t.sub(start, k)));
      ++done;
      skip();
    }
    return Value::list(std::move(parts));
  }
  const std::string& d = need_str(*sep, "split");
  if (d.empty()) fail("split: empty separator");
  std::size_t start = 0;
  std::int64_t done = 0;
  for (std::size_t at = s.find(d); at != std::string::npos && (maxsplit < 0 || done < maxsplit);
       at = s.find(d, start)) {
    // Room for two: the part about to be added and the rest of the text, which is added after the
    // loop in any case.
    check_items(parts.size() + 2, kNewTextItemBytes);
    parts.push_back(Value::str(t.sub(start, at)));
    start = at + d.size();
    ++done;
  }
  parts.push_back(Value::str(t.sub(start, s.size())));
  return Value::list(std::move(parts));
}

// The result's size is known before it is built: a replacement repeated at
// every character of a long text (or a long replacement repeated often)
// would otherwise grow with the square of the text before any bound saw it.
Value replace_str(const Value& self, const std::string& from, const Value& to_v, std::int64_t count,
                  std::size_t max_bytes) {
  const Text& to = *to_v.s;
  const Text& t = *self.s;
  std::size_t hits = 0;
  if (from.empty()) {
    // An empty search text matches at every boundary between code points: "ab" has the offsets 0,
    // 1 and 2, so replacing "" by "-" makes 3 insertions, "-a-b-".
    hits = cp_offsets(t.s).size();  // one before each code point and one at the end
  } else {
    for (std::size_t at = t.s.find(from); at != std::string::npos; at = t.s.find(from, at + from.size())) ++hits;
  }
  // A negative count means no limit. The number of hits is cut to the count before the size is
  // worked out, so a small count on a long text is not refused for replacements that will not
  // happen.
  if (count >= 0) hits = std::min(hits, static_cast<std::size_t>(count));
  // Texts and counts stay far below 2^32, so the products cannot overflow.
  const std::uint64_t size = std::uint64_t{t.s.size()} + std::uint64_t{hits} * to.s.size() -
                             std::uint64_t{hits} * from.size();
  // For "a.b.c" with "." replaced by "--" the size is 5 + 2 * 2 - 2 * 1 = 7, the length of
  // "a--b--c". The removed bytes are part of the text, so the subtraction does not go below zero.
  if (size > max_bytes) fail("template output is too large");
  Text out;
  std::int64_t done = 0;
  if (from.empty()) {
    // Python inserts the replacement between every code point.
    std::vector<std::size_t> at = cp_offsets(t.s);
    for (std::size_t k = 0; k + 1 < at.size(); ++k) {
      if (count < 0 || done < count) {
        out.add(to);
        ++done;
      }
      out.add(t.sub(at[k], at[k + 1]));
    }
    // The last insertion, after the final code point, still has to respect the count: with a count
    // of 2, "ab" becomes "-a-b".
    if (count < 0 || done < count) out.add(to);
    return Value::str(std::move(out));
  }
  std::size_t start = 0;
  // Pieces of the original and the replacement are both added with their own marks, so a request's
  // text put into a fixed one marks exactly its own bytes. The search goes on after the match, so
  // matches do not overlap.
  for (std::size_t at = t.s.find(from); at != std::string::npos && (count < 0 || done < count);
       at = t.s.find(from, start)) {
    out.add(t.sub(start, at));
    out.add(to);
    start = at + from.size();
    ++done;
  }
  out.add(t.sub(start, t.s.size()));
  return Value::str(std::move(out));
}

// A tuple or list means "any of these", as for Python's startswith. An empty list matches nothing,
// and an item that is not a string is an error once it is reached.
bool starts_or_ends(const std::string& s, const Value& arg, bool start, const char* what) {
  if (arg.t == T::List) {
    for (const Value& x : *arg.l)
      if (starts_or_ends(s, x, start, what)) return true;
    return false;
  }
  const std::string& p = need_str(arg, what);
  return start ? s.starts_with(p) : s.ends_with(p);
}

// Methods of strings, dicts and lists that templates call.
Value method(const Value& self, const std::string& name) {
  // Looks a method up and returns it as a function bound to a copy of `self`, which keeps the text
  // or mapping alive while the function exists. A name the type lacks gives an undefined value
  // rather than an error, so attr() can go on to look for a dict member.
  if (self.t == T::Str) {
    // The character class tests at the end of the function body have no check for unknown names. A
    // name added to kStrMethods without a branch would reach them and return true for any text
    // that is not empty.
    if (!known(kStrMethods, name)) return Value::undefined("'str object' has no attribute '" + name + "'");
    return make_func("str." + name, [self, name](Interp& in, Args& a) -> Value {
      const Text& t = *self.s;
      const std::string& s = t.s;
      if (name == "strip" || name == "lstrip" || name == "rstrip") {
        check_args(a, 1, {"chars"}, name.c_str());
        Value chars = kwarg(a, 0, "chars", Value::none());
        const std::string* set = chars.t == T::None ? nullptr : &need_str(chars, name.c_str());
        // lstrip leaves the right side alone and rstrip the left one; strip takes both. Cutting
        // with sub() keeps the marks of what remains.
        auto [b, e] = strip_bounds(s, set, name != "rstrip", name != "lstrip");
        return Value::str(t.sub(b, e));
      }
      if (name == "split") {
        check_args(a, 2, {"sep", "maxsplit"}, "split");
        Value sep = kwarg(a, 0, "sep", Value::none());
        Value max = kwarg(a, 1, "maxsplit", Value::integer(-1));
        return split_str(self, &sep, need_int(max, "split"));
      }
      if (name == "splitlines") {
        List parts;
        std::size_t start = 0;
        for (std::size_t k = 0; k < s.size(); ++k) {
          if (s[k] == '\n' || s[k] == '\r') {
            // Two, for this line and a possible last one without a line break. Text that ends with
            // a break gets no empty last line: "a\n" gives just "a".
            check_items(parts.size() + 2, kNewTextItemBytes);
            parts.push_back(Value::str(t.sub(start, k)));
            if (s[k] == '\r' && k + 1 < s.size() && s[k + 1] == '\n') ++k;
            start = k + 1;
          }
        }
        if (start < s.size()) parts.push_back(Value::str(t.sub(start, s.size())));
        return Value::list(std::move(parts));
      }
      if (name == "startswith" || name == "endswith") {
        if (a.pos.size() != 1 || !a.kw.empty()) fail(name + " takes one argument");
        return Value::boolean(starts_or_ends(s, a.pos[0], name == "startswith", name.c_str()));
      }
      if (name == "replace") {
        if (a.pos.size() < 2 || a.pos.size() > 3) fail("replace takes two or three arguments");
        const std::string& from = need_str(a.pos[0], "replace");
        need_str(a.pos[1], "replace");
        return replace_str(self, from, a.pos[1], a.pos.size() == 3 ? need_int(a.pos[2], "replace") : -1,
                           in.limits.max_output);
      }
      if (name == "upper" || name == "lower") return Value::str(derived(map_case(s, name == "upper"), t.tainted()));
      if (name == "title") return Value::str(derived(title_case(s), t.tainted()));
      if (name == "capitalize") {
        std::vector<std::size_t> at = cp_offsets(s);
        // One offset means an empty string, which has no first code point to raise.
        if (at.size() < 2) return self;
        return Value::str(derived(map_case(s.substr(0, at[1]), 1) + map_case(s.substr(at[1]), 0), t.tainted()));
      }
      if (name == "find" || name == "rfind" || name == "index" || name == "count") {
        if (a.pos.size() != 1) fail(name + " takes one argument here");
        const std::string& sub = need_str(a.pos[0], name.c_str());
        if (name == "count") {
          // The empty string is found before each code point and once at the end, so "ab" counts
          // 3, as in Python.
          if (sub.empty()) return Value::integer(static_cast<std::int64_t>(cp_count(s)) + 1);
          std::int64_t n = 0;
          // Goes on after each match, so matches do not overlap: "aaaa" holds "aa" twice, not
          // three times.
          for (std::size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
          return Value::integer(n);
        }
        std::size_t at = name == "rfind" ? s.rfind(sub) : s.find(sub);
        if (at == std::string::npos) {
          if (name == "index") fail("substring not found");
          return Value::integer(-1);
        }
        // The search works in bytes, while templates index by code point. In "éa" the letter a is
        // found at byte 2, and the one code point before it makes the answer 1.
        return Value::integer(static_cast<std::int64_t>(cp_count(s.substr(0, at))));
      }
      if (name == "join") {
        if (a.pos.size() != 1) fail("join takes one argument");
        const std::vector<Value> items = iterate(a.pos[0]);
        // Sized before it is built: a long separator between many items
        // grows with their product.
        std::uint64_t size = 0;
        // `size` is held to max_output inside the loop, so the subtraction in the separator check
        // after it cannot wrap. Items have to be strings, as in Python; the `join` filter converts
        // them instead.
        for (const Value& x : items) {
          size += need_str(x, "join").size();
          if (size > in.limits.max_output) fail("template output is too large");
        }
        if (!items.empty() && std::uint64_t{s.size()} * (items.size() - 1) > in.limits.max_output - size)
          fail("template output is too large");
        Text out;
        out.s.reserve(items.empty() ? 0 : size + s.size() * (items.size() - 1));
        bool first = true;
        for (const Value& x : items) {
          if (!first) out.add(t);
          first = false;
          out.add(*x.s);
        }
        return Value::str(std::move(out));
      }
      // The character class predicates.
      std::vector<unsigned> cps = tok::utf8_decode(s);
      if (cps.empty()) return Value::boolean(false);
      // isupper and islower ignore characters without case but need at least one with it: "A1" is
      // upper, "1" is neither. The other tests want every character to match, and an empty text
      // has already answered false.
      bool all = true, cased = false;
      for (unsigned c : cps) {
        const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        if (name == "isdigit") all = all && cat == UTF8PROC_CATEGORY_ND;
        if (name == "isspace") all = all && py_space(c);
        if (name == "isalpha") all = all && tok::is_letter(c);
        if (name == "isupper" || name == "islower") {
          if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LT) {
            cased = true;
            if (name == "islower") all = false;
          } else if (cat == UTF8PROC_CATEGORY_LL) {
            cased = true;
            if (name == "isupper") all = false;
          }
        }
      }
      if (name == "isupper" || name == "islower") return Value::boolean(all && cased);
      return Value::boolean(all);
    }, self.text().size());
  }
  if (self.t == T::Dict) {
    if (name == "items" || name == "keys" || name == "values") {
      // The list is made when the method is called, and later changes to the mapping do not show
      // in it. Pairs from items() are tuples, so that a loop can unpack them into two names.
      return make_func("dict." + name, [self, name](Interp&, Args& a) -> Value {
        if (!a.pos.empty() || !a.kw.empty()) fail(name + " takes no arguments");
        List out;
        for (const auto& [k, v] : self.d->items) {
          if (name == "items") out.push_back(Value::list({k, v}, true));
          else out.push_back(name == "keys" ? k : v);
        }
        return Value::list(std::move(out));
      });
    }
    if (name == "get") {
      // A missing key gives the second argument or None, not an undefined value, so a chained
      // access on the result reports NoneType instead of the missing key.
      return make_func("dict.get", [self](Interp&, Args& a) -> Value {
        if (a.pos.empty() || a.pos.size() > 2) fail("get takes one or two arguments");
        const Value* v = self.d->find(a.pos[0]);
        return v ? *v : a.pos.size() == 2 ? a.pos[1] : Value::none();
      });
    }
    // Fails as soon as the name is read, before any call. This comes ahead of the members, so a
    // dict with a key "update" has to be read as d['update'], which looks at the members first.
    if (known(kMutators, name)) fail("access to attribute '" + name + "' of 'dict' object is unsafe.");
    return Value::undefined("'dict object' has no attribute '" + name + "'");
  }
  if (self.t == T::List) {
    if (known(kMutators, name))
      fail("access to attribute '" + name + "' of '" + type_name(self) + "' object is unsafe.");
    if (name == "index" || name == "count") {
      // Items are compared with equal(), so 1 finds 1.0 and true. index stops at the first match
      // and fails without one; count goes through the whole list.
      return make_func("list." + name, [self, name](Interp&, Args& a) -> Value {
        if (a.pos.size() != 1) fail(name + " takes one argument");
        std::int64_t n = 0;
        for (std::size_t k = 0; k < self.l->size(); ++k) {
          if (!equal((*self.l)[k], a.pos[0])) continue;
          if (name == "index") return Value::integer(static_cast<std::int64_t>(k));
          ++n;
        }
        if (name == "index") fail("value is not in list");
        return Value::integer(n);
      });
    }
    return Value::undefined("'list object' has no attribute '" + name + "'");
  }
  return Value::undefined(std::string("'") + type_name(self) + " object' has no attribute '" + name + "'");
}

// What "x.name" means. On a dict a method wins over a member of the same name, so d.items is the
// method even if there is a key "items"; item() has it the other way round. A namespace has
// members but no methods. Reading from an undefined value is an error that gives the reason that
// value is undefined.
Value Interp::attr(const Value& obj, const std::string& name) {
  if (obj.t == T::Undefined) undefined_error(obj);
  if (obj.t == T::Ns) {
    const Value* v = obj.d->find(name);
    return v ? *v : Value::undefined("'Namespace object' has no attribute '" + name + "'");
  }
  Value m = method(obj, name);
  // Other types have nothing but methods. For a dict without such a method the members are tried,
  // and `m` is kept as the answer for a name found nowhere, since it already says what is missing.
  if (m.t != T::Undefined || obj.t != T::Dict) return m;
  const Value* v = obj.d->find(name);
  return v ? *v : m;
}

// Python index normalisation for a sequence of `n` items.
bool norm_index(std::int64_t& k, std::size_t n) {
  // Counts negative indexes from the end and writes the result back: with 3 items, -1 becomes 2,
  // while -4 becomes -1 and is refused. Because `k` is changed, messages take the index from the
  // original key.
  if (k < 0) k += static_cast<std::int64_t>(n);
  return k >= 0 && k < static_cast<std::int64_t>(n);
}

// What "x[key]" means. A dict member wins over a method here, and a missing string key falls back
// to attr(). An index outside a list or string gives an undefined value rather than an error, so
// `default` can deal with it.
Value Interp::item(const Value& obj, const Value& key) {
  if (obj.t == T::Undefined) undefined_error(obj);
  // Finding a code point means walking the whole string each time. Charging for it keeps a loop
  // that indexes a long text character by character within the work bound.
  if (obj.t == T::Str) cost(obj.text().size());
  if (obj.t == T::Dict || obj.t == T::Ns) {
    const Value* v = obj.d->find(key);
    if (v) return *v;
    if (key.t == T::Str && obj.t == T::Dict) return attr(obj, key.text());
    return Value::undefined(std::string("'dict object' has no attribute '") +
                            (key.t == T::Str ? key.text() : to_text(key).s) + "'");
  }
  if ((obj.t == T::List || obj.t == T::Str) && (key.t == T::Int || key.t == T::Bool)) {
    std::int64_t k = as_int(key);
    if (obj.t == T::List) {
      if (!norm_index(k, obj.l->size())) return Value::undefined(std::string(type_name(obj)) + " object has no element " + std::to_string(as_int(key)));
      return (*obj.l)[static_cast<std::size_t>(k)];
    }
    std::vector<std::size_t> at = cp_offsets(obj.text());
    if (!norm_index(k, at.size() - 1)) return Value::undefined("str object has no element " + std::to_string(as_int(key)));
    return Value::str(obj.s->sub(at[static_cast<std::size_t>(k)], at[static_cast<std::size_t>(k) + 1]));
  }
  // A string subscript on something other than a mapping reads an attribute, so x['upper'] gives
  // the same method as x.upper.
  if (key.t == T::Str) return attr(obj, key.text());
  return Value::undefined(std::string("'") + type_name(obj) + " object' has no element");
}

// Python's slicing for strings, by code point, and for lists. A missing part reaches this as None
// and takes its default, which depends on the direction of the step.
Value slice(const Value& obj, const Value& start, const Value& stop, const Value& stepv) {
  if (obj.t == T::Undefined) undefined_error(obj);
  auto opt = [](const Value& v, const char* what) -> std::optional<std::int64_t> {
    if (v.t == T::None || v.t == T::Undefined) return std::nullopt;
    return need_int(v, what);
  };
  std::int64_t step = opt(stepv, "slice").value_or(1);
  if (step == 0) fail("slice step cannot be zero");
  std::vector<std::size_t> at;
  std::size_t n = 0;
  if (obj.t == T::Str) {
    at = cp_offsets(obj.text());
    n = at.size() - 1;
  } else if (obj.t == T::List) {
    n = obj.l->size();
  } else {
    fail(std::string("'") + type_name(obj) + "' object is not subscriptable");
  }
  const auto len = static_cast<std::int64_t>(n);
  // Negative positions count from the end and then everything is clamped, so a slice beyond the
  // text is shorter rather than an error. Going backwards the lower limit is -1, since the stop
  // has to be able to lie before the first item: for five items [::-1] runs from 4 down to, and
  // without, -1.
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) -> std::int64_t {
    if (!v) return def;
    std::int64_t x = *v;
    if (x < 0) x += len;
    if (step > 0) return std::clamp<std::int64_t>(x, 0, len);
    return std::clamp<std::int64_t>(x, -1, len - 1);
  };
  std::int64_t b = clamp(opt(start, "slice"), step > 0 ? 0 : len - 1);
  std::int64_t e = clamp(opt(stop, "slice"), step > 0 ? len : -1);
  if (obj.t == T::Str && step == 1) {
    // A stop before the start means an empty result; sub() needs its end to be no smaller than its
    // beginning.
    if (e < b) e = b;
    return Value::str(obj.s->sub(at[static_cast<std::size_t>(b)], at[static_cast<std::size_t>(e)]));
  }
  List items;
  Text text;
  for (std::int64_t k = b; step > 0 ? k < e : k > e; k += step) {
    if (obj.t == T::List) {
      items.push_back((*obj.l)[static_cast<std::size_t>(k)]);
    } else {
      text.add(obj.s->sub(at[static_cast<std::size_t>(k)], at[static_cast<std::size_t>(k) + 1]));
    }
  }
  // A slice of a tuple stays a tuple, as in Python.
  return obj.t == T::List ? Value::list(std::move(items), obj.tuple) : Value::str(std::move(text));
}

// Returns -1, 0 or 1. Strings are ordered by bytes, which for UTF-8 is code point order; with a
// NaN neither comparison holds and the result is 0. Kinds that Python will not order against each
// other are an error, and an undefined value reports its own reason.
int order(const Value& a, const Value& b) {
  if (is_num(a) && is_num(b)) {
    if (a.t == T::Float || b.t == T::Float) {
      double x = as_double(a), y = as_double(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    return as_int(a) < as_int(b) ? -1 : as_int(a) > as_int(b) ? 1 : 0;
  }
  if (a.t == T::Str && b.t == T::Str) return a.text() < b.text() ? -1 : a.text() > b.text() ? 1 : 0;
  if (a.t == T::List && b.t == T::List) {
    for (std::size_t k = 0; k < a.l->size() && k < b.l->size(); ++k) {
      // Equal items are passed over before they are ordered, so lists that share items without an
      // order, such as None, can still be compared by what follows. If one list runs out, the
      // shorter one comes first.
      if (equal((*a.l)[k], (*b.l)[k])) continue;
      return order((*a.l)[k], (*b.l)[k]);
    }
    return a.l->size() < b.l->size() ? -1 : a.l->size() > b.l->size() ? 1 : 0;
  }
  if (a.t == T::Undefined) undefined_error(a);
  if (b.t == T::Undefined) undefined_error(b);
  fail(std::string("'<' not supported between instances of '") + type_name(a) + "' and '" + type_name(b) + "'");
}

// Substring search in a string, equal() over a list, key lookup in a mapping. An undefined
// container is an error here, although iterating over one yields nothing.
bool contains(const Value& container, const Value& x) {
  switch (container.t) {
    case T::Str:
      if (x.t != T::Str) fail("'in <string>' requires string as left operand");
      return container.text().find(x.text()) != std::string::npos;
    case T::List:
      for (const Value& v : *container.l)
        if (equal(v, x)) return true;
      return false;
    case T::Dict:
    case T::Ns: return container.d->find(x) != nullptr;
    case T::Undefined: undefined_error(container);
    default: fail(std::string("argument of type '") + type_name(container) + "' is not iterable");
  }
}

bool Interp::compare(const std::string& op, const Value& a, const Value& b) {
  // Charged before the work, as equality and membership may read both sides in full.
  cost(size_of(a) + size_of(b));
  if (op == "==") return equal(a, b);
  if (op == "!=") return !equal(a, b);
  if (op == "in") return contains(b, a);
  if (op == "notin") return !contains(b, a);
  const int c = order(a, b);
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  // What is left is ">=": the parser and the table in test() pass no other operator.
  return c >= 0;
}

// Runs one of the overflow-checking builtins, which return true when the result does not fit.
// Python's integers grow without limit; here a result beyond 64 bits is an error instead of a
// wrong number.
template <typename Op>
std::int64_t checked(Op op, std::int64_t x, std::int64_t y) {
  std::int64_t r = 0;
  if (op(x, y, &r)) fail("integer result too large");
  return r;
}

Value Interp::binop(const std::string& op, const Value& a, const Value& b) {
  // Stands before the tests for undefined values because "~" turns both sides into text, and an
  // undefined one into nothing: "'a' ~ missing" is "a", while "'a' + missing" fails.
  if (op == "~") {
    Text t = to_text(a);
    const Text tail = to_text(b);
    if (t.s.size() + tail.s.size() > limits.max_output) fail("template output is too large");
    t.add(tail);
    return Value::str(std::move(t));
  }
  if (a.t == T::Undefined) undefined_error(a);
  if (b.t == T::Undefined) undefined_error(b);
  if (op == "+") {
    if (a.t == T::Str && b.t == T::Str) {
      if (a.s->s.size() + b.s->s.size() > limits.max_output) fail("template output is too large");
      Text t = *a.s;
      t.add(*b.s);
      return Value::str(std::move(t));
    }
    // A list and a tuple do not add up, as in Python: the pair falls through to the operand error
    // further down.
    if (a.t == T::List && b.t == T::List && a.tuple == b.tuple) {
      check_items(a.l->size() + b.l->size());
      List l = *a.l;
      l.insert(l.end(), b.l->begin(), b.l->end());
      return Value::list(std::move(l), a.tuple);
    }
  }
  if (op == "*" && ((a.t == T::Str || a.t == T::List) && (b.t == T::Int || b.t == T::Bool))) {
    const std::int64_t n = std::max<std::int64_t>(0, as_int(b));
    const std::size_t unit = a.t == T::Str ? a.text().size() : a.l->size();
    // Compares by division, since the product of count and length could overflow. A negative count
    // has been raised to 0 above and gives an empty result.
    if (n > 0 && unit > 0 && static_cast<std::size_t>(n) > limits.max_output / unit)
      fail("template output is too large");
    // Within the byte bound just checked, so the product cannot overflow.
    if (a.t == T::List) check_items(static_cast<std::size_t>(n) * unit);
    if (a.t == T::Str) {
      Text t;
      for (std::int64_t k = 0; k < n; ++k) t.add(*a.s);
      return Value::str(std::move(t));
    }
    List l;
    for (std::int64_t k = 0; k < n; ++k) l.insert(l.end(), a.l->begin(), a.l->end());
    return Value::list(std::move(l), a.tuple);
  }
  // Puts the sequence first and starts over, so "3 * 'ab'" works like "'ab' * 3". The second call
  // is taken by the branch above, so this happens once.
  if (op == "*" && (b.t == T::Str || b.t == T::List) && (a.t == T::Int || a.t == T::Bool)) return binop(op, b, a);
  if (op == "%" && a.t == T::Str) fail("template uses string formatting with '%', which this server cannot render");
  if (!is_num(a) || !is_num(b))
    fail("unsupported operand type(s) for " + op + ": '" + type_name(a) + "' and '" + type_name(b) + "'");
  const bool real = a.t == T::Float || b.t == T::Float;
  // Division gives a float even for two integers: 4 / 2 is 2.0 and prints as such.
  if (op == "/") {
    if (as_double(b) == 0) fail("division by zero");
    return Value::real(as_double(a) / as_double(b));
  }
  if (real) {
    double x = as_double(a), y = as_double(b);
    if (op == "+") return Value::real(x + y);
    if (op == "-") return Value::real(x - y);
    if (op == "*") return Value::real(x * y);
    if (op == "**") return Value::real(std::pow(x, y));
    if (y == 0) fail("float division by zero");
    if (op == "//") return Value::real(std::floor(x / y));
    double m = std::fmod(x, y);
    // fmod takes the sign of the dividend, Python's "%" that of the divisor. For -7.5 % 2 fmod
    // gives -1.5, and adding 2 gives 0.5.
    if (m != 0 && ((m < 0) != (y < 0))) m += y;
    return Value::real(m);
  }
  std::int64_t x = as_int(a), y = as_int(b);
  auto add = [](std::int64_t p, std::int64_t q, std::int64_t* r) { return __builtin_add_overflow(p, q, r); };
  auto sub = [](std::int64_t p, std::int64_t q, std::int64_t* r) { return __builtin_sub_overflow(p, q, r); };
  auto mul = [](std::int64_t p, std::int64_t q, std::int64_t* r) { return __builtin_mul_overflow(p, q, r); };
  if (op == "+") return Value::integer(checked(add, x, y));
  if (op == "-") return Value::integer(checked(sub, x, y));
  if (op == "*") return Value::integer(checked(mul, x, y));
  if (op == "**") {
    // A negative power of an integer is a fraction, so the result is a float: 2 ** -1 is 0.5.
    if (y < 0) return Value::real(std::pow(static_cast<double>(x), static_cast<double>(y)));
    std::int64_t acc = 1;
    for (std::int64_t k = 0; k < y; ++k) {
      if (__builtin_mul_overflow(acc, x, &acc)) fail("integer result too large");
      if (acc == 0 || acc == 1) break;
    }
    return Value::integer(acc);
  }
  if (y == 0) fail("integer division or modulo by zero");
  // The one quotient of two 64-bit integers that does not fit. It has to be caught before the
  // division, where it would be undefined behaviour.
  if (x == std::numeric_limits<std::int64_t>::min() && y == -1) fail("integer result too large");
  std::int64_t q = x / y, m = x % y;
  // C++ rounds towards zero, Python downwards. For -7 and 2, C++ gives quotient -3 and remainder
  // -1; the correction makes them -4 and 1, and -4 * 2 + 1 is -7 again.
  if (m != 0 && ((m < 0) != (y < 0))) {
    q -= 1;
    m += y;
  }
  return Value::integer(op == "//" ? q : m);
}

// Answers "v is name(args)". It is also called by select, reject and their attribute forms, with
// test names that come from template values.
bool Interp::test(const std::string& name, const Value& v, const std::vector<Value>& args) {
  // Fails when a test that needs an argument was written without one. The reference is into
  // `args`, which outlives the call.
  auto arg = [&](std::size_t k) -> const Value& {
    if (k >= args.size()) fail("test '" + name + "' needs an argument");
    return args[k];
  };
  if (name == "defined") return v.t != T::Undefined;
  if (name == "undefined") return v.t == T::Undefined;
  if (name == "none") return v.t == T::None;
  if (name == "boolean") return v.t == T::Bool;
  if (name == "true") return v.t == T::Bool && v.b;
  if (name == "false") return v.t == T::Bool && !v.b;
  if (name == "integer") return v.t == T::Int;
  if (name == "float") return v.t == T::Float;
  if (name == "number") return is_num(v);
  if (name == "string") return v.t == T::Str;
  if (name == "mapping") return v.t == T::Dict;
  if (name == "iterable") return v.t == T::Str || v.t == T::List || v.t == T::Dict || v.t == T::Undefined;
  if (name == "sequence") return v.t == T::Str || v.t == T::List || v.t == T::Dict || v.t == T::Undefined;
  if (name == "callable") return v.t == T::Func;
  if (name == "odd" || name == "even") {
    const std::int64_t n = need_int(v, name.c_str());
    // Compares with zero rather than one, because the remainder of a negative odd number is -1 in
    // C++.
    return (n % 2 != 0) == (name == "odd");
  }
  if (name == "divisibleby") {
    const std::int64_t d = need_int(arg(0), "divisibleby");
    if (d == 0) fail("integer division or modulo by zero");
    return need_int(v, "divisibleby") % d == 0;
  }
  if (name == "lower" || name == "upper") {
    Value s = Value::str(to_text(v));
    Args none;
    return truthy(call(method(s, name == "lower" ? "islower" : "isupper"), none));
  }
  if (name == "sameas") {
    const Value& o = arg(0);
    if (v.t != o.t) return false;
    if (v.t == T::None || v.t == T::Undefined) return true;
    if (v.t == T::Bool) return v.b == o.b;
    if (v.t == T::List) return v.l == o.l;
    if (v.t == T::Dict || v.t == T::Ns) return v.d == o.d;
    return false;
  }
  if (name == "in") return contains(arg(0), v);
  if (name == "filter") return known(kFilters, need_str(v, "filter"));
  if (name == "test") return known(kTests, need_str(v, "test"));
  // Maps the spelled-out names and the operators to the operators that compare() knows, so a test
  // follows the same rules, and is charged the same, as the comparison written out.
  static const std::vector<std::pair<std::string, std::string>> kCmp = {
      {"eq", "=="}, {"equalto", "=="}, {"==", "=="}, {"ne", "!="}, {"!=", "!="}, {"lt", "<"}, {"<", "<"},
      {"le", "<="}, {"<=", "<="}, {"gt", ">"}, {">", ">"}, {"ge", ">="}, {">=", ">="}};
  for (const auto& [n, op] : kCmp)
    if (n == name) return compare(op, v, arg(0));
  fail("unknown test '" + name + "'");
}

// The single way into every function, method and macro, so that no call escapes the bounds: what
// it will read is charged before it runs, and the size of its result after.
Value Interp::call(const Value& fn, Args& args) {
  if (fn.t == T::Undefined) undefined_error(fn);
  if (fn.t != T::Func) fail(std::string("'") + type_name(fn) + "' object is not callable");
  step();
  cost(fn.fn->cost);
  Value r = fn.fn->call(*this, args);
  charge(r);
  return r;
}

// The value at a dotted attribute path, as Jinja's attribute filters read it.
Value attr_path(Interp& in, const Value& v, const std::string& path) {
  // Follows a path such as "message.0.role" one part at a time. A part made of digits becomes an
  // integer, so it indexes a list instead of naming a member.
  Value cur = v;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    Value key = Value::str(part);
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      key = Value::integer(std::stoll(part));
    // An undefined value on the way ends the path and is returned, since item() would raise an
    // error for it. This lets `map` put its default in place of a missing member.
    if (cur.t == T::Undefined) return cur;
    cur = in.item(cur, key);
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// Case is ignored by default, as in Jinja, by comparing lowered text. The key is used for
// comparing alone; the item itself goes to the result unchanged.
Value sort_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.t == T::Str) return Value::str(map_case(v.text(), 0));
  return v;
}

// Evaluates the subject and the arguments and then picks the filter by name. The subject is
// charged here because most filters read all of it; the result is charged by eval(). An undefined
// subject is let through, as `default` has to see it.
Value Interp::filter(const Expr& e) {
  const std::string& name = e.name;
  Value v = eval(*e.a[0]);
  Args a;
  for (std::size_t k = 1; k < e.a.size(); ++k) a.pos.push_back(eval(*e.a[k]));
  for (const auto& [k, x] : e.kw) a.kw.emplace_back(k, eval(*x));
  step();
  charge(v);
  if (name == "safe" || name == "e" || name == "escape") {
    check_args(a, 0, {}, name.c_str());
    return name == "safe" ? v : Value::str(to_text(v));
  }
  if (name == "tojson") {
    check_args(a, 1, {"indent", "separators", "sort_keys", "ensure_ascii"}, "tojson");
    JsonStyle st;
    Value indent = kwarg(a, 0, "indent", Value::none());
    if (indent.t == T::Int) {
      st.has_indent = true;
      // An integer gives that many spaces, held to 0 to 64; a negative one still breaks lines,
      // with no indent. A string is repeated once for each level instead.
      st.indent = std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(indent.i, 0, 64)), ' ');
    } else if (indent.t == T::Str) {
      st.has_indent = true;
      st.indent = indent.text();
    } else if (indent.t != T::None) {
      fail("tojson: indent must be an integer or a string");
    }
    // With line breaks the space after a comma would trail at the end of each line, so json.dumps
    // leaves it out. Separators given by the template are read after this and replace it.
    if (st.has_indent) st.item_sep = ",";
    Value seps = kwarg(a, 99, "separators", Value::none());
    if (seps.t == T::List && seps.l->size() == 2) {
      st.item_sep = need_str((*seps.l)[0], "tojson separators");
      st.key_sep = need_str((*seps.l)[1], "tojson separators");
    } else if (seps.t != T::None) {
      fail("tojson: separators must be a pair of strings");
    }
    st.sort_keys = truthy(kwarg(a, 99, "sort_keys", Value::boolean(false)));
    st.ensure_ascii = truthy(kwarg(a, 99, "ensure_ascii", Value::boolean(false)));
    std::string out;
    bool tainted = false;
    std::size_t at_least = 0;
    // A text that is too large is found by counting, before memory is spent on it. json_into()
    // keeps its own check, as this count leaves out what escaping adds.
    json_size_at_least(v, st, 0, limits.max_output, at_least);
    if (at_least > limits.max_output) fail("tojson: the text is too large (template output is too large)");
    json_into(v, out, st, 0, tainted, limits.max_output);
    return Value::str(derived(std::move(out), tainted));
  }
  if (name == "length" || name == "count") {
    check_args(a, 0, {}, name.c_str());
    return Value::integer(length_of(v));
  }
  if (name == "string") return Value::str(to_text(v));
  if (name == "trim") {
    check_args(a, 1, {"chars"}, "trim");
    Value chars = kwarg(a, 0, "chars", Value::none());
    Text t = to_text(v);
    auto [b, en] = strip_bounds(t.s, chars.t == T::None ? nullptr : &need_str(chars, "trim"), true, true);
    return Value::str(t.sub(b, en));
  }
  if (name == "upper" || name == "lower") {
    Text t = to_text(v);
    return Value::str(derived(map_case(t.s, name == "upper"), t.tainted()));
  }
  if (name == "title") {
    Text t = to_text(v);
    return Value::str(derived(title_case(t.s), t.tainted()));
  }
  if (name == "capitalize") {
    // Reuses the string method, so filter and method cannot drift apart; the filter's own part is
    // to turn any value into text first.
    Value s = Value::str(to_text(v));
    Args none;
    return call(method(s, "capitalize"), none);
  }
  if (name == "replace") {
    // The same as the string method, except that the subject and both texts may be of any kind and
    // are converted.
    if (a.pos.size() < 2 || a.pos.size() > 3) fail("replace takes two or three arguments");
    Value s = Value::str(to_text(v));
    Value to = Value::str(to_text(a.pos[1]));
    return replace_str(s, to_text(a.pos[0]).s, to, a.pos.size() == 3 ? need_int(a.pos[2], "replace") : -1,
                       limits.max_output);
  }
  if (name == "wordcount") return Value::integer(length_of(split_str(Value::str(to_text(v)), nullptr, -1)));
  if (name == "join") {
    check_args(a, 2, {"d", "attribute"}, "join");
    Text sep = to_text(kwarg(a, 0, "d", Value::str(std::string())));
    Value attribute = kwarg(a, 1, "attribute", Value::none());
    // The items' texts are sized, with a separator between each two, before
    // the result is built.
    std::vector<Text> texts;
    std::size_t size = 0;
    // Every item is converted to text first, and the total, separators included, is held to the
    // output bound as it grows. `size` does not exceed max_output, so the subtraction in the check
    // cannot wrap.
    for (const Value& x : iterate(v)) {
      step();
      texts.push_back(to_text(attribute.t == T::None ? x : attr_path(*this, x, to_text(attribute).s)));
      const std::size_t more = texts.back().s.size() + (texts.size() > 1 ? sep.s.size() : 0);
      if (more > limits.max_output - size) fail("template output is too large");
      size += more;
    }
    Text out;
    out.s.reserve(size);
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (k > 0) out.add(sep);
      out.add(texts[k]);
    }
    return Value::str(std::move(out));
  }
  if (name == "list") return Value::list(iterate(v));
  if (name == "first" || name == "last") {
    std::vector<Value> items = iterate(v);
    // Undefined rather than an error, so that "x|first|default('none')" works on an empty list.
    if (items.empty()) return Value::undefined("No " + name + " item, sequence was empty.");
    return name == "first" ? items.front() : items.back();
  }
  if (name == "default" || name == "d") {
    check_args(a, 2, {"default_value", "boolean"}, "default");
    Value def = kwarg(a, 0, "default_value", Value::str(std::string()));
    const bool boolean = truthy(kwarg(a, 1, "boolean", Value::boolean(false)));
    // Replaces an undefined subject. Empty or zero values are replaced as well when the second
    // argument is true: "''|default('x')" stays empty, "''|default('x', true)" gives "x".
    if (v.t == T::Undefined || (boolean && !truthy(v))) return def;
    return v;
  }
  if (name == "items") {
    if (v.t == T::Undefined) return Value::list({});
    if (v.t != T::Dict) fail("items needs a mapping");
    Args none;
    return call(method(v, "items"), none);
  }
  if (name == "dictsort") {
    check_args(a, 3, {"case_sensitive", "by", "reverse"}, "dictsort");
    if (v.t != T::Dict) fail("dictsort needs a mapping");
    const bool cs = truthy(kwarg(a, 0, "case_sensitive", Value::boolean(false)));
    const std::string by = to_text(kwarg(a, 1, "by", Value::str(std::string("key")))).s;
    const bool rev = truthy(kwarg(a, 2, "reverse", Value::boolean(false)));
    List items;
    for (const auto& [k, x] : v.d->items) items.push_back(Value::list({k, x}, true));
    const std::size_t pos = by == "value" ? 1 : 0;
    // Reversing turns the comparison round instead of the finished list, so members with equal
    // keys keep their original order in both directions, as in Python.
    std::stable_sort(items.begin(), items.end(), [&](const Value& p, const Value& q) {
      const int c = order(sort_key((*p.l)[pos], cs), sort_key((*q.l)[pos], cs));
      return rev ? c > 0 : c < 0;
    });
    return Value::list(std::move(items));
  }
  if (name == "reverse") {
    if (v.t == T::Str) {
      std::vector<std::size_t> at = cp_offsets(v.text());
      Text out;
      // Goes backwards by code point, as reversing bytes would break multi-byte characters. Each
      // one is cut with sub() and so brings its marks along.
      for (std::size_t k = at.size() - 1; k > 0; --k) out.add(v.s->sub(at[k - 1], at[k]));
      return Value::str(std::move(out));
    }
    std::vector<Value> items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  if (name == "sort" || name == "unique" || name == "max" || name == "min") {
    check_args(a, name == "sort" ? 3 : 2, {"reverse", "case_sensitive", "attribute"}, name.c_str());
    const bool rev = name == "sort" && truthy(kwarg(a, 0, "reverse", Value::boolean(false)));
    // `sort` takes `reverse` as its first positional argument, the other three have no such
    // argument. The offset moves the rest along: sort(true) sorts downwards, unique(true) makes
    // the comparison respect case.
    const std::size_t off = name == "sort" ? 1 : 0;
    const bool cs = truthy(kwarg(a, off, "case_sensitive", Value::boolean(false)));
    Value attribute = kwarg(a, off + 1, "attribute", Value::none());
    std::vector<Value> items = iterate(v);
    auto key = [&](const Value& x) {
      return sort_key(attribute.t == T::None ? x : attr_path(*this, x, to_text(attribute).s), cs);
    };
    if (name == "unique") {
      // Keeps the first item for each key, and the item rather than the key: ['A', 'a', 'b'] gives
      // ['A', 'b'] when case is ignored. Keys are compared with each other by equal(), so items of
      // any kind work.
      List out;
      std::vector<Value> seen;
      for (const Value& x : items) {
        step();
        Value k = key(x);
        bool dup = false;
        for (const Value& s : seen) {
          // The search grows with the square of the list, so every comparison counts as a step and
          // a long list meets the step bound.
          step();
          dup = dup || equal(s, k);
        }
        if (dup) continue;
        seen.push_back(k);
        out.push_back(x);
      }
      return Value::list(std::move(out));
    }
    if (name == "max" || name == "min") {
      if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
      // A later item replaces the best one only if it is strictly better, so the first of several
      // equal items is returned.
      std::size_t best = 0;
      for (std::size_t k = 1; k < items.size(); ++k) {
        const int c = order(key(items[k]), key(items[best]));
        if (name == "max" ? c > 0 : c < 0) best = k;
      }
      return items[best];
    }
    std::stable_sort(items.begin(), items.end(), [&](const Value& p, const Value& q) {
      const int c = order(key(p), key(q));
      return rev ? c > 0 : c < 0;
    });
    return Value::list(std::move(items));
  }
  if (name == "selectattr" || name == "rejectattr" || name == "select" || name == "reject") {
    // The four filters differ in two ways, both read from the name: whether an attribute of the
    // item is tested or the item itself, and whether a match keeps or drops it.
    const bool by_attr = name.ends_with("attr");
    const bool keep_if = name.starts_with("select");
    std::size_t k = 0;
    std::string path;
    if (by_attr) {
      if (a.pos.empty()) fail(name + " needs an attribute name");
      path = to_text(a.pos[k++]).s;
    }
    std::string test_name;
    std::vector<Value> targs;
    // The arguments are an attribute path for the attribute forms, then a test, then that test's
    // own arguments. selectattr('role', 'equalto', 'user') tests item.role with 'equalto' and
    // 'user'; without a test the value just has to be true.
    if (k < a.pos.size()) {
      test_name = to_text(a.pos[k++]).s;
      if (!known(kTests, test_name)) fail("unknown test '" + test_name + "'");
      targs.assign(a.pos.begin() + static_cast<long>(k), a.pos.end());
    }
    List out;
    for (const Value& x : iterate(v)) {
      step();
      Value subject = by_attr ? attr_path(*this, x, path) : x;
      const bool ok = test_name.empty() ? truthy(subject) : test(test_name, subject, targs);
      if (ok == keep_if) out.push_back(x);
    }
    return Value::list(std::move(out));
  }
  if (name == "map") {
    List out;
    Value attribute = kwarg(a, 99, "attribute", Value::none());
    // Two forms: with an `attribute` keyword the members are collected, else the first argument
    // names a filter to apply to each item.
    if (attribute.t != T::None) {
      bool has_def = false;
      Value def;
      for (auto& [kk, x] : a.kw)
        if (kk == "default") {
          has_def = true;
          def = x;
        }
      for (const Value& x : iterate(v)) {
        step();
        Value got = attr_path(*this, x, to_text(attribute).s);
        // The default replaces a member that is missing, not one that is None or empty.
        out.push_back(has_def && got.t == T::Undefined ? def : got);
      }
      return Value::list(std::move(out));
    }
    if (a.pos.empty()) fail("map needs a filter name or an attribute");
    const std::string fname = to_text(a.pos[0]).s;
    // `map` inside `map` is refused, so applying a filter by name goes one level deep and does not
    // recurse further.
    if (!known(kFilters, fname) || fname == "map") fail("map: unsupported filter '" + fname + "'");
    for (const Value& x : iterate(v)) {
      // Builds a small filter expression for each item, with the item and the remaining positional
      // arguments as literals, and runs it through this same method. The inner filter thus gets
      // its usual checks and its step.
      Expr fe;
      fe.k = Ek::Filter;
      fe.name = fname;
      auto subject = std::make_unique<Expr>();
      subject->k = Ek::Lit;
      subject->lit = x;
      fe.a.push_back(std::move(subject));
      for (std::size_t k = 1; k < a.pos.size(); ++k) {
        // The node's kind is left at its default, which is a literal.
        auto p = std::make_unique<Expr>();
        p->lit = a.pos[k];
        fe.a.push_back(std::move(p));
      }
      out.push_back(filter(fe));
    }
    return Value::list(std::move(out));
  }
  if (name == "attr") {
    if (a.pos.size() != 1) fail("attr takes one argument");
    return attr(v, to_text(a.pos[0]).s);
  }
  if (name == "int" || name == "float") {
    const bool is_int = name == "int";
    Value def = kwarg(a, 0, "default", is_int ? Value::integer(0) : Value::real(0.0));
    if (is_num(v)) {
      if (!is_int) return Value::real(as_double(v));
      if (v.t != T::Float) return Value::integer(as_int(v));
      // The cast to a 64-bit integer is undefined beyond its range. The limit is a little below
      // 2^63, which is about 9.223e18, so every value that passes can be converted.
      if (!std::isfinite(v.f) || std::fabs(v.f) >= 9.2e18) return def;
      return Value::integer(static_cast<std::int64_t>(std::trunc(v.f)));
    }
    if (v.t != T::Str) return def;
    auto [b, en] = strip_bounds(v.text(), nullptr, true, true);
    std::string s;
    // Python accepts underscores between digits in numbers given as text, so "1_000" converts to
    // 1000. Here they are removed wherever they stand.
    for (char c : v.text().substr(b, en - b))
      if (c != '_') s += c;
    if (s.empty()) return def;
    if (is_int) {
      std::int64_t n = 0;
      // from_chars does not accept a leading plus, so it is skipped here; a minus it reads itself.
      const char* p = s.data() + (s[0] == '+' ? 1 : 0);
      auto r = std::from_chars(p, s.data() + s.size(), n);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Value::integer(n);
    }
    char* end = nullptr;
    // Text that is not a whole integer is tried as a float, which `int` then cuts towards zero:
    // "3.9" gives 3 and "1e3" gives 1000. Anything left over after the number, as in "12abc",
    // gives the default.
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return def;
    if (!is_int) return Value::real(d);
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
    return Value::integer(static_cast<std::int64_t>(std::trunc(d)));
  }
  if (name == "abs") {
    if (v.t == T::Float) return Value::real(std::fabs(v.f));
    std::int64_t n = need_int(v, "abs");
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (n == std::numeric_limits<std::int64_t>::min()) fail("integer result too large");
    return Value::integer(n < 0 ? -n : n);
  }
  if (name == "round") {
    check_args(a, 2, {"precision", "method"}, "round");
    const std::int64_t prec = need_int(kwarg(a, 0, "precision", Value::integer(0)), "round");
    const std::string how = to_text(kwarg(a, 1, "method", Value::str(std::string("common")))).s;
    if (!is_num(v)) fail("round needs a number");
    // Rounds by scaling: 127 with precision -1 becomes 12.7, then 13, then 130. The precision is
    // held to 300 either way so that the scale is neither zero nor infinite.
    const double scale = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(prec, -300, 300)));
    const double x = as_double(v) * scale;
    // In the usual rounding mode nearbyint takes halves to the even neighbour, as Python's round()
    // does: 2.5 gives 2 and 3.5 gives 4. The result is a float even for an integer subject, so 42
    // gives 42.0.
    double r = how == "ceil" ? std::ceil(x) : how == "floor" ? std::floor(x) : std::nearbyint(x);
    if (how != "common" && how != "ceil" && how != "floor") fail("round: method must be common, ceil or floor");
    return Value::real(r / scale);
  }
  if (name == "sum") {
    Value total = kwarg(a, 1, "start", Value::integer(0));
    Value attribute = kwarg(a, 0, "attribute", Value::none());
    for (const Value& x : iterate(v)) {
      step();
      // Adds with the "+" of the language, so integers stay integers, overflow is refused, and a
      // string among the numbers is an operand error.
      total = binop("+", total, attribute.t == T::None ? x : attr_path(*this, x, to_text(attribute).s));
    }
    return total;
  }
  if (name == "indent") {
    check_args(a, 3, {"width", "first", "blank"}, "indent");
    Value width = kwarg(a, 0, "width", Value::integer(4));
    const bool first = truthy(kwarg(a, 1, "first", Value::boolean(false)));
    const bool blank = truthy(kwarg(a, 2, "blank", Value::boolean(false)));
    // A string is used as the indent as it stands, with its marks; a number is held to 0 to 256
    // spaces.
    Text ind = width.t == T::Str ? *width.s
                                 : derived(std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(
                                                           need_int(width, "indent"), 0, 256)),
                                                       ' '),
                                           false);
    Text s = to_text(v);
    // As in Jinja, the extra line feed makes sure there is at least one line and that a final line
    // break survives: "a\n" becomes "a\n\n", which splits into "a" and "", and joins to "a\n"
    // again.
    s.add("\n");
    // Python's splitlines on the text plus the newline Jinja appends.
    std::vector<Text> lines;
    std::size_t start = 0;
    const std::string& str = s.s;
    for (std::size_t k = 0; k < str.size();) {
      const unsigned c = cp_at(str, k);
      const std::size_t nk = next_cp(str, k);
      const bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
                       c == 0x2028 || c == 0x2029;
      if (!brk) {
        k = nk;
        continue;
      }
      lines.push_back(s.sub(start, k));
      // Steps over a "\r\n" pair as one break, so it does not produce an empty line between the
      // two.
      k = (c == '\r' && nk < str.size() && str[nk] == '\n') ? nk + 1 : nk;
      start = k;
    }
    if (start < str.size()) lines.push_back(s.sub(start, str.size()));
    // Each line may take the indent (a text of any length): sized first.
    if (ind.s.size() > 0 && (lines.size() + 1) > (limits.max_output - std::min(limits.max_output, s.s.size())) / ind.s.size())
      fail("template output is too large");
    Text out;
    // With `blank`, empty lines are indented as well; otherwise just lines with text are. By
    // default "a\n\nb" becomes "a", an empty line and "    b". The first line is left alone in
    // both cases.
    if (blank) {
      for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) {
          out.add("\n");
          out.add(ind);
        }
        out.add(lines[k]);
      }
    } else if (!lines.empty()) {
      out.add(lines[0]);
      for (std::size_t k = 1; k < lines.size(); ++k) {
        out.add("\n");
        if (!lines[k].s.empty()) out.add(ind);
        out.add(lines[k]);
      }
    }
    // Puts the indent before the first line too, by starting a new text from it, since Text can
    // only grow at its end.
    if (first) {
      Text t = ind;
      t.add(out);
      out = std::move(t);
    }
    return Value::str(std::move(out));
  }
  if (name == "batch") fail("template uses the filter 'batch', which this server cannot render");
  fail("template uses the filter '" + name + "', which this server cannot render");
}

// Computes one expression. Operands are evaluated before the operation, except where the language
// leaves some out: conditionals, `and`, `or` and chained comparisons. Recursion is bounded by the
// nesting limit the parser kept for most nested forms.
Value Interp::eval(const Expr& e) {
  switch (e.k) {
    case Ek::Lit: return e.lit;
    case Ek::Name: {
      const Value* v = lookup(e.name);
      // An unknown name is no error by itself, so that "x is defined" and "x|default(1)" work.
      return v ? *v : Value::undefined("'" + e.name + "' is undefined");
    }
    case Ek::Attr: return attr(eval(*e.a[0]), e.name);
    case Ek::Item: {
      Value obj = eval(*e.a[0]);
      return item(obj, eval(*e.a[1]));
    }
    case Ek::Slice: {
      Value obj = eval(*e.a[0]);
      // A missing part of a slice is a null pointer in the tree and becomes None, which slice()
      // reads as "use the default".
      auto part = [&](std::size_t k) { return e.a[k] ? eval(*e.a[k]) : Value::none(); };
      charge(obj);
      return slice(obj, part(1), part(2), part(3));
    }
    case Ek::Call: {
      Value fn = eval(*e.a[0]);
      Args args;
      for (std::size_t k = 1; k < e.a.size(); ++k) args.pos.push_back(eval(*e.a[k]));
      for (const auto& [k, x] : e.kw) args.kw.emplace_back(k, eval(*x));
      return call(fn, args);
    }
    case Ek::Filter: {
      Value r = filter(e);
      charge(r);
      return r;
    }
    case Ek::Test: {
      Value v = eval(*e.a[0]);
      std::vector<Value> args;
      for (std::size_t k = 1; k < e.a.size(); ++k) args.push_back(eval(*e.a[k]));
      step();
      // Comparing with `negate` turns the answer round for "is not" and leaves it for "is".
      return Value::boolean(test(e.name, v, args) != e.negate);
    }
    case Ek::Not: return Value::boolean(!truthy(eval(*e.a[0])));
    case Ek::Neg:
    case Ek::Pos: {
      Value v = eval(*e.a[0]);
      if (v.t == T::Undefined) undefined_error(v);
      if (!is_num(v)) fail(std::string("bad operand type for unary ") + (e.k == Ek::Neg ? "-" : "+") + ": '" + type_name(v) + "'");
      // A sign turns a boolean into an integer, as in Python: +true is 1.
      if (e.k == Ek::Pos) return v.t == T::Bool ? Value::integer(as_int(v)) : v;
      if (v.t == T::Float) return Value::real(-v.f);
      if (as_int(v) == std::numeric_limits<std::int64_t>::min()) fail("integer result too large");
      return Value::integer(-as_int(v));
    }
    case Ek::Bin: {
      Value l = eval(*e.a[0]);
      Value r = eval(*e.a[1]);
      Value out = binop(e.name, l, r);
      charge(out);
      return out;
    }
    case Ek::Cmp: {
      Value l = eval(*e.a[0]);
      // Each pair of neighbours is compared and the right side becomes the next left one, so it is
      // evaluated once. For "1 < 5 < 3" the first pair holds and 5 < 3 fails. After a failure the
      // operands further on are not evaluated.
      for (std::size_t k = 0; k < e.ops.size(); ++k) {
        Value r = eval(*e.a[k + 1]);
        if (!compare(e.ops[k], l, r)) return Value::boolean(false);
        l = std::move(r);
      }
      return Value::boolean(true);
    }
    case Ek::And: {
      Value l = eval(*e.a[0]);
      // Returns the operand that decided, not a boolean, as in Python: "'' and x" is "", and "name
      // or 'none'" gives a fallback. The right side is not evaluated when the left one decides.
      return truthy(l) ? eval(*e.a[1]) : l;
    }
    case Ek::Or: {
      Value l = eval(*e.a[0]);
      return truthy(l) ? l : eval(*e.a[1]);
    }
    case Ek::Cond: {
      if (truthy(eval(*e.a[0]))) return eval(*e.a[1]);
      // Without an else the result is undefined, which prints as nothing, so "{{ 'x' if false }}"
      // is not an error.
      return e.a[2] ? eval(*e.a[2]) : Value::undefined("the condition was false and there is no else");
    }
    case Ek::ListLit:
    case Ek::TupleLit: {
      List l;
      for (const auto& x : e.a) l.push_back(eval(*x));
      return Value::list(std::move(l), e.k == Ek::TupleLit);
    }
    case Ek::DictLit: {
      auto d = new_dict();
      for (std::size_t k = 0; k + 1 < e.a.size(); k += 2) d->put(eval(*e.a[k]), eval(*e.a[k + 1]));
      return Value::dict(std::move(d));
    }
  }
  fail("bad expression");
}

// Runs statements until one asks to break or continue; that request is handed up through enclosing
// ifs and scopes to the loop, which acts on it.
Flow Interp::exec(const Body& body) {
  for (const auto& n : body) {
    Flow f = exec(*n);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// One name takes the value whole, even if it is a list. Several names need exactly as many items,
// and nothing is assigned if the number differs. A string unpacks by code point and a dict by its
// keys.
void unpack_assign(Interp& in, const std::vector<std::string>& names, const Value& v) {
  if (names.size() == 1) {
    in.assign(names[0], v);
    return;
  }
  std::vector<Value> items = iterate(v);
  if (items.size() != names.size())
    fail("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(names.size()) + " names");
  for (std::size_t k = 0; k < names.size(); ++k) in.assign(names[k], items[k]);
}

// The `loop` variable for round `k` of `n`, made anew each time. For the first of three rounds
// index is 1, index0 is 0, revindex is 3 and revindex0 is 2. The nesting depth is fixed at 1
// because recursive loops are refused by the parser.
Value loop_value(std::size_t k, std::size_t n, const std::vector<Value>& items) {
  auto d = new_dict();
  auto set = [&](const char* key, Value v) { d->put(Value::str(std::string(key)), std::move(v)); };
  set("index", Value::integer(static_cast<std::int64_t>(k + 1)));
  set("index0", Value::integer(static_cast<std::int64_t>(k)));
  set("revindex", Value::integer(static_cast<std::int64_t>(n - k)));
  set("revindex0", Value::integer(static_cast<std::int64_t>(n - k - 1)));
  set("first", Value::boolean(k == 0));
  set("last", Value::boolean(k + 1 == n));
  set("length", Value::integer(static_cast<std::int64_t>(n)));
  set("depth", Value::integer(1));
  set("depth0", Value::integer(0));
  // In the first round there is no previtem and in the last no nextitem; reading them then gives
  // an undefined value, which a template can test for.
  if (k > 0) set("previtem", items[k - 1]);
  if (k + 1 < n) set("nextitem", items[k + 1]);
  set("cycle", make_func("loop.cycle", [k](Interp&, Args& a) -> Value {
        // The round's number was captured when the loop variable was made, so cycle('a', 'b')
        // gives a, b, a over rounds 0, 1 and 2.
        if (a.pos.empty()) fail("no items for cycling given");
        return a.pos[k % a.pos.size()];
      }));
  return Value::dict(std::move(d));
}

// Runs one statement and records it in `at`, so an error raised at any depth can be given a line.
Flow Interp::exec(const Node& n) {
  at = &n;
  step();
  switch (n.k) {
    case Nk::Data: emit(derived(n.data, false)); return Flow::Normal;
    case Nk::Out: emit(to_text(eval(*n.e))); return Flow::Normal;
    case Nk::If:
      // The first branch with a true condition runs; a null condition is the else, and as it is
      // last it catches what remains. No scope is opened, so names set in the branch stay.
      for (const auto& [cond, body] : n.branches)
        if (!cond || truthy(eval(*cond))) return exec(body);
      return Flow::Normal;
    case Nk::For: {
      Value seq = eval(*n.e);
      // iterate() would treat an undefined value as empty. Refusing it here shows a misspelt
      // variable instead of silently skipping the loop.
      if (seq.t == T::Undefined) undefined_error(seq);
      charge(seq);
      std::vector<Value> all = iterate(seq);
      std::vector<Value> items;
      // The condition is applied to all items before the first round, so that loop.length,
      // loop.last and loop.nextitem count the items that remain. The loop variables need a scope
      // of their own for this, which is dropped afterwards.
      if (n.filter) {
        frames.emplace_back();
        for (const Value& x : all) {
          step();
          unpack_assign(*this, n.targets, x);
          if (truthy(eval(*n.filter))) items.push_back(x);
        }
        frames.pop_back();
      } else {
        items = std::move(all);
      }
      // The else part runs when there was nothing to loop over, including when the condition
      // removed every item. It does not run after a break.
      if (items.empty()) return exec(n.else_body);
      for (std::size_t k = 0; k < items.size(); ++k) {
        step();
        // A fresh scope for each round: what one round sets is not there in the next.
        frames.emplace_back();
        assign("loop", loop_value(k, items.size(), items));
        unpack_assign(*this, n.targets, items[k]);
        Flow f;
        try {
          f = exec(n.body);
        } catch (...) {
          frames.pop_back();
          throw;
        }
        frames.pop_back();
        // A continue needs no action: the body has already stopped and its scope is gone, so the
        // next round starts.
        if (f == Flow::Break) break;
      }
      return Flow::Normal;
    }
    case Nk::Set: {
      Value v = eval(*n.e);
      if (!n.attr.empty()) {
        const Value* ns = lookup(n.targets[0]);
        if (!ns || ns->t != T::Ns) fail("cannot assign attribute on non-namespace object");
        // Writes into the mapping that all copies of the namespace share, which is how a value set
        // inside a loop or macro is seen outside it.
        ns->d->put(Value::str(n.attr), std::move(v));
        return Flow::Normal;
      }
      unpack_assign(*this, n.targets, v);
      return Flow::Normal;
    }
    case Nk::SetBlock: {
      Text captured;
      // Output goes to a local text until the body is done. The stack holds its address, so it has
      // to be taken off on every path, errors included, before the text goes out of scope. The
      // marks of printed values are kept in the captured string.
      outs.push_back(&captured);
      try {
        exec(n.body);
      } catch (...) {
        outs.pop_back();
        throw;
      }
      outs.pop_back();
      assign(n.targets[0], Value::str(std::move(captured)));
      return Flow::Normal;
    }
    case Nk::Macro: {
      // The function keeps a pointer to the node in the tree, which the Template owns for longer
      // than the render. Defining a macro is an assignment like any other, so the name exists from
      // this point on, in the current scope.
      const Node* m = &n;
      assign(n.name, make_func(n.name, [m](Interp& in, Args& a) { return in.call_macro(*m, a, nullptr); }));
      return Flow::Normal;
    }
    case Nk::CallBlock: {
      // The parser made sure this is a call. It is evaluated by hand here, rather than through
      // eval(), to add one more argument before the function runs.
      const Expr& c = *n.e;
      Value fn = eval(*c.a[0]);
      Args args;
      for (std::size_t k = 1; k < c.a.size(); ++k) args.pos.push_back(eval(*c.a[k]));
      for (const auto& [k, x] : c.kw) args.kw.emplace_back(k, eval(*x));
      const Node* caller = &n;
      // The callee reaches the block through `caller`.
      frames.emplace_back();
      // The block's body becomes a function that the macro can call as caller(), with the block's
      // own parameters. It is passed as the keyword argument "caller", which call_macro() accepts
      // whether or not the macro names it.
      assign("caller", make_func("caller", [caller](Interp& in, Args& a) { return in.call_macro(*caller, a, nullptr); }));
      Value caller_fn = *lookup("caller");
      frames.pop_back();
      args.kw.emplace_back("caller", caller_fn);
      emit(to_text(call(fn, args)));
      return Flow::Normal;
    }
    case Nk::Break: return Flow::Break;
    case Nk::Continue: return Flow::Continue;
    case Nk::Scope: return exec(n.body);
  }
  return Flow::Normal;
}

// Binds the arguments in a new frame, runs the body with its output captured, and returns that
// text as a string. Recursion in the template is recursion here, so the depth is bounded to
// protect the call stack.
Value Interp::call_macro(const Node& m, Args& args, const Node*) {
  if (++depth > limits.max_depth) fail("template macros nest too deeply");
  Frame frame;
  std::size_t used = 0;
  Value caller;
  for (auto& [k, v] : args.kw)
    if (k == "caller") caller = v;
  // For each parameter a keyword argument comes first, then the argument at its position, then the
  // default, and else it is undefined with a reason that names it. Defaults are evaluated afresh
  // for each call, before the macro's own frame is in place.
  for (std::size_t k = 0; k < m.params.size(); ++k) {
    const std::string& p = m.params[k].first;
    Value v;
    bool found = false;
    for (auto& [kk, x] : args.kw)
      if (kk == p) {
        v = x;
        found = true;
      }
    if (!found && k < args.pos.size()) {
      v = args.pos[k];
      found = true;
      ++used;
    }
    if (!found) v = m.params[k].second ? eval(*m.params[k].second) : Value::undefined("'" + p + "' is undefined");
    frame.vars[p] = std::move(v);
  }
  if (args.pos.size() > m.params.size()) fail("macro '" + m.name + "' takes not more than " + std::to_string(m.params.size()) + " arguments");
  for (auto& [k, x] : args.kw) {
    // `caller` is allowed for every macro, since a call block adds it without knowing whether the
    // macro will use it.
    bool ok = k == "caller";
    for (const auto& p : m.params) ok = ok || p.first == k;
    if (!ok) fail("macro '" + m.name + "' takes no keyword argument '" + k + "'");
  }
  if (caller.t == T::Func) frame.vars["caller"] = caller;
  // A macro sees the globals and the template's top-level names, not the caller's locals.
  std::vector<Frame> saved(frames.begin() + 2, frames.end());
  // Keeps the globals and the template's top-level names. The frames above them were copied to
  // `saved` just before and come back through restore(), which therefore has to run whether the
  // body ends normally or throws.
  frames.resize(2);
  frames.push_back(std::move(frame));
  Text out;
  outs.push_back(&out);
  // Undoes everything done since the depth was raised: the output capture, the macro's frame, the
  // caller's frames and the depth itself. `out` is still alive here, so taking its address off the
  // stack leaves nothing dangling.
  auto restore = [&] {
    outs.pop_back();
    frames.resize(2);
    for (auto& f : saved) frames.push_back(std::move(f));
    --depth;
  };
  try {
    exec(m.body);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return Value::str(std::move(out));
}

// ---------------------------------------------------------------------------
// Conversion of the caller's JSON values and the global functions.

using PartlyFromRequest = std::unordered_map<const json::Value*, const std::vector<ByteRange>*>;

// Turns a caller's JSON value into a template value. With `tainted`, every string in it is marked
// whole, keys of objects included, unless `partly` lists the string's node; then just the ranges
// given there are marked.
Value from_json(const json::Value& j, bool tainted, int depth, const PartlyFromRequest& partly) {
  if (depth > json::kMaxDepth) fail("template variable nested too deeply");
  switch (j.kind) {
    case json::Kind::Null: return Value::none();
    case json::Kind::Bool: return Value::boolean(j.boolean);
    case json::Kind::Number: return j.integral ? Value::integer(j.integer) : Value::real(j.number);
    case json::Kind::String: {
      const auto it = tainted ? partly.find(&j) : partly.end();
      if (it == partly.end()) return Value::str(derived(j.string, tainted));
      Text t = derived(j.string, false);
      // The ranges are cut to the length of the string, so one reaching past its end marks no
      // bytes that do not exist.
      for (const ByteRange& r : *it->second) t.mark(std::min(r.begin, t.s.size()), std::min(r.end, t.s.size()));
      return Value::str(std::move(t));
    }
    case json::Kind::Array: {
      List l;
      l.reserve(j.array.size());
      for (const json::Value& x : j.array) l.push_back(from_json(x, tainted, depth + 1, partly));
      return Value::list(std::move(l));
    }
    case json::Kind::Object: {
      auto d = new_dict();
      // Members are taken in the order they were written, which templates see when they loop over
      // a dict or print it as JSON. Names that are repeated in the order, or that have no member,
      // are skipped.
      for (const std::string& k : j.order) {
        auto it = j.object.find(k);
        if (it == j.object.end() || d->find(k)) continue;
        d->put(Value::str(derived(k, tainted)), from_json(it->second, tainted, depth + 1, partly));
      }
      // Picks up members that the order list does not name, as in an object put together by code
      // rather than parsed, so none are lost.
      for (const auto& [k, x] : j.object)
        if (!d->find(k)) d->put(Value::str(derived(k, tainted)), from_json(x, tainted, depth + 1, partly));
      return Value::dict(std::move(d));
    }
  }
  return Value::none();
}

void add_globals(Frame& g) {
  g.vars["raise_exception"] = make_func("raise_exception", [](Interp&, Args& a) -> Value {
    // A type of its own, so that a template refusing its input on purpose can be told from a
    // template that is broken. The message is the template's own text.
    throw TemplateRaised(a.pos.empty() ? std::string("template raised an exception") : to_text(a.pos[0]).s);
  });
  g.vars["strftime_now"] = make_func("strftime_now", [](Interp&, Args& a) -> Value {
    if (a.pos.size() != 1) fail("strftime_now takes one argument");
    const std::string& fmt = need_str(a.pos[0], "strftime_now");
    // Bounds the work of strftime and how much its conversions can expand. If the result still
    // does not fit the buffer, strftime returns 0 and the text is empty.
    if (fmt.size() > 256) fail("strftime_now: format too long");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The server's local time zone applies. The _r form writes to a local struct, so renders on
    // other threads do not share a buffer.
    localtime_r(&now, &tm);
    char buf[1024];
    std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
    return Value::str(std::string(buf, n));
  });
  g.vars["range"] = make_func("range", [](Interp& in, Args& a) -> Value {
    if (a.pos.empty() || a.pos.size() > 3) fail("range takes one to three arguments");
    std::int64_t start = 0, stop = 0, step = 1;
    if (a.pos.size() == 1) {
      stop = need_int(a.pos[0], "range");
    } else {
      start = need_int(a.pos[0], "range");
      stop = need_int(a.pos[1], "range");
      if (a.pos.size() == 3) step = need_int(a.pos[2], "range");
    }
    if (step == 0) fail("range() arg 3 must not be zero");
    List l;
    for (std::int64_t k = start; step > 0 ? k < stop : k > stop; k += step) {
      // Counts a step for each number and checks the list's size as it grows, so range(1000000000)
      // fails at one of the bounds before using much memory.
      in.step();
      l.push_back(Value::integer(k));
      check_items(l.size());
    }
    return Value::list(std::move(l));
  });
  // Shared by dict() and namespace(), which differ in the kind of value made. The members of a
  // mapping argument are copied, so changing the new namespace leaves the original alone; keyword
  // arguments are put in afterwards and win over members of the same name.
  auto make_dict = [](Interp&, Args& a, bool ns) -> Value {
    auto d = new_dict();
    if (a.pos.size() > 1) fail("expected at most one positional argument");
    if (!a.pos.empty()) {
      if (a.pos[0].t != T::Dict) fail("namespace/dict argument must be a mapping");
      for (const auto& [k, v] : a.pos[0].d->items) d->put(k, v);
    }
    for (auto& [k, v] : a.kw) d->put(Value::str(k), v);
    return Value::dict(std::move(d), ns);
  };
  g.vars["namespace"] = make_func("namespace", [make_dict](Interp& in, Args& a) { return make_dict(in, a, true); });
  g.vars["dict"] = make_func("dict", [make_dict](Interp& in, Args& a) { return make_dict(in, a, false); });
}

}  // namespace

// Lexes and parses the whole source, so syntax errors and features this renderer lacks are
// reported here and not at the first render. The program is stored last, once it is complete.
Template::Template(std::string_view source) {
  auto p = std::make_shared<Program>();
  Parser parser(Lexer(source).run());
  p->body = parser.parse_all();
  program_ = std::move(p);
}

Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

// Does not change the template: what a render modifies is in its own Interp and in the
// thread-local list of mappings. Variables go into the globals frame, after the built-in
// functions, so a variable with the name of a function replaces it.
Rendered Template::render(const std::vector<Variable>& variables, const Limits& limits) const {
  RenderDicts dicts;  // declared first: emptied after everything else is gone
  Interp in(limits);
  in.frames.emplace_back();
  add_globals(in.frames[0]);
  for (const Variable& v : variables) {
    PartlyFromRequest partly;
    for (const auto& [node, ranges] : v.partly_from_request) partly[node] = &ranges;
    in.frames[0].vars[v.name] = from_json(v.value, v.from_request, 0, partly);
  }
  // call_macro() keeps the lowest two frames and drops the rest, so this frame has to exist before
  // any statement runs. Top-level `set` statements and macros land here, where macros can see
  // them.
  in.frames.emplace_back();  // the template's own top-level names
  Text out;
  in.outs.push_back(&out);
  try {
    in.exec(program_->body);
  } catch (TemplateError& e) {
    if (in.at != nullptr) {
      // In the order of the Nk enumeration, whose value is used as the index.
      static const char* const kNames[] = {"text",  "output", "if",    "for",      "set",  "set block",
                                           "macro", "call",   "break", "continue", "scope"};
      e.line = in.at->line;
      e.statement = kNames[static_cast<int>(in.at->k)];
    }
    throw;
  }
  Rendered r;
  // The text and its ranges are moved out together: the ranges are byte offsets into exactly this
  // text, so a caller that edits the text has to adjust them.
  r.text = std::move(out.s);
  r.untrusted = std::move(out.taint);
  return r;
}

}  // namespace vnxp::jinja
