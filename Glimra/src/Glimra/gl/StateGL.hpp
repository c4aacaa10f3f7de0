// Glimra/gl/StateGL.hpp - the GL state cache of one render driver's context.
//
// The GL objects consult it to skip binds that would change nothing; it also
// carries the frame time every GL object stamps its last use with, and the
// driver's function tables. Used only on the driver's render thread.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <cstdint>

class QOpenGLFunctions_4_1_Core;
class QOpenGLFunctions_4_5_Core;

namespace Glimra
{
  class RenderDriverGL;

  class StateGL
  {
  public:
    StateGL(unsigned threadIndex, RenderDriverGL& driver);

    /// Takes the function tables from the driver (after its initGl).
    void initGl();

    /// The program last made current with glUseProgram.
    uint32_t currentProgram = 0;
    /// The vertex array object last bound.
    uint32_t currentVertexArray = 0;
    /// The render-thread index of the driver: selects the dirty-region
    /// entries of buffers and textures.
    const uint32_t threadIndex;
    RenderDriverGL& driver;
    uint32_t currentReadFrameBuffer = 0;
    uint32_t currentDrawFrameBuffer = 0;
    /// The unit last selected with glActiveTexture, counted from GL_TEXTURE0.
    int32_t activeTextureUnit = 0;
    /// The time of the current frame, set when the frame begins.
    Torvik::TimeStamp frameTime;
    QOpenGLFunctions_4_1_Core* gl = nullptr;
    /// Null when the context has no 4.5 functions.
    QOpenGLFunctions_4_5_Core* gl45 = nullptr;
  };
}
