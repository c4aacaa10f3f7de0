// Glimra/display/DisplayConfigApiPosix.cpp - the display-configuration
// calls where the system has none: every call answers "not supported", so
// a topology read fails at its first step and a friendly-name walk finds
// nothing.
#include <Glimra/display/DisplayConfigRecords.hpp>

namespace Glimra::DisplayConfigRecords
{
  const Api& platformApi()
  {
    static const Api api{[](uint32_t, uint32_t* pathCount, uint32_t* modeCount) {
                           if (pathCount)
                             *pathCount = 0;
                           if (modeCount)
                             *modeCount = 0;
                           return ERROR_NOT_SUPPORTED;
                         },
                         [](uint32_t, uint32_t*, DISPLAYCONFIG_PATH_INFO*, uint32_t*, DISPLAYCONFIG_MODE_INFO*, void*) {
                           return ERROR_NOT_SUPPORTED;
                         },
                         [](DISPLAYCONFIG_DEVICE_INFO_HEADER*) { return ERROR_NOT_SUPPORTED; }};
    return api;
  }
} // namespace Glimra::DisplayConfigRecords
