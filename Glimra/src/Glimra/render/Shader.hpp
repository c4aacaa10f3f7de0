// Glimra/render/Shader.hpp - one GLSL source text with its stage and the file
// it came from.
//
// A shader is a plain description (no render resource, no GL): each driver
// compiles it into a GL shader of its own. Shaders loaded from the same file
// share one immutable code record through a process-wide cache, so a file is
// read once while any shader still uses its text.
#pragma once

#include <Glimra/render/RenderResource.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Glimra
{
  /// An immutable source text with its MD5 digest.
  struct ShaderCode
  {
    QByteArray text;
    RenderResource::Hash hash;
  };

  class Shader
  {
  public:
    enum Type
    {
      VERTEX = 0,
      FRAGMENT = 1,
      GEOMETRY = 2,
      TESS_CONTROL = 3,
      TESS_EVALUATION = 4,
      COMPUTE = 5,
    };

    explicit Shader(Type type);
    Shader(Shader&& other) noexcept;
    Shader& operator=(Shader&& other) noexcept;
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    ~Shader();

    /// Loads the file's text through the process-wide cache and keeps the
    /// file name either way; true when non-empty text was obtained.
    bool loadText(const QString& fileName);
    /// Text of this shader alone; the file name becomes empty.
    void setText(const QByteArray& text);

    /// The source text; empty when there is none.
    const QByteArray& text() const;
    Type type() const;
    const QString& filename() const;
    /// The MD5 of the text; 16 zero bytes without text.
    RenderResource::Hash hash() const;

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };

  /// The digest of `bytes` as a hash (MD5, its 16 bytes as two words in
  /// byte order).
  RenderResource::Hash md5Hash(const QByteArray& bytes);
}
