#include <Brisko/SendBacklogProbe.hpp>

#include <Brisko/TlsSocket.hpp>
#include <interop/NetworkFrontend.h>

#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <atomic>

// The front-end library is linked by name when it is built; until then (and
// in programs that do not load it) the symbol resolves to null.
#pragma weak GetReverseProxyOverlappedInfo

namespace
{
  std::atomic<Brisko::SendBacklogProbe::ReverseProxyInfoFunction> s_overrideFunction{nullptr};

  Brisko::SendBacklogProbe::ReverseProxyInfoFunction reverseProxyInfoFunction()
  {
    if (auto function = s_overrideFunction.load(std::memory_order_acquire))
      return function;
    return &GetReverseProxyOverlappedInfo;
  }
}

namespace Brisko
{
  class SendBacklogProbe::D
  {
  public:
    unsigned idealBacklog = DEFAULT_IDEAL_BACKLOG;
    int writeSpace = int(DEFAULT_IDEAL_BACKLOG);
    QIODevice* device = nullptr;
    QAbstractSocket* socket = nullptr;
    /// The socket beneath a TLS socket (its encrypted bytes), else `socket`.
    /// Taken at every update: a TLS socket may get its TCP socket late.
    [[nodiscard]] QAbstractSocket* carrier() const
    {
      if (auto* tls = qobject_cast<TlsSocket*>(socket))
        return tls->tcpSocket();
      return socket;
    }
    /// Peer port under which the reverse proxy may know this connection;
    /// -1 not yet taken, 0 not proxied.
    int proxyPort = -1;
    bool portTaken = false;
  };

  SendBacklogProbe::SendBacklogProbe(QIODevice* device) : d(std::make_unique<D>())
  {
    d->device = device;
    d->socket = qobject_cast<QAbstractSocket*>(device);
  }

  SendBacklogProbe::~SendBacklogProbe() = default;

  void SendBacklogProbe::update()
  {
    QAbstractSocket* carrier = d->carrier();
    if (!d->portTaken)
    {
      if (d->socket)
      {
        if (const int port = carrier ? carrier->peerPort() : 0; port != 0)
        {
          d->proxyPort = port;
          d->portTaken = true;
        }
      }
      else
      {
        d->portTaken = true;
      }
    }

    unsigned buffered = 0;
    unsigned ideal = DEFAULT_IDEAL_BACKLOG;
    if (d->proxyPort != 0)
    {
      int proxyBuffered = 0;
      auto function = reverseProxyInfoFunction();
      if (function && function(d->proxyPort, &proxyBuffered, &ideal) != 0)
        buffered = unsigned(std::max(proxyBuffered, 0));
      else
        d->proxyPort = 0;
    }

    if (carrier)
    {
      // A TLS socket's count adds the plaintext it still holds to its TCP
      // socket's; the kernel's figures are those of the TCP socket.
      buffered += unsigned(d->socket->bytesToWrite());
      unsigned queued = 0;
      unsigned socketIdeal = ideal;
      const qintptr descriptor = carrier->socketDescriptor();
      if (descriptor >= 0 && querySocketSendBacklog(descriptor, queued, socketIdeal))
      {
        buffered += queued;
        if (d->proxyPort == 0)
          ideal = socketIdeal;
      }
    }

    d->idealBacklog = ideal;
    d->writeSpace = writeSpaceFor(ideal, buffered);
  }

  int SendBacklogProbe::writeSpace() const { return d->writeSpace; }

  unsigned SendBacklogProbe::idealBacklog() const { return d->idealBacklog; }

  int SendBacklogProbe::writeSpaceFor(unsigned ideal, unsigned buffered)
  {
    if (buffered >= ideal)
      return 0;
    const float space = std::clamp(float(ideal - buffered), float(MIN_WRITE_SPACE), float(MAX_WRITE_SPACE));
    return int(space);
  }

  void SendBacklogProbe::setReverseProxyInfoFunction(ReverseProxyInfoFunction function)
  {
    s_overrideFunction.store(function, std::memory_order_release);
  }
}
