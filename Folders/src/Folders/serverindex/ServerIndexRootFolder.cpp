// Folders/serverindex/ServerIndexRootFolder.cpp - the root of the folder view and its
// lookups.
#include <Folders/serverindex/ServerIndexRootFolder.hpp>

#include <Folders/serverindex/ServerIndexTree.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Torvik/log/Trace.hpp>

namespace Tessary
{
  // The server index is itself a folder, so the base class can treat the root like the others.
  ServerIndexRootFolder::ServerIndexRootFolder(std::shared_ptr<ServerIndexTree> tree, Fabrel::ServerIndex& serverIndex)
    : ServerIndexFolder(std::move(tree), serverIndex)
  {
  }

  ServerIndexRootFolder::~ServerIndexRootFolder() = default;

  std::shared_ptr<ServerIndexRootFolder> ServerIndexRootFolder::create(Fabrel::ServerIndex& serverIndex)
  {
    std::shared_ptr<Tandel::DocumentConnection> document = serverIndex.documentConnection();
    // Only a warning: the view is still made and can be read, while changes fail on their own test
    // of the document.
    if (!document)
      Torvik::Trace::warning("ServerIndexRootFolder::create # The server index %s lies in no open document; its "
                             "changes will fail",
                             serverIndex.name().constData());
    auto tree = std::make_shared<ServerIndexTree>(std::move(document), serverIndex);
    // `make_shared` cannot reach the private constructor, hence the plain `new`.
    std::shared_ptr<ServerIndexRootFolder> root(new ServerIndexRootFolder(tree, serverIndex));
    // Has to follow the construction, since the tree exists before its root view does.
    tree->setRootView(root);
    return root;
  }

  std::shared_ptr<Tandel::DocumentConnection> ServerIndexRootFolder::documentConnection() const
  {
    return tree()->document();
  }

  Fabrel::ServerIndex* ServerIndexRootFolder::serverIndex() const { return tree()->index(); }

  std::shared_ptr<ServerIndexFolder> ServerIndexRootFolder::findSubfolder(const QString& folderId) const
  {
    const Fabrel::ServerIndex* index = serverIndex();
    // Folder ids are node names in UTF-8, the reverse of the conversion in `id`. An unknown id
    // goes to `view` as null and comes back as an empty pointer.
    return index ? tree()->view(index->findByFolderId(folderId.toUtf8())) : nullptr;
  }

  std::shared_ptr<ServerIndexFolder> ServerIndexRootFolder::homeFolder(unsigned userId) const
  {
    const Fabrel::ServerIndex* index = serverIndex();
    // A missing index and a user without a home folder both give an empty result, so callers
    // cannot tell them apart.
    return index ? tree()->view(index->home(userId)) : nullptr;
  }
} // namespace Tessary
