// The JSON front end: nlohmann's SAX parser builds the neutral tree, so key
// order and repeated keys survive for the record reader.
#include <nlohmann/json.hpp>

#include "record/record.hpp"

namespace vek::record {
namespace {

// Open containers wait on stack_ while their contents arrive; add() puts a finished value into the
// innermost one, or into root when none is open. keys_ holds the keys still waiting for their
// values, so its last element belongs to the innermost open map.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value::null()); }
  bool boolean(bool b) override { return add(Value::of_bool(b)); }
  bool number_integer(number_integer_t i) override { return add(Value::of_int(i)); }
  bool number_unsigned(number_unsigned_t u) override { return add(Value::of_uint(u)); }
  bool number_float(number_float_t d, const string_t&) override { return add(Value::of_double(d)); }
  bool string(string_t& s) override { return add(Value::of_string(s)); }
  // JSON text has no binary values, but the SAX interface demands this override.
  bool binary(binary_t&) override { return add(Value::null()); }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    stack_.push_back(Value::map());
    return true;
  }
  bool key(string_t& k) override {
    keys_.push_back(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    stack_.push_back(Value::seq());
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
      what = what.substr(p + 2);
    // "...; last read: '<text>'" quotes the document; leave it out.
    if (auto p = what.find("; last read: "); p != std::string::npos) what.erase(p);
    // The position stays inside this text, since parse_json returns an empty Mark.
    error_ = what;
    return false;
  }

  std::optional<Value> root;
  std::string error_;

 private:
  bool add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (stack_.back().kind == Value::Kind::Map) {
      // In {"a":{"b":1}} keys_ is [a, b] when 1 arrives: 1 takes b, then the closed inner map
      // takes a.
      stack_.back().entries.emplace_back(Value::of_string(std::move(keys_.back())), std::move(v));
      keys_.pop_back();
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }
  bool too_deep() {
    // Tested before the push, so 128 open containers are accepted and the 129th stops the parse.
    if (stack_.size() < static_cast<size_t>(kMaxDepth)) return false;
    error_ = "recursion limit exceeded";
    return true;
  }
  bool close() {
    // The container must leave the stack before add() runs, so that add() sees its parent on top.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(v));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

ReadResult<Value> parse_json(std::string_view text) {
  Builder b;
  // The `true` rejects anything after the first value; the `false` makes comments an error.
  bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  if (!ok || !b.root) {
    return std::unexpected(ReadError{b.error_.empty() ? "invalid JSON" : b.error_, "", Mark{}});
  }
  Value root = std::move(*b.root);
  root.source = Source::Json;
  return root;
}

}  // namespace vek::record
