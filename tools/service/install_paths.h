// Where zne-host finds the files installed with it: relative to its own executable, so that an
// installed tree works wherever it is put, and a build tree finds what its build made.
#pragma once

#include <string>

namespace znehost {

// The version of the package, as `--version` prints it and the metrics' build info carry it.
const char* host_version();

// The plug-in `run` loads when none is named: PREFIX/lib/zne-host/tq8240r.so of an installed
// tree (from bin/zne-host), else the one a build tree made beside it; when neither file exists,
// the installed path, for the error to name.
std::string default_plugin_path();

// The same with the directory of the executable given (tests).
std::string default_plugin_path(const std::string& exe_dir);

}  // namespace znehost
