// Tandel/storage/DocumentStoragePSQL.cpp - documents, nodes and attributes in PostgreSQL.
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Async/Promise.hpp>
#include <Torvik/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    std::atomic<uint32_t> s_insertedDocuments{0};
    std::atomic<uint32_t> s_insertedNodes{0};
    std::atomic<uint32_t> s_loadedDocuments{0};

    // The exit code of a server whose database is unusable.
    constexpr int s_databaseFailureExitCode = 100;

    // One statement of a write: the text (also the key of the statement
    // cache) and its bound values, by name or, with an empty name, by position.
    struct Statement
    {
      QByteArray sql;
      QList<QPair<QString, QVariant>> binds;
      bool countsNode = false;
    };
    using Statements = std::vector<Statement>;

    QVariant nullText()
    {
      return QVariant(QVariant::String);
    }

    QVariant toDateTime(Torvik::TimeStamp stamp)
    {
      if (stamp.value() <= 0)
        return QVariant(QVariant::DateTime);
      return stamp.asQDateTime().toUTC();
    }

    bool runStatement(SqlConnection& connection, const Statement& statement)
    {
      QSqlQuery& query = connection.preparedQueries().query(statement.sql);
      int position = 0;
      for (const auto& [name, value] : statement.binds)
      {
        if (name.isEmpty())
          query.bindValue(position++, value);
        else
          query.bindValue(name, value);
      }
      const bool ok = execSql(query, __FILE__, __LINE__, "DocumentStoragePSQL");
      query.finish();
      if (ok && statement.countsNode)
        ++s_insertedNodes;
      return ok;
    }

    // Runs the statements; more than one run as one transaction, so that a
    // failure leaves the database as it was. Throws on failure.
    void runStatements(SqlConnection& connection, const Statements& statements, const char* what)
    {
      const auto runAll = [&] {
        return std::all_of(statements.begin(), statements.end(),
                           [&](const Statement& statement) { return runStatement(connection, statement); });
      };
      if (statements.size() > 1)
        connection.inTransaction(what, runAll);
      else if (!runAll())
        throw std::runtime_error(std::string(what) + ": SQL statement failed");
    }

    QString floatText(float value)
    {
      // The shorter of fixed and exponent form, 6 significant digits.
      return QString::asprintf("%g", double(value));
    }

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
      registry.setVariantDeserializer(typeId, [](Wendrel::BundleReaderCore& reader) {
        QStringList parts;
        for (int i = 0; i < N; ++i)
        {
          const T value = reader.readValue<T>();
          if constexpr (std::is_same_v<T, float>)
            parts << floatText(value);
          else
            parts << QString::number(value);
        }
        return QVariant(QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')'));
      });
      registry.setVariantSerializer(typeId, [](Wendrel::BundleWriterCore& writer, const QVariant& variant) {
        if (!variant.canConvert<QString>())
          throw std::invalid_argument(std::string("serializeX: Given QVariant can't be converted to ") +
                                      elementTypeName<T>());
        const QString text = variant.toString();
        if (text.size() < 2)
          throw std::invalid_argument(std::string("serializeX: QVariant is too short to be converted to ") +
                                      elementTypeName<T>());
        const QString inner = text.mid(1, text.size() - 2);
        const QStringList fields = inner.split(QLatin1Char(','));
        if (fields.size() < N)
          throw std::invalid_argument(std::string("serializeX: Wrong number of fields to be converted to ") +
                                      elementTypeName<T>() + " str = " + inner.toStdString());
        for (int i = 0; i < N; ++i)
          writer.writeValue(parseField<T>(fields[i]));
      });
    }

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
        const qlonglong value = text.split(QLatin1Char(',')).first().trimmed().toLongLong(&ok);
        writer.writeValue(int64_t(ok ? value : 0));
      });
    }

    // Holds a strong reference taken on the database thread and lets it go
    // on the result executor: the last reference to the storage must not
    // die on the connection's own thread, whose destructor waits for it.
    template <typename T>
    class ReleaseElsewhere
    {
    public:
      ReleaseElsewhere(std::shared_ptr<T> pointer, std::shared_ptr<Async::Executor> executor)
        : m_pointer(std::move(pointer))
        , m_executor(std::move(executor))
      {
      }
      ~ReleaseElsewhere()
      {
        if (m_pointer && m_executor)
          m_executor->add([pointer = std::move(m_pointer)] {});
      }
      ReleaseElsewhere(const ReleaseElsewhere&) = delete;
      ReleaseElsewhere& operator=(const ReleaseElsewhere&) = delete;
      T* operator->() const { return m_pointer.get(); }
      explicit operator bool() const { return bool(m_pointer); }
      const std::shared_ptr<T>& get() const { return m_pointer; }

    private:
      std::shared_ptr<T> m_pointer;
      std::shared_ptr<Async::Executor> m_executor;
    };

    std::once_flag s_pluralsOnce;
    QHash<QByteArray, QByteArray> s_plurals;
    QHash<QByteArray, QByteArray> s_singulars;

    void initPlurals()
    {
      std::call_once(s_pluralsOnce, [] {
        s_plurals.insert("canvas", "canvases");
        s_plurals.insert("index", "indexes");
        for (auto it = s_plurals.constBegin(); it != s_plurals.constEnd(); ++it)
          s_singulars.insert(it.value(), it.key());
      });
    }

    bool isLowerHexHash(const QString& text)
    {
      if (text.size() != 64)
        return false;
      for (const QChar c : text)
      {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
          return false;
      }
      return true;
    }

    // Text that is never bound as NULL, also when it is empty.
    QString boundText(const QByteArray& bytes)
    {
      return bytes.isEmpty() ? QString(QLatin1String("")) : QString::fromUtf8(bytes);
    }

    QString hexLower(const QByteArray& bytes)
    {
      return QString::fromLatin1(bytes.toHex());
    }
  } // namespace

  namespace
  {
    /// What the storage knows of its writes, shared with the work it posts.
    struct WriteHealth
    {
      /// Set by the first write that failed in the database; never cleared.
      std::atomic<bool> failed{false};
      std::atomic<uint64_t> failedWrites{0};
      std::atomic<uint64_t> heldSteps{0};
    };

    /// The storage's executor as the flush and the saves see it: a step
    /// passes only when every write before it reached the database, and only
    /// after the commits before it are durable. After a failed write no step
    /// runs again: it is dropped, which breaks its promise, so the flush or
    /// save waiting on it is never answered as done.
    class WriteGate : public Async::Executor
    {
    public:
      WriteGate(SqlConnection* connection, std::shared_ptr<WriteHealth> health)
        : m_connection(connection)
        , m_health(std::move(health))
      {
      }

      void add(Async::Function<void()> func) override
      {
        if (m_health->failed)
        {
          ++m_health->heldSteps;
          return;
        }
        m_connection->add([connection = m_connection, health = m_health, func = std::move(func)]() mutable {
          // Writes queued before this step have run by now.
          if (health->failed)
          {
            ++health->heldSteps;
            return;
          }
          // A failure here is a failed statement: the connection then checks
          // its session, and a lost one stops everything.
          if (!connection->makeCommitsDurable())
          {
            ++health->heldSteps;
            return;
          }
          func();
        });
      }

    private:
      SqlConnection* m_connection;
      std::shared_ptr<WriteHealth> m_health;
    };

    DocumentStorage::Done noConnection()
    {
      return Async::makeFuture<Async::Unit>(std::runtime_error("No SQL connection"));
    }

    /// Called on the database thread after a write whose statements failed.
    void writeFailed(WriteHealth& health, const char* what)
    {
      ++health.failedWrites;
      if (health.failed.exchange(true))
        return;
      Torvik::Trace::error("DocumentStoragePSQL::writeFailed # %s failed in the database: no flush or save is "
                           "answered as done from now on",
                           what);
    }
  } // namespace

  class DocumentStoragePSQL::D
  {
  public:
    std::shared_ptr<SqlConnection> connection;
    std::shared_ptr<Async::Executor> resultExecutor;
    Wendrel::TypeRegistry* registry = nullptr;
    std::weak_ptr<StorageServer> server;
    std::atomic<int64_t> gracePeriodSeconds{3600};
    std::shared_ptr<WriteHealth> health = std::make_shared<WriteHealth>();
    std::unique_ptr<WriteGate> gate;

    /// The only way a write reaches the database thread. `write` makes one
    /// after it found the connection ready, so no write can skip that check.
    class Writer
    {
    public:
      Writer(const Writer&) = delete;
      Writer& operator=(const Writer&) = delete;

      /// Posts the statements as one unit of work; the future fails when any
      /// of them failed (and then none took effect) or when the work was dropped.
      Done post(Statements statements, const char* what) const
      {
        if (statements.empty())
          return Async::makeFuture();
        Async::Promise<Async::Unit> promise;
        Done done = promise.getFuture();
        m_d.connection->add([connection = m_d.connection.get(), health = m_d.health,
                             statements = std::move(statements), what, promise = std::move(promise)]() mutable {
          const uint64_t failedBefore = failedStatementCount();
          try
          {
            runStatements(*connection, statements, what);
            promise.setValue();
          }
          catch (...)
          {
            if (failedStatementCount() != failedBefore)
              writeFailed(*health, what);
            promise.setException(std::current_exception());
          }
        });
        return done;
      }

      /// Runs `work` on the database thread; its exception fails the future,
      /// and a statement of it that failed closes the write gate.
      template <typename F>
      Done postWrite(const char* what, F work) const
      {
        return Async::via(m_d.connection.get(), [health = m_d.health, what, work = std::move(work)]() mutable {
          const uint64_t failedBefore = failedStatementCount();
          try
          {
            work();
          }
          catch (...)
          {
            if (failedStatementCount() != failedBefore)
              writeFailed(*health, what);
            throw;
          }
        });
      }

    private:
      friend class D;
      explicit Writer(const D& d)
        : m_d(d)
      {
      }

      const D& m_d;
    };

    /// Every write of the storage runs through here. Without a ready
    /// connection the write fails at once with "No SQL connection", before
    /// `body` looks at its arguments; otherwise `body` returns the write's
    /// future and posts it through the writer it is given.
    template <typename F>
    Done write(F body) const
    {
      if (!connection->hasConnection())
        return noConnection();
      const Writer writer(*this);
      return body(writer);
    }

    /// Runs `work` on the database thread; its exception fails the future.
    template <typename T, typename F>
    Async::Future<T> postWork(F work)
    {
      return Async::via(connection.get(), std::move(work));
    }

    std::optional<PreparedSqlQueries::AssetFields> assetFields() const
    {
      const auto owner = server.lock();
      const auto types = owner ? owner->documentTypes() : nullptr;
      if (!types)
        return std::nullopt;
      PreparedSqlQueries::AssetFields fields;
      for (const QByteArray& docType : types->documentTypeNames())
      {
        const auto nodeTypes = types->documentType(docType);
        if (!nodeTypes)
          continue;
        for (const QByteArray& typeName : nodeTypes->typeNames())
        {
          for (const auto& attribute : nodeTypes->type(typeName).attributes())
          {
            if (attribute.type == Wendrel::WireTypeId::Asset && !attribute.inherited)
              fields.insert({tableNameForType(typeName), toDbFieldName(attribute.name)});
          }
        }
      }
      return fields;
    }

    QString arrayLiteral(const ServerAttributeVectorContainer& vector) const
    {
      const Wendrel::VariantDeserializer reader = registry->createVariantDeserializer(vector.elementType());
      if (!reader)
        throw std::invalid_argument("No deserializer in DocumentStoragePSQL::setAttributeVector");
      QStringList texts;
      for (uint32_t i = 0; i < vector.size(); ++i)
      {
        const QByteArray element = vector.at(i);
        Wendrel::BundleReaderCore in(element);
        texts << reader(in).toString();
      }
      return QString::fromUtf8(toArrayLiteral(texts));
    }

    /// The row of `node` and its vector attributes, then its subtree, in
    /// that order (parents before children), without recursion.
    void collectNodeStatements(const NodePtr& root, const NodePtr& rootHost, Statements& out) const;
    static void collectDeleteNode(SqlConnection& connection, const QByteArray& id);
    /// A document read on the database thread with its type, which the
    /// main thread gives it (the type attaches the type's operators).
    using ListedDocument = std::pair<std::shared_ptr<ServerDocument>, QByteArray>;
    void listDocuments(const std::shared_ptr<ServerDocuments>& documents, QList<ListedDocument>& listed, const std::shared_ptr<DocumentStorage>& self);
    NodePtr loadRootNode(const DocumentPtr& doc, const QByteArray& rootId);
    bool loadChildAttributes(ServerNode& node, const DocumentPtr& doc, QSqlQuery& query,
                             const ServerNodeTypeDefinition& definition);
    void saveDocumentPasswordInternal(const QByteArray& documentId, const ServerDocumentPassword& password,
                                      DocumentPasswordType type);
    void runGcImpl();
    void deleteUnreferencedNodesImpl();
  };

  // Names

  QByteArray DocumentStoragePSQL::toDbTableName(const QByteArray& typeName)
  {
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
    QByteArray column = toDbColumnName(name);
    column.replace("\"", "\"\"");
    return '"' + column + '"';
  }

  QByteArray DocumentStoragePSQL::tableNameForType(const QByteArray& typeName)
  {
    QByteArray table = toDbTableName(typeName);
    table.replace("\"", "\"\"");
    return '"' + table + '"';
  }

  QByteArray DocumentStoragePSQL::toArrayLiteral(const QStringList& elements)
  {
    QByteArray literal = "{";
    for (int i = 0; i < elements.size(); ++i)
    {
      if (i > 0)
        literal += ',';
      QByteArray text = elements[i].toUtf8();
      text.replace("\\", "\\\\");
      text.replace("\"", "\\\"");
      literal += '"' + text + '"';
    }
    return literal + '}';
  }

  std::optional<QStringList> DocumentStoragePSQL::parseArrayLiteral(const QString& text)
  {
    if (text.size() < 2 || !text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
      return std::nullopt;
    QStringList elements;
    const QString inner = text.mid(1, text.size() - 2);
    int i = 0;
    const int n = inner.size();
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
          if (inner[i] == QLatin1Char('\\') && i + 1 < n)
            ++i;
          element += inner[i++];
        }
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
        element = element.trimmed();
        // An unquoted NULL is a missing element; an element cannot be null.
        if (element.compare(QLatin1String("NULL"), Qt::CaseInsensitive) != 0)
          elements << element;
      }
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
    m_d->connection = std::move(connection);
    m_d->resultExecutor = std::move(resultExecutor);
    m_d->registry = registry;
    m_d->server = std::move(server);
    m_d->gate = std::make_unique<WriteGate>(m_d->connection.get(), m_d->health);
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

  uint32_t DocumentStoragePSQL::addedDocumentsCount() const
  {
    return s_insertedDocuments;
  }

  uint32_t DocumentStoragePSQL::addedNodesCount() const
  {
    return s_insertedNodes;
  }

  uint32_t DocumentStoragePSQL::loadedDocumentsCount() const
  {
    return s_loadedDocuments;
  }

  Async::Executor* DocumentStoragePSQL::storageExecutor() const
  {
    return m_d->gate.get();
  }

  bool DocumentStoragePSQL::hasFailedWrite() const
  {
    return m_d->health->failed;
  }

  // Document rows

  DocumentStorage::Done DocumentStoragePSQL::addDocumentToStorage(DocumentPtr doc)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const auto root = doc->rootNode();
      const QByteArray rootId = root ? root->guid() : QByteArray();
      if (rootId.isEmpty())
      {
        Torvik::Trace::error("DocumentStoragePSQL::addDocumentToStorage # Document has no root node");
        return Async::makeFuture<Async::Unit>(std::runtime_error("Document has no root node"));
      }
      const QString id = QString::fromUtf8(doc->documentId());
      const QString name = doc->documentName();
      const QString type = QString::fromUtf8(doc->documentType());
      const QString version = QString::number(doc->documentVersion());
      const QString state = QString::fromUtf8(toStateString(doc->documentState()));
      const QVariant created = toDateTime(doc->createdTimestamp());
      const QVariant modified = toDateTime(doc->modifiedTimestamp());
      const qulonglong size = doc->size();
      const ServerDocumentPassword mainPassword = doc->passwords().password(DocumentPasswordMain);
      std::weak_ptr<D> weak = m_d;
      auto resultExecutor = m_d->resultExecutor;
      return writer.postWrite("addDocumentToStorage", [=] {
        const ReleaseElsewhere<D> d(weak.lock(), resultExecutor);
        if (!d)
          throw std::runtime_error("DocumentStorage was deleted");
        SqlConnection& connection = *d->connection;
        if (!connection.db().driver())
        {
          Torvik::Trace::error("DocumentStoragePSQL::addDocumentToStorage # driver is null");
          throw std::runtime_error("driver is null");
        }
        QSqlQuery select(connection.db());
        select.prepare(QStringLiteral("SELECT * FROM documents WHERE id = :id;"));
        select.bindValue(QStringLiteral(":id"), id);
        if (!TANDEL_EXEC_SQL(select))
          throw std::runtime_error("SQL query failed");
        if (select.next())
        {
          Torvik::Trace::error("DocumentStoragePSQL::addDocumentToStorage # Document %s already exists",
                               id.toUtf8().constData());
          throw std::runtime_error("Document already exists");
        }
        // The document row and its main password go together or not at all.
        connection.inTransaction("addDocumentToStorage", [&] {
          QSqlQuery insert(connection.db());
          insert.prepare(QStringLiteral("INSERT INTO documents (name,type,version,id,state,created,modified,size,"
                                        "root_node_id) VALUES (:name,:type,:version,:id,:state,:created,:modified,"
                                        ":size,:root)"));
          insert.bindValue(QStringLiteral(":name"), name);
          insert.bindValue(QStringLiteral(":type"), type);
          insert.bindValue(QStringLiteral(":version"), version);
          insert.bindValue(QStringLiteral(":id"), id);
          insert.bindValue(QStringLiteral(":state"), state);
          insert.bindValue(QStringLiteral(":created"), created);
          insert.bindValue(QStringLiteral(":modified"), modified);
          insert.bindValue(QStringLiteral(":size"), size);
          insert.bindValue(QStringLiteral(":root"), QString::fromUtf8(rootId));
          if (!TANDEL_EXEC_SQL(insert))
            throw std::runtime_error("SQL query failed");
          if (!mainPassword.hash().isEmpty())
            d->saveDocumentPasswordInternal(id.toUtf8(), mainPassword, DocumentPasswordMain);
          return true;
        });
        ++s_insertedDocuments;
      });
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::updateDocumentState(DocumentPtr doc)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      return writer.post({{"UPDATE documents SET state = :state WHERE id = :id",
                           {{QStringLiteral(":state"), QString::fromUtf8(toStateString(doc->documentState()))},
                            {QStringLiteral(":id"), QString::fromUtf8(doc->documentId())}}}},
                         "updateDocumentState");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::updateDocumentMetadata(const ServerDocument& doc)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      return writer.post({{"UPDATE documents SET size = ?, modified = ? WHERE id = ?",
                           {{QString(), qulonglong(doc.size())},
                            {QString(), toDateTime(doc.modifiedTimestamp())},
                            {QString(), QString::fromUtf8(doc.documentId())}}}},
                         "updateDocumentMetadata");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::saveDocumentName(DocumentPtr doc)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const QByteArray id = doc->documentId();
      const QString name = doc->documentName();
      return writer
        .post({{"UPDATE documents SET name = :name WHERE id = :id",
                {{QStringLiteral(":name"), name}, {QStringLiteral(":id"), QString::fromUtf8(id)}}}},
              "saveDocumentName")
        .thenValue([id, name](Async::Unit) {
          Torvik::Trace::info("DocumentStoragePSQL::saveDocumentName # %s Name saved: \"%s\"", id.constData(),
                              name.toUtf8().constData());
          return Async::Unit();
        });
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::setDocumentRootNode(DocumentPtr doc, NodePtr root)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const QByteArray rootId = root ? root->guid() : QByteArray();
      if (rootId.isEmpty())
      {
        Torvik::Trace::error("BUG - DocumentStoragePSQL::setDocumentRootNode # New root node GUID is empty for "
                             "document %s (%s)",
                             doc->documentId().constData(), doc->documentName().toUtf8().constData());
        if (root)
        {
          Torvik::Trace::error("Root node type: %s, name: %s", root->typeName().constData(), root->name().constData());
          root->debugDump(0);
        }
        return Async::makeFuture<Async::Unit>(std::invalid_argument("Root node id is empty"));
      }
      return writer.post({{"UPDATE documents SET root_node_id = ? WHERE id = ?",
                           {{QString(), QString::fromUtf8(rootId)},
                            {QString(), QString::fromUtf8(doc->documentId())}}}},
                         "setDocumentRootNode");
    });
  }

  void DocumentStoragePSQL::D::collectDeleteNode(SqlConnection& connection, const QByteArray& rootId)
  {
    // Descendants go before their host; an explicit stack keeps deep trees
    // from exhausting the thread's stack.
    struct Entry
    {
      QString id;
      bool expanded;
    };
    std::vector<Entry> stack{{QString::fromUtf8(rootId), false}};
    while (!stack.empty())
    {
      Entry& top = stack.back();
      if (top.expanded)
      {
        QSqlQuery& remove = connection.preparedQueries().deleteFromNodes();
        remove.bindValue(QStringLiteral(":id"), top.id);
        const bool ok = TANDEL_EXEC_SQL(remove);
        remove.finish();
        stack.pop_back();
        if (!ok)
          throw std::runtime_error("SQL query failed");
        continue;
      }
      top.expanded = true;
      QSqlQuery& children = connection.preparedQueries().selectIdFromNodes();
      children.bindValue(QStringLiteral(":id"), top.id);
      if (!TANDEL_EXEC_SQL(children))
        throw std::runtime_error("SQL query failed");
      QStringList ids;
      while (children.next())
        ids << children.value(0).toString();
      children.finish();
      for (auto it = ids.crbegin(); it != ids.crend(); ++it)
        stack.push_back({*it, false});
    }
  }

  DocumentStorage::Done DocumentStoragePSQL::deleteDocument(DocumentPtr doc)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const QString id = QString::fromUtf8(doc->documentId());
      // Work on the connection's own thread never owns the connection: its
      // destructor drains the queue before anything goes away.
      SqlConnection* const connection = m_d->connection.get();
      return writer.postWrite("deleteDocument", [connection, id] {
        connection->inTransaction("deleteDocument", [&] {
          QSqlDatabase& db = connection->db();
          QSqlQuery select(db);
          select.prepare(QStringLiteral("SELECT root_node_id FROM documents WHERE id = :id"));
          select.bindValue(QStringLiteral(":id"), id);
          if (!TANDEL_EXEC_SQL(select))
            throw std::runtime_error("SQL query failed");
          if (select.next() && !select.value(0).toString().isEmpty())
            D::collectDeleteNode(*connection, select.value(0).toString().toUtf8());
          for (const char* sql :
               {"DELETE FROM documents WHERE id = :id", "DELETE FROM document_auxiliary_assets WHERE document_id = :id",
                "DELETE FROM document_referenced_assets WHERE document_id = :id",
                "DELETE FROM document_password_changes WHERE document_id = :id",
                "DELETE FROM document_passwords WHERE document_id = :id"})
          {
            QSqlQuery query(db);
            query.prepare(QString::fromLatin1(sql));
            query.bindValue(QStringLiteral(":id"), id);
            if (!TANDEL_EXEC_SQL(query))
              throw std::runtime_error("SQL query failed");
          }
          return true;
        });
      });
    });
  }

  // Node rows

  void DocumentStoragePSQL::D::collectNodeStatements(const NodePtr& root, const NodePtr& rootHost,
                                                     Statements& out) const
  {
    std::vector<std::pair<NodePtr, NodePtr>> stack{{root, rootHost}};
    while (!stack.empty())
    {
      const auto [node, host] = stack.back();
      stack.pop_back();
      const auto doc = node->document();
      const auto nodeTypes = doc ? doc->nodeTypes() : nullptr;
      if (!nodeTypes)
      {
        Torvik::Trace::error("DocumentStoragePSQL::addNodeToStorage # Nodetypes is null");
      }
      else if (!nodeTypes->hasType(node->typeName()))
      {
        Torvik::Trace::error("DocumentStoragePSQL::addNodeToStorage # Nodetype \"%s\" does not exist",
                             node->typeName().constData());
      }
      else
      {
        Statement insert;
        insert.countsNode = true;
        insert.sql = "INSERT INTO " + tableNameForType(node->typeName()) + " (name,type,document_id,host_node_id,id";
        insert.binds << qMakePair(QString(), QVariant(QString::fromUtf8(node->name())))
                     << qMakePair(QString(), QVariant(QString::fromUtf8(node->typeName())))
                     << qMakePair(QString(), QVariant(QString::fromUtf8(doc->documentId())))
                     << qMakePair(QString(), host ? QVariant(QString::fromUtf8(host->guid())) : nullText())
                     << qMakePair(QString(), QVariant(QString::fromUtf8(node->guid())));
        int values = 0;
        for (const auto& [attributeName, attribute] : node->childAttributes())
        {
          ServerAttributeSimple* simple = attribute->asSimpleAttribute();
          if (!simple || !simple->valueHasBeenSet() || !simple->isPersistent())
            continue;
          insert.sql += "," + toDbFieldName(simple->name());
          insert.binds << qMakePair(QString(), simple->serializedValue().isEmpty() ? QVariant() : simple->asVariant());
          ++values;
        }
        insert.sql += ") VALUES (?,?,?,?,?";
        for (int i = 0; i < values; ++i)
          insert.sql += ",?";
        insert.sql += ")";
        out.push_back(std::move(insert));
      }
      for (const auto& [attributeName, attribute] : node->childAttributes())
      {
        ServerAttributeVectorContainer* vector = attribute->asVectorContainerAttribute();
        if (!vector || !vector->isPersistent())
          continue;
        out.push_back({"UPDATE " + tableNameForType(node->typeName()) + " SET " + toDbFieldName(vector->name()) +
                         " = :value WHERE id = :id",
                       {{QStringLiteral(":value"), arrayLiteral(*vector)},
                        {QStringLiteral(":id"), QString::fromUtf8(node->guid())}}});
      }
      const auto& children = node->childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(it->second, node);
    }
  }

  DocumentStorage::Done DocumentStoragePSQL::addNodeToStorage(NodePtr node, NodePtr host)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      Statements statements;
      try
      {
        m_d->collectNodeStatements(node, host, statements);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("DocumentStoragePSQL::addNodeToStorage # %s", e.what());
        return Async::makeFuture<Async::Unit>(std::invalid_argument(e.what()));
      }
      return writer.post(std::move(statements), "addNodeToStorage");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::updateParent(NodePtr node)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const ServerNode* parent = node->parent();
      return writer.post({{"UPDATE " + tableNameForType(node->typeName()) +
                             " SET host_node_id = :value WHERE id = :id",
                           {{QStringLiteral(":id"), QString::fromUtf8(node->guid())},
                            {QStringLiteral(":value"),
                             parent ? QVariant(QString::fromUtf8(parent->guid())) : nullText()}}}},
                         "updateParent");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::deleteNode(NodePtr node)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const QByteArray id = node->guid();
      // Work on the connection's own thread never owns the connection: its
      // destructor drains the queue before anything goes away.
      SqlConnection* const connection = m_d->connection.get();
      return writer.postWrite("deleteNode", [connection, id] {
        connection->inTransaction("deleteNode", [&] {
          D::collectDeleteNode(*connection, id);
          return true;
        });
      });
    });
  }

  // Attributes

  DocumentStorage::Done DocumentStoragePSQL::setAttribute(std::shared_ptr<ServerAttribute> attribute)
  {
    if (ServerAttributeSimple* simple = attribute->asSimpleAttribute())
      return setAttributeSimple(*simple);
    if (ServerAttributeVectorContainer* vector = attribute->asVectorContainerAttribute())
      return setAttributeVector(*vector);
    const ServerAttribute& unknown = *attribute;
    Torvik::Trace::error("DocumentStoragePSQL::setAttribute # Unknown attribute type %s", typeid(unknown).name());
    return Async::makeFuture<Async::Unit>(std::invalid_argument("Unknown attribute type"));
  }

  DocumentStorage::Done DocumentStoragePSQL::setAttributeSimple(ServerAttributeSimple& attribute)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (!attribute.valueHasBeenSet() || !attribute.isPersistent() || !attribute.host())
        return Async::makeFuture();
      QVariant value;
      try
      {
        value = attribute.serializedValue().isEmpty() ? QVariant() : attribute.asVariant();
      }
      catch (const std::exception& e)
      {
        // Bytes from a client that do not decode as the attribute's type.
        Torvik::Trace::error("DocumentStoragePSQL::setAttributeSimple # %s does not decode: %s",
                             attribute.name().constData(), e.what());
        return Async::makeFuture<Async::Unit>(std::invalid_argument(e.what()));
      }
      const ServerNode& host = *attribute.host();
      return writer.post({{"UPDATE " + tableNameForType(host.typeName()) + " SET " + toDbFieldName(attribute.name()) +
                             " = :value WHERE id = :id",
                           {{QStringLiteral(":value"), value},
                            {QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
                         "setAttributeSimple");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::setAttributeVector(ServerAttributeVectorContainer& vector)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (!vector.host())
        return Async::makeFuture();
      const QString literal = m_d->arrayLiteral(vector);
      const ServerNode& host = *vector.host();
      return writer.post({{"UPDATE " + tableNameForType(host.typeName()) + " SET " + toDbFieldName(vector.name()) +
                             " = :value WHERE id = :id",
                           {{QStringLiteral(":value"), literal},
                            {QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
                         "setAttributeVector");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::attributeVectorElementChange(ServerAttributeVectorContainer& vector,
                                                                          int index)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (!vector.host())
        return Async::makeFuture();
      const ServerNode& host = *vector.host();
      const QByteArray field = toDbFieldName(vector.name());
      return writer.post({{"UPDATE " + tableNameForType(host.typeName()) + " SET " + field + "[" +
                             QByteArray::number(index + 1) + "] = :value WHERE id = :id",
                           {{QStringLiteral(":value"), vector.elementAsVariant(index)},
                            {QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
                         "attributeVectorElementChange");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::attributeVectorElementInsert(ServerAttributeVectorContainer& vector,
                                                                          int index)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (!vector.host())
        return Async::makeFuture();
      const ServerNode& host = *vector.host();
      const QByteArray t = tableNameForType(host.typeName());
      const QByteArray f = toDbFieldName(vector.name());
      const int n = int(vector.size());
      QByteArray sql;
      if (index + 1 >= n)
        sql = "UPDATE " + t + " SET " + f + " = array_append(" + f + ",:value) WHERE id = :id";
      else if (index > 0)
        sql = "UPDATE " + t + " SET " + f + " = array_cat(array_append(" + f + "[0 : " + QByteArray::number(index) +
              "],:value) , " + f + "[" + QByteArray::number(index + 1) + " : 2147483647]) WHERE id = :id";
      else
        sql = "UPDATE " + t + " SET " + f + " = array_prepend(:value," + f + ") WHERE id = :id";
      return writer.post({{sql,
                           {{QStringLiteral(":value"), vector.elementAsVariant(index)},
                            {QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
                         "attributeVectorElementInsert");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::attributeVectorElementErase(ServerAttributeVectorContainer& vector,
                                                                         int index)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (!vector.host())
        return Async::makeFuture();
      const ServerNode& host = *vector.host();
      const QByteArray t = tableNameForType(host.typeName());
      const QByteArray f = toDbFieldName(vector.name());
      const int n = int(vector.size());
      QByteArray sql;
      if (index + 1 >= n)
        sql = "UPDATE " + t + " SET " + f + " = " + f + "[1 : " + QByteArray::number(n - 1) + "] WHERE id = :id";
      else if (index > 0)
        sql = "UPDATE " + t + " SET " + f + " = array_cat(" + f + "[1 : " + QByteArray::number(index) + "] , " + f +
              "[" + QByteArray::number(index + 2) + " : 2147483647]) WHERE id = :id";
      else
        sql = "UPDATE " + t + " SET " + f + " = " + f + "[2 : 2147483647] WHERE id = :id";
      return writer.post({{sql, {{QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
                         "attributeVectorElementErase");
    });
  }

  // The whole document

  DocumentStorage::Done DocumentStoragePSQL::saveDocumentToStorage(DocumentPtr doc)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const auto root = doc ? doc->rootNode() : nullptr;
      if (!root)
        return Async::makeFuture<Async::Unit>(std::invalid_argument("Document has no root node"));
      if (doc->dataBaseLoadingInProgress())
      {
        Torvik::Trace::error("DocumentStoragePSQL::saveDocumentToStorage # Cannot load and save at the same time");
        return Async::makeFuture<Async::Unit>(std::runtime_error("Cannot load and save at the same time"));
      }
      if (root->guid().isEmpty())
        return setDocumentRootNode(doc, root);
      // One unit of work, hence one transaction: the old tree stays whole
      // unless every statement of the new one succeeds.
      Statements statements;
      statements.push_back({"DELETE FROM nodes WHERE document_id = :doc_id",
                            {{QStringLiteral(":doc_id"), QString::fromUtf8(doc->documentId())}}});
      try
      {
        m_d->collectNodeStatements(root, nullptr, statements);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("DocumentStoragePSQL::saveDocumentToStorage # %s", e.what());
        return Async::makeFuture<Async::Unit>(std::invalid_argument(e.what()));
      }
      statements.push_back({"UPDATE documents SET root_node_id = ? WHERE id = ?",
                            {{QString(), QString::fromUtf8(root->guid())},
                             {QString(), QString::fromUtf8(doc->documentId())}}});
      return writer.post(std::move(statements), "saveDocumentToStorage");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::persistReferencedAssets(const QByteArray& documentId,
                                                                     const std::vector<QByteArray>& hashes)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (documentId.isEmpty())
        return Async::makeFuture<Async::Unit>(std::invalid_argument("Empty document id"));
      Statements statements;
      const QString id = QString::fromUtf8(documentId);
      statements.push_back(
        {"DELETE FROM document_referenced_assets WHERE document_id = :id", {{QStringLiteral(":id"), id}}});
      for (const QByteArray& hash : hashes)
      {
        if (hash.isEmpty())
          continue;
        statements.push_back({"INSERT INTO document_referenced_assets (document_id, asset_hash) VALUES (:id, :hash) ON "
                              "CONFLICT DO NOTHING",
                              {{QStringLiteral(":id"), id}, {QStringLiteral(":hash"), QString::fromLatin1(hash)}}});
      }
      return writer.post(std::move(statements), "persistReferencedAssets");
    });
  }

  void DocumentStoragePSQL::removeDocumentFromRAM(DocumentPtr) {}

  // Listing and loading

  void DocumentStoragePSQL::D::listDocuments(const std::shared_ptr<ServerDocuments>& documents,
                                             QList<D::ListedDocument>& listed,
                                             const std::shared_ptr<DocumentStorage>& self)
  {
    // Not forward-only: the driver would then stream the rows, and the
    // password query of each row would cut the stream short.
    QSqlQuery query(connection->db());
    query.prepare(QStringLiteral("SELECT id,name,type,version,state,root_node_id,modified,created,size FROM documents;"));
    if (!TANDEL_EXEC_SQL(query))
    {
      Torvik::Trace::error("The main documents table is missing/broken, please fix your database");
      // The server cannot run without its documents: end it with the exit
      // code of a database failure, never with the code of a clean stop.
      resultExecutor->add([] { QCoreApplication::exit(s_databaseFailureExitCode); });
      throw std::runtime_error("Broken DB");
    }
    while (query.next())
    {
      auto doc = ServerDocument::create(*registry, server.lock());
      const QByteArray id = query.value(0).toString().toUtf8();
      doc->setDocumentId(id);
      doc->setDocumentName(query.value(1).toString());
      // The type (and with it the operators) is given on the main thread.
      const QByteArray type = query.value(2).toString().toUtf8();
      const auto migrations = JSONMigrations::instance().documentMigrations(type);
      doc->setDocumentVersion(migrations ? migrations->lastMigrationVersion() : 0);
      const DocumentState state = toDocumentState(query.value(4).toString().toUtf8());
      const QByteArray rootId = query.value(5).toString().toUtf8();
      if (rootId.isEmpty())
      {
        Torvik::Trace::warning("Document %s (%s, %s) lacks root node in SQL, skipping", id.constData(),
                               type.constData(), doc->documentName().toUtf8().constData());
        continue;
      }
      const QDateTime modified = query.value(6).toDateTime();
      const QDateTime created = query.value(7).toDateTime();
      auto asUtc = [](QDateTime dateTime) {
        dateTime.setTimeSpec(Qt::UTC);
        return dateTime;
      };
      doc->setModifiedTimestamp(modified.isValid() ? Torvik::TimeStamp(asUtc(modified)) : Torvik::TimeStamp(0));
      doc->setCreatedTimestamp(created.isValid() ? Torvik::TimeStamp(asUtc(created)) : Torvik::TimeStamp(0));
      doc->setSize(query.value(8).toULongLong());
      doc->setHasDefinedRootNode(true);
      const auto nodeTypes = documents->documentTypes().documentType(type);
      if (!nodeTypes)
      {
        Torvik::Trace::error("DocumentStoragePSQL::listAllDocumentsFromStorage # null document type");
        throw std::runtime_error("Internal server error");
      }
      doc->setNodeTypes(nodeTypes);
      doc->setDocumentState(state);
      doc->setStorage(self);

      QSqlQuery passwords(connection->db());
      passwords.prepare(QStringLiteral("SELECT * FROM document_passwords WHERE document_id = :id"));
      passwords.bindValue(QStringLiteral(":id"), QString::fromUtf8(id));
      if (TANDEL_EXEC_SQL(passwords) && passwords.next())
      {
        const QSqlRecord record = passwords.record();
        auto column = [&](const char* name) { return passwords.value(record.indexOf(QLatin1String(name))).toString().toUtf8(); };
        ServerDocumentPassword main;
        main.set(column("main_password_scheme"), column("main_password_salt"), column("main_password_hash"));
        ServerDocumentPassword access;
        access.set(column("access_password_scheme"), column("access_password_salt"), column("access_password_hash"));
        doc->passwords().setPassword(main, DocumentPasswordMain);
        doc->passwords().setPassword(access, DocumentPasswordAccess);
      }
      listed.push_back({doc, type});
    }
  }

  DocumentStorage::Done DocumentStoragePSQL::listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents)
  {
    if (!m_d->connection->hasConnection())
      return noConnection();
    documents->setDbListingInProgress(true);
    if (m_d->server.expired())
    {
      Async::Promise<Async::Unit> promise;
      auto future = promise.getFuture();
      m_d->resultExecutor->add([documents, promise = std::move(promise)]() mutable {
        documents->setDbListingInProgress(false);
        promise.setException(std::runtime_error("Null server"));
      });
      return future;
    }
    std::weak_ptr<DocumentStoragePSQL> weakSelf = weak_from_this();
    Async::Promise<Async::Unit> promise;
    auto future = promise.getFuture();
    auto resultExecutor = m_d->resultExecutor;
    m_d->connection->add([weakSelf, documents, resultExecutor, promise = std::move(promise)]() mutable {
      QList<D::ListedDocument> listed;
      std::exception_ptr error;
      try
      {
        const ReleaseElsewhere<DocumentStoragePSQL> self(weakSelf.lock(), resultExecutor);
        if (!self)
          throw std::runtime_error("DocumentStorage was deleted while loading documents");
        self->m_d->listDocuments(documents, listed, self.get());
      }
      catch (...)
      {
        error = std::current_exception();
      }
      if (error)
      {
        // The handler has ended here, so the exception's only owner moves to
        // the main thread and is freed there, after its readers.
        // Documents listed before the failure still reach the registry.
        resultExecutor->add([documents, listed, error = std::move(error), promise = std::move(promise)]() mutable {
          for (const auto& [doc, type] : listed)
          {
            doc->setDocumentType(type);
            documents->addDocument(doc, false);
          }
          promise.setException(error);
        });
        return;
      }
      resultExecutor->add([documents, listed, promise = std::move(promise)]() mutable {
        for (const auto& [doc, type] : listed)
        {
          doc->setDocumentType(type);
          documents->addDocument(doc, false);
        }
        // The listing ends once the built-in documents are ready; a failure
        // leaves the flag set.
        std::move(documents->init())
          .thenTry([documents, promise = std::move(promise)](Async::Try<Async::Unit>&& result) mutable {
            if (result.hasValue())
            {
              documents->setDbListingInProgress(false);
              Torvik::Trace::info("Loaded %d documents from storage", documents->documentCount());
            }
            promise.setTry(std::move(result));
          });
      });
    });
    return future;
  }

  bool DocumentStoragePSQL::D::loadChildAttributes(ServerNode& node, const DocumentPtr& doc, QSqlQuery& query,
                                                   const ServerNodeTypeDefinition& definition)
  {
    const Wendrel::TypeRegistry* types = &doc->typeRegistry();
    for (int i = 0; i < definition.attributeCount(); ++i)
    {
      const ServerAttributeTypeDefinition& attribute = definition.attribute(i);
      if (!attribute.persistent)
        continue;
      const QVariant column = query.value(i);
      if (column.isNull())
        continue;
      const unsigned int t = attribute.type;
      if (!attribute.isVectorType())
      {
        const Wendrel::VariantSerializer writer = types->createVariantSerializer(t);
        if (!writer)
          throw std::invalid_argument("DocumentStoragePSQL::loadChildAttributesFromSqlInternal # Lacking serializer");
        Wendrel::BundleCore bundle;
        Wendrel::BundleWriterCore out(bundle);
        writer(out, column);
        node.addChildAttribute(std::make_shared<ServerAttributeSimple>(doc.get(), attribute.name, bundle.packet(), t),
                               false);
        continue;
      }
      const unsigned int e = attribute.elementType();
      const Wendrel::VariantSerializer writer = types->createVariantSerializer(e);
      if (!writer)
      {
        Torvik::Trace::error("DocumentStoragePSQL::loadChildAttributesFromSqlInternal # No serializer for vector "
                             "element %u",
                             e);
        return false;
      }
      const QString text = column.toString();
      if (text.size() <= 1)
        continue;
      const auto elements = parseArrayLiteral(text);
      if (!elements)
        return false;
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore out(bundle);
      for (const QString& element : *elements)
        writer(out, QVariant(element));
      node.addChildAttribute(
        std::make_shared<ServerAttributeVectorContainer>(doc.get(), attribute.name, bundle.packet(),
                                                         uint32_t(elements->size()), t),
        false);
    }
    return true;
  }

  DocumentStorage::NodePtr DocumentStoragePSQL::D::loadRootNode(const DocumentPtr& doc, const QByteArray& rootId)
  {
    const auto nodeTypes = doc->nodeTypes();
    NodePtr result;
    struct Entry
    {
      NodePtr node;
      QByteArray hostId;
    };
    std::map<QByteArray, Entry> read;
    for (const QByteArray& typeName : nodeTypes->typeNames())
    {
      const ServerNodeTypeDefinition& definition = nodeTypes->type(typeName);
      if (definition.isTransient())
        continue;
      QByteArray sql = "SELECT ";
      for (const auto& attribute : definition.attributes())
        sql += attribute.persistent ? toDbFieldName(attribute.name) + "," : QByteArray("1,");
      sql += "id,name,host_node_id FROM " + tableNameForType(typeName) + " WHERE document_id = :id";
      QSqlQuery& query = connection->preparedQueries().query(sql);
      query.bindValue(QStringLiteral(":id"), QString::fromUtf8(doc->documentId()));
      // A type whose table is missing holds no stored nodes.
      if (!TANDEL_EXEC_SQL(query))
        continue;
      const int k = definition.attributeCount();
      while (query.next())
      {
        const QByteArray id = query.value(k).toString().toUtf8();
        if (id.isEmpty())
        {
          Torvik::Trace::error("DocumentStoragePSQL::loadRootNodeFromSqlInternal # Missing node id in query");
          continue;
        }
        if (read.count(id))
          continue;
        auto node = std::make_shared<ServerNode>(doc.get());
        node->setGuid(id);
        node->setTypeName(typeName);
        node->setName(query.value(k + 1).toString().toUtf8());
        if (id == rootId)
          result = node;
        if (!loadChildAttributes(*node, doc, query, definition))
          throw std::runtime_error("cannot read the attributes of node " + id.toStdString());
        read[id] = {node, query.value(k + 2).toString().toUtf8()};
      }
      query.finish();
    }
    for (auto& [id, entry] : read)
    {
      if (entry.node == result)
        continue;
      const auto host = read.find(entry.hostId);
      if (host != read.end() && host->second.node != entry.node)
      {
        host->second.node->addChildNode(entry.node, false);
        continue;
      }
      Torvik::Trace::warning("DocumentStoragePSQL::loadRootNodeFromSqlInternal # Found detached node %s (%s) with %d "
                             "child nodes",
                             entry.node->typeName().constData(), id.constData(), entry.node->childNodeCountRecursive());
    }
    return result;
  }

  void DocumentStoragePSQL::loadDocumentFromStorage(DocumentPtr doc)
  {
    if (!m_d->connection->hasConnection() || doc->dataBaseLoadingInProgress())
      return;
    doc->setDataBaseLoadingInProgress(true);
    std::weak_ptr<D> weak = m_d;
    auto resultExecutor = m_d->resultExecutor;
    m_d->connection->add([weak, doc, resultExecutor] {
      const ReleaseElsewhere<D> d(weak.lock(), resultExecutor);
      if (!d)
      {
        resultExecutor->add([doc] {
          doc->setLoadError(QStringLiteral("The document storage was closed during the load"));
          doc->setDataBaseLoadingInProgress(false);
        });
        return;
      }
      const auto started = std::chrono::steady_clock::now();
      try
      {
        NodePtr root;
        bool ok = true;
        if (!doc->nodeTypes())
        {
          Torvik::Trace::error("DocumentStoragePSQL::loadDocumentfromSqlInternal # node types is null");
          ok = false;
        }
        QByteArray rootId;
        if (ok)
        {
          QSqlQuery query(d->connection->db());
          query.prepare(QStringLiteral("SELECT root_node_id FROM documents WHERE id = :id"));
          query.bindValue(QStringLiteral(":id"), QString::fromUtf8(doc->documentId()));
          ok = TANDEL_EXEC_SQL(query);
          if (ok && query.next())
            rootId = query.value(0).toString().toUtf8();
          else if (ok)
            Torvik::Trace::error("DocumentStoragePSQL::loadDocumentfromSqlInternal # Bad row");
        }
        if (ok && !rootId.isEmpty())
          root = d->loadRootNode(doc, rootId);
        else if (ok)
          Torvik::Trace::error("DocumentStoragePSQL::loadDocumentfromSqlInternal # root node id is null for %s",
                               doc->documentId().constData());
        if (!ok)
          d->resultExecutor->add([doc] {
            doc->setLoadError(QStringLiteral("The document could not be read from the database"));
            doc->setDataBaseLoadingInProgress(false);
          });
        else if (!root && !rootId.isEmpty())
          d->resultExecutor->add([doc] {
            doc->setLoadError(QStringLiteral("The root node of the document is missing in the database"));
            doc->setDataBaseLoadingInProgress(false);
          });
        else
          d->resultExecutor->add([doc, root] {
            ++s_loadedDocuments;
            doc->setRootNode(root);
            doc->setDataBaseLoadingInProgress(false);
          });
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("DocumentStoragePSQL::loadDocumentFromStorage # When loading %s: %s",
                             doc->documentId().constData(), e.what());
        d->resultExecutor->add([doc, reason = QString::fromUtf8(e.what())] {
          doc->setLoadError(reason);
          doc->setDataBaseLoadingInProgress(false);
        });
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      Torvik::Trace::info("Loaded document %s from SQL in %.2lf seconds", doc->documentId().constData(), seconds);
    });
  }

  Async::Future<QList<QByteArray>> DocumentStoragePSQL::documentsReferencingAsset(const QByteArray& hash)
  {
    if (m_d->server.expired())
      return Async::makeFuture<QList<QByteArray>>(std::runtime_error("Server not found"));
    const auto fields = m_d->assetFields();
    const QString hex = hexLower(hash);
    // Work on the connection's own thread never owns the connection: its
    // destructor drains the queue before anything goes away.
    SqlConnection* const connection = m_d->connection.get();
    return m_d->postWork<QList<QByteArray>>([connection, fields, hex] {
      QList<QByteArray> ids;
      QSqlQuery* query = connection->preparedQueries().selectAssetDocuments(fields);
      if (!query)
        return ids;
      query->bindValue(QStringLiteral(":hash"), hex);
      if (!TANDEL_EXEC_SQL(*query))
        throw std::runtime_error("SQL query failed");
      while (query->next())
        ids << query->value(0).toString().toUtf8();
      query->finish();
      return ids;
    });
  }

  // Housekeeping

  DocumentStorage::Done DocumentStoragePSQL::clearStorage()
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      return writer.post({{"DELETE FROM documents", {}}, {"DELETE FROM nodes", {}}}, "clearStorage");
    });
  }

  void DocumentStoragePSQL::D::deleteUnreferencedNodesImpl()
  {
    QSqlDatabase& db = connection->db();
    QSqlQuery nodes(db);
    nodes.setForwardOnly(true);
    if (!nodes.exec(QStringLiteral("SELECT id, host_node_id FROM nodes")) ||
        !printSqlErrors(nodes, __FILE__, __LINE__, "deleteUnreferencedNodes"))
      throw std::runtime_error("SQL query failed");
    struct Record
    {
      QString hostId;
      bool reached = false;
      std::vector<int> children;
    };
    std::vector<Record> records;
    QList<QString> ids;
    QHash<QString, int> index;
    while (nodes.next())
    {
      const QString id = nodes.value(0).toString();
      index.insert(id, int(records.size()));
      ids << id;
      records.push_back({nodes.value(1).toString(), false, {}});
    }
    for (int i = 0; i < int(records.size()); ++i)
    {
      const auto host = index.constFind(records[size_t(i)].hostId);
      if (!records[size_t(i)].hostId.isNull() && host != index.constEnd())
        records[size_t(host.value())].children.push_back(i);
    }
    QSqlQuery roots(db);
    roots.setForwardOnly(true);
    if (!roots.exec(QStringLiteral("SELECT root_node_id FROM documents")) ||
        !printSqlErrors(roots, __FILE__, __LINE__, "deleteUnreferencedNodes"))
      throw std::runtime_error("SQL query failed");
    std::vector<int> stack;
    while (roots.next())
    {
      const auto root = index.constFind(roots.value(0).toString());
      if (root == index.constEnd())
        continue;
      stack.push_back(root.value());
      while (!stack.empty())
      {
        const int i = stack.back();
        stack.pop_back();
        records[size_t(i)].reached = true;
        for (int child : records[size_t(i)].children)
        {
          if (!records[size_t(child)].reached)
            stack.push_back(child);
        }
      }
    }
    QStringList garbage;
    for (int i = 0; i < int(records.size()); ++i)
    {
      if (!records[size_t(i)].reached)
        garbage << ids[i];
    }
    if (!garbage.isEmpty())
    {
      // All ids travel as one bound array value; none is spliced into the text.
      QSqlQuery remove(db);
      remove.prepare(QStringLiteral("DELETE FROM nodes WHERE id = ANY(CAST(:ids AS text[]))"));
      remove.bindValue(QStringLiteral(":ids"), QString::fromUtf8(toArrayLiteral(garbage)));
      if (TANDEL_EXEC_SQL(remove))
        Torvik::Trace::warning("DocumentStoragePSQL::deleteUnreferencedNodes # Deleted %d unreferenced nodes",
                               int(garbage.size()));
      else
        throw std::runtime_error("SQL query failed");
    }
    for (const char* sql : {"DELETE FROM document_auxiliary_assets WHERE document_id NOT IN (SELECT id FROM documents)",
                            "DELETE FROM document_referenced_assets WHERE document_id NOT IN (SELECT id FROM documents)",
                            "DELETE FROM document_password_changes WHERE document_id NOT IN (SELECT id FROM documents)",
                            "DELETE FROM document_passwords WHERE document_id NOT IN (SELECT id FROM documents)"})
    {
      QSqlQuery query(db);
      query.prepare(QString::fromLatin1(sql));
      if (!TANDEL_EXEC_SQL(query))
        throw std::runtime_error("SQL query failed");
    }
  }

  DocumentStorage::Done DocumentStoragePSQL::deleteUnreferencedNodes()
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      std::weak_ptr<D> weak = m_d;
      auto resultExecutor = m_d->resultExecutor;
      return writer.postWrite("deleteUnreferencedNodes", [weak, resultExecutor] {
        if (const ReleaseElsewhere<D> d(weak.lock(), resultExecutor); d)
          d->deleteUnreferencedNodesImpl();
      });
    });
  }

  void DocumentStoragePSQL::D::runGcImpl()
  {
    const auto owner = server.lock();
    if (!owner || !owner->isStartupListingDone() || !owner->hasAssetStore())
      return;
    QSqlQuery* query = connection->preparedQueries().selectDistinctAssets(assetFields());
    if (!query)
      return;
    // Assets stored within the grace period are kept: their upload may not
    // be referenced by a node yet.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-gracePeriodSeconds.load());
    QSet<QByteArray> unreferenced = owner->assetHashesStoredBefore(cutoff);
    if (!execSql(*query, __FILE__, __LINE__, "runGcImpl"))
      throw std::runtime_error("SQL query failed");
    while (query->next())
    {
      // Hashes are stored as 64 lower-case hexadecimal digits; any other
      // text protects no asset.
      const QString text = query->value(0).toString();
      if (isLowerHexHash(text))
        unreferenced.remove(QByteArray::fromHex(text.toLatin1()));
    }
    query->finish();
    if (!unreferenced.isEmpty())
      owner->deleteAssets(unreferenced);
  }

  void DocumentStoragePSQL::startGc()
  {
    std::weak_ptr<D> weak = m_d;
    auto resultExecutor = m_d->resultExecutor;
    auto run = [weak, resultExecutor] {
      if (const ReleaseElsewhere<D> d(weak.lock(), resultExecutor); d)
        d->runGcImpl();
    };
    m_d->connection->add(run);
    m_d->connection->setRunGc(run);
  }

  void DocumentStoragePSQL::scheduleUnreferencedNodeDeletion()
  {
    (void)deleteUnreferencedNodes();
  }

  void DocumentStoragePSQL::installGarbageCollection()
  {
    startGc();
  }

  void DocumentStoragePSQL::setAssetGracePeriod(std::chrono::seconds period)
  {
    m_d->gracePeriodSeconds = period.count();
  }

  // Passwords

  void DocumentStoragePSQL::D::saveDocumentPasswordInternal(const QByteArray& documentId,
                                                            const ServerDocumentPassword& password,
                                                            DocumentPasswordType type)
  {
    QSqlDatabase& db = connection->db();
    const QString id = QString::fromUtf8(documentId);
    QSqlQuery select(db);
    select.setForwardOnly(true);
    select.prepare(QStringLiteral("SELECT main_password_salt FROM document_passwords WHERE document_id = :document_id"));
    select.bindValue(QStringLiteral(":document_id"), id);
    if (!select.exec() || !select.next())
    {
      QSqlQuery insert(db);
      insert.prepare(QStringLiteral("INSERT INTO document_passwords (document_id) VALUES (:document_id)"));
      insert.bindValue(QStringLiteral(":document_id"), id);
      insert.exec();
    }
    QSqlQuery update(db);
    update.prepare(type == DocumentPasswordMain
                     ? QStringLiteral("UPDATE document_passwords SET (main_password_scheme,main_password_salt,"
                                      "main_password_hash) = (:scheme,:salt,:hash) WHERE document_id = :id")
                     : QStringLiteral("UPDATE document_passwords SET (access_password_scheme,access_password_salt,"
                                      "access_password_hash) = (:scheme,:salt,:hash) WHERE document_id = :id"));
    update.bindValue(QStringLiteral(":id"), id);
    update.bindValue(QStringLiteral(":scheme"), boundText(password.scheme()));
    update.bindValue(QStringLiteral(":salt"), boundText(password.salt()));
    update.bindValue(QStringLiteral(":hash"), boundText(password.hash()));
    if (!TANDEL_EXEC_SQL(update))
      throw std::runtime_error("Saving the document password failed");
    QSqlQuery change(db);
    change.prepare(QStringLiteral("INSERT INTO document_password_changes (document_id,password_type,change_type,time) "
                                  "VALUES (:id,:type,:change,:time)"));
    change.bindValue(QStringLiteral(":id"), id);
    change.bindValue(QStringLiteral(":type"), QString::fromUtf8(toPasswordTypeString(type)));
    change.bindValue(QStringLiteral(":change"),
                     password.hash().isEmpty() ? QStringLiteral("clear") : QStringLiteral("change"));
    change.bindValue(QStringLiteral(":time"), QDateTime::currentDateTimeUtc());
    if (!TANDEL_EXEC_SQL(change))
      throw std::runtime_error("Recording the password change failed");
  }

  DocumentStorage::Done DocumentStoragePSQL::saveDocumentPassword(DocumentPtr doc, DocumentPasswordType type)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const QByteArray id = doc->documentId();
      const ServerDocumentPassword password = doc->passwords().password(type);
      std::weak_ptr<D> weak = m_d;
      auto resultExecutor = m_d->resultExecutor;
      return writer.postWrite("saveDocumentPassword", [weak, resultExecutor, id, password, type] {
        const ReleaseElsewhere<D> d(weak.lock(), resultExecutor);
        if (!d)
          throw std::runtime_error("DocumentStorage was deleted");
        // The password and its change record go together or not at all.
        d->connection->inTransaction("saveDocumentPassword", [&] {
          d->saveDocumentPasswordInternal(id, password, type);
          return true;
        });
      });
    });
  }
} // namespace Tandel
