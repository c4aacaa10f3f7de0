// Tandel/storage/DocumentStoragePSQLLoading.cpp - the PostgreSQL store's
// listing of the stored documents at the start and its loading of one
// document's tree.
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Tandel/storage/DocumentStoragePSQLPrivate.hpp>

#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Async/Promise.hpp>
#include <Torvik/log/Trace.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <chrono>
#include <map>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // The exit code of a server whose database is unusable.
    constexpr int s_databaseFailureExitCode = 100;
  } // namespace

  // Listing and loading

  void DocumentStoragePSQL::D::listDocuments(const std::shared_ptr<ServerDocuments>& documents,
                                             QList<D::ListedDocument>& listed,
                                             const std::shared_ptr<DocumentStorage>& self)
  {
    // Not forward-only: the driver would then stream the rows, and the
    // password query of each row would cut the stream short.
    QSqlQuery query(connection->db());
    // The loop reads these columns by position, from 0 for id to 8 for size, so a change of their
    // order must be made in both places.
    query.prepare(
      QStringLiteral("SELECT id,name,type,version,state,root_node_id,modified,created,size FROM documents;"));
    if (!TANDEL_EXEC_SQL(query))
    {
      Torvik::Trace::error("The main documents table is missing/broken, please fix your database");
      // The server cannot run without its documents: end it with the exit
      // code of a database failure, never with the code of a clean stop.
      resultExecutor->add([] { QCoreApplication::exit(s_databaseFailureExitCode); });
      // Ends the listing; listAllDocumentsFromStorage catches this and fails its promise on the
      // result executor, behind the exit posted above.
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
      // The document gets the last migration version known for its type, or 0 when the type has no
      // migrations. The version column of the row is not read.
      const auto migrations = JSONMigrations::instance().documentMigrations(type);
      doc->setDocumentVersion(migrations ? migrations->lastMigrationVersion() : 0);
      const DocumentState state = toDocumentState(query.value(4).toString().toUtf8());
      const QByteArray rootId = query.value(5).toString().toUtf8();
      // A row without a root id is left out of the listing with a warning, and the remaining rows
      // are still read.
      if (rootId.isEmpty())
      {
        Torvik::Trace::warning("Document %s (%s, %s) lacks root node in SQL, skipping", id.constData(),
                               type.constData(), doc->documentName().toUtf8().constData());
        continue;
      }
      const QDateTime modified = query.value(6).toDateTime();
      const QDateTime created = query.value(7).toDateTime();
      // Relabels the time as UTC without converting it: 12:00 read from the column stays 12:00. A
      // conversion would shift it by the offset of the server's time zone.
      auto asUtc = [](QDateTime dateTime) {
        dateTime.setTimeSpec(Qt::UTC);
        return dateTime;
      };
      // A null or unreadable time becomes the zero timestamp.
      doc->setModifiedTimestamp(modified.isValid() ? Torvik::TimeStamp(asUtc(modified)) : Torvik::TimeStamp(0));
      doc->setCreatedTimestamp(created.isValid() ? Torvik::TimeStamp(asUtc(created)) : Torvik::TimeStamp(0));
      doc->setSize(query.value(8).toULongLong());
      // Only the presence of a root is recorded here; the nodes themselves are read later by
      // loadDocumentFromStorage.
      doc->setHasDefinedRootNode(true);
      const auto nodeTypes = documents->documentTypes().documentType(type);
      // Unlike a missing root id, an unknown type ends the whole listing, and the rows after it
      // are not read.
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
      // A document without a password row, or whose password query fails, is still listed, with no
      // password set here.
      if (TANDEL_EXEC_SQL(passwords) && passwords.next())
      {
        const QSqlRecord record = passwords.record();
        // Columns are looked up by name because SELECT * fixes no order. A name that is absent
        // gives index -1, for which the query returns an invalid value and so an empty text.
        auto column = [&](const char* name) {
          return passwords.value(record.indexOf(QLatin1String(name))).toString().toUtf8();
        };
        ServerDocumentPassword main;
        main.set(column("main_password_scheme"), column("main_password_salt"), column("main_password_hash"));
        ServerDocumentPassword access;
        access.set(column("access_password_scheme"), column("access_password_salt"), column("access_password_hash"));
        doc->passwords().setPassword(main, DocumentPasswordMain);
        doc->passwords().setPassword(access, DocumentPasswordAccess);
      }
      // Appended last, so a document whose set-up threw halfway is never handed on.
      listed.push_back({doc, type});
    }
  }

  // Reads the rows on the database thread, then registers the documents on the result executor,
  // then waits for documents->init() before the future completes. Without a connection it returns
  // before the listing flag is touched.
  DocumentStorage::Done DocumentStoragePSQL::listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents)
  {
    if (!m_d->connection->hasConnection())
      return noConnection();
    // Raised before the work is posted, so there is no moment in which a queued listing looks
    // finished. It is lowered again after a successful init or when the server has already gone.
    documents->setDbListingInProgress(true);
    if (m_d->server.expired())
    {
      Async::Promise<Async::Unit> promise;
      auto future = promise.getFuture();
      // This failure is also delivered on the result executor, so the flag changes on the same
      // executor as in a successful listing.
      m_d->resultExecutor->add([documents, promise = std::move(promise)]() mutable {
        documents->setDbListingInProgress(false);
        promise.setException(std::runtime_error("Null server"));
      });
      return future;
    }
    // A queued listing must not keep the storage alive; the task takes a strong reference only
    // when it starts.
    std::weak_ptr<DocumentStoragePSQL> weakSelf = weak_from_this();
    Async::Promise<Async::Unit> promise;
    auto future = promise.getFuture();
    auto resultExecutor = m_d->resultExecutor;
    m_d->connection->add([weakSelf, documents, resultExecutor, promise = std::move(promise)]() mutable {
      // Both live outside the try block, so that documents read before an exception can still be
      // posted together with it.
      QList<D::ListedDocument> listed;
      std::exception_ptr error;
      try
      {
        // Scoped to the try block: the reference to the storage is given up before the results are
        // posted below.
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
            // The type comes first, so the registry never receives a document that lacks it.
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
            // Comes after the flag is lowered, so whoever waits on the future finds the listing
            // already over. A failed init is passed on unchanged.
            promise.setTry(std::move(result));
          });
      });
    });
    return future;
  }

  // Expects attribute i of the definition in column i of the current row, which is how
  // loadRootNode builds its SELECT. A false return and an exception both end the load of the whole
  // document, since loadRootNode turns false into an exception.
  bool DocumentStoragePSQL::D::loadChildAttributes(ServerNode& node, const DocumentPtr& doc, QSqlQuery& query,
                                                   const ServerNodeTypeDefinition& definition)
  {
    const Wendrel::TypeRegistry* types = &doc->typeRegistry();
    for (int i = 0; i < definition.attributeCount(); ++i)
    {
      const ServerAttributeTypeDefinition& attribute = definition.attribute(i);
      // The column of such an attribute holds only the constant 1 that keeps the positions
      // aligned, so it must not be read as a value.
      if (!attribute.persistent)
        continue;
      const QVariant column = query.value(i);
      // A NULL adds no attribute to the node at all, rather than an empty one.
      if (column.isNull())
        continue;
      const unsigned int t = attribute.type;
      if (!attribute.isVectorType())
      {
        // The column's value is written in the wire format of the attribute's type, and the node
        // keeps the resulting packet instead of the SQL value.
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
      // A vector is stored as the text of an array, so the serializer is that of its elements and
      // not of the vector type.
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
      // The shortest array text, {}, has two characters. Anything shorter holds no array, and the
      // attribute is left out.
      if (text.size() <= 1)
        continue;
      const auto elements = parseArrayLiteral(text);
      // Text that does not parse fails the load, so the document is not opened with a part of its
      // values.
      if (!elements)
        return false;
      Wendrel::BundleCore bundle;
      Wendrel::BundleWriterCore out(bundle);
      // The elements follow each other in one packet, and their number is passed beside it:
      // {4,5,6} gives three writes and a count of 3.
      for (const QString& element : *elements)
        writer(out, QVariant(element));
      node.addChildAttribute(std::make_shared<ServerAttributeVectorContainer>(
                               doc.get(), attribute.name, bundle.packet(), uint32_t(elements->size()), t),
                             false);
    }
    return true;
  }

  // Works in two phases: it reads the rows of every stored node type into one map, then hangs each
  // node under its host. The result is null when no row carries the root id.
  DocumentStorage::NodePtr DocumentStoragePSQL::D::loadRootNode(const DocumentPtr& doc, const QByteArray& rootId)
  {
    const auto nodeTypes = doc->nodeTypes();
    NodePtr result;
    struct Entry
    {
      NodePtr node;
      QByteArray hostId;
    };
    // Sorted by id, so the linking loop adds children to their host in ascending order of id,
    // whatever order the tables returned them in.
    std::map<QByteArray, Entry> read;
    for (const QByteArray& typeName : nodeTypes->typeNames())
    {
      const ServerNodeTypeDefinition& definition = nodeTypes->type(typeName);
      if (definition.isTransient())
        continue;
      QByteArray sql = "SELECT ";
      // Each attribute takes one column, and one that is not persistent takes the constant 1. For
      // attributes a, b and c with b not persistent, the list is a's column, 1, c's column, then
      // id, name and host_node_id.
      for (const auto& attribute : definition.attributes())
        sql += attribute.persistent ? toDbFieldName(attribute.name) + "," : QByteArray("1,");
      sql += "id,name,host_node_id FROM " + tableNameForType(typeName) + " WHERE document_id = :id";
      // The statement is cached under its text and shared between loads, so it needs the finish()
      // below once its rows are read.
      QSqlQuery& query = connection->preparedQueries().query(sql);
      query.bindValue(QStringLiteral(":id"), QString::fromUtf8(doc->documentId()));
      // A type whose table is missing holds no stored nodes.
      if (!TANDEL_EXEC_SQL(query))
        continue;
      // The first column after the attributes: with three attributes the id is at 3, the name at 4
      // and the host id at 5.
      const int k = definition.attributeCount();
      while (query.next())
      {
        const QByteArray id = query.value(k).toString().toUtf8();
        if (id.isEmpty())
        {
          Torvik::Trace::error("DocumentStoragePSQL::loadRootNodeFromSqlInternal # Missing node id in query");
          continue;
        }
        // The first row with an id wins; a later one, from this table or another, is dropped
        // before a node is made for it.
        if (read.count(id))
          continue;
        auto node = std::make_shared<ServerNode>(doc.get());
        node->setGuid(id);
        node->setTypeName(typeName);
        node->setName(query.value(k + 1).toString().toUtf8());
        // The root is recognised by the id from the documents row, not by a missing host.
        if (id == rootId)
          result = node;
        if (!loadChildAttributes(*node, doc, query, definition))
          throw std::runtime_error("cannot read the attributes of node " + id.toStdString());
        read[id] = {node, query.value(k + 2).toString().toUtf8()};
      }
      query.finish();
    }
    // Linking waits until all types are read, because a host may be stored in the table of a later
    // type.
    for (auto& [id, entry] : read)
    {
      // The root is never placed under another node, even if its row names a host.
      if (entry.node == result)
        continue;
      const auto host = read.find(entry.hostId);
      // A node that names itself as host is not made its own child. Such a node, or one whose host
      // was not read, stays out of the tree together with its subtree and is only logged.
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

  // Returns at once and reports through the document: a later job on the result executor sets the
  // root node or a load error. Without a connection, or while a load is running, the call does
  // nothing.
  void DocumentStoragePSQL::loadDocumentFromStorage(DocumentPtr doc)
  {
    if (!m_d->connection->hasConnection() || doc->dataBaseLoadingInProgress())
      return;
    // Set before posting, so a second call made meanwhile returns early. The jobs below lower it;
    // an outcome that left it raised would block every later load of the document.
    doc->setDataBaseLoadingInProgress(true);
    std::weak_ptr<D> weak = m_d;
    auto resultExecutor = m_d->resultExecutor;
    m_d->connection->add([weak, doc, resultExecutor] {
      const ReleaseElsewhere<D> d(weak.lock(), resultExecutor);
      if (!d)
      {
        resultExecutor->add([doc] {
          // The error is set before the flag is lowered, so code that sees the load ended can
          // already read why. The other jobs keep the same order.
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
        // loadRootNode uses the node types without a check, so their absence has to be caught
        // here.
        if (!doc->nodeTypes())
        {
          Torvik::Trace::error("DocumentStoragePSQL::loadDocumentfromSqlInternal # node types is null");
          ok = false;
        }
        QByteArray rootId;
        if (ok)
        {
          // The listing keeps only the fact that a root exists, so its id is read from the row
          // again.
          QSqlQuery query(d->connection->db());
          query.prepare(QStringLiteral("SELECT root_node_id FROM documents WHERE id = :id"));
          query.bindValue(QStringLiteral(":id"), QString::fromUtf8(doc->documentId()));
          ok = TANDEL_EXEC_SQL(query);
          // Only a failed statement clears `ok`. A missing row or an empty root id leaves it true
          // with `rootId` empty.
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
        // Three outcomes: a failed read gives an error, a root id without a node gives another,
        // and anything else sets `root`. That last case includes an empty root id, where the root
        // set is null and no error is given.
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
            // The tree is attached on the result executor and before the flag is lowered, so
            // whoever sees the load finished finds the root in place.
            ++PsqlStorage::s_loadedDocuments;
            doc->setRootNode(root);
            doc->setDataBaseLoadingInProgress(false);
          });
      }
      catch (const std::exception& e)
      {
        Torvik::Trace::error("DocumentStoragePSQL::loadDocumentFromStorage # When loading %s: %s",
                             doc->documentId().constData(), e.what());
        // The text is copied now, because the exception is gone by the time the job runs.
        d->resultExecutor->add([doc, reason = QString::fromUtf8(e.what())] {
          doc->setLoadError(reason);
          doc->setDataBaseLoadingInProgress(false);
        });
      }
      // Covers the queries and the building of the nodes on the database thread, but not the wait
      // in the queue before them or the job that sets the root.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      Torvik::Trace::info("Loaded document %s from SQL in %.2lf seconds", doc->documentId().constData(), seconds);
    });
  }
} // namespace Tandel
