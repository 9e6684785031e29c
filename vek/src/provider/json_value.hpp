#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/error.hpp"

namespace vek::provider {

// A JSON value of any kind with value semantics (copies are deep, except
// that a value made by `shared` is shared by its copies until one of them
// is changed through the mutable get(), which gives that copy its own). It keeps
// the full JSON library out of the headers that carry conversation records;
// code that looks inside includes <nlohmann/json.hpp> and calls get().
class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(const nlohmann::json& value);  // NOLINT: implicit on purpose
  JsonValue(nlohmann::json&& value);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& get() const;
  nlohmann::json& get();

  // Compact JSON text (keys in ascending order; invalid UTF-8 replaced).
  std::string dump() const;
  // Reads one complete JSON document.
  static Result<JsonValue> parse(std::string_view text);
  // An empty object.
  static JsonValue object();
  // A value that is never changed in place: copies share it.
  static JsonValue shared(std::shared_ptr<const nlohmann::json> value);
  // The shared value this one reads (nullptr when it holds its own).
  const std::shared_ptr<const nlohmann::json>& shared_value() const { return shared_; }
  // A value given as its compact JSON text, keys in ascending order (the
  // text dump() gives), which must outlive every copy (a string literal).
  // The text is read the first time the value is asked for, so code that
  // only needs the text never parses it; copies share the text and what
  // was read, like a `shared` value.
  static JsonValue from_text(std::string_view text);
  // The text a from_text value holds (none once the value was changed).
  std::optional<std::string_view> text() const;

  bool is_null() const;
  bool is_object() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  explicit JsonValue(std::shared_ptr<const nlohmann::json> shared);
  struct Text;

  // At most one is set; none reads as null.
  std::unique_ptr<nlohmann::json> value_;
  std::shared_ptr<const nlohmann::json> shared_;
  std::shared_ptr<const Text> text_;
};

}  // namespace vek::provider
