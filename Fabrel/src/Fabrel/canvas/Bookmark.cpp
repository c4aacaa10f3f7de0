// Fabrel/canvas/Bookmark.cpp - bookmarks and their containers.
#include <Fabrel/canvas/Bookmark.hpp>

#include <Fabrel/canvas/BookmarkContainer.hpp>
#include <Fabrel/items/CopyRules.hpp>

#include <memory>

namespace Fabrel
{
  namespace
  {
    // Stores bookmarks as named child nodes of their container, with url, title and sort order as
    // attributes. The container keeps no list of its own: lookups and listings cast its current
    // children, so children of other types are passed over. Both element types share the one flag
    // value.
    constexpr uint32_t BookmarkFlags = 1;
  }

  Bookmark::Bookmark()
    : CanvasElement(BookmarkFlags),
      url(this, "url", QString()),
      title(this, "title", QString()),
      order(this, "order", 0.0f)
  {
  }

  Bookmark::~Bookmark() = default;

  bool Bookmark::copyValues(const CanvasElement& source)
  {
    // The pointer form of dynamic_cast gives null for another element type, where a reference cast
    // would throw.
    const auto* other = dynamic_cast<const Bookmark*>(&source);
    if (!other)
      return false;
    CopyRules::copyUserValue(url, other->url);
    CopyRules::copyUserValue(title, other->title);
    CopyRules::copyUserValue(order, other->order);
    return true;
  }

  BookmarkContainer::BookmarkContainer() : CanvasElement(BookmarkFlags) {}

  BookmarkContainer::~BookmarkContainer() = default;

  Bookmark* BookmarkContainer::createBookmark(const QString& url, const QString& title, float order)
  {
    // Held by a unique_ptr so that an exception while naming or filling it frees it; release()
    // comes last, just before addAttribute takes it over.
    auto made = std::make_unique<Bookmark>();
    made->initName();
    made->url.setValue(url, Attrix::Attribute::USER);
    made->title.setValue(title, Attrix::Attribute::USER);
    made->order.setValue(order, Attrix::Attribute::USER);
    Bookmark* bookmark = made.release();
    addAttribute(bookmark);
    return bookmark;
  }

  Bookmark* BookmarkContainer::bookmark(const QString& name) const
  {
    return dynamic_cast<Bookmark*>(attribute(name.toUtf8()));
  }

  std::vector<Bookmark*> BookmarkContainer::bookmarks() const
  {
    std::vector<Bookmark*> found;
    for (const auto& [name, child] : attributes())
      if (auto* bookmark = dynamic_cast<Bookmark*>(child))
        found.push_back(bookmark);
    return found;
  }
} // namespace Fabrel
