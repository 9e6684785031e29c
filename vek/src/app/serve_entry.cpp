// Links the app-server into the program: `vek-serve` is built with this file,
// `vek` itself is not (the HTTP server library brings the shared C++
// runtime and the TLS libraries, which `vek` never loads on its own).

#include "app/dispatch.hpp"
#include "serve/serve.hpp"

namespace vek::serve {
namespace {

const bool registered = [] {
  app::set_serve_runner(&run);
  return true;
}();

}  // namespace
}  // namespace vek::serve
