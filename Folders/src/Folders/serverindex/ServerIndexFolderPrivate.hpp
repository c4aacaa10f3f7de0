// Folders/serverindex/ServerIndexFolderPrivate.hpp - private to the folder views:
// the state of one view, shared by the sources of its operations. Not part
// of the library's interface.
#pragma once

#include <Folders/serverindex/ServerIndexFolder.hpp>
#include <Folders/serverindex/ServerIndexTree.hpp>

#include <Tandel/base/EngineErrors.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Fabrel
{
  class ServerIndexFolder;
}

namespace Tessary
{
  class ServerIndexFolder::D
  {
  public:
    std::shared_ptr<ServerIndexTree> tree;
    /// The folder's node name, kept for messages once the folder is gone.
    QByteArray id;
    Fabrel::ServerIndexFolder* folder = nullptr;
    /// Expires when the data-model folder is destroyed.
    std::weak_ptr<Attrix::Node> folderRef;
  };

  namespace ServerIndexOperations
  {
    /// The data-model folder of `folder` when it is a live view of the
    /// server index; null otherwise.
    Fabrel::ServerIndexFolder* liveFolder(const std::shared_ptr<Folder>& folder);
    /// The failure of an operation on a folder that is gone or is no folder
    /// of the server index.
    Tandel::NotFoundError folderGone(const QString& id);
    /// The failure of an operation on an entry that the folder does not hold.
    Tandel::NotFoundError entryMissing(const QString& folderId, const QString& entryId);
    /// Reports `done` of `total` steps to `progress` (when it is set).
    void report(const Folder::ProgressCallback& progress, int done, int total);
  } // namespace ServerIndexOperations
} // namespace Tessary
