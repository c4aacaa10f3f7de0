// Tandel/storage/DocumentStorageJSONLoading.cpp - the file store's listing,
// loading and saving of documents, its asset queries and the clearing of a
// store root.
#include <Tandel/storage/DocumentStorageJSONPrivate.hpp>

namespace Tandel
{
  // Listing, loading, saving

  DocumentStorage::Done DocumentStorageJSON::listAllDocumentsFromStorage(std::shared_ptr<ServerDocuments> documents)
  {
    // Raised on the calling thread before the worker starts. It is lowered in the last
    // continuation, after init() has succeeded and before the returned future is fulfilled, so
    // whoever waits on that future finds the listing over.
    documents->setDbListingInProgress(true);
    const auto types = documents->sharedDocumentTypes();
    D* d = m_d.get();
    auto listing = m_d->post<std::vector<ListedDocument>>([d, types] {
      // Thrown inside the posted task, this becomes the exception of the listing future, and the
      // continuation below passes it on to the caller.
      if (d->server.expired())
        throw std::runtime_error("The server is shutting down");
      return d->listDocuments(types);
    });
    // The continuation may run after the store is gone, so it must not use the raw `d`. It holds a
    // weak reference to the store and its own copies of the registry pointer and the server
    // reference.
    std::weak_ptr<DocumentStorageJSON> weakSelf = weak_from_this();
    Wendrel::TypeRegistry* registry = m_d->typeRegistry;
    std::weak_ptr<StorageServer> server = m_d->server;
    Async::Promise<Async::Unit> promise;
    // Taken before the promise is moved into the continuation; afterwards the local promise is
    // empty.
    auto result = promise.getFuture();
    std::move(listing)
      .via(m_d->resultExecutor.get())
      .thenTry([weakSelf, registry, server, documents,
                promise = std::move(promise)](Async::Try<std::vector<ListedDocument>>&& listed) mutable {
        // Has to come first: value() on a failed listing would throw here, and the promise would
        // not get its answer from this branch.
        if (listed.hasException())
        {
          promise.setException(listed.exception());
          return;
        }
        // Locked once for the whole loop: the store stays alive while documents are made, and each
        // of them is given this pointer as its storage.
        const auto self = weakSelf.lock();
        if (!self)
        {
          promise.setException(std::runtime_error("The document storage is gone"));
          return;
        }
        // The live documents are made here, on the main thread.
        for (const ListedDocument& entry : listed.value())
        {
          auto doc = ServerDocument::create(*registry, server.lock());
          doc->setDocumentId(entry.id);
          doc->setDocumentName(entry.name);
          doc->setDocumentType(entry.type);
          doc->setDocumentVersion(entry.version);
          doc->setNodeTypes(entry.nodeTypes);
          doc->setDocumentState(entry.state);
          doc->passwords() = entry.passwords;
          doc->setStorage(self);
          doc->setSize(entry.size);
          doc->setCreatedTimestamp(entry.created);
          doc->setModifiedTimestamp(entry.modified);
          doc->setHasDefinedRootNode(true);
          if (!documents->addDocument(doc, false))
            Torvik::Trace::error("DocumentStorageJSON::listAllDocumentsFromStorage # Could not register %s (%s)",
                                 entry.id.constData(), entry.type.constData());
        }
        // The caller's future waits for init() too and ends with its result. One document that
        // could not be registered is only logged and does not fail the listing.
        documents->init().thenTry([documents, promise = std::move(promise)](Async::Try<Async::Unit>&& done) mutable {
          if (!done.hasException())
            documents->setDbListingInProgress(false);
          promise.setTry(std::move(done));
        });
      });
    return result;
  }

  void DocumentStorageJSON::loadDocumentFromStorage(DocumentPtr doc)
  {
    // A second request during a load does nothing. The flag is lowered in the main-thread task at
    // the end, and until then saveDocumentToStorage refuses the document, so a half-loaded tree is
    // not written.
    if (doc->dataBaseLoadingInProgress())
      return;
    doc->setDataBaseLoadingInProgress(true);
    const QByteArray id = doc->documentId();
    D* d = m_d.get();
    // The worker reads the files into records of its own; the live tree is
    // built from a copy of them on the main thread.
    m_d->executor->add([d, id, doc = std::move(doc)]() mutable {
      // `copy` and `parsed` are set together. A missing record or an unreadable file leaves both
      // unset, and the main-thread task turns that into a load error.
      std::shared_ptr<JSONStorageDocument> copy;
      bool parsed = false;
      // A root id in the record is taken as the sign that its nodes are in memory; only a record
      // without one reads the file.
      if (const StoredPtr stored = d->find(id); !stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::loadDocumentFromStorage # Missing JSON document");
      }
      else if (!stored->rootNodeId().isEmpty())
      {
        // Still in memory (e.g. an unload whose write failed): the records
        // are newer than the file.
        copy = stored->cloneForReading();
        parsed = true;
      }
      else if (!stored->loadNodedataFromFile())
      {
        Torvik::Trace::error("DocumentStorageJSON::loadDocumentFromStorage # Could not load node data from %s",
                             stored->nodedataFilename().toUtf8().constData());
      }
      else
      {
        // A clone, because the worker may change the stored records while the main thread is still
        // building live nodes from this one.
        copy = stored->cloneForReading();
        parsed = true;
      }
      d->resultExecutor->add([doc = std::move(doc), copy = std::move(copy), parsed] {
        ++s_loadedDocuments;
        std::shared_ptr<ServerNode> root;
        if (parsed)
        {
          // `parsed` guards the dereference: without it `copy` is null.
          root = copy->toServerNode(doc, false);
          if (!root)
            Torvik::Trace::error("DocumentStorageJSON::loadDocumentFromStorage # Root node is null");
        }
        // Without the stored tree the document refuses clients, so that
        // none can write a new tree over the stored one.
        if (!root)
          doc->setLoadError(parsed ? QStringLiteral("The stored node tree has no root")
                                   : QStringLiteral("The stored node file could not be read"));
        // Also called with a null root. The load error is set before this and the progress flag
        // falls last, so code that waits for the flag sees the final state.
        doc->setRootNode(root);
        doc->setDataBaseLoadingInProgress(false);
      });
      // This task is queued without `post`, which would count the result itself. Counting after
      // the add means that a reader who sees the new count knows the result was already queued.
      d->handed.fetch_add(1, std::memory_order_release);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::saveDocumentToStorage(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    // Tested before anything is queued, so a refused save leaves the stored records as they were.
    if (doc->dataBaseLoadingInProgress())
    {
      Torvik::Trace::error("DocumentStorageJSON::saveDocumentToStorage # Cannot load and save at the same time");
      return Async::makeFuture<Async::Unit>(std::runtime_error("Cannot load and save at the same time"));
    }
    D* d = m_d.get();
    const auto root = doc->rootNode();
    if (root)
    {
      // The old records go first. addSingleNode keeps the type, name and parent of a node it finds
      // already there, and nodes since deleted from the live tree would otherwise stay. The worker
      // runs the tasks in the order queued: drop, add, set root, write.
      m_d->executor->add([d, id] {
        if (const StoredPtr stored = d->find(id))
          stored->dropNodeDataFromRAM();
      });
      // The null host gives the root an empty parent id. The returned future is not needed: if the
      // document is missing, the final task fails as well, and its future goes to the caller.
      addNodeToStorage(root, nullptr);
      const QByteArray rootId = root->guid();
      // The root is set without writing: the final task writes both files.
      m_d->executor->add([d, id, rootId] {
        if (const StoredPtr stored = d->find(id))
          stored->setRootNodeId(rootId);
      });
    }
    else
    {
      Torvik::Trace::warning("DocumentStorageJSON::saveDocumentToStorage # Saving document without a root node");
    }
    // Runs without a root too, and then writes whatever the record holds. Both failures reach the
    // caller through the future.
    return m_d->post([d, id] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentToStorage # Could not find %s", id.constData());
        fail("Could not find " + id);
      }
      if (!stored->save())
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentToStorage # Could not save %s", id.constData());
        fail("Could not save " + id);
      }
    });
  }

  DocumentStorage::Done DocumentStorageJSON::saveDocumentPassword(DocumentPtr doc, DocumentPasswordType type)
  {
    const QByteArray id = doc->documentId();
    // Copied on the calling thread, so the worker does not read the live document.
    const ServerDocumentPassword password = doc->passwords().password(type);
    D* d = m_d.get();
    return m_d->post([d, id, password, type] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentPassword # Could not find %s", id.constData());
        fail("Could not find " + id);
      }
      // No separate saveMetadata() as in saveDocumentName: a false result here already stands for
      // a failed metadata write.
      if (!stored->setPassword(password, type))
        fail("Could not write the metadata of " + id);
    });
  }

  DocumentStorage::Done DocumentStorageJSON::saveDocumentName(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    const QString name = doc->documentName();
    D* d = m_d.get();
    return m_d->post([d, id, name] {
      const StoredPtr stored = d->find(id);
      if (!stored)
      {
        Torvik::Trace::error("DocumentStorageJSON::saveDocumentName # Could not find %s", id.constData());
        fail("Could not find " + id);
      }
      // The record keeps the new name even if the write below fails and the caller gets an error.
      stored->setDocumentName(name);
      if (!stored->saveMetadata())
        fail("Could not write the metadata of " + id);
    });
  }

  void DocumentStorageJSON::removeDocumentFromRAM(DocumentPtr doc)
  {
    const QByteArray id = doc->documentId();
    D* d = m_d.get();
    // Unloading goes from metadata to nodes to memory, and each failed write ends it before
    // anything is dropped. A later load then finds the root id still set and uses the records
    // instead of the older file.
    m_d->executor->add([d, id] {
      const StoredPtr stored = d->find(id);
      if (!stored)
        return;
      if (stored->hasUnsavedMetadata() && !stored->saveMetadata())
      {
        Torvik::Trace::error("DocumentStorageJSON::removeDocumentFromRAM # Could not write the metadata of %s; its "
                             "nodes stay in memory",
                             id.constData());
        return;
      }
      // The rewrite and the journal's cut are one step for a backup's
      // snapshot.
      std::optional<JSONStoreSnapshotLock> rewriteLock;
      // The lock lives until the task ends. A document in another state takes no lock and has no
      // node file written: node changes not yet saved go with its records.
      if (stored->documentState() == DocumentStateActiveAutosave)
        rewriteLock.emplace(d->rootDir, JSONStoreSnapshotLock::Shared);
      if (stored->documentState() == DocumentStateActiveAutosave && !stored->compactNodedata())
      {
        // The changes stay in memory (and dirty) until a write succeeds.
        Torvik::Trace::error("DocumentStorageJSON::removeDocumentFromRAM # Could not save %s; its nodes stay in "
                             "memory",
                             id.constData());
        return;
      }
      // Outside the autosave state the record may still be dirty here. Left so, the next save
      // round would try to save a record whose nodes have been dropped.
      stored->markClean();
      stored->dropNodeDataFromRAM();
    });
  }

  Async::Future<QList<QByteArray>> DocumentStorageJSON::documentsReferencingAsset(const QByteArray& hash)
  {
    D* d = m_d.get();
    // The document table belongs to the worker, so even a query is queued. It therefore sees the
    // node changes that were queued before it.
    return m_d->post<QList<QByteArray>>([d, hash] {
      QList<QByteArray> ids;
      for (const StoredPtr& doc : std::as_const(d->documents))
      {
        if (doc->nodeAssets().contains(hash))
          ids << doc->documentId();
      }
      return ids;
    });
  }

  Async::Future<QSet<QByteArray>> DocumentStorageJSON::allReferencedAssets()
  {
    D* d = m_d.get();
    return m_d->post<QSet<QByteArray>>([d] {
      QSet<QByteArray> hashes;
      // An asset used by several documents appears once: {a, b} and {b, c} give {a, b, c}.
      for (const StoredPtr& doc : std::as_const(d->documents))
        hashes.unite(doc->nodeAssets());
      return hashes;
    });
  }

  void DocumentStorageJSON::clearJsonStorage(const QString& rootDir)
  {
    // An empty root would turn the last line's path into "/users.db", and a relative one would
    // depend on the working directory, so neither removes anything.
    if (rootDir.isEmpty() || QDir::isRelativePath(rootDir))
      return;
    static const QRegularExpression uuid(
      QStringLiteral("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}"));
    // The folder list is complete before the first removal, so deleting does not disturb a running
    // directory iteration. Folders whose names contain no lower-case id stay.
    for (const QString& folder : subfolders(rootDir))
    {
      if (uuid.match(QFileInfo(folder).fileName()).hasMatch())
        QDir(folder).removeRecursively();
    }
    QFile::remove(rootDir + QStringLiteral("/users.db"));
  }
} // namespace Tandel
