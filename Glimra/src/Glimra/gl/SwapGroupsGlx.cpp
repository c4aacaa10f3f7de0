// Glimra/gl/SwapGroupsStandIn.cpp - the Linux stand-in for swap groups.
//
// The swap-group entry points exist only in one vendor's drivers for the
// other platform's GL binding; nothing here resolves them. Every operation
// answers "not available": false, with the out-values set to zero.
#include <Glimra/gl/SwapGroups.hpp>

namespace Glimra
{
  SwapGroups::SwapGroups(int) {}

  SwapGroups::~SwapGroups() = default;

  bool SwapGroups::isExtensionSupported() const { return false; }

  bool SwapGroups::joinSwapGroup(unsigned) const { return false; }

  bool SwapGroups::bindSwapBarrier(unsigned, unsigned) const { return false; }

  bool SwapGroups::queryMaxSwapGroup(unsigned& maxGroups, unsigned& maxBarriers) const
  {
    maxGroups = 0;
    maxBarriers = 0;
    return false;
  }

  bool SwapGroups::querySwapGroup(unsigned& group, unsigned& barrier) const
  {
    group = 0;
    barrier = 0;
    return false;
  }

  bool SwapGroups::queryFrameCount(unsigned& count) const
  {
    count = 0;
    return false;
  }

  bool SwapGroups::resetFrameCount() const { return false; }
}
