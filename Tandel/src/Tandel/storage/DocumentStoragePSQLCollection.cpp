// Tandel/storage/DocumentStoragePSQLCollection.cpp - the PostgreSQL store's
// collection: node rows that no document reaches, assets that no node
// references, and the lookup of the documents that reference an asset.
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Tandel/storage/DocumentStoragePSQLPrivate.hpp>

#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    // Accepts exactly 64 characters out of 0-9 and a-f, so 63 digits or a single upper-case letter
    // make it false. runGcImpl asks this before decoding, because QByteArray::fromHex skips
    // characters that are not hexadecimal instead of failing.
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

    // Gives two lower-case digits per byte, so a 32-byte hash becomes the 64-character text that
    // isLowerHexHash accepts.
    QString hexLower(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }
  } // namespace

  // Takes the hash as raw bytes and compares it as hexadecimal text on the database thread. An
  // expired server or a failed statement fails the future; a missing prepared query gives an empty
  // list instead.
  Async::Future<QList<QByteArray>> DocumentStoragePSQL::documentsReferencingAsset(const QByteArray& hash)
  {
    if (m_d->server.expired())
      return Async::makeFuture<QList<QByteArray>>(std::runtime_error("Server not found"));
    // Both values are computed before posting and captured by value, so the work on the database
    // thread needs nothing of this object but the connection.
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
      // Releases the result rows but keeps the statement prepared, so that the shared query can be
      // executed again.
      query->finish();
      return ids;
    });
  }

  // Collection

  void DocumentStoragePSQL::D::deleteUnreferencedNodesImpl()
  {
    // A mark and sweep in memory: read all node rows, link them by host id, mark what the document
    // roots reach, delete the rest. With no rows in documents, every node counts as garbage.
    QSqlDatabase& db = connection->db();
    QSqlQuery nodes(db);
    nodes.setForwardOnly(true);
    if (!nodes.exec(QStringLiteral("SELECT id, host_node_id FROM nodes")) ||
        !printSqlErrors(nodes, __FILE__, __LINE__, "deleteUnreferencedNodes"))
      throw std::runtime_error("SQL query failed");
    struct Record
    {
      // Children are positions in `records`, not pointers, so they stay valid when the vector
      // grows.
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
      // The size before push_back is the position this row is about to get: the first row is 0.
      // Inserting after the push would shift every link by one.
      index.insert(id, int(records.size()));
      ids << id;
      records.push_back({nodes.value(1).toString(), false, {}});
    }
    // Linking needs its own pass, since the SELECT has no order and a child may come before its
    // host.
    for (int i = 0; i < int(records.size()); ++i)
    {
      const auto host = index.constFind(records[size_t(i)].hostId);
      // A null QString equals an empty one as a hash key, so the null test keeps a hostless node
      // from matching a row with an empty id.
      if (!records[size_t(i)].hostId.isNull() && host != index.constEnd())
        records[size_t(host.value())].children.push_back(i);
    }
    QSqlQuery roots(db);
    roots.setForwardOnly(true);
    if (!roots.exec(QStringLiteral("SELECT root_node_id FROM documents")) ||
        !printSqlErrors(roots, __FILE__, __LINE__, "deleteUnreferencedNodes"))
      throw std::runtime_error("SQL query failed");
    // An explicit stack lets deep trees be walked without recursion. The inner loop empties it
    // before the next root is taken.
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
          // Skipping marked children ends the walk even when hosts form a ring: with A hosting B
          // and B hosting A, B finds A marked already.
          if (!records[size_t(child)].reached)
            stack.push_back(child);
        }
      }
    }
    QStringList garbage;
    for (int i = 0; i < int(records.size()); ++i)
    {
      // With r as a document's root, a hosted by r and b hosted by an absent x, only b lands here.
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
    for (const char* sql :
         {"DELETE FROM document_auxiliary_assets WHERE document_id NOT IN (SELECT id FROM documents)",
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

  // The work holds a weak pointer, so a queued deletion does not keep the storage alive. If the
  // storage is gone by then, nothing is deleted and the future still succeeds.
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
    // Until the startup listing is done, or without a server or an asset store, the run ends
    // quietly. The lock keeps the server alive to the end of the run.
    const auto owner = server.lock();
    if (!owner || !owner->isStartupListingDone() || !owner->hasAssetStore())
      return;
    QSqlQuery* query = connection->preparedQueries().selectDistinctAssets(assetFields());
    // Without the list of references every old asset would look unreferenced, so the run stops
    // before it deletes anything.
    if (!query)
      return;
    // Assets stored within the grace period are kept: their upload may not
    // be referenced by a node yet.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-gracePeriodSeconds.load());
    // Starts with every asset older than the cutoff as a candidate; the rows below take the
    // referenced ones out. A failed query throws before any asset is deleted.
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
    // The connection keeps this closure through setRunGc while D owns the connection, so a strong
    // pointer here would make a cycle that never frees either.
    std::weak_ptr<D> weak = m_d;
    auto resultExecutor = m_d->resultExecutor;
    auto run = [weak, resultExecutor] {
      if (const ReleaseElsewhere<D> d(weak.lock(), resultExecutor); d)
        d->runGcImpl();
    };
    m_d->connection->add(run);
    m_d->connection->setRunGc(run);
  }

  // The future is dropped, so no caller learns of a failure; a failed statement still closes the
  // write gate through postWrite.
  void DocumentStoragePSQL::scheduleUnreferencedNodeDeletion() { (void)deleteUnreferencedNodes(); }

  void DocumentStoragePSQL::installGarbageCollection() { startGc(); }

  void DocumentStoragePSQL::setAssetGracePeriod(std::chrono::seconds period)
  {
    // Takes effect at the next run, which reads the atomic when it computes its cutoff. With 3600,
    // a run at 12:00 considers assets stored before 11:00.
    m_d->gracePeriodSeconds = period.count();
  }
} // namespace Tandel
