// Glimra/gl/ProgramGL.cpp - linking programs and caching their locations.
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/render/Program.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtGui/QOpenGLFunctions_4_1_Core>

#include <mutex>
#include <utility>

namespace Glimra
{
  namespace
  {
    // One link at a time in the whole process, whichever render thread
    // links.
    std::mutex s_programLinkMutex;

    // Size of the buffer GL writes a name into, terminating null included, so a name has room for
    // 127 characters.
    constexpr int programNameLength = 128;
  }

  ProgramGL::ProgramGL(StateGL& state, const Program& program)
    : ObjectGL(state), m_vertexDescription(program.vertexDescription())
  {
    m_handle = state.gl->glCreateProgram();
  }

  ProgramGL::ProgramGL(ProgramGL&& other) noexcept
    : ObjectGL(std::move(other)),
      m_shaders(std::move(other.m_shaders)),
      m_attributes(std::move(other.m_attributes)),
      m_uniforms(std::move(other.m_uniforms)),
      m_uniformBlocks(std::move(other.m_uniformBlocks)),
      m_vertexDescription(std::move(other.m_vertexDescription)),
      m_sampleShading(other.m_sampleShading),
      m_linked(other.m_linked)
  {
  }

  ProgramGL::~ProgramGL()
  {
    // Zero is what glCreateProgram returns on failure, so there is nothing to delete then.
    if (m_handle != 0)
      m_state->gl->glDeleteProgram(m_handle);
  }

  void ProgramGL::link(const Program& program)
  {
    if (m_linked)
      return;
    std::lock_guard lock(s_programLinkMutex);
    QOpenGLFunctions_4_1_Core& gl = *m_state->gl;
    m_shaders.clear();
    for (std::size_t i = 0; i < program.shaderCount(); ++i)
    {
      ShaderGL& shader = m_shaders.emplace_back(gl);
      // A failed compile is logged there; the shader is attached all the
      // same and the link reports the rest.
      shader.compile(program.shader(i));
      // A handle of 0 names no shader object, and attaching it would raise a GL error.
      if (shader.handle() != 0)
        gl.glAttachShader(m_handle, shader.handle());
    }
    gl.glLinkProgram(m_handle);
    // Preset to failure, so a query that writes nothing is not taken for a successful link.
    GLint status = GL_FALSE;
    gl.glGetProgramiv(m_handle, GL_LINK_STATUS, &status);
    const QByteArray files = program.shaderFilenames().join(", ").toUtf8();
    if (status == GL_TRUE)
    {
      m_attributes.clear();
      m_uniforms.clear();
      m_uniformBlocks.clear();
      char name[programNameLength];
      GLint count = 0;
      gl.glGetProgramiv(m_handle, GL_ACTIVE_ATTRIBUTES, &count);
      for (GLint i = 0; i < count; ++i)
      {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        gl.glGetActiveAttrib(m_handle, GLuint(i), programNameLength, &length, &size, &type, name);
        // GL's length leaves out the terminator, so the key is exactly the name. Built-in inputs
        // such as gl_VertexID can be listed too and get location -1.
        m_attributes[QByteArray(name, length)] = gl.glGetAttribLocation(m_handle, name);
      }
      count = 0;
      gl.glGetProgramiv(m_handle, GL_ACTIVE_UNIFORMS, &count);
      for (GLint i = 0; i < count; ++i)
      {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        gl.glGetActiveUniform(m_handle, GLuint(i), programNameLength, &length, &size, &type, name);
        // An array is reported by its first element, for example "lights[0]", and stored under
        // that key. Asking for "lights" misses the map and is answered by GL in uniformLocation().
        // Members of uniform blocks get -1.
        m_uniforms[QByteArray(name, length)] = gl.glGetUniformLocation(m_handle, name);
      }
      count = 0;
      gl.glGetProgramiv(m_handle, GL_ACTIVE_UNIFORM_BLOCKS, &count);
      for (GLint i = 0; i < count; ++i)
      {
        GLsizei length = 0;
        gl.glGetActiveUniformBlockName(m_handle, GLuint(i), programNameLength, &length, name);
        // Stores a block index rather than a location; the cast turns GL_INVALID_INDEX into -1.
        m_uniformBlocks[QByteArray(name, length)] = GLint(gl.glGetUniformBlockIndex(m_handle, name));
      }
    }
    else
    {
      Torvik::Trace::error("Failed to link shader program (shaders %s)", files.constData());
      GLint logLength = 0;
      gl.glGetProgramiv(m_handle, GL_INFO_LOG_LENGTH, &logLength);
      // Holds at least one zero byte, so an empty log still prints as a valid string.
      QByteArray log(qMax(logLength, 1), '\0');
      gl.glGetProgramInfoLog(m_handle, logLength, nullptr, log.data());
      Torvik::Trace::error("%s", log.constData());
    }
    m_vertexDescription = program.vertexDescription();
    m_sampleShading = program.sampleShading();
    if (m_vertexDescription.attributeCount() == 0)
      Torvik::Trace::warning("ProgramGL::link # shader %d (%s) has no vertex attributes defined. Did you forget to "
                             "assign a vertex description?",
                             int(m_handle), files.constData());
    m_linked = true;
  }

  void ProgramGL::bind()
  {
    touch();
    // The current handle is shared through the state, so code that calls glUseProgram elsewhere
    // must update it, or this test skips a needed switch. Sample shading belongs to the GL context
    // and not to the program, so it is sent again with each switch.
    if (m_state->currentProgram != m_handle)
    {
      m_state->currentProgram = m_handle;
      m_state->gl->glUseProgram(m_handle);
      m_state->gl->glMinSampleShading(m_sampleShading);
    }
  }

  void ProgramGL::bind(const Program& program)
  {
    // Linking comes first because glUseProgram rejects an unlinked program and because link() sets
    // the sample shading that bind() sends.
    link(program);
    bind();
  }

  int32_t ProgramGL::attributeLocation(const QByteArray& name) const
  {
    const auto it = m_attributes.find(name);
    return it == m_attributes.end() ? -1 : it->second;
  }

  int32_t ProgramGL::uniformBlockLocation(const QByteArray& name) const
  {
    const auto it = m_uniformBlocks.find(name);
    return it == m_uniformBlocks.end() ? -1 : it->second;
  }

  int32_t ProgramGL::uniformLocation(const QByteArray& name)
  {
    const auto it = m_uniforms.find(name);
    if (it != m_uniforms.end())
      return it->second;
    const int32_t location = m_state->gl->glGetUniformLocation(m_handle, name.constData());
    m_uniforms[name] = location;
    return location;
  }

  ProgramGL& RenderDriverGL::handle(const Program& program)
  {
    // The lookup inserts an empty pointer for a new hash, filled in just below. Programs with
    // equal hashes share one GL program.
    std::shared_ptr<ProgramGL>& entry = m_d->programs[program.hash()];
    if (!entry)
    {
      entry = std::make_shared<ProgramGL>(m_d->state, program);
      entry->setExpiration(int32_t(program.expiration()));
    }
    // Returns at once for an entry that was linked before, so callers can ask the result for
    // locations right away.
    entry->link(program);
    return *entry;
  }
}
