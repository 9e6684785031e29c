#pragma once

#include <memory>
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

  bool is_null() const;
  bool is_object() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  explicit JsonValue(std::shared_ptr<const nlohmann::json> shared);

  // At most one is set; neither reads as null.
  std::unique_ptr<nlohmann::json> value_;
  std::shared_ptr<const nlohmann::json> shared_;
};

}  // namespace vek::provider
