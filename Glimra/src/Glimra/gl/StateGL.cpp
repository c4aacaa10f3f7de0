// Glimra/gl/StateGL.cpp - the GL state cache of one render driver's context.
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>

namespace Glimra
{
  StateGL::StateGL(unsigned index, RenderDriverGL& owner) : threadIndex(index), driver(owner) {}

  void StateGL::initGl()
  {
    gl = &driver.opengl();
    gl45 = driver.opengl45();
  }
}
