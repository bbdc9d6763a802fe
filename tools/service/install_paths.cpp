#include "service/install_paths.h"

#include <unistd.h>

#include <climits>

// From project(VERSION) in the top CMakeLists.txt.
#ifndef ZNE_HOST_VERSION
#define ZNE_HOST_VERSION "unknown"
#endif
// The plug-in's path in an installed tree, and in the build tree, relative to the directory of
// zne-host's executable.
#ifndef ZNE_HOST_INSTALLED_PLUGIN
#define ZNE_HOST_INSTALLED_PLUGIN "../lib/zne-host/tq8240r.so"
#endif
#ifndef ZNE_HOST_BUILD_PLUGIN
#define ZNE_HOST_BUILD_PLUGIN "../plugin/tq8240r.so"
#endif

namespace znehost {

namespace {

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) {
    return ".";
  }
  const std::string exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

const char* host_version() {
  return ZNE_HOST_VERSION;
}

std::string default_plugin_path(const std::string& exe_dir) {
  const std::string installed = exe_dir + "/" + ZNE_HOST_INSTALLED_PLUGIN;
  const std::string built = exe_dir + "/" + ZNE_HOST_BUILD_PLUGIN;
  if (::access(installed.c_str(), F_OK) != 0 && ::access(built.c_str(), F_OK) == 0) {
    return built;
  }
  return installed;
}

std::string default_plugin_path() {
  return default_plugin_path(executable_dir());
}

}  // namespace znehost
