// Attrix/LoadingEnum.hpp - the states of something loaded in the background,
// as bits so that listeners can wait for a mask of them.
#pragma once

namespace Attrix
{
  enum LoadingEnum
  {
    STATE_NEW = 1,
    STATE_LOADING = 2,
    STATE_HEADER_READY = 4,
    STATE_READY = 8,
    STATE_ERROR = 16,
  };
}
