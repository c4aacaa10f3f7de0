// Fabrel/serverindex/ServerIndex.hpp - the root of a client's replica of the server index
// (document type "server-index"): lookups of canvas entries by canvas id and
// of folders by folder id, the connected user's home and trash folders, the
// group memberships of the user mirror, and ten events that report folders
// and canvas entries as they appear, change, move and disappear.
//
// The events are raised at the end of the server transaction being applied
// (Attrix::Event: listeners may register from any thread). Everything else
// runs on the thread that applies the client's documents and takes no lock;
// the group map is rebuilt later, on the client connection's idle executor.
#pragma once

#include <Fabrel/serverindex/ServerIndexFolder.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QSet>

#include <memory>

namespace Tandel
{
  class ElementFactory;
}

namespace Fabrel
{
  class CanvasDocument;
  class User;

  class ServerIndex : public ServerIndexFolder
  {
  public:
    /// Group id to the ids of the users in that group.
    using GroupMembers = QMap<int, QSet<int>>;

    ServerIndex();
    ~ServerIndex() override;

    /// "server-index".
    static QByteArray documentType();
    /// The element factory of the document type, built once per process on
    /// the first call (from any thread) and kept until the process ends.
    static std::shared_ptr<Tandel::ElementFactory> elementFactory();
    /// The topmost node above `element` (or itself) when it is an index;
    /// null otherwise.
    static ServerIndex* root(const Attrix::Node& element);

    /// The ready entry registered under the canvas id; null when none.
    [[nodiscard]] CanvasDocument* findByCanvasId(const QByteArray& canvasId) const;
    /// The root for its own name, else the ready folder of that id; null
    /// when none.
    [[nodiscard]] ServerIndexFolder* findByFolderId(const QByteArray& folderId) const;
    /// The root's child folder named by the user id; 0 means the connected
    /// user. Null without a connection, for user id 0 or when the child is
    /// missing or no folder.
    [[nodiscard]] ServerIndexFolder* home(unsigned userId = 0) const;
    /// The connected user's trash folder ("trash.<id>" in their home); else
    /// the root's child "trash.2" (the internal server's); else null.
    [[nodiscard]] ServerIndexFolder* trash() const;

    void addToIndex(CanvasDocument* entry);
    void addToIndex(ServerIndexFolder* folder);
    /// Nothing happens when there is no entry under the node's id.
    void removeFromIndex(CanvasDocument* entry);
    void removeFromIndex(ServerIndexFolder* folder);

    [[nodiscard]] const QHash<QByteArray, CanvasDocument*>& canvasIndex() const;
    [[nodiscard]] const GroupMembers& cachedGroups() const;

    Attrix::Event<ServerIndexFolder*> folderAdded;
    Attrix::Event<ServerIndexFolder*> folderChanged;
    /// The folder and the id of its old parent.
    Attrix::Event<ServerIndexFolder*, QByteArray> folderReparented;
    /// The folder and its old parent folder (may be null).
    Attrix::Event<ServerIndexFolder*, ServerIndexFolder*> folderErased;
    Attrix::Event<CanvasDocument*> canvasAdded;
    Attrix::Event<CanvasDocument*> canvasChanged;
    /// The entry and the id of its old folder.
    Attrix::Event<CanvasDocument*, QByteArray> canvasReparented;
    /// The entry and its old parent folder (may be null).
    Attrix::Event<CanvasDocument*, ServerIndexFolder*> canvasErased;
    /// Raised by a user element of the mirror when that user changed.
    Attrix::Event<User*> userChanged;
    /// Raised after the group map was rebuilt.
    Attrix::Event<const GroupMembers*> groupsChanged;

  private:
    void userWasChanged(const User* user);
    void updateCachedGroups();

    class Maps;
    std::unique_ptr<Maps> m_maps;
  };
} // namespace Fabrel
