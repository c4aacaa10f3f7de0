// Folders/serverindex/ServerIndexTree.hpp - private to the folder views of the
// server index: what all views of one replica share (the open document and
// the data-model root), the reading of entries from data-model nodes, the
// trash tests, and the commit of a node transaction that ends once the
// replica shows it. Not part of the library's interface.
#pragma once

#include <Folders/tree/Folder.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace Attrix
{
  class Node;
}

namespace Fabrel
{
  class ServerIndex;
  class ServerIndexFolder;
  class ServerIndexNode;
} // namespace Fabrel

namespace Tandel
{
  class DocumentConnection;
  class NodeTransaction;
} // namespace Tandel

namespace Tessary
{
  class ServerIndexFolder;
  class ServerIndexRootFolder;

  class ServerIndexTree : public std::enable_shared_from_this<ServerIndexTree>
  {
  public:
    ServerIndexTree(std::shared_ptr<Tandel::DocumentConnection> document, Fabrel::ServerIndex& index);
    ~ServerIndexTree();

    /// The data-model root; null once the replica is gone.
    [[nodiscard]] Fabrel::ServerIndex* index() const;
    [[nodiscard]] const std::shared_ptr<Tandel::DocumentConnection>& document() const;
    /// The view of `folder` (the root's own view for the root while that
    /// lives); empty for null.
    [[nodiscard]] std::shared_ptr<ServerIndexFolder> view(Fabrel::ServerIndexFolder* folder);
    void setRootView(const std::shared_ptr<ServerIndexRootFolder>& root);

    /// The folder's id in the engine's folder tree (its guid; empty for the
    /// root, which the engine takes for an empty id).
    [[nodiscard]] QByteArray engineFolderId(const Fabrel::ServerIndexFolder& folder) const;

    /// Commits `transaction`; the future ends once the replica shows what
    /// the server applied (the connection is flushed), or fails with the
    /// engine's refusal.
    [[nodiscard]] Async::Future<Async::Unit> commit(Tandel::NodeTransaction& transaction);
    /// Ends once everything the server sent so far is applied here.
    [[nodiscard]] Async::Future<Async::Unit> settle() const;

    /// The entry of a ready canvas entry or folder; none for other nodes.
    [[nodiscard]] static std::optional<Folder::Entry> entryOf(Attrix::Node* node);
    /// `given` as its element shows it now (its name may have changed since
    /// it was listed); `given` itself when the element is gone or not ready.
    [[nodiscard]] static Folder::Entry current(const Folder::Entry& given);
    /// The ready entries below `folder`, in node-name order.
    [[nodiscard]] static QList<Folder::Entry> entriesOf(const Fabrel::ServerIndexFolder& folder);
    /// The child named `childId` of `folder` when it is a canvas entry or a
    /// folder (ready or not); null otherwise.
    [[nodiscard]] static Fabrel::ServerIndexNode* childNode(const Fabrel::ServerIndexFolder& folder,
                                                            const QString& childId);
    /// A folder named "trash." followed by a decimal user id.
    [[nodiscard]] static bool isTrashFolder(const Attrix::Node& node);
    /// Some folder above the node is a trash folder.
    [[nodiscard]] static bool liesInTrash(const Attrix::Node& node);

  private:
    std::shared_ptr<Tandel::DocumentConnection> m_document;
    Fabrel::ServerIndex* m_index = nullptr;
    /// Expires with the replica's root.
    std::weak_ptr<Attrix::Node> m_indexRef;
    std::weak_ptr<ServerIndexRootFolder> m_rootView;
  };
} // namespace Tessary
