// Glimra/display/GdiApiPosix.cpp - the desktop display queries where the
// system has none: both calls answer failure, so the records stay zeroed.
#include <Glimra/display/GdiRecords.hpp>

#include <mutex>

namespace Glimra::GdiRecords
{
  namespace
  {
    std::shared_ptr<const Api> gdiPlatformApi()
    {
      static const std::shared_ptr<const Api> api =
        std::make_shared<const Api>(Api{[](const char*, uint32_t, DEVMODEA*, uint32_t) { return 0; },
                                        [](const char*, uint32_t, DISPLAY_DEVICEA*, uint32_t) { return 0; }});
      return api;
    }

    std::mutex s_gdiApiMutex;
    std::shared_ptr<const Api> s_gdiApi;
  } // namespace

  std::shared_ptr<const Api> current()
  {
    std::lock_guard lock(s_gdiApiMutex);
    return s_gdiApi ? s_gdiApi : gdiPlatformApi();
  }

  void setCurrent(std::shared_ptr<const Api> api)
  {
    std::lock_guard lock(s_gdiApiMutex);
    s_gdiApi = std::move(api);
  }
} // namespace Glimra::GdiRecords
