// Glimra/gl/ShaderGL.hpp - one compiled GL shader of a driver.
#pragma once

#include <cstdint>

class QOpenGLFunctions_4_1_Core;

namespace Glimra
{
  class Shader;

  class ShaderGL
  {
  public:
    explicit ShaderGL(QOpenGLFunctions_4_1_Core& gl);
    ShaderGL(ShaderGL&& other) noexcept;
    ShaderGL& operator=(ShaderGL&& other) noexcept;
    ShaderGL(const ShaderGL&) = delete;
    ShaderGL& operator=(const ShaderGL&) = delete;
    /// Deletes the GL shader, if one was made.
    ~ShaderGL();

    /// The GL shader name; 0 before the first compile.
    uint32_t handle() const { return m_handle; }

    /// Compiles the shader's text (making the GL shader of its stage on the
    /// first call); false with the compile log written to the error log.
    bool compile(const Shader& shader);

  private:
    QOpenGLFunctions_4_1_Core* m_gl;
    uint32_t m_handle = 0;
  };
}
