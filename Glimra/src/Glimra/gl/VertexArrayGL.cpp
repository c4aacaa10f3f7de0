// Glimra/gl/VertexArrayGL.cpp - a driver's GL vertex array.
#include <Glimra/gl/VertexArrayGL.hpp>

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <Torvik/log/Trace.hpp>

#include <QOpenGLFunctions_4_1_Core>

namespace Glimra
{
  // Wraps one GL vertex array object and fills it from a VertexArray. The constructor creates the
  // GL name, and bind() and unbind() go through StateGL::currentVertexArray, so that GL is called
  // just when the cached name differs. upload() binds the array, uploads the buffers it refers to,
  // sets the attribute pointers at the locations the program reports and leaves no array bound.
  // The cache has to mirror the context's real binding, so the code here updates both together.
  VertexArrayGL::VertexArrayGL(StateGL& state) : ObjectGL(state)
  {
    GLuint glName = 0;
    state.gl->glGenVertexArrays(1, &glName);
    m_handle = glName;
  }

  VertexArrayGL::~VertexArrayGL()
  {
    const GLuint glName = handle();
    if (glName == 0)
      return;
    // GL falls back to array 0 when the bound array is deleted, so the cache follows. Otherwise a
    // later array given the same name would match the stale entry and bind() would skip its GL
    // call.
    if (state().currentVertexArray == glName)
      state().currentVertexArray = 0;
    state().gl->glDeleteVertexArrays(1, &glName);
  }

  VertexArrayGL::VertexArrayGL(VertexArrayGL&& other) noexcept
    : ObjectGL(std::move(other)), m_uploadedGeneration(other.m_uploadedGeneration)
  {
  }

  void VertexArrayGL::bind()
  {
    StateGL& s = state();
    if (s.currentVertexArray != handle())
    {
      s.currentVertexArray = handle();
      s.gl->glBindVertexArray(handle());
    }
    touch();
  }

  void VertexArrayGL::unbind()
  {
    StateGL& s = state();
    if (s.currentVertexArray != 0)
    {
      s.currentVertexArray = 0;
      s.gl->glBindVertexArray(0);
    }
  }

  void VertexArrayGL::upload(const VertexArray& array, ProgramGL* program)
  {
    m_uploadedGeneration = array.generation();
    bind();
    if (program)
      program->bind();
    auto& gl = *state().gl;
    for (size_t i = 0; i < array.bindingCount(); ++i)
    {
      const VertexArray::Binding& binding = array.binding(i);
      const Buffer* buffer = RenderManager::getResource<Buffer>(binding.buffer);
      if (!buffer)
      {
        Torvik::Trace::warning("VertexArrayGL::upload # vertex buffer %llu of binding %zu no longer exists; skipped",
                               static_cast<unsigned long long>(binding.buffer), i);
        continue;
      }
      BufferGL& bufferGL = state().driver.handle(*buffer);
      // glVertexAttribPointer records the vertex buffer bound at the time of the call, so the
      // buffer is bound before its attributes are set.
      bufferGL.bind(Buffer::BUFFER_VERTEX);
      bufferGL.upload(*buffer, Buffer::BUFFER_VERTEX);
      const VertexDescription& description = binding.description;
      const GLsizei stride = GLsizei(description.vertexSize());
      for (size_t a = 0; a < description.attributeCount(); ++a)
      {
        const VertexAttribute attribute = description.attribute(a);
        // Without a program each location is -1, so no attribute is set up.
        const int location = program ? program->attributeLocation(attribute.name) : -1;
        if (location < 0)
        {
          Torvik::Trace::warning("Unable to bind vertex attribute %s", attribute.name.constData());
          continue;
        }
        gl.glVertexAttribPointer(GLuint(location), attribute.count, attribute.type,
                                 attribute.normalized ? GL_TRUE : GL_FALSE, stride,
                                 reinterpret_cast<const void*>(intptr_t(attribute.offset)));
        gl.glEnableVertexAttribArray(GLuint(location));
      }
    }
    if (const RenderResource::Id indexId = array.indexBuffer(); indexId != 0)
    {
      if (const Buffer* index = RenderManager::getResource<Buffer>(indexId))
      {
        BufferGL& indexGL = state().driver.handle(*index);
        indexGL.bind(Buffer::BUFFER_INDEX);
        indexGL.upload(*index, Buffer::BUFFER_INDEX);
      }
      else
      {
        Torvik::Trace::warning("VertexArrayGL::upload # index buffer %llu no longer exists; skipped",
                               static_cast<unsigned long long>(indexId));
      }
    }
    // The index buffer binding is part of the vertex array's state. Unbinding last records it
    // above and keeps later index buffer binds from altering this array.
    unbind();
  }
}
