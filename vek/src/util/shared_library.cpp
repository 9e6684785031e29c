#include "util/shared_library.hpp"

#include <dlfcn.h>

namespace vek::util {

SharedLibrary::SharedLibrary(const char* file_name) : file_name_(file_name) {
  // Bound now and kept to this table: nothing resolves against it later,
  // and a library missing a dependency fails here, not at some first call.
  handle_ = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = "cannot load " + file_name_ + (why ? std::string(": ") + why : std::string());
  }
}

void* SharedLibrary::lookup(const char* name) {
  if (!handle_) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address && error_.empty()) error_ = file_name_ + " has no function " + name;
  return address;
}

}  // namespace vek::util
