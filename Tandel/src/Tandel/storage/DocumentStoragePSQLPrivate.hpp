// Tandel/storage/DocumentStoragePSQLPrivate.hpp - what the sources of the
// PostgreSQL store share: its private class, the write path that every write
// goes through, and the counters of its writes and loads.
//
// Private to the store: only the DocumentStoragePSQL*.cpp sources include it,
// never a header.
#pragma once

#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Async/Future.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

class QSqlQuery;

namespace Tandel
{
  class ServerDocumentPassword;
  class ServerDocuments;
  class ServerNode;
  class ServerNodeTypeDefinition;

  namespace PsqlStorage
  {
    inline std::atomic<uint32_t> s_insertedDocuments{0};
    inline std::atomic<uint32_t> s_insertedNodes{0};
    inline std::atomic<uint32_t> s_loadedDocuments{0};

    // One statement of a write: the text (also the key of the statement
    // cache) and its bound values, by name or, with an empty name, by position.
    struct Statement
    {
      QByteArray sql;
      QList<QPair<QString, QVariant>> binds;
      bool countsNode = false;
    };
    using Statements = std::vector<Statement>;

    // Holds a strong reference taken on the database thread and lets it go
    // on the result executor: the last reference to the storage must not
    // die on the connection's own thread, whose destructor waits for it.
    template <typename T>
    class ReleaseElsewhere
    {
    public:
      ReleaseElsewhere(std::shared_ptr<T> pointer, std::shared_ptr<Async::Executor> executor)
        : m_pointer(std::move(pointer)), m_executor(std::move(executor))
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
        : m_connection(connection), m_health(std::move(health))
      {
      }

      void add(Async::Function<void()> func) override
      {
        if (m_health->failed)
        {
          ++m_health->heldSteps;
          return;
        }
        m_connection->addWrite([connection = m_connection, health = m_health, func = std::move(func)]() mutable {
          // Writes queued before this step have run by now, and the answers
          // of those sent ahead are read on the way to durable: a failure
          // among them is known once this returns. A failure here is a
          // failed statement: the connection then checks its session, and a
          // lost one stops everything.
          const bool durable = connection->makeCommitsDurable();
          if (health->failed || !durable)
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

    DocumentStorage::Done noConnection();

    /// Called on the database thread after a write whose statements failed.
    void writeFailed(WriteHealth& health, const char* what);
  } // namespace PsqlStorage

  using namespace PsqlStorage;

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
      Done post(Statements statements, const char* what) const;
      /// `post` for a node or attribute change: nothing waits for it until a
      /// later task of the connection (a flush's step, a read), which wakes
      /// the database thread and finds it queued before it.
      Done postChange(Statements statements, const char* what) const;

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
      explicit Writer(const D& d) : m_d(d) {}
      Done queue(Statements statements, const char* what, bool deferred) const;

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
    void listDocuments(const std::shared_ptr<ServerDocuments>& documents, QList<ListedDocument>& listed,
                       const std::shared_ptr<DocumentStorage>& self);
    NodePtr loadRootNode(const DocumentPtr& doc, const QByteArray& rootId);
    bool loadChildAttributes(ServerNode& node, const DocumentPtr& doc, QSqlQuery& query,
                             const ServerNodeTypeDefinition& definition);
    void saveDocumentPasswordInternal(const QByteArray& documentId, const ServerDocumentPassword& password,
                                      DocumentPasswordType type);
    void runGcImpl();
    void deleteUnreferencedNodesImpl();
  };
} // namespace Tandel
