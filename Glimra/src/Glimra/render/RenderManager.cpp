// Glimra/render/RenderManager.cpp - the registry of resources, drivers and context arrays.
#include <Glimra/render/RenderManager.hpp>

#include <Glimra/render/RenderDriver.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <unordered_map>

namespace Glimra
{
  namespace
  {
    struct Registry
    {
      // Guards the resource map and the id counter.
      Torvik::Mutex resourceLock{false};
      std::unordered_map<RenderResource::Id, RenderResource*> resources;
      RenderResource::Id nextId = 0;

      // Guards the context-array set, its changed flag and `setDrivers`.
      Torvik::Mutex arrayLock{true};
      std::set<ContextArray*> contextArrays;
      bool arraysChanged = false;
      std::vector<RenderDriver*> drivers;
      // Written under arrayLock, read without it.
      std::atomic<unsigned> driverCount{0};
    };

    // Made on first use, so resources created by other libraries' static
    // objects find it ready; never destroyed, so resources that die after
    // main find it still there.
    Registry& registry()
    {
      static Registry* s_registry = new Registry;
      return *s_registry;
    }

    const std::chrono::steady_clock::time_point s_loadTime = std::chrono::steady_clock::now();
    std::atomic<int32_t> s_frameTime{0};
    std::atomic<int32_t> s_lastFrameTime{0};
    thread_local unsigned t_threadIndex = 0;
  }

  ContextArray::ContextArray() { RenderManager::addContextArray(this); }

  ContextArray::~ContextArray() { RenderManager::removeContextArray(this); }

  RenderResource::Id RenderManager::createResource(RenderResource* resource)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.resourceLock);
    RenderResource::Id id = r.nextId++;
    r.resources[id] = resource;
    return id;
  }

  void RenderManager::updateResource(RenderResource::Id id, RenderResource* resource)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.resourceLock);
    r.resources[id] = resource;
  }

  void RenderManager::destroyResource(RenderResource::Id id)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.resourceLock);
    r.resources.erase(id);
    for (RenderDriver* driver : r.drivers)
      if (driver)
        driver->releaseResource(id);
  }

  RenderResource* RenderManager::findResource(RenderResource::Id id)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.resourceLock);
    auto it = r.resources.find(id);
    return it == r.resources.end() ? nullptr : it->second;
  }

  Torvik::Mutex& RenderManager::resourceLock() { return registry().resourceLock; }

  void RenderManager::setDrivers(std::vector<RenderDriver*> drivers)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.arrayLock);
    {
      // destroyResource walks the list under the resource lock.
      Torvik::Guard resources(r.resourceLock);
      r.drivers = std::move(drivers);
      r.driverCount.store(unsigned(r.drivers.size()), std::memory_order_release);
    }
    const unsigned count = driverCount();
    // A resize may create or destroy arrays (the lock is recursive); the set
    // then changed under the walk, so the pass starts again from the first.
    bool restart = true;
    while (restart)
    {
      restart = false;
      r.arraysChanged = false;
      for (ContextArray* array : r.contextArrays)
      {
        array->resize(count);
        if (r.arraysChanged)
        {
          restart = true;
          break;
        }
      }
    }
  }

  unsigned RenderManager::driverCount() { return registry().driverCount.load(std::memory_order_acquire); }

  RenderDriver* RenderManager::driver(unsigned threadIndex)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.arrayLock);
    return threadIndex < r.drivers.size() ? r.drivers[threadIndex] : nullptr;
  }

  void RenderManager::addContextArray(ContextArray* array)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.arrayLock);
    r.contextArrays.insert(array);
    r.arraysChanged = true;
  }

  void RenderManager::removeContextArray(ContextArray* array)
  {
    Registry& r = registry();
    Torvik::Guard guard(r.arrayLock);
    r.contextArrays.erase(array);
    r.arraysChanged = true;
  }

  void RenderManager::setThreadIndex(unsigned index) { t_threadIndex = index; }

  unsigned RenderManager::threadIndex() { return t_threadIndex; }

  void RenderManager::updateFrameTime()
  {
    const auto since = std::chrono::steady_clock::now() - s_loadTime;
    const double nanoseconds = double(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    setFrameTimeForTesting(int(nanoseconds / 1e9 * 10.0));
  }

  int RenderManager::frameTime() { return s_frameTime.load(std::memory_order_relaxed); }

  int RenderManager::lastFrameTime() { return s_lastFrameTime.load(std::memory_order_relaxed); }

  void RenderManager::setFrameTimeForTesting(int frameTime)
  {
    s_lastFrameTime.store(s_frameTime.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s_frameTime.store(frameTime, std::memory_order_relaxed);
  }
}
