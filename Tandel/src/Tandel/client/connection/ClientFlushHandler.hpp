// Tandel/client/connection/ClientFlushHandler.hpp - flush on stream 10: a flush request
// queued after earlier changes completes when the server's answer has come
// and every node-sync message received before it has been applied.
#pragma once

#include <Brisko/TransportReceiver.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class ClientToServerConnectionInternal;

  class ClientFlushHandler : public Brisko::TransportReceiver
  {
  public:
    ClientFlushHandler(ClientToServerConnectionInternal* connection,
                       std::shared_ptr<Brisko::TransportManager> transport);
    /// Unbinds stream 10; waiting flushes fail as broken promises.
    ~ClientFlushHandler() override;

    Async::Future<Async::Unit> flush();
    /// Stream 10 only: stores the answers. Anything but a flush answer stops
    /// the connection.
    void receiveData(int stream, const QByteArray& bytes) override;
    /// Completes the flushes whose answers have arrived, in order. An answer
    /// that matches no waiting flush is dropped with an error trace.
    void processFlushResponses();
    /// Fails every waiting flush with the text (the connection is gone).
    void failAll(const QString& text);
    [[nodiscard]] int pendingFlushCount() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
