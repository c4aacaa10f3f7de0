// JSONStoreJournalTestSupport.hpp - what the journal tests of a stored document
// and of the file store share: the ids of the fixture's nodes, a gate that
// holds a rewrite beside the rounds at its steps, and a copy of a document
// folder as a crash would leave it.
#pragma once

#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace JSONStoreJournalTest
{
  using namespace Tandel;
  using namespace TandelTest;

  inline const QByteArray JournalNodeA = "a1b2c3d4-0000-4000-8000-000000000001";
  inline const QByteArray JournalNodeB = "a1b2c3d4-0000-4000-8000-000000000002";
  inline const QByteArray JournalNodeC = "a1b2c3d4-0000-4000-8000-000000000003";
  inline const QByteArray JournalNodeD = "a1b2c3d4-0000-4000-8000-000000000004";

  /// Holds the thread of a rewrite beside the rounds at the steps it is
  /// told to: the test sees each step reached and lets it go on. Waits are
  /// bounded, so a rewrite that never comes fails the test instead of
  /// hanging it.
  class CompactionGate
  {
  public:
    using Step = JSONStorageDocument::CompactionStep;

    CompactionGate()
    {
      // The state is shared with the hook, which a rewrite's thread may
      // still run after a failed test dropped the gate.
      JSONStorageDocument::setCompactionHookForTests([state = m_state](const QString&, Step step) {
        std::unique_lock lock(state->mutex);
        state->reached.push_back(step);
        state->changed.notify_all();
        const size_t index = state->reached.size();
        state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released >= index; });
      });
    }
    ~CompactionGate()
    {
      JSONStorageDocument::setCompactionHookForTests(nullptr);
      open();
    }
    CompactionGate(const CompactionGate&) = delete;
    CompactionGate& operator=(const CompactionGate&) = delete;

    /// Waits until the rewrite's thread holds at its `count`-th step; the
    /// step, or nothing after the wait.
    std::optional<Step> waitHeld(size_t count)
    {
      std::unique_lock lock(m_state->mutex);
      if (!m_state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_state->reached.size() >= count; }))
        return std::nullopt;
      return m_state->reached[count - 1];
    }
    /// Lets the thread go on past the next step it holds (or will hold) at.
    void release()
    {
      const std::lock_guard lock(m_state->mutex);
      ++m_state->released;
      m_state->changed.notify_all();
    }
    /// Holds no step any more (later rewrites run through).
    void open()
    {
      const std::lock_guard lock(m_state->mutex);
      m_state->released = 1'000'000;
      m_state->changed.notify_all();
    }
    size_t reached()
    {
      const std::lock_guard lock(m_state->mutex);
      return m_state->reached.size();
    }

  private:
    struct State
    {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<Step> reached;
      size_t released = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
  };

  /// The files of a document folder as a crash would leave them at this
  /// moment (every write before it was flushed), copied into `target`.
  inline void copyFolder(const QString& source, const QString& target)
  {
    QDir().mkpath(target);
    for (const QString& name : QDir(source).entryList(QDir::Files | QDir::Hidden))
      writeFile(target + QLatin1Char('/') + name, readAll(source + QLatin1Char('/') + name));
  }
} // namespace JSONStoreJournalTest
