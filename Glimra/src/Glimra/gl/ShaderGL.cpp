// Glimra/gl/ShaderGL.cpp - compiling a shader text on a driver's context.
#include <Glimra/gl/ShaderGL.hpp>
#include <Glimra/render/Shader.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtGui/QOpenGLFunctions_4_1_Core>

#include <utility>

namespace Glimra
{
  namespace
  {
    // The GL stage of a shader type; 0 for a type this driver cannot make.
    GLenum shaderStage(Shader::Type type)
    {
      // There is no default case: a value outside the list drops to the final return, and compile
      // treats that 0 as a failure.
      switch (type)
      {
      case Shader::VERTEX:
        return GL_VERTEX_SHADER;
      case Shader::FRAGMENT:
        return GL_FRAGMENT_SHADER;
      case Shader::GEOMETRY:
        return GL_GEOMETRY_SHADER;
      case Shader::TESS_CONTROL:
        return GL_TESS_CONTROL_SHADER;
      case Shader::TESS_EVALUATION:
        return GL_TESS_EVALUATION_SHADER;
      case Shader::COMPUTE:
        return 0x91B9; // GL_COMPUTE_SHADER, a 4.3 name
      }
      return 0;
    }
  }

  ShaderGL::ShaderGL(QOpenGLFunctions_4_1_Core& gl) : m_gl(&gl) {}

  // The source is left with handle 0, so its destructor deletes nothing, but it keeps its function
  // table and can compile again.
  ShaderGL::ShaderGL(ShaderGL&& other) noexcept : m_gl(other.m_gl), m_handle(std::exchange(other.m_handle, 0)) {}

  // Swaps instead of deleting: the old shader passes to the other object and is deleted by its
  // destructor, through the functions it was made with.
  ShaderGL& ShaderGL::operator=(ShaderGL&& other) noexcept
  {
    std::swap(m_gl, other.m_gl);
    std::swap(m_handle, other.m_handle);
    return *this;
  }

  ShaderGL::~ShaderGL()
  {
    // GL calls need the shader's context current on the calling thread, so destruction does too.
    if (m_handle != 0)
      m_gl->glDeleteShader(m_handle);
  }

  bool ShaderGL::compile(const Shader& shader)
  {
    // The stage is fixed when the GL shader is made. Later calls reuse the name and replace its
    // source, so they must pass a shader of the same type.
    if (m_handle == 0)
    {
      const GLenum stage = shaderStage(shader.type());
      if (stage == 0)
      {
        Torvik::Trace::error("Unknown shader type/Not implemented on this platform");
        return false;
      }
      if (shader.type() == Shader::COMPUTE)
        Torvik::Trace::warning("ShaderGL::compile # Compute shaders not fully implemented yet");
      m_handle = m_gl->glCreateShader(stage);
    }
    const QByteArray& text = shader.text();
    const char* source = text.constData();
    // With an explicit length GL does not rely on a terminating zero.
    const GLint length = GLint(text.size());
    m_gl->glShaderSource(m_handle, 1, &source, &length);
    m_gl->glCompileShader(m_handle);
    GLint status = GL_FALSE;
    m_gl->glGetShaderiv(m_handle, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE)
      return true;
    Torvik::Trace::error("Failed to compile shader %s", shader.filename().toUtf8().constData());
    GLint logLength = 0;
    m_gl->glGetShaderiv(m_handle, GL_INFO_LOG_LENGTH, &logLength);
    // At least one zero byte, so that a reported length of 0 still prints as an empty string.
    QByteArray log(qMax(logLength, 1), '\0');
    m_gl->glGetShaderInfoLog(m_handle, logLength, nullptr, log.data());
    Torvik::Trace::error("%s", log.constData());
    return false;
  }
}
