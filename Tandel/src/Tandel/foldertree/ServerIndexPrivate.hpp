// Tandel/foldertree/ServerIndexPrivate.hpp - the private state of `ServerIndex`,
// shared by its source files (the index itself, its folders, its mirrors).
//
// Not part of the API: only the folder tree's own sources include it.
#pragma once

#include <Tandel/foldertree/ServerIndex.hpp>

#include <Async/SharedPromise.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tandel
{
  class ServerDocumentOperator;
  class StorageServer;

  namespace ServerIndexNames
  {
    inline const QByteArray FolderType = "server_index_folder";
    inline const QByteArray RootType = "server_index";
    inline const QByteArray CanvasType = "canvas_document";
    inline const QString LostAndFound = QStringLiteral("Lost & Found");
  } // namespace ServerIndexNames

  class ServerIndex::D
  {
  public:
    std::weak_ptr<StorageServer> server;
    std::shared_ptr<ServerDocument> document;
    /// Callbacks that outlive the index hold a weak reference to this token
    /// and do nothing once it is gone.
    std::shared_ptr<D> lifeToken{this, [](D*) {}};
    Async::SharedPromise<Async::Unit> ready;
    /// Follows moves into and out of trash folders (and, with a permission
    /// manager, writes the permission mirror of new nodes); attached once the
    /// tree is there.
    std::shared_ptr<ServerDocumentOperator> treeEventsListener;
    /// Set by the migrations around the deletion of a detached canvas: the
    /// deleted canvas has no entry, which is then no fault worth a log line.
    bool deletingDetachedCanvases = false;

    /// Waits for the document's load (started when its tree is not in
    /// memory), then becomes ready or fails.
    void openDocument(std::shared_ptr<ServerDocument> indexDocument);
    /// Repairs home and trash folders, attaches the trash and tree listeners
    /// and fulfils the ready promise.
    void becomeReady();
    void fail(const std::string& message);
    /// Attaches the tree events listener to the document, once.
    void attachTreeListener();
    /// Whether `open` has set up the mirrors (they are set up once).
    bool mirrorsStarted = false;
    /// The canvas entries found so far by canvas id. Every permission check
    /// on a canvas looks its entry up, so a walk of the whole tree per
    /// look-up would make each check cost the size of the index; an entry
    /// found here is used only while it still answers the walk's rules
    /// (same id, still in this tree, no canvas entry above it).
    mutable std::mutex canvasEntryCacheMutex;
    mutable QHash<QByteArray, std::weak_ptr<ServerNode>> canvasEntryCache;
    /// The trash folders that have their permission-clearing hook, so that
    /// none gets a second one (a node's address with the node itself).
    std::map<const ServerNode*, std::weak_ptr<ServerNode>> trashWithHook;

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
    ServerIndex* owner = nullptr;
  };

  /// The canvas id of an entry, as UTF-8 bytes; empty when it has none.
  std::optional<QByteArray> canvasIdOf(const ServerNode& node);

  /// Runs a change of explicit permissions or ownership that the folder code
  /// makes on its own account. A change the permission manager refuses (a
  /// node it does not find in the server's index, an unknown user) is logged
  /// with `what` and the node's guid and skipped: the tree stays usable.
  void applyPermissionChange(const char* what, const ServerNode& node, const std::function<void()>& change);
} // namespace Tandel
