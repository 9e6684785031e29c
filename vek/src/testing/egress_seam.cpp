// Linked only into the test build of the program (`vek-test-seams`): names
// in VEK_TEST_RESOLVE ("name=address,name=address") resolve to those
// addresses and count as public, so end-to-end tests can serve "public"
// pages from 127.0.0.1; names in VEK_TEST_RESOLVE_PLAIN resolve the same
// way but still face the public-address check. Other names go to the
// system resolver. The shipped program has no such seam.
#include <cstdlib>
#include <map>
#include <string>

#include "sandbox/egress.hpp"

namespace {

std::map<std::string, std::string> read_map(const char* var) {
  std::map<std::string, std::string> out;
  const char* value = std::getenv(var);
  if (!value) return out;
  std::string s = value;
  size_t start = 0;
  while (start < s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    const std::string item = s.substr(start, comma - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    start = comma + 1;
  }
  return out;
}

struct InstallSeam {
  InstallSeam() {
    static const std::map<std::string, std::string> trusted = read_map("VEK_TEST_RESOLVE");
    static const std::map<std::string, std::string> plain = read_map("VEK_TEST_RESOLVE_PLAIN");
    if (trusted.empty() && plain.empty()) return;
    namespace egress = vek::sandbox::egress;
    egress::set_resolver({[](std::string_view host) -> std::expected<std::vector<egress::IpAddress>, std::string> {
                            for (const auto* map : {&trusted, &plain}) {
                              auto it = map->find(std::string(host));
                              if (it == map->end()) continue;
                              auto ip = egress::parse_ip(it->second);
                              if (!ip) return std::unexpected(std::string("bad test address"));
                              return std::vector<egress::IpAddress>{*ip};
                            }
                            return std::unexpected(std::string("Name or service not known"));
                          },
                          [](std::string_view host) { return trusted.contains(std::string(host)); }});
  }
} install_seam;

}  // namespace
