// Tandel/documents/ServerNodeTypes.cpp - node-type definitions and the parser of the
// definition files.
//
// A definition file has the shape of PostgreSQL table definitions: one
// "CREATE TABLE" per node type, one column line per attribute, a closing line
// with "INHERITS (base)", and "#" directive lines (#include, #version,
// #readonly, #transient, #not-persistent) before the table or column they
// apply to.
#include <Tandel/documents/ServerNodeTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <atomic>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Included files nest at most this deep; a cycle is refused before that.
    constexpr int MaxIncludeDepth = 16;

    std::atomic<uint64_t> s_examinedEntries{0};

    void examined() { s_examinedEntries.fetch_add(1, std::memory_order_relaxed); }

    const QHash<QByteArray, uint32_t>& typeNameTable()
    {
      using namespace Wendrel::WireTypeId;
      static const QHash<QByteArray, uint32_t> table = {
        {"integer", Int32},
        {"bigint", Int64},
        {"boolean", Bool},
        {"real", Float},
        {"location2f", Location2f},
        {"sizef", SizeF},
        {"sizei", SizeI},
        {"vector2f", Vector2f},
        {"vector2i", Vector2i},
        {"text", Text},
        {"asset", Asset},
        {"color", Color},
        {"vector2f[]", Vector | Vector2f},
        {"integer[]", Vector | Int32},
        {"bigint[]", Vector | Int64},
        {"real[]", Vector | Float},
        {"bezier_node[]", Vector | BezierNode},
        {"color[]", Vector | ColorPMA},
        // A node's explicit permissions (the largest 24-bit id, registered
        // by the folder tree).
        {"permissions", 0xffffffu},
      };
      return table;
    }

    // Collects characters from `start` until a space, "(" or "," follows at
    // least one collected character; returns the index where it stopped.
    int collectToken(const QString& line, int start, QString& token)
    {
      token.clear();
      int i = start;
      for (; i < line.size(); ++i)
      {
        const QChar c = line[i];
        if ((c == ' ' || c == '(' || c == ',') && !token.isEmpty())
          break;
        token += c;
      }
      return i;
    }

    // Table names are plural; node type names singular.
    QString singular(const QString& name)
    {
      const int underscore = name.lastIndexOf('_');
      const QString last = name.mid(underscore + 1);
      const QString head = name.left(underscore + 1);
      if (last == QLatin1String("canvases"))
        return head + QStringLiteral("canvas");
      if (last == QLatin1String("indexes"))
        return head + QStringLiteral("index");
      if (name.endsWith('s'))
        return name.left(name.size() - 1);
      return name;
    }

    class Parser
    {
    public:
      // `open` holds the canonical paths of the files being read, outermost
      // first: an include of one of them is a cycle.
      Parser(ServerDocumentNodeTypes& types, QStringList& open) : m_types(types), m_open(open) {}

      bool parse(const QString& path);

    private:
      bool line(const QString& text, int number, const QString& path);
      bool tableEnd(const QString& text, int number);
      bool column(const QString& text, int number);

      ServerDocumentNodeTypes& m_types;
      QStringList& m_open;
      QByteArray m_module;
      uint32_t m_version = 0;
      bool m_transient = false;
      bool m_readOnly = false;
      bool m_notPersistent = false;
      ServerNodeTypeDefinition m_table;
      int m_added = 0;
      // Set when a line of this file (or of a file it includes) was an error.
      bool m_failed = false;
    };

    bool Parser::parse(const QString& path)
    {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return false;
      m_open << QFileInfo(path).canonicalFilePath();
      int number = 0;
      bool ok = true;
      while (ok && !file.atEnd())
      {
        const QString text = QString::fromUtf8(file.readLine()).simplified();
        ok = line(text, ++number, path);
      }
      m_open.removeLast();
      m_failed = !ok;
      // A table never closed is dropped.
      return ok && m_added > 0;
    }

    bool Parser::line(const QString& text, int number, const QString& path)
    {
      if (text.startsWith(QLatin1String("#include ")))
      {
        const QString included = QFileInfo(path).absolutePath() + '/' + text.mid(9);
        const QFileInfo info(included);
        if (!info.isFile() || !info.isReadable())
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Cannot read included file %s, line %d",
                               included.toUtf8().constData(), number);
          return false;
        }
        if (m_open.contains(info.canonicalFilePath()))
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Include cycle through %s, line %d",
                               included.toUtf8().constData(), number);
          return false;
        }
        if (m_open.size() >= MaxIncludeDepth)
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Includes nested too deep, line %d", number);
          return false;
        }
        Parser nested(m_types, m_open);
        if (nested.parse(included))
          return true;
        // The included file reported its own error; one that only had none
        // of its own types is an error of this line.
        if (!nested.m_failed)
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Included file %s defines no node type, line %d",
                               included.toUtf8().constData(), number);
        return false;
      }
      if (text.startsWith(QLatin1String("#version ")))
      {
        const QStringList parts = text.mid(9).split(',');
        if (parts.size() != 2)
        {
          Torvik::Trace::error("Wrong format of #version tag in file %s line %d", path.toUtf8().constData(), number);
          return false;
        }
        bool ok = false;
        const QString versionText = parts[1].trimmed();
        const uint version = versionText.toUInt(&ok);
        if (!ok)
        {
          Torvik::Trace::error("Wrong format of #version tag in file %s line %d.  Module version %s can't be "
                               "converted to int",
                               path.toUtf8().constData(), number, versionText.toUtf8().constData());
          return false;
        }
        m_module = parts[0].trimmed().toUtf8();
        m_version = version;
        return true;
      }
      if (text.startsWith(QLatin1String("#readonly")))
      {
        m_readOnly = true;
        return true;
      }
      if (text.startsWith(QLatin1String("#transient")))
      {
        m_transient = true;
        return true;
      }
      if (text.startsWith(QLatin1String("#not-persistent")))
      {
        m_notPersistent = true;
        return true;
      }
      // Every "#" line is a directive: one this parser does not know would
      // otherwise be read as a column or skipped, changing the types quietly.
      if (text.startsWith('#'))
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Unknown directive \"%s\", line %d",
                             text.toUtf8().constData(), number);
        return false;
      }
      const int create = text.indexOf(QLatin1String("CREATE TABLE "));
      if (create >= 0)
      {
        if (!m_table.isEmpty())
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # new table found, but current is not empty, line %d",
                               number);
          return false;
        }
        QString token;
        collectToken(text, create + 13, token);
        const QString name = singular(token);
        if (name.isEmpty())
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # new table without name, line %d", number);
          return false;
        }
        m_table = ServerNodeTypeDefinition();
        m_table.setName(name.toUtf8());
        m_table.setModule(m_module);
        m_table.setVersion(m_version);
        m_table.setTransient(m_transient);
        m_module.clear();
        m_version = 0;
        m_transient = false;
        return true;
      }
      if (m_table.name().isEmpty())
        return true;
      if (text.startsWith(')'))
        return tableEnd(text, number);
      return column(text, number);
    }

    bool Parser::tableEnd(const QString& text, int number)
    {
      const int inherits = text.indexOf(QLatin1String("INHERITS"));
      if (inherits < 0)
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Bad end of table, line %d", number);
        return false;
      }
      const int open = text.indexOf('(', inherits);
      if (open < 0)
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Bad start of inheritance, line %d", number);
        return false;
      }
      const int close = text.indexOf(')', open);
      if (close < 0)
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Bad end of inheritance, line %d", number);
        return false;
      }
      const QByteArray base = singular(text.mid(open + 1, close - open - 1).simplified()).toUtf8();
      if (base.isEmpty())
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Empty inheritance, line %d", number);
        return false;
      }
      if (base != "node")
      {
        const ServerNodeTypeDefinition* baseType = m_types.findType(base);
        if (!baseType)
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Cannot inherit from nonexistent %s, line %d",
                               base.constData(), number);
          return false;
        }
        if (!m_table.addAttributesFrom(*baseType))
        {
          Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Cannot inherit attributes from %s, line %d",
                               base.constData(), number);
          return false;
        }
      }
      if (!m_types.addType(m_table))
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Could not add node type %s, line %d",
                             m_table.name().constData(), number);
        return false;
      }
      ++m_added;
      m_table = ServerNodeTypeDefinition();
      return true;
    }

    bool Parser::column(const QString& text, int number)
    {
      QString name;
      const int end = collectToken(text, 0, name);
      QString typeToken;
      collectToken(text, end, typeToken);
      typeToken = typeToken.trimmed();
      ServerAttributeTypeDefinition attribute;
      attribute.name = name.simplified().replace('_', '-').toUtf8();
      attribute.module = m_module;
      attribute.version = m_version;
      attribute.readOnly = m_readOnly;
      attribute.persistent = !m_notPersistent;
      m_module.clear();
      m_version = 0;
      m_readOnly = false;
      m_notPersistent = false;
      if (attribute.name.isEmpty() || typeToken.isEmpty())
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Could not parse attribute (%s), line %d",
                             text.toUtf8().constData(), number);
        return false;
      }
      const auto type = typeNameTable().constFind(typeToken.toUtf8());
      if (type == typeNameTable().constEnd())
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Unknown type \"%s\", line %d",
                             typeToken.toUtf8().constData(), number);
        return false;
      }
      attribute.type = type.value();
      if (!m_table.addAttribute(attribute))
      {
        Torvik::Trace::error("ServerNodeTypeParserPSQL::parse # Could not add attribute %s, line %d",
                             attribute.name.constData(), number);
        return false;
      }
      return true;
    }
  } // namespace

  bool ServerAttributeTypeDefinition::isComparableType(uint32_t typeId) const
  {
    if (typeId == type)
      return true;
    using namespace Wendrel::WireTypeId;
    return (type == Color && typeId == ColorPMA) || (type == Int32 && typeId == Enum) ||
           (type == Int64 && typeId == TimeStamp);
  }

  int ServerNodeTypeDefinition::indexOfAttribute(const QByteArray& name) const
  {
    examined();
    return m_index.value(name, -1);
  }

  uint64_t ServerNodeTypeDefinition::examinedEntries() { return s_examinedEntries.load(); }

  const ServerAttributeTypeDefinition* ServerNodeTypeDefinition::attributeTypeDefinition(const QByteArray& name,
                                                                                         uint32_t typeId) const
  {
    const int index = indexOfAttribute(name);
    if (index < 0 || !m_attributes[index].isComparableType(typeId))
      return nullptr;
    return &m_attributes[index];
  }

  bool ServerNodeTypeDefinition::addAttribute(const ServerAttributeTypeDefinition& definition)
  {
    examined();
    if (m_index.contains(definition.name))
      return false;
    m_index.insert(definition.name, int(m_attributes.size()));
    m_attributes << definition;
    return true;
  }

  bool ServerNodeTypeDefinition::addAttributesFrom(const ServerNodeTypeDefinition& base)
  {
    m_attributes.reserve(m_attributes.size() + base.m_attributes.size());
    m_index.reserve(int(m_attributes.size() + base.m_attributes.size()));
    for (const ServerAttributeTypeDefinition& attribute : base.m_attributes)
    {
      examined();
      if (m_index.contains(attribute.name))
        return false;
      m_index.insert(attribute.name, int(m_attributes.size()));
      ServerAttributeTypeDefinition copy = attribute;
      copy.inherited = true;
      m_attributes << copy;
    }
    return true;
  }

  void ServerNodeTypeDefinition::clear()
  {
    m_name.clear();
    m_module.clear();
    m_attributes.clear();
    m_index.clear();
    m_version = 0;
  }

  void ServerNodeTypeDefinition::debugDump() const
  {
    Torvik::Trace::debug("ServerNodeTypeDefinition::debugDump # %s (%s %u)%s, %d attributes", m_name.constData(),
                         m_module.constData(), m_version, m_transient ? " transient" : "", int(m_attributes.size()));
    for (const ServerAttributeTypeDefinition& attribute : m_attributes)
      Torvik::Trace::debug("ServerNodeTypeDefinition::debugDump #   %s %u%s%s%s", attribute.name.constData(),
                           attribute.type, attribute.inherited ? " inherited" : "",
                           attribute.readOnly ? " read-only" : "", attribute.persistent ? "" : " not-persistent");
  }

  ServerDocumentNodeTypes::ServerDocumentNodeTypes(const QByteArray& documentType) : m_documentType(documentType) {}

  bool ServerDocumentNodeTypes::addType(const ServerNodeTypeDefinition& definition)
  {
    if (definition.name().isEmpty() || m_types.contains(definition.name()))
      return false;
    m_types.insert(definition.name(), definition);
    m_names.prepend(definition.name());
    return true;
  }

  const ServerNodeTypeDefinition* ServerDocumentNodeTypes::findType(const QByteArray& name) const
  {
    const auto it = m_types.constFind(name);
    return it == m_types.constEnd() ? nullptr : &it.value();
  }

  const ServerNodeTypeDefinition& ServerDocumentNodeTypes::type(const QByteArray& name) const
  {
    const auto it = m_types.constFind(name);
    if (it == m_types.constEnd())
      throw std::invalid_argument("ServerDocumentNodeTypes::type # Not type for " + name.toStdString());
    return it.value();
  }

  void ServerDocumentNodeTypes::debugDump() const
  {
    for (const ServerNodeTypeDefinition& definition : m_types)
      definition.debugDump();
  }

  bool ServerNodeTypeParserPSQL::parse(ServerDocumentNodeTypes& types, const QString& path)
  {
    QStringList open;
    Parser parser(types, open);
    return parser.parse(path);
  }
} // namespace Tandel
