// Factories that a plug-in hands to the host.
#pragma once

#include <memory>
#include <vector>

#include "zne_api.h"

class ZNESPDevice;

class ZNE_API Provider {
 public:
  virtual ~Provider() {}
};

class ZNE_API ZNESPDeviceProvider : public Provider {
 public:
  ~ZNESPDeviceProvider() override {}
  // A new device, owned by the caller.
  virtual ZNESPDevice* create() const = 0;
};

// The one function a plug-in exports, under this plain name: the providers it offers.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
