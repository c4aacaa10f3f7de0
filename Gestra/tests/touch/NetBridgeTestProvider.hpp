// NetBridgeTestProvider.hpp - a sample history that tests commit to by hand,
// seen by readers through the SampleProvider interface.
#pragma once

#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>

#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <deque>
#include <memory>

namespace GestraTest
{
  /// Keeps the newest `capacity` committed samples; `commit` numbers them
  /// from 0 and wakes the readers.
  class TestSampleProvider : public Gestra::SampleProvider
  {
  public:
    explicit TestSampleProvider(Geomi::RectT<float> area = {0, 0, 1920, 1080}, size_t capacity = 256)
      : m_area(area), m_capacity(capacity)
    {
    }
    ~TestSampleProvider() override
    {
      for (auto& sample : m_samples)
        sample.destroy();
    }

    /// Stores the sample under the next number and returns that number.
    int64_t commit(Gestra::SampleData&& data)
    {
      int64_t number = 0;
      {
        Torvik::Guard guard(m_mutex);
        auto* stored = new Gestra::SampleData(std::move(data));
        number = m_latest + 1;
        stored->index = number;
        m_samples.push_back(Gestra::Sample(stored));
        if (m_samples.size() > m_capacity)
        {
          m_samples.front().destroy();
          m_samples.pop_front();
        }
        m_latest = number;
      }
      Torvik::Guard guard(m_waitMutex);
      m_condition.wakeAll();
      return number;
    }

    int64_t pendingSampleNumber() const override { return latestSampleNumber(); }
    bool waitForSample(int64_t number, uint32_t timeoutMs) override
    {
      Torvik::Guard guard(m_waitMutex);
      while (m_latest < number && timeoutMs > 0)
        m_condition.wait2(m_waitMutex, timeoutMs);
      return m_latest >= number;
    }
    int64_t latestSampleNumber() const override { return m_latest; }
    /// Call holding `mutex()`.
    Gestra::Sample sample(int64_t number) override
    {
      const int64_t first = m_latest - int64_t(m_samples.size()) + 1;
      if (number < first || number > m_latest)
        return Gestra::Sample();
      return m_samples[size_t(number - first)];
    }
    Torvik::Mutex& mutex() override { return m_mutex; }
    float framesPerSecond() const override { return 60.0f; }
    /// Read holding `mutex()` when the area may change.
    Geomi::RectT<float> trackingArea() const override { return m_area; }
    void setTrackingArea(const Geomi::RectT<float>& area)
    {
      Torvik::Guard guard(m_mutex);
      m_area = area;
    }

  private:
    /// The history lock: readers hold it while they read a sample.
    Torvik::Mutex m_mutex;
    Torvik::Mutex m_waitMutex;
    Torvik::Condition m_condition;
    std::deque<Gestra::Sample> m_samples;
    std::atomic<int64_t> m_latest{-1};
    Geomi::RectT<float> m_area;
    size_t m_capacity;
  };
} // namespace GestraTest
