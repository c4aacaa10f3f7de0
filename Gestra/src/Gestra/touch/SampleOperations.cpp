// Gestra/SampleOperations.cpp - merging, motion, transformation and erasing
// of whole samples.
#include <Gestra/touch/SampleData.hpp>

#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include <optional>

namespace Gestra
{
  namespace
  {
    /// Motion from the first record of `previous` with the same id;
    /// `keepUnmatched` keeps the motion of an object without a match, else
    /// it becomes (0, 0). Velocity is motion over `dt`.
    template <typename Record, typename Find>
    void sampleUpdateMotion(Record& record, Find findPrevious, float dt, bool keepUnmatched)
    {
      if (const auto* before = findPrevious(record.id))
        record.motion = record.location - before->location;
      else if (!keepUnmatched)
        record.motion = Geomi::Vector2T<float>(0.0f, 0.0f);
      record.velocity = Geomi::Vector2T<float>(record.motion.x / dt, record.motion.y / dt);
    }

    Geomi::Vector2T<float> sampleLinear(const Geomi::Matrix3T<float>& m, const Geomi::Vector2T<float>& v)
    {
      return Geomi::Vector2T<float>(m(0, 0) * v.x + m(0, 1) * v.y, m(1, 0) * v.x + m(1, 1) * v.y);
    }
  } // namespace

  void SampleData::merge(const SampleData& other)
  {
    const int fingerOffset = static_cast<int>(fingers.size());
    for (const HandData& hand : other.hands)
    {
      HandData copy = hand;
      copy.idModify(0, fingerOffset);
      copy.owner = this;
      hands.push_back(copy);
    }
    fingers.insert(fingers.end(), other.fingers.begin(), other.fingers.end());
    pens.insert(pens.end(), other.pens.begin(), other.pens.end());
    if (other.markers.empty())
      return;
    for (const auto& [name, otherResults] : other.cvResults)
    {
      if (!otherResults)
        continue;
      std::shared_ptr<CVResults>& own = cvResults[name];
      if (!own)
      {
        own.reset(CVFactory<CVResults>::instance().create(name));
        if (!own)
        {
          cvResults.erase(name);
          continue;
        }
      }
      own->copyResults(otherResults.get(), 0);
    }
  }

  void SampleData::update(const SampleData& previous)
  {
    for (FingerData& finger : fingers)
      sampleUpdateMotion(finger, [&](ObjectId id) { return previous.findFinger(id); }, dt, true);
    for (HandData& hand : hands)
      sampleUpdateMotion(hand, [&](ObjectId id) { return previous.findHand(id); }, dt, false);
    for (PenData& pen : pens)
      sampleUpdateMotion(pen, [&](ObjectId id) { return previous.findPen(id); }, dt, false);
    for (MarkerData* marker : markers)
      sampleUpdateMotion(*marker, [&](ObjectId id) { return previous.findMarker(id); }, dt, false);
  }

  void SampleData::transform(const Geomi::Matrix3T<float>& m)
  {
    for (HandData& hand : hands)
    {
      hand.initLocation = m.mapProjective(hand.initLocation);
      hand.location = m.mapProjective(hand.location);
    }
    const Geomi::Vector2T<float> origin = m.mapProjective(Geomi::Vector2T<float>(0.0f, 0.0f));
    for (FingerData& finger : fingers)
    {
      finger.initLocation = m.mapProjective(finger.initLocation);
      finger.location = m.mapProjective(finger.location);
      finger.rawLocation = m.mapProjective(finger.rawLocation);
      finger.tipDirection = m.mapProjective(finger.tipDirection) - origin;
      finger.motion = sampleLinear(m, finger.motion);
    }
    for (PenData& pen : pens)
    {
      pen.initLocation = m.mapProjective(pen.initLocation);
      pen.location = m.mapProjective(pen.location);
    }
    for (MarkerData* marker : markers)
      marker->transform(m);
  }

  int SampleData::eraseObjects(const std::set<ObjectId>& ids)
  {
    std::set<ObjectId> pending = ids;
    int erased = 0;

    // Hands first: a hand takes its fingers with it.
    for (auto it = hands.begin(); it != hands.end();)
    {
      if (!pending.erase(it->id))
      {
        ++it;
        continue;
      }
      for (int i = 0; i < it->fingerCount && i < HandData::maxFingers; ++i)
      {
        const int position = it->fingerIndices[i];
        if (position >= 0 && position < static_cast<int>(fingers.size()))
          pending.insert(fingers[static_cast<size_t>(position)].id);
      }
      it = hands.erase(it);
      ++erased;
    }

    // Fingers, noting for every old position its new one (none when removed).
    std::vector<std::optional<int>> newPosition(fingers.size());
    std::vector<FingerData> kept;
    kept.reserve(fingers.size());
    for (size_t i = 0; i < fingers.size(); ++i)
    {
      if (pending.erase(fingers[i].id))
      {
        ++erased;
        continue;
      }
      newPosition[i] = static_cast<int>(kept.size());
      kept.push_back(fingers[i]);
    }
    const bool fingersRemoved = kept.size() != fingers.size();
    fingers = std::move(kept);

    if (fingersRemoved)
    {
      for (HandData& hand : hands)
      {
        int keptSlots = 0;
        for (int i = 0; i < hand.fingerCount && i < HandData::maxFingers; ++i)
        {
          const int position = hand.fingerIndices[i];
          const bool known = position >= 0 && position < static_cast<int>(newPosition.size());
          if (known && !newPosition[static_cast<size_t>(position)])
            continue;
          hand.fingerIndices[keptSlots++] = known ? *newPosition[static_cast<size_t>(position)] : position;
        }
        for (int i = keptSlots; i < HandData::maxFingers; ++i)
          hand.fingerIndices[i] = -1;
        hand.fingerCount = keptSlots;
      }
      // Hands left without fingers go too (also those that had none); these
      // removals are not counted.
      std::erase_if(hands, [](const HandData& hand) { return hand.fingerCount == 0; });
    }

    for (auto it = pens.begin(); it != pens.end();)
    {
      if (!pending.erase(it->id))
      {
        ++it;
        continue;
      }
      it = pens.erase(it);
      ++erased;
    }

    markers.clear();
    for (const auto& [name, results] : cvResults)
    {
      if (!results)
        continue;
      for (auto it = pending.begin(); it != pending.end();)
      {
        if (results->removeMarker(*it))
        {
          it = pending.erase(it);
          ++erased;
        }
        else
          ++it;
      }
    }
    fillMarkerData();
    return erased;
  }
} // namespace Gestra
