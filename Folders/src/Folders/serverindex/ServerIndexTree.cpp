// Folders/serverindex/ServerIndexTree.cpp - the state the folder views of one replica
// share, and the reading of entries from the data-model nodes.
#include <Folders/serverindex/ServerIndexTree.hpp>

#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <stdexcept>

namespace Tessary
{
  // Keeps the root twice: a typed raw pointer for use, and a weak reference whose one job is to
  // tell whether that pointer is still good. The tree shares ownership of the document but does
  // not own the root, so code here reaches the root through index() and not through the raw
  // member.
  ServerIndexTree::ServerIndexTree(std::shared_ptr<Tandel::DocumentConnection> document, Fabrel::ServerIndex& index)
    : m_document(std::move(document)), m_index(&index), m_indexRef(index.sharedPtr())
  {
  }

  ServerIndexTree::~ServerIndexTree() = default;

  Fabrel::ServerIndex* ServerIndexTree::index() const { return m_indexRef.expired() ? nullptr : m_index; }

  const std::shared_ptr<Tandel::DocumentConnection>& ServerIndexTree::document() const { return m_document; }

  std::shared_ptr<ServerIndexFolder> ServerIndexTree::view(Fabrel::ServerIndexFolder* folder)
  {
    if (!folder)
      return nullptr;
    // A null index() can't match here, since a null folder has already returned. If the root's own
    // view has expired, control falls through and the root gets a plain folder view.
    if (folder == index())
      if (std::shared_ptr<ServerIndexRootFolder> root = m_rootView.lock())
        return root;
    // Each call makes a new view, so two views of one folder are different objects: compare them
    // by id, not by pointer. shared_from_this() needs the tree itself to be owned by a shared_ptr.
    return std::shared_ptr<ServerIndexFolder>(new ServerIndexFolder(shared_from_this(), *folder));
  }

  void ServerIndexTree::setRootView(const std::shared_ptr<ServerIndexRootFolder>& root) { m_rootView = root; }

  QByteArray ServerIndexTree::engineFolderId(const Fabrel::ServerIndexFolder& folder) const
  {
    // An empty result can also mean that there is no document, not just that the folder is the
    // root.
    if (&folder == index() || !m_document)
      return QByteArray();
    return m_document->elementGuid(folder);
  }

  Async::Future<Async::Unit> ServerIndexTree::commit(Tandel::NodeTransaction& transaction)
  {
    // The continuation holds the tree until the server has answered, even if every view of it is
    // dropped meanwhile. It runs on success alone; a refused commit skips settle() and hands its
    // error to the caller.
    std::shared_ptr<const ServerIndexTree> self = shared_from_this();
    return transaction.commit().thenValue([self](Async::Unit) { return self->settle(); });
  }

  Async::Future<Async::Unit> ServerIndexTree::settle() const
  {
    const std::shared_ptr<Tandel::ClientToServerConnection> connection =
      m_document ? m_document->connection() : nullptr;
    // Reported through the future, not thrown. After commit() this error can arrive although the
    // server has already applied the transaction.
    if (!connection)
      return Async::makeFuture<Async::Unit>(std::runtime_error("The folder tree is not connected"));
    return connection->flush();
  }

  std::optional<Folder::Entry> ServerIndexTree::entryOf(Attrix::Node* node)
  {
    // The cast turns a null node into null, so current() and entriesOf() may pass null and get no
    // entry back.
    auto* indexNode = dynamic_cast<Fabrel::ServerIndexNode*>(node);
    if (!indexNode || !indexNode->isReady())
      return std::nullopt;
    Folder::Entry entry;
    entry.id = QString::fromUtf8(indexNode->name());
    if (const auto* folder = dynamic_cast<const Fabrel::ServerIndexFolder*>(indexNode))
    {
      entry.type = Folder::Entry::Type::Folder;
      entry.name = folder->folderName.value();
    }
    else if (const auto* canvas = dynamic_cast<const Fabrel::CanvasDocument*>(indexNode))
    {
      entry.type = Folder::Entry::Type::Canvas;
      // The canvas's document name, mirrored from its document information.
      entry.name = canvas->canvasName.value();
    }
    else
      return std::nullopt;
    entry.element = indexNode->sharedPtr();
    return entry;
  }

  Folder::Entry ServerIndexTree::current(const Folder::Entry& given)
  {
    // The strong reference keeps the element alive while its name is read; an expired one gives
    // null, and so `given` comes back.
    const std::shared_ptr<Attrix::Node> element = given.element.lock();
    return entryOf(element.get()).value_or(given);
  }

  QList<Folder::Entry> ServerIndexTree::entriesOf(const Fabrel::ServerIndexFolder& folder)
  {
    QList<Folder::Entry> entries;
    // Attributes that are not nodes become null in the cast and are dropped by entryOf().
    for (const auto& [name, child] : folder.attributes())
      if (std::optional<Folder::Entry> entry = entryOf(dynamic_cast<Attrix::Node*>(child)))
        entries.append(std::move(*entry));
    return entries;
  }

  Fabrel::ServerIndexNode* ServerIndexTree::childNode(const Fabrel::ServerIndexFolder& folder, const QString& childId)
  {
    auto* node = dynamic_cast<Fabrel::ServerIndexNode*>(folder.attribute(childId.toUtf8()));
    if (!node || node->host() != &folder)
      return nullptr;
    // Readiness is not tested, so this can find a child that entriesOf() still leaves out.
    if (!dynamic_cast<Fabrel::ServerIndexFolder*>(node) && !dynamic_cast<Fabrel::CanvasDocument*>(node))
      return nullptr;
    return node;
  }

  bool ServerIndexTree::isTrashFolder(const Attrix::Node& node)
  {
    if (!dynamic_cast<const Fabrel::ServerIndexFolder*>(&node))
      return false;
    const QByteArray name = node.name();
    static const QByteArray prefix = QByteArrayLiteral("trash.");
    // The size test is needed because a bare "trash." would pass the digit loop without a single
    // step. "trash.12" is accepted, "trash." and "trash.1a" are not.
    if (!name.startsWith(prefix) || name.size() == prefix.size())
      return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i)
      if (name.at(i) < '0' || name.at(i) > '9')
        return false;
    return true;
  }

  bool ServerIndexTree::liesInTrash(const Attrix::Node& node)
  {
    // The walk starts at the host, so a trash folder does not count as lying in itself.
    for (const Attrix::Node* above = node.host(); above; above = above->host())
      if (isTrashFolder(*above))
        return true;
    return false;
  }
} // namespace Tessary
