// Glimra/display/NvApiPosix.cpp - the GPU driver interface where the system
// has none: initialisation answers "library not found", so every operation
// over it reports the "NvAPI_Initialize" error and calls nothing else.
#include <Glimra/display/NvApi.hpp>

#include <cstring>

namespace Glimra::NvApi
{
  std::shared_ptr<const Table> platformTable()
  {
    static const std::shared_ptr<const Table> table = [] {
      auto t = std::make_shared<Table>();
      t->NvAPI_Initialize = [] { return NVAPI_LIBRARY_NOT_FOUND; };
      t->NvAPI_GetErrorMessage = [](Status status, ShortString& text) {
        const char* message = status == NVAPI_LIBRARY_NOT_FOUND ? "NVAPI library not found on this system"
                                                                : "NVAPI not available on this system";
        std::strncpy(text, message, sizeof(ShortString) - 1);
        text[sizeof(ShortString) - 1] = 0;
        return NVAPI_OK;
      };
      return std::shared_ptr<const Table>(std::move(t));
    }();
    return table;
  }
} // namespace Glimra::NvApi
