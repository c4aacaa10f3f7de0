// Glimra/render/Program.cpp - shader programs.
#include <Glimra/render/Program.hpp>
#include <Glimra/render/UniformDescription.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace Glimra
{
  struct Program::D
  {
    // Each shader is held by pointer, so the addresses handed out by loadShader and addShader stay
    // valid when the vector grows.
    std::vector<std::unique_ptr<Shader>> shaders;
    VertexDescription vertexDescription;
    UniformDescription uniformDescription;
    mutable Hash hash;
    float sampleShading = 0.0f;
    bool translucent = false;
    // Starts true so that the first hash() computes a value even for an empty shader list.
    mutable bool hashStale = true;
  };

  Program::Program() : RenderResource(TYPE_PROGRAM), m_d(std::make_unique<D>()) {}

  // The moved-from program gets a fresh D, so its methods still find a valid, empty state.
  Program::Program(Program&& other) noexcept
    : RenderResource(std::move(other)), m_d(std::exchange(other.m_d, std::make_unique<D>()))
  {
  }

  Program& Program::operator=(Program&& other) noexcept
  {
    RenderResource::operator=(std::move(other));
    // The swap hands this program's old shaders to `other`, where they live until `other` is
    // destroyed or changed.
    std::swap(m_d, other.m_d);
    return *this;
  }

  Program::~Program() = default;

  Shader* Program::loadShader(const QString& fileName, Shader::Type type)
  {
    auto shader = std::make_unique<Shader>(type);
    // Loading happens before the append, so a failure drops the new shader and leaves both the
    // list and the cached hash as they were.
    if (!shader->loadText(fileName))
      return nullptr;
    m_d->shaders.push_back(std::move(shader));
    m_d->hashStale = true;
    return m_d->shaders.back().get();
  }

  Shader* Program::addShader(const QByteArray& text, Shader::Type type)
  {
    m_d->shaders.push_back(std::make_unique<Shader>(type));
    m_d->shaders.back()->setText(text);
    m_d->hashStale = true;
    return m_d->shaders.back().get();
  }

  void Program::removeShader(const Shader& shader)
  {
    // Entries are compared by address, not by text, so an equal shader elsewhere in the list
    // stays. The erased object is destroyed here, which leaves the caller's reference dangling.
    std::erase_if(m_d->shaders, [&](const std::unique_ptr<Shader>& entry) { return entry.get() == &shader; });
    m_d->hashStale = true;
  }

  void Program::removeAllShaders()
  {
    m_d->shaders.clear();
    m_d->hashStale = true;
  }

  std::size_t Program::shaderCount() const { return m_d->shaders.size(); }

  // The index is not checked; one at or past shaderCount() is undefined behaviour.
  Shader& Program::shader(std::size_t index) const { return *m_d->shaders[index]; }

  QStringList Program::shaderFilenames() const
  {
    QStringList names;
    for (const std::unique_ptr<Shader>& shader : m_d->shaders)
      names << shader->filename();
    return names;
  }

  RenderResource::Hash Program::hash() const
  {
    if (m_d->hashStale)
    {
      QByteArray hashes;
      // Each shader adds 16 bytes, the two 8-byte halves of its hash, so two shaders give 32
      // bytes. The list order decides the byte order, so swapping two different shaders changes
      // the result.
      hashes.reserve(int(m_d->shaders.size() * 16));
      for (const std::unique_ptr<Shader>& shader : m_d->shaders)
      {
        const Hash h = shader->hash();
        hashes.append(reinterpret_cast<const char*>(&h.first), 8);
        hashes.append(reinterpret_cast<const char*>(&h.second), 8);
      }
      m_d->hash = md5Hash(hashes);
      m_d->hashStale = false;
    }
    return m_d->hash;
  }

  void Program::setVertexDescription(const VertexDescription& description) { m_d->vertexDescription = description; }

  const VertexDescription& Program::vertexDescription() const { return m_d->vertexDescription; }

  void Program::setUniformDescription(const UniformDescription& description) { m_d->uniformDescription = description; }

  const UniformDescription& Program::uniformDescription() const { return m_d->uniformDescription; }

  void Program::setSampleShading(float rate)
  {
    m_d->sampleShading = rate;
    // Runs even when the rate is unchanged, so each call raises the generation. The cached hash
    // stays.
    invalidate();
  }

  float Program::sampleShading() const { return m_d->sampleShading; }

  // Unlike setSampleShading, this leaves the generation alone.
  void Program::setTranslucency(bool translucent) { m_d->translucent = translucent; }

  bool Program::translucent() const { return m_d->translucent; }
}
