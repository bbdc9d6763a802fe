// A device-driver plug-in loaded as the controller loads it: dlopen, then the providers from
// its get_providers entry point.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "provider.h"

class ZNESPDevice;

namespace znehost {

class Plugin {
 public:
  // Loads the plug-in at `path` (RTLD_NOW | RTLD_LOCAL) and takes its providers. Throws
  // HostError (runtime) with dlerror()'s reason when it cannot be loaded or has no
  // get_providers.
  explicit Plugin(const std::string& path);
  // Drops the providers, then unloads. Every device made from it must be gone first.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // A new device from the plug-in's first port-device provider. Throws HostError (runtime) when
  // it offers none, or its provider makes no device.
  std::shared_ptr<ZNESPDevice> create_device() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
};

}  // namespace znehost
