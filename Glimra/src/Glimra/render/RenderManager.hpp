// Glimra/render/RenderManager.hpp - the process-wide resource registry, the render
// drivers, the render-thread index, the per-thread value arrays and the
// coarse frame clock.
#pragma once

#include <Glimra/render/RenderResource.hpp>

#include <vector>

namespace Torvik
{
  class Mutex;
}

namespace Glimra
{
  class RenderDriver;

  /// Base of the arrays that hold one value per render driver. Registered with
  /// the render manager for its whole life, so that a change of the driver
  /// list resizes it.
  class ContextArray
  {
  public:
    ContextArray();
    virtual ~ContextArray();
    ContextArray(const ContextArray&) = delete;
    ContextArray& operator=(const ContextArray&) = delete;

    /// Discards every value and makes `count` default values.
    virtual void resize(unsigned count) = 0;
  };

  /// All state is static: there is one registry per process.
  class RenderManager
  {
  public:
    RenderManager() = delete;

    static RenderResource::Id createResource(RenderResource* resource);
    static void updateResource(RenderResource::Id id, RenderResource* resource);
    /// Erases the id (an unknown id is no error) and, with the resource lock
    /// still held, tells every driver in list order to release its object.
    static void destroyResource(RenderResource::Id id);
    /// The resource of that id cast to T, or null for an unknown id. The lock
    /// is released before returning: keeping the resource alive is the
    /// caller's business.
    template <typename T>
    static T* getResource(RenderResource::Id id)
    {
      return static_cast<T*>(findResource(id));
    }
    /// Not recursive: a driver's `releaseResource` runs with it held.
    static Torvik::Mutex& resourceLock();

    /// Replaces the driver list and resizes every context array to the new
    /// count, restarting the pass when a resize adds or removes an array.
    static void setDrivers(std::vector<RenderDriver*> drivers);
    /// Read without a lock.
    static unsigned driverCount();
    static RenderDriver* driver(unsigned threadIndex);

    static void addContextArray(ContextArray* array);
    static void removeContextArray(ContextArray* array);

    /// The calling thread's render-thread index; 0 until set.
    static void setThreadIndex(unsigned index);
    static unsigned threadIndex();

    /// Once per frame: the previous frame time moves to `lastFrameTime` and
    /// the frame time becomes the tenths of a second since the library loaded.
    static void updateFrameTime();
    static int frameTime();
    static int lastFrameTime();
    /// As `updateFrameTime`, with the given frame time instead of the clock,
    /// so that tests drive expiry and release without waiting.
    static void setFrameTimeForTesting(int frameTime);

  private:
    static RenderResource* findResource(RenderResource::Id id);
  };

  /// One value of T per render driver, indexed by render-thread index.
  template <typename T>
  class ContextArrayT : public ContextArray
  {
  public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    ContextArrayT() : m_values(RenderManager::driverCount()) {}
    ContextArrayT(const ContextArrayT& other) : ContextArray(), m_values(other.m_values) {}
    ContextArrayT& operator=(const ContextArrayT& other)
    {
      m_values = other.m_values;
      return *this;
    }

    void resize(unsigned count) override
    {
      m_values.clear();
      m_values.resize(count);
    }

    /// The calling render thread's value.
    T& operator*() { return m_values[RenderManager::threadIndex()]; }
    const T& operator*() const { return m_values[RenderManager::threadIndex()]; }
    T* operator->() { return &m_values[RenderManager::threadIndex()]; }
    const T* operator->() const { return &m_values[RenderManager::threadIndex()]; }

    T& operator[](unsigned threadIndex) { return m_values[threadIndex]; }
    const T& operator[](unsigned threadIndex) const { return m_values[threadIndex]; }

    [[nodiscard]] std::size_t size() const { return m_values.size(); }
    iterator begin() { return m_values.begin(); }
    iterator end() { return m_values.end(); }
    const_iterator begin() const { return m_values.begin(); }
    const_iterator end() const { return m_values.end(); }

  private:
    std::vector<T> m_values;
  };
}
