// Glimra/gl/SwapGroups.hpp - swap groups: the buffer swaps of several windows
// (and, through a swap barrier, of several machines) tied together, where
// the GPU driver offers it.
//
// The Linux form (SwapGroupsGlx.cpp) is GLX_NV_swap_group: its entry points
// are resolved by name when the object is made, and only when the GLX
// extension string of the current display names the extension. The
// operations act on the current GLX display, and the current drawable or
// the current context's X screen, at the time of the call. On a driver
// without the extension (Mesa, for one) isExtensionSupported() is false and
// every operation answers false with its out-values 0. Callers test
// isExtensionSupported() first.
#pragma once

#include <memory>

namespace Glimra
{
  class SwapGroups
  {
  public:
    /// Made, used and dropped while one GL context is current on the calling
    /// thread. The screen number is not used: the screen is the current
    /// context's.
    explicit SwapGroups(int screen);
    ~SwapGroups();
    SwapGroups(const SwapGroups&) = delete;
    SwapGroups& operator=(const SwapGroups&) = delete;

    bool isExtensionSupported() const;
    bool joinSwapGroup(unsigned group) const;
    bool bindSwapBarrier(unsigned group, unsigned barrier) const;
    bool queryMaxSwapGroup(unsigned& maxGroups, unsigned& maxBarriers) const;
    bool querySwapGroup(unsigned& group, unsigned& barrier) const;
    bool queryFrameCount(unsigned& count) const;
    bool resetFrameCount() const;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
