// Glimra/gl/ProgramGL.hpp - a driver's linked GL program for a Program.
//
// Made on first use of a program's hash and linked once (also when linking
// fails: a failed program is not tried again by the same object). Keeps the
// locations of the attributes, uniforms and uniform blocks the link found.
#pragma once

#include <Glimra/gl/ObjectGL.hpp>
#include <Glimra/gl/ShaderGL.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <vector>

namespace Glimra
{
  class Program;

  class ProgramGL : public ObjectGL
  {
  public:
    /// Makes the GL program (glCreateProgram); not linked yet.
    ProgramGL(StateGL& state, const Program& program);
    ProgramGL(ProgramGL&& other) noexcept;
    ~ProgramGL();

    /// Compiles the shaders and links them once; later calls return at once.
    void link(const Program& program);
    /// Makes the program current, skipping GL when it already is.
    void bind();
    void bind(const Program& program);

    bool isLinked() const { return m_linked; }
    /// From the last successful link; -1 for names it did not report.
    int32_t attributeLocation(const QByteArray& name) const;
    int32_t uniformBlockLocation(const QByteArray& name) const;
    /// Asks GL for names not cached yet and caches the answer, also -1.
    int32_t uniformLocation(const QByteArray& name);
    const VertexDescription& vertexDescription() const { return m_vertexDescription; }

  private:
    std::vector<ShaderGL> m_shaders;
    std::map<QByteArray, int32_t> m_attributes;
    std::map<QByteArray, int32_t> m_uniforms;
    std::map<QByteArray, int32_t> m_uniformBlocks;
    VertexDescription m_vertexDescription;
    float m_sampleShading = 0.0f;
    bool m_linked = false;
  };
}
