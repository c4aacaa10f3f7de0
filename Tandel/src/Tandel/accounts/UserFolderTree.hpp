// Tandel/accounts/UserFolderTree.hpp - the folder-tree steps that follow account
// changes: a confirmed user's home folder and the content of a deleted user.
//
// The user manager sits below the folder tree, so it reaches those steps only
// through this interface; the owner of the folder tree implements it. Every
// call comes on the server's main thread (server documents take no lock),
// after the account change it follows has been committed.
#pragma once

#include <cstdint>

namespace Tandel
{
  struct User;

  class UserFolderTree
  {
  public:
    virtual ~UserFolderTree();

    /// Whether the folder tree has a home folder for that user.
    [[nodiscard]] virtual bool hasHomeFolder(int32_t userId) = 0;
    /// Makes the user's home folder (named by the id, titled with the full
    /// name, owned by the user) and its trash folder.
    virtual void createHomeFolder(const User& user) = 0;
    /// Gives the user's home folder the user's current full name.
    virtual void renameHomeFolder(const User& user) = 0;
    /// Deletes the canvases the user owns and hands on or removes its folders.
    virtual void deleteUserContent(int32_t userId) = 0;
  };
} // namespace Tandel
