// Folders/tree/Folder.hpp - a folder of the folder tree as the REST models see it:
// its entries (canvases and subfolders), the name rules they share, and the
// changes of its entries, each answered by a future.
//
// This library stands in for an outside folder-tree library.
//
// Everything here runs on the thread that applies the client's documents
// (the engine's main thread); nothing takes a lock.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace Attrix
{
  class Node;
}

namespace Tessary
{
  /// What a move or copy does with a moved entry whose type and name meet an
  /// entry of the target folder.
  enum class ConflictPolicy : int
  {
    /// The whole operation fails and changes nothing.
    Cancel = 0,
    /// The moved entry stays where it is (a copy is not made).
    Skip = 1,
    /// The target's entry goes to the acting user's trash first.
    Replace = 2,
    /// The moved entry takes the first free "name (n)".
    Unique = 3,
  };

  class Folder
  {
  public:
    /// One child of a folder.
    struct Entry
    {
      enum class Type : int
      {
        Canvas = 1,
        Folder = 2,
      };

      /// The child's node name in the folder-tree document.
      QString id;
      /// The canvas's document name, or the folder's "folder-name".
      QString name;
      Type type = Type::Canvas;
      /// The data-model element of the child; expires when it leaves the tree.
      std::weak_ptr<Attrix::Node> element;
    };

    /// The unique-name style of `makeUniqueName` that numbers the name:
    /// "name", "name (1)", "name (2)", ... as the engine names new canvases.
    static constexpr int NumberedNameStyle = 1;

    /// Told the fraction of the operation's entries done so far (0 to 1), on
    /// the main thread; may be empty.
    using ProgressCallback = std::function<void(float done)>;

    virtual ~Folder();

    /// True when the two names count as one name: equal after lower-casing
    /// (as the engine's duplicate rule compares them; no trimming).
    [[nodiscard]] static bool compareNames(const QString& a, const QString& b);
    /// `name` when `isFree` accepts it, else the first variant that it
    /// accepts ("name (1)", "name (2)", ...). Styles other than
    /// `NumberedNameStyle` are logged and numbered the same way.
    [[nodiscard]] static QString makeUniqueName(const QString& name, const std::function<bool(const QString&)>& isFree,
                                                int style);
    /// The child folder of `folder` whose name counts as `title`; empty when
    /// none (or no folder).
    [[nodiscard]] static std::shared_ptr<Folder> subfolderByTitle(const std::shared_ptr<Folder>& folder,
                                                                  const QString& title);

    /// The folder's node name in the folder-tree document.
    [[nodiscard]] virtual QString id() const = 0;
    /// Empty for the root (and for a folder that left the tree).
    [[nodiscard]] virtual std::shared_ptr<Folder> parent() const = 0;
    /// The children that the replica holds complete (canvases with their
    /// document information, named folders), in node-name order.
    [[nodiscard]] virtual QList<Entry> entries() const = 0;
    [[nodiscard]] virtual std::optional<Entry> entry(const QString& childId) const = 0;
    /// A subfolder named `name`; an empty name gives "New folder", made
    /// unique among the folder's subfolders.
    virtual Async::Future<std::shared_ptr<Folder>> createSubfolder(const QString& name) = 0;
    virtual Async::Future<Async::Unit> renameEntry(const Entry& entry, const QString& name,
                                                   ProgressCallback progress) = 0;
    virtual Async::Future<Async::Unit> moveEntries(const std::shared_ptr<Folder>& target, const QList<Entry>& entries,
                                                   ProgressCallback progress, ConflictPolicy policy) = 0;
    /// The future carries the entries the copy made in the target, in the
    /// order of `entries` (skipped ones left out).
    virtual Async::Future<QList<Entry>> copyEntries(const std::shared_ptr<Folder>& target, const QList<Entry>& entries,
                                                    ProgressCallback progress, ConflictPolicy policy) = 0;
    /// With `toTrash`, the child moves into the acting user's trash folder,
    /// or is erased when it already lies in a trash folder; without, it is
    /// erased.
    virtual Async::Future<Async::Unit> removeEntry(const QString& childId, bool toTrash, ProgressCallback progress) = 0;
    /// True when moves and copies into this folder cannot meet a name in it.
    [[nodiscard]] virtual bool needsNoConflictCheck() const = 0;

  protected:
    Folder();

    /// The view of the child folder `childId`; empty when there is none.
    [[nodiscard]] virtual std::shared_ptr<Folder> childFolder(const QString& childId) const = 0;
  };
} // namespace Tessary
