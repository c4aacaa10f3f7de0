// Auvren/OutputTapDispatcher.hpp - hands each output block to the registered taps.
#pragma once

#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Auvren
{
  class OutputTap;

  /// Registration is copy-on-write on control threads; `dispatch` on the
  /// audio thread takes no lock and allocates nothing. After `remove`
  /// returns, the removed tap is never called again.
  class OutputTapDispatcher
  {
  public:
    OutputTapDispatcher();
    ~OutputTapDispatcher();
    OutputTapDispatcher(const OutputTapDispatcher&) = delete;
    OutputTapDispatcher& operator=(const OutputTapDispatcher&) = delete;

    void add(std::shared_ptr<OutputTap> tap);
    /// Drops every registration of that tap object.
    void remove(const std::shared_ptr<OutputTap>& tap);
    /// Room for `channels` channels of up to 1024 frames; only while no
    /// output loop runs. Never shrinks.
    void reserve(int channels);
    /// Audio thread: de-interleaves the block once and calls every tap. A
    /// block that does not fit is dropped and counted.
    void dispatch(const float* interleaved, int channels, int frames, int sampleRate);

    bool empty() const { return m_count.load() == 0; }
    uint64_t droppedBlocks() const { return m_dropped.load(); }

  private:
    using List = std::vector<std::shared_ptr<OutputTap>>;
    void publish(std::unique_ptr<List> list);

    std::atomic<List*> m_list;
    std::atomic<size_t> m_count{0};
    std::atomic<int> m_running{0};
    std::atomic<uint64_t> m_dropped{0};
    Torvik::Mutex m_lock;
    std::vector<float> m_scratch;
    std::vector<float*> m_channels;
  };
}
