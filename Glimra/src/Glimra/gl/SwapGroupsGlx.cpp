// Glimra/gl/SwapGroupsGlx.cpp - swap groups over GLX_NV_swap_group.
#include <Glimra/gl/SwapGroups.hpp>

#include <Glimra/gl/GlxEntryPoints.hpp>

#include <GL/glx.h>
#include <GL/glxext.h>

namespace Glimra
{
  /// The extension's entry points, in the order they are resolved; all null
  /// when the driver does not offer the extension.
  struct SwapGroups::D
  {
    PFNGLXQUERYMAXSWAPGROUPSNVPROC queryMaxSwapGroups = nullptr;
    PFNGLXJOINSWAPGROUPNVPROC joinSwapGroup = nullptr;
    PFNGLXBINDSWAPBARRIERNVPROC bindSwapBarrier = nullptr;
    PFNGLXQUERYSWAPGROUPNVPROC querySwapGroup = nullptr;
    PFNGLXQUERYFRAMECOUNTNVPROC queryFrameCount = nullptr;
    PFNGLXRESETFRAMECOUNTNVPROC resetFrameCount = nullptr;
  };

  namespace
  {
    // F is deduced from the member passed in, so the cast takes exactly that entry point's
    // signature.
    template <typename F>
    void resolveSwapGroupFunction(F& target, const char* name)
    {
      target = reinterpret_cast<F>(Glx::procAddress(name));
    }

    // Gives the display the Xlib type that the entry points expect.
    Display* swapGroupDisplay(const Glx::Current& state) { return static_cast<Display*>(state.display); }
  }

  SwapGroups::SwapGroups(int) : m_d(std::make_unique<D>())
  {
    // glXGetProcAddressARB answers every name, so the extension string is
    // what tells whether the driver offers the functions.
    const Glx::Current state = Glx::current();
    // Leaving here keeps all six pointers null, which is what makes the operations answer false
    // without a driver call.
    if (!Glx::listsExtension(Glx::extensions(state, Glx::screen(state)), "GLX_NV_swap_group"))
      return;
    resolveSwapGroupFunction(m_d->queryMaxSwapGroups, "glXQueryMaxSwapGroupsNV");
    resolveSwapGroupFunction(m_d->joinSwapGroup, "glXJoinSwapGroupNV");
    resolveSwapGroupFunction(m_d->bindSwapBarrier, "glXBindSwapBarrierNV");
    resolveSwapGroupFunction(m_d->querySwapGroup, "glXQuerySwapGroupNV");
    resolveSwapGroupFunction(m_d->queryFrameCount, "glXQueryFrameCountNV");
    resolveSwapGroupFunction(m_d->resetFrameCount, "glXResetFrameCountNV");
  }

  SwapGroups::~SwapGroups() = default;

  // One pointer stands for the whole set, since the constructor resolves either all six names or
  // none.
  bool SwapGroups::isExtensionSupported() const { return m_d->joinSwapGroup != nullptr; }

  // Each operation reads the current display (and drawable or screen) when
  // it is called; without the function or a current context it answers
  // false without calling the driver.
  bool SwapGroups::joinSwapGroup(unsigned group) const
  {
    if (!m_d->joinSwapGroup)
      return false;
    const Glx::Current state = Glx::current();
    // The display test comes first and short-circuits, so the driver is not called without a
    // current display. Group membership belongs to the drawable, hence no screen here.
    return state.display && m_d->joinSwapGroup(swapGroupDisplay(state), state.drawable, group) != False;
  }

  bool SwapGroups::bindSwapBarrier(unsigned group, unsigned barrier) const
  {
    if (!m_d->bindSwapBarrier)
      return false;
    const Glx::Current state = Glx::current();
    // A barrier is bound to a group as a whole, so only the display is passed, with neither
    // drawable nor screen.
    return state.display && m_d->bindSwapBarrier(swapGroupDisplay(state), group, barrier) != False;
  }

  bool SwapGroups::queryMaxSwapGroup(unsigned& maxGroups, unsigned& maxBarriers) const
  {
    // Cleared before the first return, so that every false answer leaves both out-values at 0.
    maxGroups = 0;
    maxBarriers = 0;
    if (!m_d->queryMaxSwapGroups)
      return false;
    const Glx::Current state = Glx::current();
    // The driver writes into locals; the caller's values change only after the call has succeeded,
    // even if a failing call wrote something.
    GLuint groups = 0, barriers = 0;
    if (!state.display ||
        m_d->queryMaxSwapGroups(swapGroupDisplay(state), Glx::screen(state), &groups, &barriers) == False)
      return false;
    maxGroups = groups;
    maxBarriers = barriers;
    return true;
  }

  bool SwapGroups::querySwapGroup(unsigned& group, unsigned& barrier) const
  {
    // Same rule as in queryMaxSwapGroup(): zeros stand unless the driver reports success.
    group = 0;
    barrier = 0;
    if (!m_d->querySwapGroup)
      return false;
    const Glx::Current state = Glx::current();
    GLuint joined = 0, bound = 0;
    // Asks about the current drawable, so the answer can differ between windows of one screen.
    if (!state.display || m_d->querySwapGroup(swapGroupDisplay(state), state.drawable, &joined, &bound) == False)
      return false;
    group = joined;
    barrier = bound;
    return true;
  }

  bool SwapGroups::queryFrameCount(unsigned& count) const
  {
    count = 0;
    if (!m_d->queryFrameCount)
      return false;
    const Glx::Current state = Glx::current();
    GLuint frames = 0;
    // The frame counter belongs to the X screen, so the screen of the current context selects it.
    if (!state.display || m_d->queryFrameCount(swapGroupDisplay(state), Glx::screen(state), &frames) == False)
      return false;
    count = frames;
    return true;
  }

  bool SwapGroups::resetFrameCount() const
  {
    if (!m_d->resetFrameCount)
      return false;
    const Glx::Current state = Glx::current();
    // Resets the counter that queryFrameCount() reads for the same screen; False from the driver
    // becomes false.
    return state.display && m_d->resetFrameCount(swapGroupDisplay(state), Glx::screen(state)) != False;
  }
}
