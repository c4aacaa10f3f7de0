// Tandel/storage/DocumentStoragePSQL.cpp - documents, nodes and attributes in PostgreSQL:
// the storage's construction, its names of tables and columns, and its text
// forms of arrays and tuples.
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Tandel/storage/DocumentStoragePSQLPrivate.hpp>

#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QHash>
#include <QtCore/QVariant>

#include <mutex>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Ordinary values stay short while inexact ones show all their digits: 0.5f becomes "0.5",
    // 0.1f becomes "0.100000001".
    QString storedFloatText(float value)
    {
      // 9 significant digits read back as the same float, whatever its
      // value (6 would store 123456.789 as 123457). Older rows written with
      // fewer digits still parse.
      return QString::asprintf("%.9g", double(value));
    }

    // Used only in the codecs' error messages. The general template has no body, so a tuple of a
    // third element type does not build until it gets its own specialization.
    template <typename T>
    const char* elementTypeName();
    template <>
    const char* elementTypeName<int32_t>()
    {
      return "int";
    }
    template <>
    const char* elementTypeName<float>()
    {
      return "float";
    }

    // Reads one field of a tuple's text. Blanks around it are ignored, and text that is not a
    // complete number of type T gives 0 instead of an error: "abc" gives 0 for both types, "1.5"
    // gives 0 as an int.
    template <typename T>
    T parseField(const QString& text)
    {
      bool ok = false;
      if constexpr (std::is_same_v<T, float>)
      {
        const float value = text.trimmed().toFloat(&ok);
        return ok ? value : 0.0f;
      }
      else
      {
        const int value = text.trimmed().toInt(&ok);
        return ok ? value : 0;
      }
    }

    // The row-literal codecs of the tuple types: N values of T.
    template <typename T, int N>
    void registerTupleCodecs(Wendrel::TypeRegistry& registry, unsigned int typeId)
    {
      // Turns N consecutive values into row text. The lambda captures nothing, so the registered
      // codec depends on no storage object.
      registry.setVariantDeserializer(typeId, [](Wendrel::BundleReaderCore& reader) {
        QStringList parts;
        for (int i = 0; i < N; ++i)
        {
          const T value = reader.readValue<T>();
          if constexpr (std::is_same_v<T, float>)
            parts << storedFloatText(value);
          else
            parts << QString::number(value);
        }
        // With N = 2 and int32_t, the values 3 and -7 give "(3,-7)", the form the serializer below
        // takes apart again.
        return QVariant(QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')'));
      });
      // The reverse direction. Its three checks come before the first writeValue, so text they
      // reject throws with nothing written.
      registry.setVariantSerializer(typeId, [](Wendrel::BundleWriterCore& writer, const QVariant& variant) {
        if (!variant.canConvert<QString>())
          throw std::invalid_argument(std::string("serializeX: Given QVariant can't be converted to ") +
                                      elementTypeName<T>());
        const QString text = variant.toString();
        // The shortest accepted text is a pair of brackets; this also keeps the length passed to
        // mid below from going negative.
        if (text.size() < 2)
          throw std::invalid_argument(std::string("serializeX: QVariant is too short to be converted to ") +
                                      elementTypeName<T>());
        // Drops the first and last characters without looking at what they are: "(1,2)" leaves
        // "1,2".
        const QString inner = text.mid(1, text.size() - 2);
        const QStringList fields = inner.split(QLatin1Char(','));
        // Too few fields throw, while surplus ones are ignored: with N = 2, "(1,2,3)" writes 1 and
        // 2. "()" splits into one empty field and so throws here.
        if (fields.size() < N)
          throw std::invalid_argument(std::string("serializeX: Wrong number of fields to be converted to ") +
                                      elementTypeName<T>() + " str = " + inner.toStdString());
        for (int i = 0; i < N; ++i)
          writer.writeValue(parseField<T>(fields[i]));
      });
    }

    // Time stamps travel as one 64-bit integer in decimal text, without the brackets of the
    // tuples.
    void registerTimeStampCodecs(Wendrel::TypeRegistry& registry)
    {
      registry.setVariantDeserializer(34, [](Wendrel::BundleReaderCore& reader) {
        return QVariant(QString::number(qlonglong(reader.readValue<int64_t>())));
      });
      registry.setVariantSerializer(34, [](Wendrel::BundleWriterCore& writer, const QVariant& variant) {
        if (!variant.canConvert<QString>())
          throw std::invalid_argument("serializeX: Given QVariant can't be converted to int64_t");
        const QString text = variant.toString();
        if (text.isEmpty())
          throw std::invalid_argument("serializeX: QVariant is too short to be converted to int64_t");
        bool ok = false;
        // Only the part before the first comma counts, so "1500,7" writes 1500. Text that is no
        // integer writes 0; only empty or unconvertible variants throw.
        const qlonglong value = text.split(QLatin1Char(',')).first().trimmed().toLongLong(&ok);
        writer.writeValue(int64_t(ok ? value : 0));
      });
    }

    std::once_flag s_pluralsOnce;
    // Irregular table names in both directions. They are filled once and only read afterwards, so
    // lookups take no lock.
    QHash<QByteArray, QByteArray> s_plurals;
    QHash<QByteArray, QByteArray> s_singulars;

    // Must run before any lookup in the two maps; both name conversions call it first.
    void initPlurals()
    {
      // The singular map is derived from the plural one, so a new irregular word needs a single
      // insert above the loop.
      std::call_once(s_pluralsOnce, [] {
        s_plurals.insert("canvas", "canvases");
        s_plurals.insert("index", "indexes");
        for (auto it = s_plurals.constBegin(); it != s_plurals.constEnd(); ++it)
          s_singulars.insert(it.value(), it.key());
      });
    }
  } // namespace

  // Names

  QByteArray DocumentStoragePSQL::toDbTableName(const QByteArray& typeName)
  {
    // Only the part after the last underscore is made plural: "text_canvas" becomes
    // "text_canvases", "list_item" becomes "list_items".
    initPlurals();
    QList<QByteArray> parts = typeName.split('_');
    const auto plural = s_plurals.constFind(parts.last());
    if (plural != s_plurals.constEnd())
      parts.last() = plural.value();
    else
      parts.last() += 's';
    return parts.join('_');
  }

  QByteArray DocumentStoragePSQL::fromDbTableName(const QByteArray& tableName)
  {
    // The map is asked before the plain rule, because cutting one 's' off "canvases" would leave
    // "canvase". A name without a final 's' comes back unchanged.
    initPlurals();
    QList<QByteArray> parts = tableName.split('_');
    const auto singular = s_singulars.constFind(parts.last());
    if (singular != s_singulars.constEnd())
      parts.last() = singular.value();
    else if (parts.last().endsWith('s'))
      parts.last().chop(1);
    return parts.join('_');
  }

  QByteArray DocumentStoragePSQL::toDbColumnName(const QByteArray& name)
  {
    QByteArray column = name;
    column.replace('-', '_');
    return column;
  }

  QByteArray DocumentStoragePSQL::toDbFieldName(const QByteArray& name)
  {
    // Dashes are replaced first, then quotes doubled so that none can end the identifier early:
    // a-b"c becomes "a_b""c".
    QByteArray column = toDbColumnName(name);
    column.replace("\"", "\"\"");
    return '"' + column + '"';
  }

  QByteArray DocumentStoragePSQL::tableNameForType(const QByteArray& typeName)
  {
    // Unlike column names, dashes in a type name are kept; the quotes make them valid in the
    // identifier.
    QByteArray table = toDbTableName(typeName);
    table.replace("\"", "\"\"");
    return '"' + table + '"';
  }

  QByteArray DocumentStoragePSQL::toArrayLiteral(const QStringList& elements)
  {
    // An empty list gives "{}".
    QByteArray literal = "{";
    for (int i = 0; i < elements.size(); ++i)
    {
      if (i > 0)
        literal += ',';
      QByteArray text = elements[i].toUtf8();
      // Backslashes must be escaped before quotes. In the other order the backslash put before a
      // quote would itself be doubled, and the quote would end the element.
      text.replace("\\", "\\\\");
      text.replace("\"", "\\\"");
      // Every element is quoted, so commas, braces, empty texts and the word NULL survive as plain
      // text.
      literal += '"' + text + '"';
    }
    return literal + '}';
  }

  std::optional<QStringList> DocumentStoragePSQL::parseArrayLiteral(const QString& text)
  {
    // Text without the outer braces gives nullopt, which callers can tell from the empty list that
    // "{}" gives.
    if (text.size() < 2 || !text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
      return std::nullopt;
    QStringList elements;
    const QString inner = text.mid(1, text.size() - 2);
    int i = 0;
    const int n = inner.size();
    // Each pass reads one element and moves past its comma. For {a,"b,c",NULL} the passes add a,
    // then b,c, and the third adds nothing.
    while (i < n)
    {
      while (i < n && inner[i].isSpace())
        ++i;
      if (i >= n)
        break;
      QString element;
      if (inner[i] == QLatin1Char('"'))
      {
        ++i;
        while (i < n && inner[i] != QLatin1Char('"'))
        {
          // Steps over the backslash so that the next character is taken literally, even a quote.
          // A backslash at the very end has nothing to escape and is kept.
          if (inner[i] == QLatin1Char('\\') && i + 1 < n)
            ++i;
          element += inner[i++];
        }
        // Skips the closing quote. If it was missing, i is now beyond n, which is why the later
        // loops test i < n before reading.
        ++i;
        elements << element;
      }
      else
      {
        while (i < n && inner[i] != QLatin1Char(','))
        {
          if (inner[i] == QLatin1Char('\\') && i + 1 < n)
            ++i;
          element += inner[i++];
        }
        // Blanks around an unquoted element do not belong to it, whereas those inside quotes are
        // kept by the branch above.
        element = element.trimmed();
        // An unquoted NULL is a missing element; an element cannot be null.
        if (element.compare(QLatin1String("NULL"), Qt::CaseInsensitive) != 0)
          elements << element;
      }
      // Passes over whatever stands between a closing quote and the next comma; the increment
      // after it takes the comma itself.
      while (i < n && inner[i] != QLatin1Char(','))
        ++i;
      ++i;
    }
    return elements;
  }

  // Construction

  DocumentStoragePSQL::DocumentStoragePSQL(std::shared_ptr<SqlConnection> connection,
                                           std::shared_ptr<Async::Executor> resultExecutor,
                                           Wendrel::TypeRegistry* registry, std::weak_ptr<StorageServer> server)
    : m_d(std::make_shared<D>())
  {
    // The connection has to be in place before the gate is built, since the gate gets its raw
    // pointer from m_d; the parameter is empty after the move.
    m_d->connection = std::move(connection);
    m_d->resultExecutor = std::move(resultExecutor);
    m_d->registry = registry;
    m_d->server = std::move(server);
    m_d->gate = std::make_unique<WriteGate>(m_d->connection.get(), m_d->health);
    // The registry is dereferenced here, so it must not be null. The template arguments fix the
    // element type and field count for each type id, and must match what the reader and writer
    // exchange for that id.
    registerTupleCodecs<float, 4>(*registry, 2);
    registerTupleCodecs<float, 4>(*registry, 48);
    registerTupleCodecs<float, 2>(*registry, 49);
    registerTupleCodecs<float, 2>(*registry, 50);
    registerTupleCodecs<int32_t, 2>(*registry, 52);
    registerTupleCodecs<float, 2>(*registry, 17);
    registerTupleCodecs<int32_t, 2>(*registry, 16);
    registerTimeStampCodecs(*registry);
    registerTupleCodecs<float, 9>(*registry, 53);
  }

  DocumentStoragePSQL::~DocumentStoragePSQL()
  {
    // The idle callback holds the storage only weakly; drop it as well.
    if (m_d->connection)
      m_d->connection->setRunGc(nullptr);
  }

  uint32_t DocumentStoragePSQL::addedDocumentsCount() const { return s_insertedDocuments; }

  uint32_t DocumentStoragePSQL::addedNodesCount() const { return s_insertedNodes; }

  uint32_t DocumentStoragePSQL::loadedDocumentsCount() const { return PsqlStorage::s_loadedDocuments; }

  // The gate stays owned by m_d; callers get a plain pointer and must not delete it.
  Async::Executor* DocumentStoragePSQL::storageExecutor() const { return m_d->gate.get(); }

  const Async::Executor* DocumentStoragePSQL::storageThread() const { return m_d->connection.get(); }

  bool DocumentStoragePSQL::stepMeansDurable() const { return true; }

  std::optional<uint64_t> DocumentStoragePSQL::handedResults() const { return m_d->connection->handedResults(); }

  // Reads the same health object that the constructor handed to the gate.
  bool DocumentStoragePSQL::hasFailedWrite() const { return m_d->health->failed; }
} // namespace Tandel
