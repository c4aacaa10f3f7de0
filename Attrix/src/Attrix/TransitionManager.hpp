// Attrix/TransitionManager.hpp - timed, eased transitions of typed attribute
// values.
//
// A typed attribute with transitions enabled (a positive duration) owns one
// record in the manager of its value type. A change of the attribute's
// current layer restarts (or reverses) the record; `updateAll` advances every
// running record by a time step and shows the eased value on the attribute,
// calling its change listeners whenever the shown value changes.
//
// Transitions are driven from one thread and take no lock apart from the
// one-time lookup of a type's manager. Listeners called from `update` may
// create records, disable transitions or destroy animated attributes: the
// records live in a re-entrant array, so appended records are stepped in the
// same pass and dead ones are removed without losing the walk's place.
#pragma once

#include <Attrix/AttributeTraits.hpp>
#include <Attrix/TransitionParameters.hpp>

#include <Torvik/memory/ReentrantVector.hpp>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace Attrix
{
  template <typename T>
  class AttributeBaseT;
  template <typename T>
  class AttributeNumericT;

  /// The value shown at eased progress t between from and to: linear for
  /// numbers (integers rounded half away from zero), a step at 0.5 for every
  /// other type.
  template <typename T>
  T transitionInterpolate(const T& from, const T& to, float t)
  {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
      return AttributeNumericT<T>::interpolate(from, to, t);
    else
      return t >= 0.5f ? to : from;
  }

  /// One animated attribute. The record and its attribute point at each
  /// other; moving a record re-points its attribute, destroying it clears the
  /// attribute's pointer.
  template <typename T>
  struct TransitionAnimT
  {
    /// Null once the attribute is gone or its transitions were disabled: the
    /// record is dead and the next update removes it.
    AttributeBaseT<T>* attribute = nullptr;
    /// 0 at from, 1 at to; negative while the delay runs.
    float progress = 1.0f;
    TransitionParameters parameters{-1.0f, 0.0f, BezierTimingFunction{}};
    T from{};
    T to{};
    /// Change of progress per time unit; the sign is the direction.
    float speed = 1.0f;

    TransitionAnimT() = default;
    TransitionAnimT(const TransitionAnimT&) = delete;
    TransitionAnimT& operator=(const TransitionAnimT&) = delete;
    TransitionAnimT(TransitionAnimT&& o) noexcept { take(o); }
    TransitionAnimT& operator=(TransitionAnimT&& o) noexcept
    {
      if (this != &o)
      {
        release();
        take(o);
      }
      return *this;
    }
    ~TransitionAnimT() { release(); }

    bool isRunning() const
    {
      return attribute && ((speed > 0.0f && progress < 1.0f) || (speed < 0.0f && progress > 0.0f));
    }

    /// The attribute's current layer now holds target while shown is on
    /// screen: reverse a running transition heading away from target, or
    /// restart from shown.
    void retarget(const T& target, const T& shown)
    {
      using Traits = AttributeTraits<T>;
      if (isRunning() && speed > 0.0f && !Traits::differs(target, from))
      {
        speed = -1.0f / parameters.duration;
        return;
      }
      if (isRunning() && speed < 0.0f && !Traits::differs(target, to))
      {
        speed = 1.0f / parameters.duration;
        return;
      }
      from = shown;
      to = target;
      speed = 1.0f / parameters.duration;
      progress = -parameters.delay / parameters.duration;
    }

  private:
    void release()
    {
      if (attribute)
        attribute->updateTransitionPointer(nullptr);
      attribute = nullptr;
    }
    void take(TransitionAnimT& o)
    {
      attribute = o.attribute;
      progress = o.progress;
      parameters = o.parameters;
      from = std::move(o.from);
      to = std::move(o.to);
      speed = o.speed;
      o.attribute = nullptr;
      if (attribute)
        attribute->updateTransitionPointer(this);
    }
  };

  /// Base of the per-type managers; the process keeps a list of all of them.
  class TransitionManager
  {
  public:
    /// Appends the manager to `instances()`.
    TransitionManager();
    TransitionManager(const TransitionManager&) = delete;
    TransitionManager& operator=(const TransitionManager&) = delete;
    /// Leaves `instances()`.
    virtual ~TransitionManager();

    virtual void update(float dt) = 0;
    virtual uint64_t countActiveTransitions() const = 0;

    /// Calls `update(dt)` on every manager, in creation order.
    static void updateAll(float dt);
    /// Running records over all managers.
    static uint64_t activeTransitions();
    /// Every live manager, in creation order.
    static const std::vector<TransitionManager*>& instances();

  protected:
    /// Runs find under the lock that guards the creation of managers, so that
    /// concurrent first uses of a type create one manager.
    static TransitionManager* findOrCreate(TransitionManager* (*find)(), TransitionManager* (*create)());
  };

  /// The manager of the records of value type T; one per process.
  template <typename T>
  class TransitionManagerT : public TransitionManager
  {
  public:
    using Record = TransitionAnimT<T>;

    /// The manager of T, found (another library may have made it) or created.
    static TransitionManagerT* instance()
    {
      static TransitionManagerT* const manager = static_cast<TransitionManagerT*>(
        findOrCreate([] { return findExisting(); }, []() -> TransitionManager* { return new TransitionManagerT(); }));
      return manager;
    }

    /// Appends an idle record for the attribute with the given parameters.
    static Record* create(AttributeBaseT<T>* attribute, TransitionParameters parameters)
    {
      TransitionManagerT* manager = instance();
      Record& record = manager->records_.emplaceBack();
      record.from = attribute->value();
      record.to = attribute->value();
      record.attribute = attribute;
      attribute->updateTransitionPointer(&record);
      record.parameters = parameters;
      record.speed = 1.0f / parameters.duration;
      return &record;
    }

    void update(float dt) override
    {
      using Iterator = typename Torvik::ReentrantVector<Record>::Iterator;
      Iterator walk(records_, 0);
      Iterator end(records_, records_.size());
      while (walk.array() && walk.index() != end.index())
      {
        if (!removeDead(walk.index()))
          break;
        if (records_[walk.index()].isRunning())
          advance(walk.index(), dt);
        // A listener may have destroyed this manager's array.
        if (!walk.array())
          break;
        if (walk.erased())
          walk.clearErased();
        else
          walk.setIndex(walk.index() + 1);
      }
    }

    uint64_t countActiveTransitions() const override
    {
      uint64_t n = 0;
      for (const Record& r : records_)
        if (r.isRunning())
          ++n;
      return n;
    }

    ~TransitionManagerT() override = default;

  private:
    TransitionManagerT() = default;

    static TransitionManager* findExisting()
    {
      for (TransitionManager* m : instances())
        if (dynamic_cast<TransitionManagerT*>(m))
          return m;
      return nullptr;
    }

    /// Fills slot i with a live record by moving the last record into it
    /// while it is dead. Returns false when the walk must end (the dead record
    /// was the last one).
    bool removeDead(std::size_t i)
    {
      while (!records_[i].attribute)
      {
        const std::size_t last = records_.size() - 1;
        if (i == last)
        {
          records_.erase(last);
          return false;
        }
        records_[i] = std::move(records_[last]);
        records_.erase(last);
      }
      return true;
    }

    /// Steps record i; the record is not touched after the listeners ran.
    void advance(std::size_t i, float dt)
    {
      Record& r = records_[i];
      r.progress += r.speed * dt;
      T shown;
      if (r.speed < 0.0f && r.progress <= 0.0f)
        shown = r.from;
      else if (r.speed > 0.0f && r.progress >= 1.0f)
        shown = r.to;
      else if (r.progress >= 0.0f && r.progress <= 1.0f)
        shown = transitionInterpolate(r.from, r.to, r.parameters.timing.y(r.progress));
      else
        return;
      AttributeBaseT<T>* attribute = r.attribute;
      if (AttributeTraits<T>::differs(shown, attribute->value()))
        attribute->setAnimatedValue(shown);
    }

    Torvik::ReentrantVector<Record> records_;
  };
}
