// Fabrel/serverindex/ServerIndexFolder.hpp - a folder of a client's replica of the server
// index ("server_index_folder"): it holds folders and canvas entries and
// tells the index when it becomes ready, changes, moves or leaves the tree.
#pragma once

#include <Fabrel/serverindex/ServerIndexNode.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/qcontainerfwd.h>

namespace Fabrel
{
  /// The folder id is the element name: a home folder is named by its user's
  /// decimal id, a trash folder "trash." followed by one.
  class ServerIndexFolder : public ServerIndexNode
  {
  public:
    ServerIndexFolder();
    /// Reports a ready folder as erased first.
    ~ServerIndexFolder() override;

    /// A copy of the element name.
    [[nodiscard]] QByteArray folderId() const;
    /// The "canvas-name" values of the canvas entries that reported
    /// themselves to this folder, trimmed and lower-cased.
    [[nodiscard]] QSet<QString> lowerCaseCanvasNames() const;
    /// The same with the "folder-name" values of the child folders.
    [[nodiscard]] QSet<QString> lowerCaseFolderNames() const;

    /// The display name. A folder becomes ready at the end of the transaction
    /// that gives it one.
    Attrix::AttributeT<QString> folderName;

  private:
    void onChanged(ServerIndex& index) override;
    void onAdded(ServerIndex& index) override;
    void onReparented(ServerIndex& index, const QByteArray& oldParentId) override;
    void onErased(ServerIndex& index, ServerIndexFolder* oldParent) override;
  };
} // namespace Fabrel
