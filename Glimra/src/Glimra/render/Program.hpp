// Glimra/render/Program.hpp - a shader program: an ordered list of shaders
// with the vertex layout and uniforms it expects.
//
// A plain render resource: each driver links its own GL program for it. The
// program's identity on the GPU side is its hash (the MD5 of its shaders'
// hashes in order), so programs of equal texts link once per driver; neither
// the descriptions, the sample shading nor the translucency take part.
#pragma once

#include <Glimra/render/RenderResource.hpp>
#include <Glimra/render/Shader.hpp>

#include <QtCore/QStringList>

#include <cstddef>
#include <memory>

namespace Glimra
{
  class UniformDescription;
  class VertexDescription;

  class Program : public RenderResource
  {
  public:
    Program();
    Program(Program&& other) noexcept;
    Program& operator=(Program&& other) noexcept;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() override;

    /// Appends a shader loaded from the file; null (and the program
    /// unchanged) when the file gives no text.
    Shader* loadShader(const QString& fileName, Shader::Type type);
    /// Appends a shader of the given text.
    Shader* addShader(const QByteArray& text, Shader::Type type);
    /// Removes every entry that is this very shader object.
    void removeShader(const Shader& shader);
    void removeAllShaders();

    std::size_t shaderCount() const;
    /// `index` must be below shaderCount().
    Shader& shader(std::size_t index) const;
    /// File names in order; empty for shaders of set text.
    QStringList shaderFilenames() const;

    /// The MD5 of the shaders' hashes in order, recomputed after a change of
    /// the shader list.
    Hash hash() const;

    void setVertexDescription(const VertexDescription& description);
    const VertexDescription& vertexDescription() const;
    void setUniformDescription(const UniformDescription& description);
    const UniformDescription& uniformDescription() const;

    /// The minimum sample-shading rate (glMinSampleShading); raises the
    /// generation.
    void setSampleShading(float rate);
    float sampleShading() const;
    /// Commands drawn with a translucent program are sorted as translucent.
    void setTranslucency(bool translucent);
    bool translucent() const;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}
