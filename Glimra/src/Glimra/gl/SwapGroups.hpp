// Glimra/gl/SwapGroups.hpp - swap groups: the buffer swaps of several windows
// (and machines) tied together, where the GPU driver offers it.
//
// Only one vendor's drivers offer swap groups, and none that runs here: the
// Linux layer (SwapGroupsStandIn.cpp) resolves nothing, so every query
// answers false or zero. Callers test isExtensionSupported() first.
#pragma once

namespace Glimra
{
  class SwapGroups
  {
  public:
    /// The screen number is not used.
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
  };
}
