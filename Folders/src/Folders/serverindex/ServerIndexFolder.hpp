// Folders/serverindex/ServerIndexFolder.hpp - a folder of the acting user's replica of
// the server index (a `Fabrel::ServerIndexFolder`) seen as a `Tessary::Folder`.
//
// The view refers to its data-model folder weakly: once the folder has left
// the replica, its operations fail and its lists are empty. Every change is
// one node transaction on the replica, so the engine's rules decide; a
// refusal fails the future with the engine's text. A change's future ends
// once the replica shows the change (the connection is flushed after the
// commit). A canvas copy is a new document exported from this server and
// imported into the target folder, its assets shared by hash.
//
// Main thread only, like the replica.
#pragma once

#include <Folders/tree/Folder.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace Fabrel
{
  class ServerIndexFolder;
}

namespace Tessary
{
  class ServerIndexTree;

  class ServerIndexFolder : public Folder
  {
  public:
    /// A copied folder may hold folders this many levels deep; a deeper one
    /// is refused before anything is copied.
    static constexpr int MaxCopyDepth = 64;

    ~ServerIndexFolder() override;

    /// The data-model folder; null once it has left the replica.
    [[nodiscard]] Fabrel::ServerIndexFolder* folder() const;

    /// True when no entry of `type` in the folder has a name that counts as
    /// `name`.
    [[nodiscard]] static bool isUniqueName(const Folder& folder, Entry::Type type, const QString& name);
    [[nodiscard]] static bool isUniqueName(const Fabrel::ServerIndexFolder& folder, Entry::Type type,
                                           const QString& name);
    /// How many of `entries` meet an entry of the same type and name in
    /// `target` (an entry never meets itself), counted from the replica: the
    /// future is ready when it is returned, so a caller may block the main
    /// thread on it. A missing target fails it. `source` is where the
    /// entries are now; it is not read.
    [[nodiscard]] static Async::Future<int> detectMoveOrCopyConflicts(const std::shared_ptr<Folder>& source,
                                                                      const std::shared_ptr<Folder>& target,
                                                                      const QList<Entry>& entries);

    // Folder
    [[nodiscard]] QString id() const override;
    [[nodiscard]] std::shared_ptr<Folder> parent() const override;
    [[nodiscard]] QList<Entry> entries() const override;
    [[nodiscard]] std::optional<Entry> entry(const QString& childId) const override;
    Async::Future<std::shared_ptr<Folder>> createSubfolder(const QString& name) override;
    Async::Future<Async::Unit> renameEntry(const Entry& entry, const QString& name, ProgressCallback progress) override;
    Async::Future<Async::Unit> moveEntries(const std::shared_ptr<Folder>& target, const QList<Entry>& entries,
                                           ProgressCallback progress, ConflictPolicy policy) override;
    Async::Future<QList<Entry>> copyEntries(const std::shared_ptr<Folder>& target, const QList<Entry>& entries,
                                            ProgressCallback progress, ConflictPolicy policy) override;
    Async::Future<Async::Unit> removeEntry(const QString& childId, bool toTrash, ProgressCallback progress) override;
    /// True for a folder without entries.
    [[nodiscard]] bool needsNoConflictCheck() const override;

  protected:
    ServerIndexFolder(std::shared_ptr<ServerIndexTree> tree, Fabrel::ServerIndexFolder& folder);

    [[nodiscard]] std::shared_ptr<Folder> childFolder(const QString& childId) const override;
    [[nodiscard]] const std::shared_ptr<ServerIndexTree>& tree() const;

  private:
    friend class ServerIndexTree;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tessary
