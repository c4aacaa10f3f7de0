// Glimra/render/VertexDescription.cpp - attribute lookup and the vertex size.
#include <Glimra/render/VertexDescription.hpp>

#include <QtCore/QString>

#include <algorithm>

namespace Glimra
{
  VertexDescription::VertexDescription() = default;

  void VertexDescription::appendAttribute(const QString& name, uint32_t type, int32_t count, int32_t size)
  {
    VertexAttribute attribute;
    attribute.name = name.toUtf8();
    attribute.type = type;
    attribute.count = count;
    // Taken before the push, so it counts only the earlier attributes: 12 bytes followed by 4
    // bytes gives offsets 0 and 12 and a vertex size of 16.
    attribute.offset = int32_t(vertexSize());
    attribute.size = size;
    m_attributes.push_back(attribute);
  }

  // The pointer refers into the vector, so adding or removing an attribute may invalidate it.
  const VertexAttribute* VertexDescription::findAttribute(const QString& name) const
  {
    const QByteArray utf8 = name.toUtf8();
    for (const VertexAttribute& attribute : m_attributes)
    {
      if (attribute.name == utf8)
        return &attribute;
    }
    return nullptr;
  }

  // Removing an attribute from the middle leaves a gap that later additions do not fill, while
  // removing the last one lets the next addition reuse its bytes.
  void VertexDescription::removeAttribute(const QString& name)
  {
    const QByteArray utf8 = name.toUtf8();
    auto it = std::find_if(m_attributes.begin(), m_attributes.end(),
                           [&utf8](const VertexAttribute& attribute) { return attribute.name == utf8; });
    if (it != m_attributes.end())
      m_attributes.erase(it);
  }

  unsigned VertexDescription::vertexSize() const
  {
    int32_t size = 0;
    for (const VertexAttribute& attribute : m_attributes)
      size = std::max(size, attribute.offset + attribute.size);
    return unsigned(size);
  }
}
