// The provider this plug-in hands to the host, and the entry point that hands it out.
#pragma once

#include <memory>
#include <vector>

#include "provider.h"

class TQ8240RProvider : public ZNESPDeviceProvider {
 public:
  TQ8240RProvider() {}
  ~TQ8240RProvider() override {}
  // A new TQ8240R, owned by the caller.
  ZNESPDevice* create() const override;
};

#if defined(__clang__)
#pragma clang diagnostic push
// The host looks the entry point up by its plain name and calls it as C++.
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
