// Tandel/documents/ServerAttributeVectorContainer.hpp - a server attribute holding an
// array of serialized elements, with element-wise change, insert and erase.
#pragma once

#include <Tandel/documents/ServerAttribute.hpp>

#include <QtCore/QList>

#include <optional>

class QVariant;

namespace Tandel
{
  /// The element type is the low 24 bits of the type id. Elements of a
  /// fixed-size type all have that (padded) size; elements of a type without
  /// a fixed size (texts) each carry their byte count, as the bundle encodes
  /// them. Bytes and counts come from clients and files: every operation
  /// checks that its bytes split into exactly the elements it claims, and
  /// refuses (logged) what does not, so the values and the count always agree.
  class ServerAttributeVectorContainer : public ServerAttribute
  {
  public:
    /// Empty, value not set.
    ServerAttributeVectorContainer(ServerDocument* document, const QByteArray& name, uint32_t type);
    /// `values` holds `count` elements back to back; value set. Bytes that
    /// do not split so leave the container empty (logged).
    ServerAttributeVectorContainer(ServerDocument* document, const QByteArray& name, const QByteArray& values,
                                   uint32_t count, uint32_t type);
    ~ServerAttributeVectorContainer() override;

    ServerAttributeVectorContainer* asVectorContainerAttribute() override;

    [[nodiscard]] uint32_t elementType() const { return Wendrel::WireTypeId::elementType(type()); }
    /// The elements back to back.
    [[nodiscard]] QByteArray values() const;
    /// The element count.
    [[nodiscard]] uint32_t size() const { return uint32_t(m_elements.size()); }
    /// The bytes of all elements together.
    [[nodiscard]] qsizetype byteCount() const;
    /// The element's bytes; empty when the index is out of range.
    [[nodiscard]] QByteArray at(uint64_t index) const;
    /// Invalid when out of range or without a reader for the element type.
    [[nodiscard]] QVariant elementAsVariant(uint64_t index) const;

    /// Each is ignored while another client holds the lock and refused
    /// (logged, false) for bytes or indexes that do not fit, or beyond the
    /// limits `maxVectorElements()` and `maxValueBytes()`; true when applied.
    /// An applied change of an attached host tells the document, and is
    /// stored through `ServerNode::persistentStorageFor` (change and insert
    /// after the document; erase stores first, while the element is there).
    bool setValues(const QByteArray& values, uint32_t count, uint32_t clientId);
    bool elementChange(uint64_t index, const QByteArray& bytes, uint32_t clientId);
    /// `index` equal to the count appends.
    bool elementInsert(uint64_t index, const QByteArray& bytes, uint32_t clientId);
    bool elementErase(uint64_t index, uint32_t clientId);

    /// The elements of `values`, or none when they are not exactly `count`
    /// elements of the element type.
    [[nodiscard]] std::optional<QList<QByteArray>> split(const QByteArray& values, uint32_t count) const;
    /// Whether `bytes` are exactly one element that may join this container.
    [[nodiscard]] bool isOneElement(const QByteArray& bytes) const;

  private:
    /// The byte length of the element at `offset`; 0 when the bytes end first.
    [[nodiscard]] int elementLength(const QByteArray& bytes, int offset) const;

    QList<QByteArray> m_elements;
    /// The element type's padded size, 0 for a type that carries its length,
    /// -1 when the registry does not know the type (elements of equal size).
    int m_elementSize = -1;
  };
} // namespace Tandel
