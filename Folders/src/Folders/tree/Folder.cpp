// Folders/tree/Folder.cpp - the name rules every folder shares.
#include <Folders/tree/Folder.hpp>

#include <Torvik/log/Trace.hpp>

#include <cstdint>

namespace Tessary
{
  Folder::Folder() = default;

  Folder::~Folder() = default;

  bool Folder::compareNames(const QString& a, const QString& b) { return a.toLower() == b.toLower(); }

  QString Folder::makeUniqueName(const QString& name, const std::function<bool(const QString&)>& isFree, int style)
  {
    if (style != NumberedNameStyle)
      Torvik::Trace::warning("Folder::makeUniqueName # Unknown name style %d, numbering the name", style);
    if (!isFree || isFree(name))
      return name;
    // The engine's form for new canvases and folders. A predicate over a
    // finite set of taken names accepts one of the first (size + 1) forms.
    for (int64_t n = 1;; ++n)
    {
      const QString candidate = QStringLiteral("%1 (%2)").arg(name).arg(n);
      if (isFree(candidate))
        return candidate;
    }
  }

  std::shared_ptr<Folder> Folder::subfolderByTitle(const std::shared_ptr<Folder>& folder, const QString& title)
  {
    if (!folder)
      return nullptr;
    for (const Entry& child : folder->entries())
    {
      if (child.type != Entry::Type::Folder || !compareNames(child.name, title))
        continue;
      // The folder's own class makes the view of its child.
      if (std::shared_ptr<Folder> found = folder->childFolder(child.id))
        return found;
    }
    return nullptr;
  }
} // namespace Tessary
