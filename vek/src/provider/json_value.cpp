/*
 * Holds one JSON value in one of three states: a private tree, a tree shared between copies, or
 * JSON text that is parsed on first use. Const reads go through the const get(), which picks the
 * state that is set, while the mutable get() first turns a shared or text state into a private
 * tree. Copies of shared and text values pass on the pointer, and a private tree is copied deeply.
 */
#include "provider/json_value.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace vek::provider {

// The text of a from_text value and, once asked for, the value it reads as
// (null for text that is not JSON).
struct JsonValue::Text {
  std::string_view text;
  mutable std::once_flag once;
  mutable nlohmann::json value;

  const nlohmann::json& read() const {
    // Copies share one Text and may read it from different threads, so call_once lets one caller
    // parse while the others wait. With exceptions off, bad text yields a discarded value, which
    // becomes null here.
    std::call_once(once, [this] { value = nlohmann::json::parse(text, nullptr, false); if (value.is_discarded()) value = nullptr; });
    return value;
  }
};

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// Calls get() when the source owns a tree or has no state set, so copying a moved-from value gives
// an owned null.
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ || (!other.shared_ && !other.text_) ? std::make_unique<nlohmann::json>(other.get())
                                                               : nullptr),
      shared_(other.value_ ? nullptr : other.shared_),
      text_(other.value_ ? nullptr : other.text_) {}
JsonValue::JsonValue(JsonValue&& other) noexcept
    : value_(std::move(other.value_)), shared_(std::move(other.shared_)), text_(std::move(other.text_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  value_ = std::move(other.value_);
  shared_ = std::move(other.shared_);
  text_ = std::move(other.text_);
  return *this;
}
JsonValue::~JsonValue() = default;

JsonValue::JsonValue(std::shared_ptr<const nlohmann::json> shared) : shared_(std::move(shared)) {}

JsonValue JsonValue::shared(std::shared_ptr<const nlohmann::json> value) {
  return value ? JsonValue(std::move(value)) : JsonValue();
}

JsonValue JsonValue::from_text(std::string_view text) {
  // The private constructor leaves value_ empty. The default one would set it, and both get() and
  // text() look at value_ first, so the text would be hidden.
  JsonValue out(std::shared_ptr<const nlohmann::json>{});
  auto held = std::make_shared<Text>();
  held->text = text;
  out.text_ = std::move(held);
  return out;
}

std::optional<std::string_view> JsonValue::text() const {
  if (value_ || !text_) return std::nullopt;
  return text_->text;
}

// A moved-from value reads as null rather than crashing.
const nlohmann::json& JsonValue::get() const {
  static const nlohmann::json kNull;
  if (value_) return *value_;
  if (text_) return text_->read();
  return shared_ ? *shared_ : kNull;
}

nlohmann::json& JsonValue::get() {
  if (!value_) {
    // The copy is made before the resets, since they may free the tree it is read from.
    value_ = std::make_unique<nlohmann::json>(text_ ? text_->read() : shared_ ? *shared_ : nlohmann::json());
    shared_.reset();
    text_.reset();
  }
  return *value_;
}

std::string JsonValue::dump() const {
  return get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<JsonValue> JsonValue::parse(std::string_view text) {
  try {
    return JsonValue(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error::json(e.what()));
  }
}

JsonValue JsonValue::object() { return JsonValue(nlohmann::json::object()); }

bool JsonValue::is_null() const { return get().is_null(); }
bool JsonValue::is_object() const { return get().is_object(); }

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace vek::provider
