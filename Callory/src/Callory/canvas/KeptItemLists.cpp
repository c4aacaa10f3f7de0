// Callory/canvas/KeptItemLists.cpp - the kept item-list texts of a canvas model.
#include <Callory/canvas/KeptItemLists.hpp>

#include <Tandel/accounts/User.hpp>

#include <algorithm>

namespace Callory
{
  KeptItemLists::Audience KeptItemLists::Audience::of(const Tandel::User& user, bool viewOnly)
  {
    Audience audience;
    audience.userId = user.id;
    audience.admin = user.admin;
    audience.groupIds.reserve(size_t(user.groups.size()));
    for (const Tandel::Group& group : user.groups)
      audience.groupIds.push_back(group.id);
    audience.viewOnly = viewOnly;
    return audience;
  }

  const QByteArray* KeptItemLists::find(const Key& key, uint64_t revision) const
  {
    for (const Entry& entry : m_entries)
      if (entry.revision == revision && entry.key == key)
        return &entry.text;
    return nullptr;
  }

  void KeptItemLists::keep(const Key& key, uint64_t revision, QByteArray text)
  {
    // A text of another revision is stale for good (revisions only grow),
    // and a route has one text: the one of another audience goes too.
    std::erase_if(m_entries, [&](const Entry& entry) {
      return entry.revision != revision ||
             (entry.key.route == key.route && entry.key.withAnnotations == key.withAnnotations);
    });
    m_entries.push_back(Entry{key, revision, std::move(text)});
  }

  void KeptItemLists::clear() { m_entries.clear(); }

  qsizetype KeptItemLists::bytes() const
  {
    qsizetype total = 0;
    for (const Entry& entry : m_entries)
      total += entry.text.size();
    return total;
  }
} // namespace Callory
