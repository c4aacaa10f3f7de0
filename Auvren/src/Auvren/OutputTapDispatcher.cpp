/*
 * Splits each interleaved output block into per-channel arrays and passes them to the registered
 * taps, while other threads may replace the tap list. add and remove build a new list under m_lock
 * and swap it in through publish, so dispatch sees either the old list or the new one in full. The
 * two sides meet in m_running, which has to reach zero before the old list is freed.
 */
#include <Auvren/OutputTapDispatcher.hpp>

#include <Auvren/OutputTap.hpp>

#include <Torvik/sync/Guard.hpp>

#include <thread>

namespace Auvren
{
  OutputTap::~OutputTap() = default;

  // 16384 samples hold 16 channels of 1024 frames, the same sizes that reserve(16) asks for.
  OutputTapDispatcher::OutputTapDispatcher() : m_list(new List), m_scratch(16384, 0.0f), m_channels(16, nullptr) {}

  OutputTapDispatcher::~OutputTapDispatcher() { delete m_list.load(); }

  void OutputTapDispatcher::add(std::shared_ptr<OutputTap> tap)
  {
    Torvik::Guard guard(m_lock);
    auto copy = std::make_unique<List>(*m_list.load());
    copy->push_back(std::move(tap));
    publish(std::move(copy));
  }

  void OutputTapDispatcher::remove(const std::shared_ptr<OutputTap>& tap)
  {
    Torvik::Guard guard(m_lock);
    auto copy = std::make_unique<List>();
    for (const auto& entry : *m_list.load())
      if (entry.get() != tap.get())
        copy->push_back(entry);
    publish(std::move(copy));
  }

  void OutputTapDispatcher::publish(std::unique_ptr<List> list)
  {
    m_count.store(list->size());
    List* old = m_list.exchange(list.release());
    // A dispatch that started before the exchange may still read the old
    // list; it is freed only once none is under way.
    while (m_running.load() != 0)
      std::this_thread::yield();
    delete old;
  }

  void OutputTapDispatcher::reserve(int channels)
  {
    if (channels <= 0)
      return;
    Torvik::Guard guard(m_lock);
    const size_t samples = size_t(channels) * 1024;
    if (m_scratch.size() < samples)
      m_scratch.resize(samples, 0.0f);
    if (m_channels.size() < size_t(channels))
      m_channels.resize(size_t(channels), nullptr);
  }

  void OutputTapDispatcher::dispatch(const float* interleaved, int channels, int frames, int sampleRate)
  {
    if (m_count.load() == 0 || channels <= 0 || frames <= 0)
      return;
    if (m_scratch.size() < size_t(frames) * size_t(channels) || m_channels.size() < size_t(channels))
    {
      ++m_dropped;
      return;
    }
    // Must be raised before m_list is read: publish swaps first and checks the counter second, so
    // a block holding the old list is already counted.
    m_running.fetch_add(1);
    const List* list = m_list.load();
    for (int c = 0; c < channels; ++c)
    {
      // Planes lie back to back: with 2 channels of 512 frames, channel 1 starts at sample 512 and
      // its frame 3 comes from interleaved[7].
      float* plane = m_scratch.data() + size_t(c) * size_t(frames);
      for (int j = 0; j < frames; ++j)
        plane[j] = interleaved[size_t(j) * size_t(channels) + size_t(c)];
      m_channels[size_t(c)] = plane;
    }
    for (const auto& tap : *list)
      tap->processOutput(m_channels.data(), channels, frames, sampleRate);
    m_running.fetch_sub(1);
  }
}
