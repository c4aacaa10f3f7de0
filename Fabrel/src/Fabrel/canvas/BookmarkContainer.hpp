// Fabrel/canvas/BookmarkContainer.hpp - a shared list of bookmarks of a canvas
// ("browser-bookmarks", "ip-stream-bookmarks").
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <QtCore/QString>

#include <vector>

namespace Fabrel
{
  class Bookmark;

  /// "tessary_bookmark_container"; its children are the bookmarks.
  class BookmarkContainer : public CanvasElement
  {
  public:
    BookmarkContainer();
    ~BookmarkContainer() override;

    /// A new bookmark with a fresh UUID name and the three values on the
    /// user layer, appended as a child; owned by the container.
    Bookmark* createBookmark(const QString& url, const QString& title, float order);
    /// The child named by the UTF-8 form of `name`; null when there is none
    /// or it is not a bookmark.
    [[nodiscard]] Bookmark* bookmark(const QString& name) const;
    /// The children that are bookmarks, in child order.
    [[nodiscard]] std::vector<Bookmark*> bookmarks() const;
  };
} // namespace Fabrel
