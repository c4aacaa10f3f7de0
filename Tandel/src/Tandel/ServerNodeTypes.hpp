// Tandel/ServerNodeTypes.hpp - the node-type definitions of document types:
// which node types a document type has and which attributes each carries.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <memory>

namespace Tandel
{
  /// One attribute of a node type. A vector type has bit 24 set and the
  /// element type in the low 24 bits.
  struct ServerAttributeTypeDefinition
  {
    QByteArray name;
    unsigned int typeId = 0;
    bool persistent = true;
    /// True on the copies a node type takes over from its base type.
    bool inherited = false;

    static constexpr unsigned int VectorFlag = 0x01000000;
    [[nodiscard]] bool isVector() const { return typeId >= VectorFlag && typeId < 2 * VectorFlag; }
    [[nodiscard]] unsigned int elementTypeId() const { return typeId & 0x00ffffff; }
  };

  struct ServerNodeTypeDefinition
  {
    /// In column order.
    QList<ServerAttributeTypeDefinition> attributes;
    bool isTransient = false;
  };

  /// The node types of one document type.
  class ServerDocumentNodeTypes
  {
  public:
    void addType(const QByteArray& name, const ServerNodeTypeDefinition& definition);
    /// In a fixed order (the order of `addType`).
    [[nodiscard]] const QList<QByteArray>& typeNames() const { return m_names; }
    /// The definition; an empty one, logged, for an unknown name.
    [[nodiscard]] ServerNodeTypeDefinition type(const QByteArray& name) const;
    [[nodiscard]] bool hasType(const QByteArray& name) const { return m_types.contains(name); }

  private:
    QList<QByteArray> m_names;
    QMap<QByteArray, ServerNodeTypeDefinition> m_types;
  };

  /// The document types that a server knows.
  class ServerDocumentTypes
  {
  public:
    void addDocumentType(const QByteArray& name, std::shared_ptr<ServerDocumentNodeTypes> types);
    /// Null when unknown.
    [[nodiscard]] std::shared_ptr<ServerDocumentNodeTypes> documentType(const QByteArray& name) const;
    [[nodiscard]] QList<QByteArray> documentTypeNames() const { return m_names; }

  private:
    QList<QByteArray> m_names;
    QMap<QByteArray, std::shared_ptr<ServerDocumentNodeTypes>> m_types;
  };
} // namespace Tandel
