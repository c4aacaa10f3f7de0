// Folders/serverindex/ServerIndexRootFolder.hpp - the root of the folder view: the
// acting user's replica of the server index (`Fabrel::ServerIndex`), the open
// document it lives in, and the lookups of folders by id and of home folders.
//
// The root keeps the server-index document open: the client connection holds
// its open documents only weakly. Main thread only.
#pragma once

#include <Folders/serverindex/ServerIndexFolder.hpp>

#include <QtCore/QString>

#include <memory>

namespace Fabrel
{
  class ServerIndex;
}

namespace Tandel
{
  class DocumentConnection;
}

namespace Tessary
{
  class ServerIndexRootFolder : public ServerIndexFolder
  {
  public:
    ~ServerIndexRootFolder() override;

    /// The root view of `serverIndex`, which must lie in an open document
    /// (its document connection is kept); never empty.
    [[nodiscard]] static std::shared_ptr<ServerIndexRootFolder> create(Fabrel::ServerIndex& serverIndex);

    /// The server-index document's connection.
    [[nodiscard]] std::shared_ptr<Tandel::DocumentConnection> documentConnection() const;
    /// The data-model root; null once the replica is gone.
    [[nodiscard]] Fabrel::ServerIndex* serverIndex() const;
    /// The folder of that id anywhere in the tree (the root for its own id);
    /// empty when none.
    [[nodiscard]] std::shared_ptr<ServerIndexFolder> findSubfolder(const QString& folderId) const;
    /// The user's home folder (0: the connection's user); empty when none.
    [[nodiscard]] std::shared_ptr<ServerIndexFolder> homeFolder(unsigned userId) const;

  private:
    ServerIndexRootFolder(std::shared_ptr<ServerIndexTree> tree, Fabrel::ServerIndex& serverIndex);
  };
} // namespace Tessary
