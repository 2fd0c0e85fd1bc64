// The version of this build. The program's installation library links its own copy of this file
// (compiled against its own app_version.h), which then stands in for the default one of the core.
#include "app_version.h"
#include "base/config.h"

namespace tess::config {

const std::string_view kVersion = kThisVersion;

}  // namespace tess::config
