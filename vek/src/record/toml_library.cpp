// toml++'s compiled part, built into the program rather than loaded from
// libtomlplusplus.so: `vek` carries its C++ runtime inside (see
// vek/CMakeLists.txt), which only works when no shared library it loads is
// written in C++. Every other file includes toml++ as declarations only.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
