// Glimra/render/InitOpenGL.cpp - the record of the OpenGL strings.
#include <Glimra/render/InitOpenGL.hpp>

#include <QtGui/QOpenGLFunctions_4_1_Core>

#include <mutex>

namespace Glimra
{
  namespace
  {
    std::mutex s_glVersionMutex;
    std::array<QByteArray, 4> s_glVersion;

    QByteArray glString(QOpenGLFunctions_4_1_Core& gl, GLenum name)
    {
      const GLubyte* text = gl.glGetString(name);
      // glGetString gives null on failure, for example without a current context; that string is
      // then recorded as empty. QByteArray copies the characters, so the record does not point
      // into the driver's memory.
      return text ? QByteArray(reinterpret_cast<const char*>(text)) : QByteArray();
    }
  }

  void initOpenGL(QOpenGLFunctions_4_1_Core& gl)
  {
    // The GL calls run before the lock is taken, so readers wait only for the move.
    std::array<QByteArray, 4> strings = {glString(gl, GL_VENDOR), glString(gl, GL_VERSION),
                                         glString(gl, GL_SHADING_LANGUAGE_VERSION), glString(gl, GL_RENDERER)};
    std::lock_guard lock(s_glVersionMutex);
    s_glVersion = std::move(strings);
  }

  std::array<QByteArray, 4> glVersion()
  {
    std::lock_guard lock(s_glVersionMutex);
    // The return value is copied while the lock is held.
    return s_glVersion;
  }

  void setGlVersionForTesting(const std::array<QByteArray, 4>& strings)
  {
    std::lock_guard lock(s_glVersionMutex);
    s_glVersion = strings;
  }
}
