/*
 * Keeps one list of managers, which the constructor and destructor maintain and updateAll and
 * activeTransitions walk. findOrCreate looks a manager up and constructs it under one mutex. The
 * easing curve is solved in two stages: Newton steps find the curve parameter for x, then the y
 * polynomial is evaluated there.
 */
#include <Attrix/TransitionManager.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Attrix
{
  namespace
  {
    std::vector<TransitionManager*>& managerList()
    {
      // Function-local, so the list exists before the first manager registers, whatever the order
      // of static initialisation.
      static std::vector<TransitionManager*> list;
      return list;
    }

    std::mutex& creationMutex()
    {
      static std::mutex mutex;
      return mutex;
    }

    float bezier(float s, float p1, float p2)
    {
      // The end points 0 and 1 are built in: p1 = 0, p2 = 1, s = 0.5 gives 0 + 0.375 + 0.125 =
      // 0.5.
      const float u = 1.0f - s;
      return 3.0f * u * u * s * p1 + 3.0f * u * s * s * p2 + s * s * s;
    }

    float bezierSlope(float s, float p1, float p2)
    {
      const float u = 1.0f - s;
      return 3.0f * u * u * p1 + 6.0f * u * s * (p2 - p1) + 3.0f * s * s * (1.0f - p2);
    }
  }

  float BezierTimingFunction::y(float x) const
  {
    float s = x;
    for (int i = 0; i < 5; ++i)
    {
      const float err = x - bezier(s, x1, x2);
      if (std::abs(err) < 0.0001f)
        break;
      // A zero slope makes the step infinite towards err; the clamp then
      // gives 0 or 1.
      s = std::clamp(s + 0.9f * err / bezierSlope(s, x1, x2), 0.0f, 1.0f);
    }
    return bezier(s, y1, y2);
  }

  TransitionManager::TransitionManager() { managerList().push_back(this); }

  TransitionManager::~TransitionManager()
  {
    auto& list = managerList();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }

  void TransitionManager::updateAll(float dt)
  {
    // By index: a listener may create the first record of a new type.
    const auto& list = managerList();
    for (std::size_t i = 0; i < list.size(); ++i)
      list[i]->update(dt);
  }

  uint64_t TransitionManager::activeTransitions()
  {
    uint64_t n = 0;
    for (const TransitionManager* m : managerList())
      n += m->countActiveTransitions();
    return n;
  }

  const std::vector<TransitionManager*>& TransitionManager::instances() { return managerList(); }

  TransitionManager* TransitionManager::findOrCreate(TransitionManager* (*find)(), TransitionManager* (*create)())
  {
    // Held across both calls, so a waiting caller's find sees the manager that the first caller's
    // constructor registered.
    std::lock_guard lock(creationMutex());
    if (TransitionManager* m = find())
      return m;
    return create();
  }
}
