// Glimra/render/RenderDriver.cpp - the base part of every render driver.
#include <Glimra/render/RenderDriver.hpp>

#include <Async/ManualExecutor.hpp>

namespace Glimra
{
  RenderDriver::RenderDriver(GfxDriver& gfxDriver, unsigned threadIndex)
    : m_gfxDriver(gfxDriver),
      m_threadIndex(threadIndex),
      m_renderThreadExecutor(std::make_unique<Async::ManualExecutor>()),
      m_workerThreadExecutor(std::make_unique<Async::ManualExecutor>())
  {
  }

  // Defaulted here, where ManualExecutor is a complete type; the header only declares it, and
  // unique_ptr cannot delete an incomplete type.
  RenderDriver::~RenderDriver() = default;
}
