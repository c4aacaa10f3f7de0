// Glimra/gl/VertexArrayGL.hpp - a driver's GL vertex array for a
// `VertexArray`: its bindings' buffers and attribute pointers, with
// attribute locations taken from the program it is drawn with.
#pragma once

#include <Glimra/gl/ObjectGL.hpp>

#include <cstdint>

namespace Glimra
{
  class ProgramGL;
  class VertexArray;

  class VertexArrayGL : public ObjectGL
  {
  public:
    explicit VertexArrayGL(StateGL& state);
    ~VertexArrayGL();
    VertexArrayGL(VertexArrayGL&& other) noexcept;

    /// Binds through the state cache.
    void bind();
    void unbind();
    int32_t generation() const { return m_uploadedGeneration; }
    /// Sets up the attribute pointers and index buffer of `array`; a binding
    /// or index buffer whose resource is gone is skipped with a warning.
    void upload(const VertexArray& array, ProgramGL* program);

  private:
    int32_t m_uploadedGeneration = 0;
  };
}
