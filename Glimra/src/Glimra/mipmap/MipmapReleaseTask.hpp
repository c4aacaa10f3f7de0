// Glimra/mipmap/MipmapReleaseTask.hpp - frees unused mipmap levels under memory
// pressure.
//
// One process-wide task, made by the first Mipmap. It sleeps while the memory
// manager reports no over-allocation; after an "out-of-memory" event it walks
// all live Mipmaps, collects the levels whose expiration has passed and
// frees them oldest first until enough bytes are given back.
#pragma once

#include <Attrix/Node.hpp>
#include <Torvik/executors/Task.hpp>

#include <atomic>
#include <memory>

namespace Glimra
{
  class MemoryManager;

  class MipmapReleaseTask : public Torvik::Task, public Attrix::Node
  {
  public:
    MipmapReleaseTask();
    ~MipmapReleaseTask() override;

    void doTask() override;

    /// Makes the task, once per process, and queues it 10 s ahead.
    static void ensureStarted();
    /// The task, or empty before the first Mipmap.
    static std::shared_ptr<MipmapReleaseTask> instance();
    /// Under pressure, makes the task run within `seconds`; else nothing.
    static void requestRun(double seconds);

    bool underPressure() const { return m_pressure.load(); }

  private:
    std::shared_ptr<MemoryManager> m_memoryManager;
    std::atomic<bool> m_pressure{false};
    // A run asked for while one is going on; that run's own rescheduling
    // would otherwise push it back.
    std::atomic<bool> m_runRequested{false};
  };
}
