// Tandel/foldertree/ServerIndexPrivate.hpp - the private state of ServerIndex and the
// tree helpers that its sources share (opening, merging, migrations). Not
// installed; included by the folder tree's own sources only.
#pragma once

#include <Tandel/foldertree/ServerIndex.hpp>

#include <Async/SharedPromise.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tandel
{
  class ServerDocuments;

  namespace ServerIndexNames
  {
    inline const QByteArray FolderType = "server_index_folder";
    inline const QByteArray RootType = "server_index";
    inline const QByteArray CanvasType = "canvas_document";
    inline const QString LostAndFound = QStringLiteral("Lost & Found");
    /// The document type of canvases.
    inline const QByteArray CanvasDocumentType = "zorv-tessary";
  } // namespace ServerIndexNames

  namespace IndexTree
  {
    using namespace ServerIndexNames;

    /// The canvas id of an entry, as UTF-8 bytes; empty when it has none.
    std::optional<QByteArray> canvasIdOf(const ServerNode& node);
    /// The first entry below `node` (not `node` itself) whose "canvas-id" is
    /// the id; a node that has a canvas id is never searched below.
    std::shared_ptr<ServerNode> findCanvasEntry(const ServerNode& node, const QByteArray& canvasId);
    /// The first direct child, in name order, whose "folder-name" is the text.
    std::shared_ptr<ServerNode> findSubfolderByName(const ServerNode& node, const QString& name);

    /// Each listed canvas document with its entries across the index
    /// documents, in the order the documents were scored and, within one
    /// document, in tree order. Ordered by the canvas document.
    using CanvasTable = std::map<ServerDocument*, std::pair<std::shared_ptr<ServerDocument>,
                                                            std::vector<std::shared_ptr<ServerNode>>>>;
    /// Adds the entries below `node` whose canvas is registered and not
    /// archived, skipping a top-level "Lost & Found"; returns how many.
    int collectCanvasEntries(const ServerNode& node, ServerDocuments& registry, CanvasTable& table);
    /// Archives the canvases whose entries lie in a trash folder and restores
    /// archived ones outside trash.
    void syncArchivedStateWithTrash(const std::shared_ptr<ServerNode>& root, ServerDocuments& registry);
    /// A new folder node of `document` with a fresh guid as guid and name,
    /// not attached yet.
    std::shared_ptr<ServerNode> makeFolder(ServerDocument& document, const QString& folderName, int owner);
  } // namespace IndexTree

  class ServerIndex::D
  {
  public:
    std::weak_ptr<StorageServer> server;
    std::shared_ptr<ServerDocument> document;
    /// Callbacks that outlive the index hold a weak reference to this token
    /// and do nothing once it is gone.
    std::shared_ptr<D> lifeToken{this, [](D*) {}};
    Async::SharedPromise<Async::Unit> ready;
    /// Set only while a migration deletes a detached canvas document.
    bool deletingDetachedCanvases = false;
    /// The public object; follows the index when it is moved.
    ServerIndex* owner = nullptr;

    /// Waits for the document's load (started when its tree is not in
    /// memory), repairs the tree, then becomes ready or fails.
    void openDocument(std::shared_ptr<ServerDocument> indexDocument);
    /// The repairs of a freshly loaded tree, run before the index is ready.
    void runMigrations();
    void becomeReady();
    void fail(const std::string& message);

    // Merging (ServerIndexMerge.cpp).
    std::vector<std::shared_ptr<ServerDocument>> mergeInputs;
    int pendingLoads = 0;
    bool mergeFinished = false;
    /// Counts the loads down and merges once all have ended, or once the
    /// configured wait is over, whichever comes first.
    void awaitMergeLoads();
    void finishMerge();
    std::shared_ptr<ServerNode> moveCanvasToMainIndex(const std::shared_ptr<ServerDocument>& canvas,
                                                      const ServerNode& otherNode);
    /// Moves `entry` (or, when null, a new entry) of `canvas` under
    /// "Lost & Found" of the index document, keeping the entry's former
    /// folder names below it; null when no entry could be made.
    std::shared_ptr<ServerNode> moveCanvasToLostAndFound(const std::shared_ptr<ServerDocument>& canvas,
                                                         std::shared_ptr<ServerNode> entry);
  };
} // namespace Tandel
