// The platform layer on Windows: no call swaps two names in one step, and the program gets no
// signals that ask it to end.
#include "platform/platform.h"

namespace tess::platform {

std::error_code exchange_paths(const std::filesystem::path&, const std::filesystem::path&) {
  return std::make_error_code(std::errc::not_supported);
}

bool exchange_unsupported(std::error_code ec) {
  return ec == std::errc::not_supported;
}

TerminationHold::TerminationHold() = default;
TerminationHold::~TerminationHold() = default;

}  // namespace tess::platform
