// Glimra/render/VertexDescription.hpp - the named attributes of one vertex and their
// layout inside it.
//
// Attributes lie back to back in the order of addition (no alignment gaps);
// the driver binds each with the description's vertex size as stride and
// the attribute's offset as pointer. A plain value type, copied freely.
#pragma once

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

class QString;

namespace Glimra
{
  /// One attribute of a vertex.
  struct VertexAttribute
  {
    /// The attribute's name in the shader, UTF-8.
    QByteArray name;
    /// The GL component type.
    uint32_t type = 0;
    /// Components per vertex, 1 to 4.
    int32_t count = 0;
    /// Byte offset inside one vertex.
    int32_t offset = 0;
    /// Bytes the attribute occupies.
    int32_t size = 0;
    /// The GL normalisation flag.
    bool normalized = false;
  };

  /// The GL type, component count and size of an attribute of type T; only
  /// the supported types have one (there are no vector forms of signed char
  /// and signed short).
  template <typename T>
  struct VertexAttributeType;

  template <typename S, uint32_t GlType>
  struct VertexAttributeScalar
  {
    static constexpr uint32_t type = GlType;
    static constexpr int32_t count = 1;
    static constexpr int32_t size = int32_t(sizeof(S));
  };

  template <typename S, int32_t Count>
  struct VertexAttributeVector
  {
    static constexpr uint32_t type = VertexAttributeType<S>::type;
    static constexpr int32_t count = Count;
    static constexpr int32_t size = Count * int32_t(sizeof(S));
  };

  template <>
  struct VertexAttributeType<char> : VertexAttributeScalar<char, 0x1400>
  {};
  template <>
  struct VertexAttributeType<unsigned char> : VertexAttributeScalar<unsigned char, 0x1401>
  {};
  template <>
  struct VertexAttributeType<short> : VertexAttributeScalar<short, 0x1402>
  {};
  template <>
  struct VertexAttributeType<unsigned short> : VertexAttributeScalar<unsigned short, 0x1403>
  {};
  template <>
  struct VertexAttributeType<int> : VertexAttributeScalar<int, 0x1404>
  {};
  template <>
  struct VertexAttributeType<unsigned int> : VertexAttributeScalar<unsigned int, 0x1405>
  {};
  template <>
  struct VertexAttributeType<float> : VertexAttributeScalar<float, 0x1406>
  {};
  template <>
  struct VertexAttributeType<double> : VertexAttributeScalar<double, 0x140A>
  {};

  /// The vector forms exist for unsigned char, unsigned short, int, unsigned
  /// int, float and double.
  template <typename S>
  concept VertexVectorScalar =
    std::is_same_v<S, unsigned char> || std::is_same_v<S, unsigned short> || std::is_same_v<S, int> ||
    std::is_same_v<S, unsigned int> || std::is_same_v<S, float> || std::is_same_v<S, double>;

  template <VertexVectorScalar S>
  struct VertexAttributeType<Geomi::Vector2T<S>> : VertexAttributeVector<S, 2>
  {};
  template <VertexVectorScalar S>
  struct VertexAttributeType<Geomi::Vector3T<S>> : VertexAttributeVector<S, 3>
  {};
  template <VertexVectorScalar S>
  struct VertexAttributeType<Geomi::Vector4T<S>> : VertexAttributeVector<S, 4>
  {};

  class VertexDescription
  {
  public:
    VertexDescription();

    /// Appends an attribute of type T at offset `vertexSize()`, not normalised.
    template <typename T>
    void addAttribute(const QString& name);

    std::size_t attributeCount() const { return m_attributes.size(); }
    /// A copy; `index` must be below `attributeCount()`.
    VertexAttribute attribute(std::size_t index) const { return m_attributes[index]; }
    /// The first attribute of that name, or null.
    const VertexAttribute* findAttribute(const QString& name) const;
    /// Removes the first attribute of that name; the others keep their
    /// offsets (nothing is recomputed).
    void removeAttribute(const QString& name);
    /// The largest offset + size; 0 when empty.
    unsigned vertexSize() const;

  private:
    void appendAttribute(const QString& name, uint32_t type, int32_t count, int32_t size);

    std::vector<VertexAttribute> m_attributes;
  };

  template <typename T>
  void VertexDescription::addAttribute(const QString& name)
  {
    using Info = VertexAttributeType<T>;
    appendAttribute(name, Info::type, Info::count, Info::size);
  }
}
