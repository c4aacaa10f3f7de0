// Callory/core/DurableAnswers.hpp - the successful answers of REST writes wait
// until the engine's store has made the change durable: the answer of a
// change, a creation or a deletion means stored, as a native client's flush
// answer does.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

namespace Tandel
{
  class TandelServer;
}

namespace Callory
{
  /// The request ids of writes are registered when the front end hands the
  /// request over (`admitWrite`, any thread). Their successful answers are
  /// held (main thread) until one durable round of the engine (the native
  /// flush's wait, `Tandel::whenChangesStored`) started after them ends:
  /// every answer held when a round starts is released by it, so the store
  /// does one save for all of them. A few rounds may run at once (each
  /// for the answers held since the last one started); the answers that come
  /// while that many run go with the next one.
  ///
  /// A round that fails answers its writes with status 1 and the store's
  /// reason; answers held longer than the server's
  /// "connection/flush-durable-timeout-ms" are answered with status 1 too.
  /// At most `MaxHeldAnswers` answers are held: a write admitted beyond that
  /// is refused at once, so that clients cannot make the server hold their
  /// answers without bound. Error answers pass at once.
  class DurableAnswers
  {
  public:
    /// Delivers an answer to the front end: (request id, true for data,
    /// code, text; a null text for a status without message).
    using Deliver = std::function<void(int32_t, bool, int32_t, const char*)>;

    static constexpr int MaxHeldAnswers = 4096;

    DurableAnswers(Tandel::TandelServer& server, Deliver deliver);
    /// Held answers are dropped: the front end has stopped by then.
    ~DurableAnswers();
    DurableAnswers(const DurableAnswers&) = delete;
    DurableAnswers& operator=(const DurableAnswers&) = delete;

    /// Any thread. Registers `requestId` as a write; false (nothing
    /// registered) when too many answers wait to be stored.
    bool admitWrite(int32_t requestId);
    /// Main thread. True when the answer of `requestId` is a write's
    /// success and is held (the caller sends nothing); the id is forgotten
    /// either way.
    bool holdData(int32_t requestId, const QByteArray& data);
    bool holdStatus(int32_t requestId, int32_t code, const char* message);
    /// Main thread; the request ended without an answer of ours.
    void forget(int32_t requestId);

    /// Answers held now.
    [[nodiscard]] int heldCount() const;

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
} // namespace Callory
