// Fabrel/serverindex/ServerIndexFolder.cpp - folders of a server-index replica.
#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <QtCore/QSet>

namespace Fabrel
{
  namespace
  {
    QString lowerCased(const QString& name) { return name.trimmed().toLower(); }
  } // namespace

  ServerIndexFolder::ServerIndexFolder() : folderName(this, "folder-name", QString())
  {
    folderName.addListener([this] { changedOrAdded(); }, Attrix::Attribute::CHANGE_ROLE);
  }

  ServerIndexFolder::~ServerIndexFolder() { erased(); }

  QByteArray ServerIndexFolder::folderId() const { return name(); }

  QSet<QString> ServerIndexFolder::lowerCaseCanvasNames() const
  {
    QSet<QString> names;
    for (const ServerIndexNode* child : reportedChildren())
      if (const auto* entry = dynamic_cast<const CanvasDocument*>(child))
        names.insert(lowerCased(entry->canvasName.value()));
    return names;
  }

  QSet<QString> ServerIndexFolder::lowerCaseFolderNames() const
  {
    QSet<QString> names;
    for (const ServerIndexNode* child : reportedChildren())
      if (const auto* folder = dynamic_cast<const ServerIndexFolder*>(child))
        names.insert(lowerCased(folder->folderName.value()));
    return names;
  }

  void ServerIndexFolder::onAdded(ServerIndex& index)
  {
    index.addToIndex(this);
    index.folderAdded.raise(this);
  }

  void ServerIndexFolder::onChanged(ServerIndex& index) { index.folderChanged.raise(this); }

  void ServerIndexFolder::onErased(ServerIndex& index, ServerIndexFolder* oldParent)
  {
    index.folderErased.raise(this, oldParent);
    index.removeFromIndex(this);
  }

  void ServerIndexFolder::onReparented(ServerIndex& index, const QByteArray& oldParentId)
  {
    if (isReady())
    {
      index.folderReparented.raise(this, oldParentId);
      return;
    }
    if (!folderName.value().isEmpty())
      changedOrAdded();
  }
} // namespace Fabrel
