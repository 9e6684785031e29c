// The replaceable parts of the tokenizer pipeline and their registries.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/json/json.h"

namespace vnxp::tok {

// One piece of pre-tokenized text.
struct Piece {
  std::string text;
};

class INormalizer {
 public:
  virtual ~INormalizer() = default;
  virtual std::string normalize(const std::string& text) const = 0;
};

class IPreTokenizer {
 public:
  virtual ~IPreTokenizer() = default;
  virtual std::vector<Piece> pre_tokenize(const std::string& text) const = 0;
};

class ITokenModel {
 public:
  virtual ~ITokenModel() = default;
  virtual std::vector<int> encode(const std::string& piece) const = 0;
  virtual std::string decode(const std::vector<int>& ids) const = 0;
};

class IDecoder {
 public:
  virtual ~IDecoder() = default;
  // Turns the concatenated token strings of consecutive model tokens into bytes.
  virtual std::string decode(const std::string& text) const = 0;
};

// Components are found by the "type" member of their JSON object.
template <class I>
class Registry {
 public:
  using Factory = std::unique_ptr<I> (*)(const json::Value& cfg);

  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  // Adding a name again replaces its earlier factory.
  void add(const std::string& name, Factory factory) { factories_[name] = factory; }

  std::unique_ptr<I> make(const json::Value& cfg) const {
    // A "type" that is not a string is looked up as an empty name, which normally ends in the
    // exception below.
    const json::Value& type = cfg["type"];
    std::string name = type.kind == json::Kind::String ? type.string : std::string();
    auto it = factories_.find(name);
    if (it == factories_.end()) throw std::runtime_error("tok: unknown component type '" + name + "'");
    return it->second(cfg);
  }

 private:
  Registry() { factories_.max_load_factor(1.0f); }
  std::unordered_map<std::string, Factory> factories_;
};

template <class I, class T>
class Registrar {
 public:
  explicit Registrar(const char* name) {
    Registry<I>::instance().add(name, [](const json::Value& cfg) -> std::unique_ptr<I> {
      // BpeModel, for one, takes the JSON object; NfcNorm has no such constructor, so it is
      // default-built and the object is ignored. The lambda captures nothing, which lets it
      // convert to the plain function pointer Factory.
      if constexpr (std::is_constructible_v<T, const json::Value&>) {
        return std::make_unique<T>(cfg);
      } else {
        return std::make_unique<T>();
      }
    });
  }
};

}  // namespace vnxp::tok
