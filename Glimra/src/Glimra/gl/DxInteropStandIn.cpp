// DxInteropStandIn.cpp - the interop of a platform without Direct3D.
#include <Glimra/gl/DxInterop.hpp>

namespace Glimra
{
  bool DxInterop::init()
  {
    m_initialized = true;
    return false;
  }
}
