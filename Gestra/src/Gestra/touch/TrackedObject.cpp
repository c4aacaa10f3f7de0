// Gestra/TrackedObject.cpp - the views of tracked objects.
#include <Gestra/touch/TrackedObject.hpp>

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/Finger.hpp>
#include <Gestra/touch/Hand.hpp>
#include <Gestra/touch/Marker.hpp>
#include <Gestra/touch/Pen.hpp>

#include <stdexcept>

namespace Gestra
{
  // Narrows general views to typed ones and works out values over a hand's fingers. The hand
  // methods reach their fingers through `HandData::finger`, which looks them up in the owning
  // sample, so its exceptions for a bad slot or a missing owner pass on to the caller. The finger
  // views point into that sample's records and copy nothing.
  Finger TrackedObject::asFinger() const { return Finger(m_data); }
  Hand TrackedObject::asHand() const { return Hand(m_data); }
  Pen TrackedObject::asPen() const { return Pen(m_data); }
  Marker TrackedObject::asMarker() const { return Marker(m_data); }

  Finger Hand::finger(int i) const
  {
    if (i < 0)
      throw std::out_of_range("Hand::finger: negative finger slot");
    return Finger(&data()->finger(static_cast<size_t>(i)));
  }

  // Gives a null view when no finger has the id, so test the result before reading its fields.
  Finger Hand::findFinger(ObjectId id) const
  {
    for (int i = 0; i < fingerCount(); ++i)
    {
      const Finger candidate = finger(i);
      if (candidate.id() == id)
        return candidate;
    }
    return Finger();
  }

  namespace
  {
    /// The sum of one field over the hand's fingers divided by their count.
    template <typename Field>
    Geomi::Vector2T<float> handAverage(const Hand& hand, Field field)
    {
      Geomi::Vector2T<float> sum(0.0f, 0.0f);
      for (int i = 0; i < hand.fingerCount(); ++i)
        sum += field(hand.finger(i));
      // Fingers at (1, 2) and (3, 6) sum to (4, 8) and average to (2, 4). A hand without fingers
      // gives NaN in both coordinates, from 0/0.
      const auto count = static_cast<float>(hand.fingerCount());
      return Geomi::Vector2T<float>(sum.x / count, sum.y / count);
    }
  } // namespace

  Geomi::Vector2T<float> Hand::averageFingerLocation() const
  {
    return handAverage(*this, [](const Finger& f) { return f.location(); });
  }

  Geomi::Vector2T<float> Hand::averageFingerInitLocation() const
  {
    return handAverage(*this, [](const Finger& f) { return f.initLocation(); });
  }

  Geomi::Vector2T<float> Hand::averageFingerMotion() const
  {
    return handAverage(*this, [](const Finger& f) { return f.motion(); });
  }

  Geomi::RectT<float> Hand::bounds() const { return data()->bounds(); }

  Geomi::RectT<float> Hand::bounds(const Geomi::Matrix3T<float>& m) const
  {
    // An empty hand gives a box of no size at its mapped palm, unlike the plain `bounds`, which
    // gives one at the origin.
    if (fingerCount() <= 0)
    {
      const Geomi::Vector2T<float> palm = m.mapAffine(palmCenter());
      return Geomi::RectT<float>(palm, palm);
    }
    const Geomi::Vector2T<float> first = m.mapAffine(finger(0).location());
    Geomi::RectT<float> rect(first, first);
    // Each finger is mapped before the box grows; mapping the finished box instead could give a
    // larger one under rotation.
    for (int i = 1; i < fingerCount(); ++i)
      rect.expand(m.mapAffine(finger(i).location()));
    return rect;
  }

  QByteArray Marker::type() const
  {
    const CVResults* origin = data()->origin();
    return origin ? origin->type() : QByteArray();
  }
} // namespace Gestra
