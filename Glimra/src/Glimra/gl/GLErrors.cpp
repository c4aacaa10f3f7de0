// Glimra/gl/GLErrors.cpp - GL errors as log messages.
#include <Glimra/gl/GLErrors.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_1_Core>
#include <QString>

#include <map>

namespace Glimra
{
  namespace
  {
    // Drains a GL error queue into the log, naming each code from a table built once under a
    // mutex. glErrorToString finds the current context's functions and hands glGetError to
    // logGlErrors, which does the loop for any error source. The table is never changed or deleted
    // after it is filled, so the returned reference can be read without the lock.
    const std::map<GLenum, const char*>& glErrorNames()
    {
      static std::map<GLenum, const char*>* names = nullptr;
      Torvik::Guard guard(Torvik::s_onceMutex);
      if (!names)
      {
        names = new std::map<GLenum, const char*>{
          {GL_NO_ERROR, "no error"},
          {GL_INVALID_ENUM, "invalid enumerant"},
          {GL_INVALID_VALUE, "invalid value"},
          {GL_INVALID_OPERATION, "invalid operation"},
          {GL_STACK_OVERFLOW, "stack overflow"},
          {GL_STACK_UNDERFLOW, "stack underflow"},
          {GL_OUT_OF_MEMORY, "out of memory"},
          {0x8031, "table too large"},
          {GL_INVALID_FRAMEBUFFER_OPERATION, "invalid framebuffer operation"},
        };
      }
      return *names;
    }
  }

  bool glErrorToString(const QString& location, int line)
  {
    glErrorNames();
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
      return true;
    auto* gl = context->versionFunctions<QOpenGLFunctions_4_1_Core>();
    if (!gl)
      return true;
    return logGlErrors(location, line, [gl] { return unsigned(gl->glGetError()); });
  }

  bool logGlErrors(const QString& location, int line, const std::function<unsigned()>& nextError)
  {
    const auto& names = glErrorNames();
    const QByteArray where = location.toUtf8();
    bool any = false;
    // No error equals this start value, because GL_NO_ERROR returns before the comparison.
    GLenum previous = GL_NO_ERROR;
    for (;;)
    {
      const GLenum error = nextError();
      if (error == GL_NO_ERROR)
        return any;
      // Invalid enumerant, then invalid value, then no error logs two lines and returns true.
      // Invalid enumerant twice logs its name once, then this message.
      if (error == previous)
      {
        Torvik::Trace::error("%s # glGetError called with broken OpenGL context", where.constData());
        return true;
      }
      any = true;
      previous = error;
      auto it = names.find(error);
      // A code missing from the table is still logged, with an empty name.
      Torvik::Trace::error("%s:%d: %s", where.constData(), line, it == names.end() ? "" : it->second);
    }
  }
}
