// A bounded interpreter for the subset of the Jinja template language that
// models' chat templates use, rendering as Jinja2's sandboxed environment
// does with trim_blocks and lstrip_blocks set.
//
// A template is untrusted input: parsing refuses any construct outside the
// subset (naming it), and rendering is bounded in nesting depth, steps and
// output size. Strings that came from the request keep track of their bytes
// through concatenation and slicing, so the rendered text says which byte
// ranges the request wrote (the tokenizer recognises special tokens only
// outside them).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/json/json.h"
#include "server/tokenizer/tokenizer.h"

namespace vnxp::jinja {

// Raised for a template the interpreter refuses and for failures while
// rendering (including the template's own raise_exception).
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Where rendering had got to when it failed: the template line of the
  // statement last entered and that statement's kind ("for", "if", ...);
  // 0 and empty for a failure outside rendering.
  int line = 0;
  std::string statement;
};

// The template's own raise_exception: it refuses what it was given, which
// says nothing against the template itself.
class TemplateRaised : public TemplateError {
 public:
  using TemplateError::TemplateError;
};

struct Limits {
  std::size_t max_output = 32u << 20;    // bytes of rendered text
  std::size_t max_steps = 1'000'000;     // statements, loop turns and calls
  int max_depth = 32;                    // nested macro calls
};

// One variable given to the template. Strings inside a `from_request` value
// count as request text; objects keep their members in `json::Value::order`.
struct Variable {
  std::string name;
  json::Value value;
  bool from_request = false;
  // Strings inside `value` (by address) of which only these byte ranges
  // came from the request; the rest is the server's own text. Read only
  // when `from_request` is set.
  std::vector<std::pair<const json::Value*, std::vector<ByteRange>>> partly_from_request = {};
};

struct Rendered {
  std::string text;
  std::vector<ByteRange> untrusted;
};

struct Program;

class Template {
 public:
  // Throws TemplateError naming the first construct it cannot render.
  explicit Template(std::string_view source);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  Rendered render(const std::vector<Variable>& variables, const Limits& limits = {}) const;

 private:
  std::shared_ptr<const Program> program_;
};

}  // namespace vnxp::jinja
