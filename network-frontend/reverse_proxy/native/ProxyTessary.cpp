// reverse_proxy/native/ProxyTessary.cpp - the native forward and its registry.
#include <reverse_proxy/native/ProxyTessary.hpp>

#include <reverse_proxy/core/ReverseProxy.hpp>
#include <reverse_proxy/core/Settings.hpp>
#include <reverse_proxy/core/TlsStream.hpp>
#include <reverse_proxy/native/ConnectionInfoPosix.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace reverse_proxy
{
  namespace
  {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;

    // One read from either side.
    constexpr size_t forwardChunkBytes = 64 * 1024;

    // One registry entry. The address text is made once, at registration, so a lookup only copies
    // a string.
    struct connInfo
    {
      // Shared with the forward, so a measurement under way keeps the transport alive even when
      // the entry is erased meanwhile.
      std::shared_ptr<ClientTransport> overlapped;
      std::string remoteIp;
    };

    // Both live as long as the process: a forwarding that an I/O thread
    // still ends while the process exits must not find them destroyed by the
    // exit's destructors.
    std::mutex& connectionsMutex = *new std::mutex;
    // Keyed by the local port of the proxy's connection to the engine, which the engine sees as
    // its peer's port. Guarded by connectionsMutex.
    std::map<uint16_t, connInfo>& connections = *new std::map<uint16_t, connInfo>;

    // The two overloads let the template reach the TCP socket under either stream type for its
    // executor and for closing, while reads and writes go through the stream itself and so through
    // TLS where there is any.
    tcp::socket& lowestSocket(tcp::socket& socket) { return socket; }
    tcp::socket& lowestSocket(TlsStream& stream) { return stream.next_layer(); }

    // True for the ways a side ends its stream normally (a TLS peer that
    // leaves without close_notify included).
    bool forwardEndOfStream(const boost::system::error_code& error)
    {
      // Plain TCP reports eof. A TLS peer that drops TCP without its closing alert reports
      // stream_truncated, which would otherwise count as a failure and cut off what the engine
      // still sends.
      return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
    }

    // One forwarded connection. Every handler runs on the client socket's
    // strand, which the engine socket shares.
    template <class Stream>
    class TessaryForward : public std::enable_shared_from_this<TessaryForward<Stream>>
    {
    public:
      // The engine socket and the resolver take the client socket's executor, so their handlers
      // are serialized with the client's and the members need no lock. The registry keeps no
      // reference to the forward: the handlers of pending operations hold it through `self`, and
      // it is destroyed when the last of them is gone.
      TessaryForward(tessaryTCPConn conn, std::unique_ptr<Stream> client, std::string head)
        : m_conn(std::move(conn)),
          m_client(std::move(client)),
          m_engine(lowestSocket(*m_client).get_executor()),
          m_resolver(lowestSocket(*m_client).get_executor()),
          m_head(std::move(head)),
          m_remoteText(interop::format("%v:%v", clientAddressText(m_conn.remote), m_conn.remote.port()))
      {
      }

      ~TessaryForward()
      {
        // Acts only when closeAll has not run, since closeAll sets the port to 0.
        if (m_registeredPort)
          removeConnection(m_registeredPort);
        // Bytes still queued at the end were never subtracted by a finished write. The transport
        // is shared and can outlive this object, so its count is settled here.
        if (m_conn.transport)
          m_conn.transport->removeQueued(m_queuedBytes);
      }

      void start()
      {
        const interop::ClientLogger& logger = proxyLogger();
        logger.logDebug("Proxy client %v to tessary", m_remoteText);
        const SettingsPtr settings = settingsSnapshot();
        if (!settings)
        {
          closeAll();
          return;
        }
        m_resolver.async_resolve(
          settings->TessaryServerHost, std::to_string(settings->TessaryServerPort),
          [self = this->shared_from_this()](const boost::system::error_code& error, tcp::resolver::results_type found) {
            self->resolved(error, std::move(found));
          });
      }

    private:
      void failConnect(const std::string& error)
      {
        proxyLogger().logError("Can't proxy client %v to tessary, error %v", m_remoteText, error);
        closeAll();
      }

      void resolved(const boost::system::error_code& error, tcp::resolver::results_type found)
      {
        if (error || found.empty())
        {
          failConnect(error ? error.message() : std::string("no address found"));
          return;
        }
        // The first address found is the one used, and its family decides the socket's protocol
        // and the local address below.
        const tcp::endpoint target = found.begin()->endpoint();
        // Bound before it connects and registered under its port, so the
        // engine can ask as soon as it accepts.
        boost::system::error_code failure;
        m_engine.open(target.protocol(), failure);
        if (!failure)
        {
          // The local address must be of the target's family or the bind fails: loopback for a
          // loopback target, otherwise the unspecified address, which leaves the choice of
          // interface to the system. Port 0 lets the system pick a free port.
          const asio::ip::address local =
            target.address().is_loopback()
              ? (target.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                          : asio::ip::address(asio::ip::address_v6::loopback()))
              : (target.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                          : asio::ip::address(asio::ip::address_v6::any()));
          m_engine.bind(tcp::endpoint(local, 0), failure);
        }
        tcp::endpoint bound;
        // Reads back the port the system picked. Each step runs only while `failure` is clear, so
        // the first error is the one reported.
        if (!failure)
          bound = m_engine.local_endpoint(failure);
        if (failure)
        {
          failConnect(failure.message());
          return;
        }
        m_registeredPort = bound.port();
        addConnection(m_conn, m_registeredPort);
        m_engine.async_connect(target, [self = this->shared_from_this()](const boost::system::error_code& error) {
          if (error)
          {
            self->failConnect(error.message());
            return;
          }
          boost::system::error_code ignored;
          // Small messages go out without waiting for earlier ones to be acknowledged. A failure
          // here costs only delay, so it is ignored.
          self->m_engine.set_option(tcp::no_delay(true), ignored);
          self->startCopying();
        });
      }

      void startCopying()
      {
        // The client is not read until the head is written: its bytes came first in the stream,
        // and two writes to the engine at once could mix. The engine's direction does not depend
        // on this and starts at once.
        if (!m_head.empty())
        {
          asio::async_write(m_engine, asio::buffer(m_head),
                            [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                              if (error)
                                self->upEnded(error);
                              else
                                self->readClient();
                            });
        }
        else
          readClient();
        readEngine();
      }

      // Client to engine.
      void readClient()
      {
        // Reading and writing take turns: the next read starts only after the whole chunk was
        // written. One buffer is therefore enough, and an engine that reads slowly holds the
        // client back.
        m_client->async_read_some(asio::buffer(m_upBuffer),
                                  [self = this->shared_from_this()](const boost::system::error_code& error, size_t n) {
                                    if (error)
                                    {
                                      self->upEnded(error);
                                      return;
                                    }
                                    asio::async_write(self->m_engine, asio::buffer(self->m_upBuffer.data(), n),
                                                      [self](const boost::system::error_code& error, size_t) {
                                                        if (error)
                                                          self->upEnded(error);
                                                        else
                                                          self->readClient();
                                                      });
                                  });
      }

      void upEnded(const boost::system::error_code& error)
      {
        // Closing aborts the pending operations, and their handlers arrive here with an error.
        // They must not log or close a second time.
        if (m_closed)
          return;
        if (forwardEndOfStream(error))
        {
          // The client sends no more; the engine learns it and ends the
          // connection, and what it still sends reaches the client.
          boost::system::error_code ignored;
          // Only the sending half is closed. readEngine goes on until the engine ends its side,
          // and downDrained then closes the rest.
          m_engine.shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        proxyLogger().logDebug("Client %v gone", m_remoteText);
        closeAll();
      }

      // Engine to client, through the queue.
      void readEngine()
      {
        if (m_closed || m_engineEnded)
          return;
        // The limit is tested before a read, so the queue can pass it by up to one chunk. Four
        // full chunks make 4 x 65536 = 262144 bytes, which equals the limit, and reading pauses;
        // from 262143 bytes one more read may bring it to 327679.
        if (m_queuedBytes >= forwardQueueLimit)
        {
          // Tells the write handler that no engine read is pending. Without the flag it could
          // start a second read beside a running one, and chunks could be queued out of order.
          m_engineReadPaused = true;
          return;
        }
        m_engineReadPaused = false;
        auto chunk = std::make_shared<std::vector<char>>(forwardChunkBytes);
        m_engine.async_read_some(asio::buffer(*chunk), [self = this->shared_from_this(),
                                                        chunk](const boost::system::error_code& error, size_t n) {
          if (self->m_closed)
            return;
          if (error)
          {
            // An engine error of whatever kind counts as its end: what is already queued is still
            // delivered before the close.
            self->m_engineEnded = true;
            // With no write running the queue is empty, because a write is started after each push
            // and again after each finished write. Otherwise the write handler calls downDrained
            // after the last chunk.
            if (self->m_writing == false)
              self->downDrained();
            return;
          }
          // Cut to the bytes received, because the chunk's size is later both the length written
          // and the amount subtracted from the counts.
          chunk->resize(n);
          self->m_queuedBytes += int64_t(n);
          if (self->m_conn.transport)
            self->m_conn.transport->addQueued(int64_t(n));
          self->m_queue.push_back(std::move(*chunk));
          self->writeClient();
          self->readEngine();
        });
      }

      void writeClient()
      {
        // One write at a time: async_write may take several steps, and a second one on the same
        // stream could mix its bytes in. A call during a write does nothing, as that write's
        // handler goes on with the queue.
        if (m_writing || m_queue.empty() || m_closed)
          return;
        m_writing = true;
        // The front chunk stays in the queue until the write ends. Pushing to the back of a deque
        // does not move its elements, so the buffer remains valid.
        asio::async_write(*m_client, asio::buffer(m_queue.front()),
                          [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                            self->m_writing = false;
                            if (self->m_closed)
                              return;
                            if (error)
                            {
                              proxyLogger().logDebug("Client %v gone", self->m_remoteText);
                              self->closeAll();
                              return;
                            }
                            // Taken before the pop destroys the chunk. The bytes count as queued
                            // until the whole chunk is written, not as parts of it leave.
                            const int64_t n = int64_t(self->m_queue.front().size());
                            self->m_queue.pop_front();
                            self->m_queuedBytes -= n;
                            if (self->m_conn.transport)
                              self->m_conn.transport->removeQueued(n);
                            // From 262144 queued bytes, one full chunk written leaves 196608,
                            // below the limit, so reading resumes.
                            if (self->m_engineReadPaused && self->m_queuedBytes < forwardQueueLimit)
                              self->readEngine();
                            if (!self->m_queue.empty())
                              self->writeClient();
                            else if (self->m_engineEnded)
                              self->downDrained();
                          });
      }

      // The engine has ended and every byte it sent was written to the
      // client: the forward is over.
      void downDrained()
      {
        proxyLogger().logDebug("Client %v gone", m_remoteText);
        closeAll();
      }

      void closeAll()
      {
        if (m_closed)
          return;
        // Set before anything is cancelled, so that handlers still to come find the forward
        // closed.
        m_closed = true;
        if (m_registeredPort)
        {
          // The entry goes before the engine socket closes. Once the port is free the system may
          // give it to another forward, whose entry a later removal would erase.
          removeConnection(m_registeredPort);
          m_registeredPort = 0;
        }
        boost::system::error_code ignored;
        m_resolver.cancel();
        m_engine.close(ignored);
        if (m_conn.transport)
          m_conn.transport->socketClosing();
        tcp::socket& client = lowestSocket(*m_client);
        client.shutdown(tcp::socket::shutdown_both, ignored);
        client.close(ignored);
      }

      tessaryTCPConn m_conn;
      std::unique_ptr<Stream> m_client;
      // Declared after m_client, as is the resolver: members are initialized in this order, and
      // both take their executor from it.
      tcp::socket m_engine;
      tcp::resolver m_resolver;
      std::string m_head;
      std::string m_remoteText;
      // 0 while nothing is registered.
      uint16_t m_registeredPort = 0;
      std::array<char, forwardChunkBytes> m_upBuffer{};
      std::deque<std::vector<char>> m_queue;
      // The sum of the sizes in m_queue, kept equal to this forward's share of the transport's
      // count.
      int64_t m_queuedBytes = 0;
      bool m_writing = false;
      bool m_engineReadPaused = false;
      bool m_engineEnded = false;
      bool m_closed = false;
    };

    template <class Stream>
    void startForward(tessaryTCPConn conn, std::unique_ptr<Stream> client, std::string head)
    {
      auto& socket = lowestSocket(*client);
      // Copied before `client` is moved into the forward. Running start() there puts its first
      // steps on the same strand as the later handlers.
      auto executor = socket.get_executor();
      auto forward = std::make_shared<TessaryForward<Stream>>(std::move(conn), std::move(client), std::move(head));
      asio::dispatch(executor, [forward] { forward->start(); });
    }
  }

  std::string clientAddressText(const tcp::endpoint& remote)
  {
    asio::ip::address address = remote.address();
    // The check must come first: the conversion throws for an IPv6 address that is not a mapped
    // one.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
  }

  void proxyTessary(tessaryTCPConn conn, tcp::socket client, std::string head)
  {
    startForward(std::move(conn), std::make_unique<tcp::socket>(std::move(client)), std::move(head));
  }

  void proxyTessary(tessaryTCPConn conn, std::unique_ptr<TlsStream> client, std::string head)
  {
    startForward(std::move(conn), std::move(client), std::move(head));
  }

  void addConnection(const tessaryTCPConn& conn, uint16_t port)
  {
    // Without a transport nothing is registered, so getRealIp has no answer for the port either.
    if (!conn.transport)
    {
      proxyLogger().logError("addConnection # expected overlappedConn");
      return;
    }
    connInfo entry{conn.transport, clientAddressText(conn.remote)};
    std::lock_guard lock(connectionsMutex);
    // A port registered again takes the newer connection's entry.
    connections.insert_or_assign(port, std::move(entry));
  }

  void removeConnection(uint16_t port)
  {
    std::lock_guard lock(connectionsMutex);
    connections.erase(port);
  }

  std::optional<std::string> getRealIp(int32_t port)
  {
    try
    {
      std::lock_guard lock(connectionsMutex);
      const auto found = connections.find(uint16_t(port));
      // The range is checked because the cast above wraps: 73616 becomes 8080 and would find
      // another connection's entry.
      if (port < 0 || port > 65535 || found == connections.end())
        return std::nullopt;
      return found->second.remoteIp;
    }
    catch (const std::exception& error)
    {
      proxyLogger().logError("GetRealIp # recovered from panic: %v", error.what());
      return std::nullopt;
    }
  }

  std::optional<OverlappedInfo> getOverlappedInfo(int32_t port)
  {
    try
    {
      std::shared_ptr<ClientTransport> transport;
      {
        std::lock_guard lock(connectionsMutex);
        const auto found = connections.find(uint16_t(port));
        if (port < 0 || port > 65535 || found == connections.end())
          return std::nullopt;
        // Copied out so that the kernel is asked without the registry's lock, which would hold up
        // other connections being added or removed.
        transport = found->second.overlapped;
      }
      return transport->getInfo();
    }
    catch (const std::exception& error)
    {
      proxyLogger().logError("GetReverseProxyOverlappedInfo # recovered from panic: %v", error.what());
      return std::nullopt;
    }
  }
}
