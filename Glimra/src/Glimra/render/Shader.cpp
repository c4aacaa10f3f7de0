// Glimra/render/Shader.cpp - GLSL source texts and the process-wide cache of
// shader files.
#include <Glimra/render/Shader.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QHash>

#include <cstring>
#include <mutex>
#include <utility>

namespace Glimra
{
  namespace
  {
    // File name -> the code loaded from it while any shader shares it.
    // Entries stay; an expired one makes the next load read the file again.
    std::mutex s_shaderFileMutex;
    // The weak pointers leave ownership with the shaders, so a text is freed when the last shader
    // using it lets go. s_shaderFileMutex must be held for each access.
    QHash<QString, std::weak_ptr<const ShaderCode>> s_shaderFiles;
  }

  RenderResource::Hash md5Hash(const QByteArray& bytes)
  {
    // An MD5 digest is 16 bytes, so the two copies of 8 fill both words exactly. The numeric value
    // of the words depends on the machine's byte order.
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
    RenderResource::Hash hash;
    std::memcpy(&hash.first, digest.constData(), 8);
    std::memcpy(&hash.second, digest.constData() + 8, 8);
    return hash;
  }

  struct Shader::D
  {
    Type type;
    QString fileName;
    std::shared_ptr<const ShaderCode> code;
  };

  Shader::Shader(Type type) : m_d(std::make_unique<D>(D{type, QString(), nullptr})) {}

  // The moved-from shader receives a fresh D with its old type and no text, because the accessors
  // dereference m_d without a check.
  Shader::Shader(Shader&& other) noexcept : m_d(std::make_unique<D>(D{other.type(), QString(), nullptr}))
  {
    std::swap(m_d, other.m_d);
  }

  Shader& Shader::operator=(Shader&& other) noexcept
  {
    // The other shader ends up with this one's former state, its type included.
    std::swap(m_d, other.m_d);
    return *this;
  }

  Shader::~Shader() = default;

  bool Shader::loadText(const QString& fileName)
  {
    m_d->fileName = fileName;
    // Held across the file read as well, so two threads asking for the same new file read it once,
    // and `entry` stays valid until it is filled.
    std::lock_guard lock(s_shaderFileMutex);
    std::weak_ptr<const ShaderCode>& entry = s_shaderFiles[fileName];
    if (std::shared_ptr<const ShaderCode> shared = entry.lock())
    {
      m_d->code = std::move(shared);
      return !m_d->code->text.isEmpty();
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
      // The text of an earlier load is dropped too. The cache entry stays expired, so a later call
      // tries the file again.
      m_d->code.reset();
      Torvik::Trace::warning("Shader: Unable to open shader file %s", fileName.toUtf8().constData());
      return false;
    }
    const QByteArray text = file.readAll();
    auto code = std::make_shared<const ShaderCode>(ShaderCode{text, md5Hash(text)});
    entry = code;
    m_d->code = std::move(code);
    return !m_d->code->text.isEmpty();
  }

  void Shader::setText(const QByteArray& text)
  {
    // A private record that never enters s_shaderFiles; shaders sharing the previous record keep
    // it.
    m_d->code = std::make_shared<const ShaderCode>(ShaderCode{text, md5Hash(text)});
    m_d->fileName.clear();
  }

  const QByteArray& Shader::text() const
  {
    static const QByteArray empty;
    return m_d->code ? m_d->code->text : empty;
  }

  Shader::Type Shader::type() const { return m_d->type; }

  const QString& Shader::filename() const { return m_d->fileName; }

  RenderResource::Hash Shader::hash() const { return m_d->code ? m_d->code->hash : RenderResource::Hash(); }
}
