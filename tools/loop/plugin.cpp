/*
 * Opens a driver library with dlopen, takes the provider list from its entry point, and makes port
 * devices from it. The constructor either leaves both the handle and the list ready or throws;
 * create_device() then only reads the list.
 */
#include "loop/plugin.h"

#include <dlfcn.h>

#include <cstring>

#include "base/errors.h"
#include "zne_device.h"

namespace znehost {

namespace {

std::string dl_reason() {
  // Reading dlerror() also clears it, so a second call would return null; it is read once and
  // kept.
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

Plugin::Plugin(const std::string& path) : path_(path) {
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw runtime_failure("cannot load plug-in " + path + ": " + dl_reason());
  }
  dlerror();
  void* symbol = dlsym(handle_, kGetProvidersSymbol);
  if (symbol == nullptr) {
    // The reason is copied before dlclose(), which may overwrite dlerror()'s text. The handle is
    // closed by hand because a throwing constructor never runs the destructor.
    const std::string reason = dl_reason();
    dlclose(handle_);
    throw runtime_failure("plug-in " + path + " has no " + kGetProvidersSymbol + ": " + reason);
  }
  // dlsym() hands back an object pointer; POSIX guarantees it converts to the function's type.
  GetProvidersFn get_providers;
  static_assert(sizeof get_providers == sizeof symbol, "function and object pointers differ");
  std::memcpy(&get_providers, &symbol, sizeof symbol);
  try {
    providers_ = get_providers();
  } catch (const std::exception& e) {
    dlclose(handle_);
    throw runtime_failure("plug-in " + path + ": get_providers failed: " + e.what());
  }
}

Plugin::~Plugin() {
  // The providers' code lives in the plug-in.
  providers_.clear();
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

std::shared_ptr<ZNESPDevice> Plugin::create_device() const {
  for (const auto& provider : providers_) {
    // Yields null for other provider kinds and for an empty pointer, so both are skipped.
    const auto* sp = dynamic_cast<const ZNESPDeviceProvider*>(provider.get());
    if (sp == nullptr) {
      continue;
    }
    std::shared_ptr<ZNESPDevice> device(sp->create());
    // The first match decides: if it makes nothing, later providers are not tried.
    if (!device) {
      throw runtime_failure("plug-in " + path_ + ": its provider made no device");
    }
    return device;
  }
  throw runtime_failure("plug-in " + path_ + " offers no port device (" +
                        std::to_string(providers_.size()) + " providers, none a port device)");
}

}  // namespace znehost
