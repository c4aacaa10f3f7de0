// Tandel/storage/DocumentStoragePSQLWrites.cpp - the PostgreSQL store's
// writes: documents, nodes, attributes and passwords. Each goes through
// `D::write`, which refuses it without a ready connection.
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Tandel/storage/DocumentStoragePSQLPrivate.hpp>

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlStatement.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Async/Promise.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace Tandel
{
  namespace
  {
    // A null QVariant that still carries the string type, so a missing host id is bound as SQL
    // NULL and not as empty text. collectNodeStatements uses it for a node without a host,
    // updateParent for a node without a parent.
    QVariant nullText() { return QVariant(QVariant::String); }

    // Converts a timestamp for a date column. Zero and negative stamps count as not set and become
    // a typed NULL, so a document without a creation time does not get one from 1970; any later
    // stamp is bound in UTC.
    QVariant toDateTime(Torvik::TimeStamp stamp)
    {
      if (stamp.value() <= 0)
        return QVariant(QVariant::DateTime);
      return stamp.asQDateTime().toUTC();
    }

    // Text that is never bound as NULL, also when it is empty.
    QString boundText(const QByteArray& bytes)
    {
      // QString::fromUtf8 on a null QByteArray yields a null QString, which Qt binds as SQL NULL.
      // The explicit empty literal is not null, so a cleared password ends up as empty text in its
      // columns.
      return bytes.isEmpty() ? QString(QLatin1String("")) : QString::fromUtf8(bytes);
    }
  } // namespace

  namespace PsqlStorage
  {
    // An already failed future, so a caller without a connection learns of it through the same
    // path as a write that failed in the database.
    DocumentStorage::Done noConnection()
    {
      return Async::makeFuture<Async::Unit>(std::runtime_error("No SQL connection"));
    }

    /// Called on the database thread after a write whose statements failed.
    void writeFailed(WriteHealth& health, const char* what)
    {
      // Each failed write raises the counter, but exchange returns the previous flag, so the
      // message below is logged for the first failure alone. With three failures the counter reads
      // 3 and the log holds one line. Nothing here sets the flag back.
      ++health.failedWrites;
      if (health.failed.exchange(true))
        return;
      Torvik::Trace::error("DocumentStoragePSQL::writeFailed # %s failed in the database: no flush or save is "
                           "answered as done from now on",
                           what);
    }
  } // namespace PsqlStorage

  // Queues the statements as an ordinary write. The future completes when the connection reports
  // the outcome, not when the write is queued.
  DocumentStorage::Done DocumentStoragePSQL::D::Writer::post(Statements statements, const char* what) const
  {
    return queue(std::move(statements), what, false);
  }

  // Same as post, except that the connection receives the write as a deferred one. The node and
  // attribute updates below use this route, while the statement lists for document rows, whole
  // saves and asset lists use post.
  DocumentStorage::Done DocumentStoragePSQL::D::Writer::postChange(Statements statements, const char* what) const
  {
    return queue(std::move(statements), what, true);
  }

  // Turns a statement list into one queued write with one outcome: the returned future succeeds or
  // fails for the list as a whole. The statements are moved out of the list, so the caller's list
  // is spent afterwards. The text behind what must outlive the write, because only the pointer is
  // kept; the callers here pass string literals.
  DocumentStorage::Done DocumentStoragePSQL::D::Writer::queue(Statements statements, const char* what,
                                                              bool deferred) const
  {
    // An empty list is a success that never reaches the connection. addNodeToStorage can get here
    // when no node of the subtree yielded a statement.
    if (statements.empty())
      return Async::makeFuture();
    SqlStatements sql;
    sql.reserve(statements.size());
    uint32_t nodes = 0;
    for (Statement& statement : statements)
    {
      // Counted now because the flag does not travel on: only the SQL text and its binds are
      // handed to the connection.
      nodes += statement.countsNode ? 1 : 0;
      sql.push_back({std::move(statement.sql), std::move(statement.binds)});
    }
    auto promise = std::make_shared<Async::Promise<Async::Unit>>();
    // The future has to be taken before the promise is moved into the closure below; after that
    // move the local pointer is null.
    Done done = promise->getFuture();
    // The closure owns everything it needs except the connection, which it holds as a plain
    // pointer. The promise is shared because both this closure and the outcome callback, which may
    // run after the closure has returned, keep hold of it.
    auto write = [connection = m_d.connection.get(), health = m_d.health, sql = std::move(sql), what, nodes,
                  promise = std::move(promise)]() mutable {
      // The connection may send the write ahead and report its outcome
      // later, though always before a flush's step passes the gate.
      connection->runWrite(sql, what, [health, what, nodes, promise](std::exception_ptr failure) {
        // The health record is updated before the promise is failed, so code woken by the future
        // already finds the failure recorded.
        if (failure)
        {
          writeFailed(*health, what);
          promise->setException(failure);
          return;
        }
        // Node inserts are added to the statistics only once the write has succeeded; a failed
        // save of 50 nodes adds nothing.
        s_insertedNodes += nodes;
        promise->setValue();
      });
    };
    if (deferred)
      m_d.connection->addDeferredWrite(std::move(write));
    else
      m_d.connection->addWrite(std::move(write));
    return done;
  }

  // Document rows

  DocumentStorage::Done DocumentStoragePSQL::addDocumentToStorage(DocumentPtr doc)
  {
    // Everything the insert needs is read from the document here and copied into the queued work,
    // so the later step on the connection does not touch the document, which may have changed by
    // then. The work itself checks for an existing row, then inserts the row and the password.
    return m_d->write([&](const D::Writer& writer) -> Done {
      const auto root = doc->rootNode();
      const QByteArray rootId = root ? root->guid() : QByteArray();
      // A document row must name its root node, so a missing root and a root with an empty id are
      // both refused before anything is queued.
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
      // The queued work needs the store's private object for saveDocumentPasswordInternal, but
      // must not keep it alive while waiting in the queue. It therefore carries a weak pointer and
      // locks it when it runs; if the store is gone by then, the write fails and no row is
      // written.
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
        // An id that is already stored fails the write and leaves the existing row as it was. This
        // method only ever inserts; changes to a stored document go through the update methods
        // below.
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
          // A document without a main password gets neither a password row nor a change record.
          // The helper runs inside this transaction, so an exception from it also undoes the
          // document row.
          if (!mainPassword.hash().isEmpty())
            d->saveDocumentPasswordInternal(id.toUtf8(), mainPassword, DocumentPasswordMain);
          return true;
        });
        // Reached only when inTransaction returned without throwing, so documents that failed to
        // be stored are not counted.
        ++s_insertedDocuments;
      });
    });
  }

  // The state is read when the statement is built, not when it runs. A state set after this call
  // needs another call to reach the database.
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
      // Binds with an empty name belong to the ? placeholders and are matched by position, so the
      // list must keep the order of the SQL text: size, modified, id. Swapping two entries would
      // write values into the wrong columns without changing the statement.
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
      // The id and name are copied into the continuation, so the log line shows the name that was
      // written even if the document has been renamed again in the meantime.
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

  // Points the document row at another root node. It changes only that reference: the node rows
  // themselves are written by addNodeToStorage or saveDocumentToStorage.
  DocumentStorage::Done DocumentStoragePSQL::setDocumentRootNode(DocumentPtr doc, NodePtr root)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const QByteArray rootId = root ? root->guid() : QByteArray();
      if (rootId.isEmpty())
      {
        Torvik::Trace::error("BUG - DocumentStoragePSQL::setDocumentRootNode # New root node GUID is empty for "
                             "document %s (%s)",
                             doc->documentId().constData(), doc->documentName().toUtf8().constData());
        // A root can exist and still have an empty id, so its type, name and content are dumped to
        // help find where the node came from. With no root at all there is nothing to dump.
        if (root)
        {
          Torvik::Trace::error("Root node type: %s, name: %s", root->typeName().constData(), root->name().constData());
          root->debugDump(0);
        }
        return Async::makeFuture<Async::Unit>(std::invalid_argument("Root node id is empty"));
      }
      return writer.post(
        {{"UPDATE documents SET root_node_id = ? WHERE id = ?",
          {{QString(), QString::fromUtf8(rootId)}, {QString(), QString::fromUtf8(doc->documentId())}}}},
        "setDocumentRootNode");
    });
  }

  // Deletes a node and everything hosted below it, as the database rows describe the tree and not
  // the objects in memory. Each entry is visited twice: first to push its children, then, once
  // they are gone, to delete its own row. For A with children B and C the rows go in the order B,
  // C, A. It opens no transaction itself, so callers wrap it in one to avoid a half-deleted tree.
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
        // The prepared query is shared by all rounds of the loop, so it is finished before the
        // result is examined; that way it is released on the failing path too.
        remove.finish();
        stack.pop_back();
        if (!ok)
          throw std::runtime_error("SQL query failed");
        continue;
      }
      // Marked before the children are pushed, because push_back may reallocate the vector and
      // leave the reference dangling. It must not be used after the pushes below.
      top.expanded = true;
      QSqlQuery& children = connection.preparedQueries().selectIdFromNodes();
      children.bindValue(QStringLiteral(":id"), top.id);
      if (!TANDEL_EXEC_SQL(children))
        throw std::runtime_error("SQL query failed");
      // The ids are read completely and the query finished before the loop goes on, since the next
      // round binds and runs this same query for a child.
      QStringList ids;
      while (children.next())
        ids << children.value(0).toString();
      children.finish();
      // Pushed in reverse so that the first child lies on top of the stack and is handled first.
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
          // A missing document row or an empty root id skips the node deletion but not the deletes
          // below, so rows left in the asset and password tables are still removed for that id.
          if (select.next() && !select.value(0).toString().isEmpty())
            D::collectDeleteNode(*connection, select.value(0).toString().toUtf8());
          // The root id had to be read before this, as the documents row that holds it is the
          // first to go. All five statements bind the same :id, and a failure in any of them
          // throws out of the surrounding transaction.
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
    // Walks the subtree without recursion and appends the statements that store it. A node is
    // always handled before its children, so a host's INSERT precedes those of the nodes that
    // refer to it. Nothing is executed here; the caller queues the list, and an exception from a
    // value conversion leaves it with nothing queued.
    std::vector<std::pair<NodePtr, NodePtr>> stack{{root, rootHost}};
    while (!stack.empty())
    {
      // The pair is copied, not referenced, because pop_back destroys the entry on the next line.
      // The copies also keep node and host alive for this round.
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
        // Table and column names cannot be bound as parameters, so they come from tableNameForType
        // and toDbFieldName and are joined into the text. Values go through binds only. The five
        // fixed columns here must stay in step with the five binds below and the five leading
        // placeholders after VALUES.
        insert.sql = "INSERT INTO " + tableNameForType(node->typeName()) + " (name,type,document_id,host_node_id,id";
        insert.binds << qMakePair(QString(), QVariant(QString::fromUtf8(node->name())))
                     << qMakePair(QString(), QVariant(QString::fromUtf8(node->typeName())))
                     << qMakePair(QString(), QVariant(QString::fromUtf8(doc->documentId())))
                     << qMakePair(QString(), host ? QVariant(QString::fromUtf8(host->guid())) : nullText())
                     << qMakePair(QString(), QVariant(QString::fromUtf8(node->guid())));
        // Counts the attribute columns so that the placeholder list matches. With two simple
        // attributes that are set and persistent, the text ends in seven question marks: five
        // fixed and two added.
        int values = 0;
        for (const auto& [attributeName, attribute] : node->childAttributes())
        {
          ServerAttributeSimple* simple = attribute->asSimpleAttribute();
          // Attributes left out here are not named in the INSERT, so their columns take the
          // table's defaults.
          if (!simple || !simple->valueHasBeenSet() || !simple->isPersistent())
            continue;
          insert.sql += "," + toDbFieldName(simple->name());
          // An empty serialized value is stored as NULL and never passed to asVariant, which can
          // throw on bytes that do not decode.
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
        // Vectors follow as separate UPDATE statements, which must come after the INSERT because
        // they address the row by its id. The whole array is written as one literal, unlike the
        // element updates further down.
        ServerAttributeVectorContainer* vector = attribute->asVectorContainerAttribute();
        if (!vector || !vector->isPersistent())
          continue;
        out.push_back({"UPDATE " + tableNameForType(node->typeName()) + " SET " + toDbFieldName(vector->name()) +
                         " = :value WHERE id = :id",
                       {{QStringLiteral(":value"), arrayLiteral(*vector)},
                        {QStringLiteral(":id"), QString::fromUtf8(node->guid())}}});
      }
      // Reverse order again, so that the stack hands the children back in their own order.
      const auto& children = node->childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(it->second, node);
    }
  }

  DocumentStorage::Done DocumentStoragePSQL::addNodeToStorage(NodePtr node, NodePtr host)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      Statements statements;
      // Converting an attribute value may throw. It is caught here, before anything is queued, and
      // becomes a failed future, so one bad value rejects the whole subtree rather than storing
      // part of it.
      try
      {
        m_d->collectNodeStatements(node, host, statements);
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("DocumentStoragePSQL::addNodeToStorage # %s", e.what());
        return Async::makeFuture<Async::Unit>(std::invalid_argument(e.what()));
      }
      return writer.postChange(std::move(statements), "addNodeToStorage");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::updateParent(NodePtr node)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      const ServerNode* parent = node->parent();
      // These binds are named, so their order need not follow the SQL: :id stands first here
      // although :value comes first in the text.
      return writer.postChange(
        {{"UPDATE " + tableNameForType(node->typeName()) + " SET host_node_id = :value WHERE id = :id",
          {{QStringLiteral(":id"), QString::fromUtf8(node->guid())},
           {QStringLiteral(":value"), parent ? QVariant(QString::fromUtf8(parent->guid())) : nullText()}}}},
        "updateParent");
    });
  }

  // Removes the node together with all rows hosted below it, in one transaction. Only the id is
  // copied into the queued work; the descendants are looked up in the database when it runs.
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
    // Picks the writer by the attribute's kind. Both casts return null for the other kind, and an
    // attribute that is neither is logged and refused.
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
      // An attribute that was never set, is not persistent or belongs to no node has nothing to
      // store. That counts as success, so callers need not check first.
      if (!attribute.valueHasBeenSet() || !attribute.isPersistent() || !attribute.host())
        return Async::makeFuture();
      QVariant value;
      try
      {
        // Converted before queuing so that a bad value fails this call alone and does not turn up
        // later as a database error. An empty value clears the column to NULL.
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
      return writer.postChange(
        {{"UPDATE " + tableNameForType(host.typeName()) + " SET " + toDbFieldName(attribute.name()) +
            " = :value WHERE id = :id",
          {{QStringLiteral(":value"), value}, {QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
        "setAttributeSimple");
    });
  }

  // Rewrites the complete array from the vector's present content. The three methods that follow
  // change a single element in place and rely on the stored array matching the vector up to that
  // change.
  DocumentStorage::Done DocumentStoragePSQL::setAttributeVector(ServerAttributeVectorContainer& vector)
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      if (!vector.host())
        return Async::makeFuture();
      const QString literal = m_d->arrayLiteral(vector);
      const ServerNode& host = *vector.host();
      return writer.postChange(
        {{"UPDATE " + tableNameForType(host.typeName()) + " SET " + toDbFieldName(vector.name()) +
            " = :value WHERE id = :id",
          {{QStringLiteral(":value"), literal}, {QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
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
      // PostgreSQL arrays count from 1 and the vector from 0, hence the index + 1 below: a change
      // at index 2 updates element [3].
      const QByteArray field = toDbFieldName(vector.name());
      return writer.postChange({{"UPDATE " + tableNameForType(host.typeName()) + " SET " + field + "[" +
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
      // The vector already contains the new element, since its value is read from it below, so n
      // is one more than the length of the stored array. Inserting at index 3 with n = 4 therefore
      // appends to three stored elements.
      const int n = int(vector.size());
      QByteArray sql;
      if (index + 1 >= n)
        sql = "UPDATE " + t + " SET " + f + " = array_append(" + f + ",:value) WHERE id = :id";
      else if (index > 0)
        sql = "UPDATE " + t + " SET " + f + " = array_cat(array_append(" + f + "[0 : " + QByteArray::number(index) +
              "],:value) , " + f + "[" + QByteArray::number(index + 1) + " : 2147483647]) WHERE id = :id";
      else
        sql = "UPDATE " + t + " SET " + f + " = array_prepend(:value," + f + ") WHERE id = :id";
      return writer.postChange({{sql,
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
      // The arithmetic takes n as the length that still includes the element to be erased, so it
      // has to be called while the vector matches the stored array. For n = 3 and index 2 the
      // slice [1 : 2] keeps the first two; for n = 1 it is [1 : 0], which is an empty array.
      const int n = int(vector.size());
      QByteArray sql;
      if (index + 1 >= n)
        sql = "UPDATE " + t + " SET " + f + " = " + f + "[1 : " + QByteArray::number(n - 1) + "] WHERE id = :id";
      else if (index > 0)
        sql = "UPDATE " + t + " SET " + f + " = array_cat(" + f + "[1 : " + QByteArray::number(index) + "] , " + f +
              "[" + QByteArray::number(index + 2) + " : 2147483647]) WHERE id = :id";
      else
        sql = "UPDATE " + t + " SET " + f + " = " + f + "[2 : 2147483647] WHERE id = :id";
      return writer.postChange({{sql, {{QStringLiteral(":id"), QString::fromUtf8(host.guid())}}}},
                               "attributeVectorElementErase");
    });
  }

  // The whole document

  DocumentStorage::Done DocumentStoragePSQL::saveDocumentToStorage(DocumentPtr doc)
  {
    // Replaces all stored nodes of the document with the tree in memory. The order matters: old
    // nodes are deleted first, then the new ones are inserted, and the document row is pointed at
    // the root last.
    return m_d->write([&](const D::Writer& writer) -> Done {
      const auto root = doc ? doc->rootNode() : nullptr;
      if (!root)
        return Async::makeFuture<Async::Unit>(std::invalid_argument("Document has no root node"));
      // While loading is in progress the tree in memory may be incomplete, and saving it would
      // replace the complete rows it is being read from.
      if (doc->dataBaseLoadingInProgress())
      {
        Torvik::Trace::error("DocumentStoragePSQL::saveDocumentToStorage # Cannot load and save at the same time");
        return Async::makeFuture<Async::Unit>(std::runtime_error("Cannot load and save at the same time"));
      }
      // setDocumentRootNode refuses an empty id, so this path ends in its diagnostics and a failed
      // future, with no node deleted.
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
      statements.push_back(
        {"UPDATE documents SET root_node_id = ? WHERE id = ?",
         {{QString(), QString::fromUtf8(root->guid())}, {QString(), QString::fromUtf8(doc->documentId())}}});
      return writer.post(std::move(statements), "saveDocumentToStorage");
    });
  }

  DocumentStorage::Done DocumentStoragePSQL::persistReferencedAssets(const QByteArray& documentId,
                                                                     const std::vector<QByteArray>& hashes)
  {
    // Replaces the document's whole set of asset references. An empty list is valid and leaves
    // just the DELETE, which clears the set. The hashes {x, x, empty} give one DELETE and two
    // INSERTs; a repeat that conflicts with an existing row is ignored by the database and does
    // not fail the write.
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

  // Housekeeping

  DocumentStorage::Done DocumentStoragePSQL::clearStorage()
  {
    return m_d->write([&](const D::Writer& writer) -> Done {
      // Both deletes are queued as one write, so they share a single outcome for the caller.
      return writer.post({{"DELETE FROM documents", {}}, {"DELETE FROM nodes", {}}}, "clearStorage");
    });
  }

  // Passwords

  void DocumentStoragePSQL::D::saveDocumentPasswordInternal(const QByteArray& documentId,
                                                            const ServerDocumentPassword& password,
                                                            DocumentPasswordType type)
  {
    // Runs on the connection's own thread and expects its caller to have opened a transaction, as
    // addDocumentToStorage and saveDocumentPassword do. It makes sure a password row exists, sets
    // the columns for the given type and appends a change record. Errors in the last two steps are
    // thrown so that the transaction fails.
    QSqlDatabase& db = connection->db();
    const QString id = QString::fromUtf8(documentId);
    QSqlQuery select(db);
    select.setForwardOnly(true);
    select.prepare(
      QStringLiteral("SELECT main_password_salt FROM document_passwords WHERE document_id = :document_id"));
    select.bindValue(QStringLiteral(":document_id"), id);
    // An UPDATE that matches no row succeeds without storing anything, so a row holding just the
    // document id is created first. The selected salt is not used; only whether a row came back
    // matters.
    if (!select.exec() || !select.next())
    {
      QSqlQuery insert(db);
      insert.prepare(QStringLiteral("INSERT INTO document_passwords (document_id) VALUES (:document_id)"));
      insert.bindValue(QStringLiteral(":document_id"), id);
      insert.exec();
    }
    QSqlQuery update(db);
    // One row holds both passwords. Setting one leaves the columns of the other untouched, and any
    // type other than the main one goes to the access columns.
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
    // An empty hash means the password was removed. The record keeps the kind of change, the
    // password type and the time, but neither hash nor salt.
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
      // The password is copied at the time of the call, so a later change to the document does not
      // alter what this write stores. Unlike in addDocumentToStorage, an empty hash is passed on
      // here, which is how a password gets cleared.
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
