/*
 * Builds a new one-element provider list per call; that provider's create() allocates each device.
 */
#include "tq8240r_provider.h"

#include "tq8240r.h"

ZNESPDevice* TQ8240RProvider::create() const {
  return new TQ8240R();
}

std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<TQ8240RProvider>());
  return providers;
}
