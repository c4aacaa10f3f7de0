// Gestra/touch/IdRemapper.hpp - local ids for the objects of another process.
//
// Every foreign object (kind and id) gets one local id from the process-wide
// counter for as long as it keeps appearing. For each foreign sample: call
// `prepare`, then `SampleData::remap`, then `removeUnseen`. No lock: the
// owner calls it under its own.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

#include <map>
#include <set>
#include <utility>

namespace Gestra
{
  class IdRemapper
  {
  public:
    /// Starts a pass: every known object counts as unseen.
    void prepare();
    /// The local id of a foreign object, given out at its first lookup.
    ObjectId getMapping(TrackedObjectType type, ObjectId id);
    /// Forgets the objects not looked up since `prepare`.
    void removeUnseen();
    /// Forgets everything.
    void reset();

  private:
    using Key = std::pair<TrackedObjectType, ObjectId>;

    std::map<Key, ObjectId> m_mapping;
    /// Keys of m_mapping not looked up since the last prepare.
    std::set<Key> m_unseen;
  };
} // namespace Gestra
