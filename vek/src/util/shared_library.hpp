#pragma once

#include <string>

// A shared library opened when a feature first needs it instead of at
// start-up, so commands that never use it do not pay for loading it (and
// everything it depends on). It stays loaded for the life of the process.
namespace vek::util {

class SharedLibrary {
 public:
  // Opens the library by its file name (searched as the dynamic loader
  // does); `ok()` and `error()` tell how it went.
  explicit SharedLibrary(const char* file_name);

  // Sets `fn` to the library's function `name`; a missing function leaves
  // it null and is recorded as the error (the first one is kept).
  template <class Fn>
  void bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(lookup(name));
  }

  bool ok() const { return error_.empty(); }
  // Why the library or one of its functions could not be had.
  const std::string& error() const { return error_; }

 private:
  void* lookup(const char* name);
  void* handle_ = nullptr;
  std::string file_name_;
  std::string error_;
};

}  // namespace vek::util
