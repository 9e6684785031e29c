// Installs the local engine client into the provider registry before main
// runs: its constructor and its model resolution.

#include "local/mlx_native.hpp"
#include "local/settings.hpp"
#include "provider/client_factory.hpp"
#include "provider/factory_hooks.hpp"

namespace vek::local {
namespace {

Result<provider::ProviderPtr> make_mlx(const provider::factory::ClientArgs& args) {
  auto client = MlxNativeProvider::new_with_base(args.model, args.base_url.value_or(default_base_url()));
  if (!client) return Unexpected(client.error());
  return provider::ProviderPtr(std::move(*client));
}

struct Registrar {
  Registrar() {
    provider::factory::set_client_constructor(provider::factory::ClientKind::MlxNative, &make_mlx);
    provider::factory::set_local_model_resolver(&resolve_model);
  }
};
const Registrar registrar;

}  // namespace
}  // namespace vek::local
