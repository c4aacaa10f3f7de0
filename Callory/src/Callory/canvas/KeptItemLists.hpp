// Callory/canvas/KeptItemLists.hpp - the item-list texts a canvas model keeps
// for the next request of the same list.
//
// A text is kept under everything that decides its bytes: the list's route
// (the item class and whether annotations are included), who asks (the
// acting user, the user's rights and the view-only flag of the model's
// document connection) and the revision of the replica it was built from
// (Tandel::DocumentConnection::revision). A request whose key is the same in
// every part gets the kept bytes; any other builds anew. Texts that depend on
// the time, or that are built while the replica is changing, are never kept
// (the model decides that). The memory is bounded: a text replaces the one of
// its route, and keeping one drops every text of another revision, which can
// never be asked for again; so the model holds at most one text per route,
// all of one revision. Main thread; no lock.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <typeindex>
#include <vector>

namespace Tandel
{
  struct User;
}

namespace Callory
{
  class KeptItemLists
  {
  public:
    /// Who asks: what decides which elements the caller may see and how.
    struct Audience
    {
      int32_t userId = 0;
      bool admin = false;
      /// The user's group ids, in the order of the user record.
      std::vector<int32_t> groupIds;
      bool viewOnly = false;

      /// The audience of `user` on a document connection with `viewOnly`.
      static Audience of(const Tandel::User& user, bool viewOnly);
      friend bool operator==(const Audience&, const Audience&) = default;
    };

    /// Everything a list's bytes depend on besides the replica's content.
    struct Key
    {
      std::type_index route;
      bool withAnnotations = false;
      Audience audience;

      friend bool operator==(const Key&, const Key&) = default;
    };

    /// The text kept under `key` at `revision`; null when there is none.
    /// Valid until the next `keep` or `clear`.
    [[nodiscard]] const QByteArray* find(const Key& key, uint64_t revision) const;
    /// Keeps `text` under `key` at `revision`, in the place of the route's
    /// text; drops the texts of every other revision.
    void keep(const Key& key, uint64_t revision, QByteArray text);
    void clear();

    /// The number of texts kept.
    [[nodiscard]] int count() const { return int(m_entries.size()); }
    /// Their bytes, added up.
    [[nodiscard]] qsizetype bytes() const;

  private:
    struct Entry
    {
      Key key;
      uint64_t revision = 0;
      QByteArray text;
    };
    std::vector<Entry> m_entries;
  };
} // namespace Callory
