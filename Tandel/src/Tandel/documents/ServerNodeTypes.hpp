// Tandel/documents/ServerNodeTypes.hpp - the node-type definitions of a document type:
// which node types it has and which attributes (columns) each carries.
#pragma once

#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <cstdint>

namespace Tandel
{
  /// One attribute (column) of a node type.
  struct ServerAttributeTypeDefinition
  {
    QByteArray name;
    /// Type registry id; a vector type has a bit of the top byte set.
    uint32_t type = 0;
    /// The data-model module that introduced the attribute, and its version.
    QByteArray module;
    uint32_t version = 0;
    /// True on the copies taken over from a base node type.
    bool inherited = false;
    bool readOnly = false;
    bool persistent = true;

    [[nodiscard]] bool isVectorType() const { return Wendrel::WireTypeId::isVectorType(type); }
    [[nodiscard]] uint32_t elementType() const { return Wendrel::WireTypeId::elementType(type); }
    /// `typeId` equals the type, or has the same encoding: colour (2) takes a
    /// premultiplied colour (48), a 32-bit integer (9) an enumeration (47), a
    /// 64-bit integer (11) a time stamp (34); only in that direction.
    [[nodiscard]] bool isComparableType(uint32_t typeId) const;
  };

  /// One node type (table).
  class ServerNodeTypeDefinition
  {
  public:
    [[nodiscard]] const QByteArray& name() const { return m_name; }
    void setName(const QByteArray& name) { m_name = name; }
    [[nodiscard]] const QByteArray& module() const { return m_module; }
    void setModule(const QByteArray& module) { m_module = module; }
    [[nodiscard]] uint32_t version() const { return m_version; }
    void setVersion(uint32_t version) { m_version = version; }
    [[nodiscard]] bool isTransient() const { return m_transient; }
    void setTransient(bool transient) { m_transient = transient; }

    /// Own columns first, in definition order, then the inherited ones.
    [[nodiscard]] const QList<ServerAttributeTypeDefinition>& attributes() const { return m_attributes; }
    [[nodiscard]] const ServerAttributeTypeDefinition& attribute(int index) const { return m_attributes[index]; }
    [[nodiscard]] int attributeCount() const { return int(m_attributes.size()); }
    [[nodiscard]] bool isEmpty() const { return m_attributes.isEmpty(); }
    /// -1 when there is none.
    [[nodiscard]] int indexOfAttribute(const QByteArray& name) const;
    /// The attribute of that name when `typeId` is comparable with its type.
    [[nodiscard]] const ServerAttributeTypeDefinition* attributeTypeDefinition(const QByteArray& name,
                                                                               uint32_t typeId) const;
    /// False when an attribute of that name exists.
    bool addAttribute(const ServerAttributeTypeDefinition& definition);
    /// Appends copies of the base's attributes, marked inherited; false at
    /// the first name this type has already (the copies so far stay).
    bool addAttributesFrom(const ServerNodeTypeDefinition& base);
    /// How many attribute entries the name lookups of every definition in
    /// the process have looked at: one per lookup, as names are hashed (a
    /// scan would look at each entry before the one it finds). For tests of
    /// the parser's cost.
    [[nodiscard]] static uint64_t examinedEntries();
    /// Empties name, module and attributes, version 0; the transient flag stays.
    void clear();
    void debugDump() const;

  private:
    QByteArray m_name;
    QByteArray m_module;
    uint32_t m_version = 0;
    QList<ServerAttributeTypeDefinition> m_attributes;
    /// The index of each attribute by name: looking names up never scans
    /// the list, so a chain of types that each inherit all attributes of
    /// the one before costs what the copies cost.
    QHash<QByteArray, int> m_index;
    bool m_transient = false;
  };

  /// The node types of one document type; filled once by the parser, then
  /// only read (also from the stores' threads).
  class ServerDocumentNodeTypes
  {
  public:
    explicit ServerDocumentNodeTypes(const QByteArray& documentType = QByteArray());

    [[nodiscard]] const QByteArray& documentType() const { return m_documentType; }
    /// False, changing nothing, for an empty or present name.
    bool addType(const ServerNodeTypeDefinition& definition);
    [[nodiscard]] bool hasType(const QByteArray& name) const { return m_types.contains(name); }
    /// Null when undefined.
    [[nodiscard]] const ServerNodeTypeDefinition* findType(const QByteArray& name) const;
    /// Throws std::invalid_argument for an undefined name.
    [[nodiscard]] const ServerNodeTypeDefinition& type(const QByteArray& name) const;
    /// Newest first.
    [[nodiscard]] QList<QByteArray> typeNames() const { return m_names; }
    [[nodiscard]] int typeCount() const { return int(m_types.size()); }
    void debugDump() const;

  private:
    QByteArray m_documentType;
    QMap<QByteArray, ServerNodeTypeDefinition> m_types;
    QList<QByteArray> m_names;
  };

  class ServerNodeTypeParserPSQL
  {
  public:
    /// Reads one definition file into `types`. True when the file was read
    /// to its end without error and added at least one type of its own
    /// (types of included files do not count). The first error is logged
    /// and ends the parse (types added before it stay). Strict: a "#" line
    /// that is not a known directive, an include that cannot be read, an
    /// include cycle and includes nested deeper than 16 are errors.
    static bool parse(ServerDocumentNodeTypes& types, const QString& path);
  };
} // namespace Tandel
