// restapi_frontend/server/HttpServerPrivate.hpp - the HTTP server's inner classes,
// shared by its two sources: the server state (HttpServer::D), the
// connection (Session, in HttpSession.cpp) and the request it serves.
#pragma once

#include <restapi_frontend/server/HttpServer.hpp>

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/server/HttpRequestIntake.hpp>
#include <restapi_frontend/server/HttpResponse.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

namespace restapi_frontend
{
  namespace http_server
  {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = asio::ip::tcp;
    /// A session's connection: a TCP connection from the listener, or the
    /// front end's end of an in-process pair (InProcessConnect.hpp).
    using StreamSocket = asio::generic::stream_protocol::socket;
    using Strand = asio::strand<asio::io_context::executor_type>;

    inline constexpr auto HeaderTimeout = std::chrono::seconds(30);
    /// The largest request head (its line, fields and the empty line).
    inline constexpr size_t HeadLimit = 64 * 1024;
    inline constexpr auto IdleTimeout = std::chrono::seconds(120);
    // A body read or an answer write that makes no progress for this long
    // ends the connection.
    inline constexpr auto TransferTimeout = std::chrono::seconds(30);
    inline constexpr size_t BodyBlock = 64 * 1024;
    /// An upload of declared length is read straight from the socket in
    /// pieces of up to this size (as much as the socket holds at once).
    inline constexpr size_t UploadBlock = 1024 * 1024;
    inline constexpr size_t FileBlock = 256 * 1024;
    inline constexpr int IoThreads = 4;
    inline constexpr int ParseThreads = 2;

    template <class View>
    inline std::string str(const View& view)
    {
      return std::string(view.data(), view.size());
    }

    inline bool equalsNoCase(std::string_view a, std::string_view b)
    {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }

    // Wakes a session when its request's queue has news. Disarmed under its
    // lock when the request ends, before the session or the server go away.
    class Waker
    {
    public:
      explicit Waker(std::function<void()> wake) : m_wake(std::move(wake)) {}
      void operator()()
      {
        std::lock_guard lock(m_mutex);
        if (m_wake)
          m_wake();
      }
      void disarm()
      {
        std::lock_guard lock(m_mutex);
        m_wake = nullptr;
      }

    private:
      std::mutex m_mutex;
      std::function<void()> m_wake;
    };

    class Session;

    /// What a server shares with its in-process exchanges
    /// (InProcessExchange.cpp), which may outlive it: every step of an
    /// exchange runs under a shared hold of `use` and only while `server`
    /// is set; the server's stop clears it under a sole hold, once the
    /// exchanges that wait have ended.
    struct InProcessHub
    {
      std::shared_mutex use;
      HttpServer::D* server = nullptr;
      /// Registered for in-process connections (connectInProcess finds it).
      std::atomic<bool> listening = false;
      /// The exchanges in progress, each with the function that ends it
      /// (the server's stop). Guarded by `mutex`.
      std::mutex mutex;
      std::condition_variable changed;
      std::map<const void*, std::function<void()>> exchanges;
      /// The server's stop has ended the exchanges (guarded by `mutex`).
      bool ending = false;
    };

    /// The client's address as the slots get it: the peer of `request`,
    /// or the forwarded one where the reverse proxy of this process (its
    /// credential shows it) or a trusted proxy sent it. The error of an
    /// address without port.
    std::expected<std::string, Error> requestClientAddress(const Request& request,
                                                           const RestapiFrontendSettings& settings,
                                                           const interop::ClientLogger& logger);
  }

  /// The hub of the server of this process that a loopback connection to
  /// `host` and `port` would reach, from its start to the beginning of its
  /// shutdown (as connectInProcess finds it); null when none.
  std::shared_ptr<http_server::InProcessHub> findInProcessHub(std::string_view host, uint16_t port);

  class HttpServer::D
  {
  public:
    D(interop::ClientIntf& clientIntf, const interop::ClientLogger& log, Router route)
      : intf(clientIntf),
        logger(log),
        router(std::move(route)),
        acceptStrand(http_server::asio::make_strand(ioc)),
        acceptor(acceptStrand),
        parsePool(http_server::ParseThreads)
    {
    }

    void accept();
    /// Serves `socket` as it serves an accepted connection; false (and the
    /// socket closed) once the server stops.
    bool adopt(http_server::StreamSocket socket);
    void sessionEnded(const void* session);

    interop::ClientIntf& intf;
    const interop::ClientLogger& logger;
    Router router;
    http_server::asio::io_context ioc;
    /// Every operation of the acceptor (accepts, the pause after a lasting
    /// failure, the close at shutdown) runs here, so the I/O threads never
    /// start an accept and close the listener at the same time.
    http_server::asio::strand<http_server::asio::io_context::executor_type> acceptStrand;
    http_server::tcp::acceptor acceptor;
    http_server::asio::thread_pool parsePool;
    std::vector<std::thread> threads;
    std::function<void(const std::string&)> failed;

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`.
    std::set<std::shared_ptr<http_server::Session>> sessions;
    /// Upload bytes spooled by the requests in progress, per caller (its
    /// token, else its address): one caller's uploads together stay within
    /// "MaxUploadBytes".
    std::map<std::string, uint64_t> spooledByCaller;
    int activeRequests = 0;
    bool stopping = false;
    std::shared_ptr<http_server::InProcessHub> hub = std::make_shared<http_server::InProcessHub>();
  };

  namespace http_server
  {
    /// The temporary space one upload under way holds against the free
    /// space of the temporary folder, for all the process's uploads
    /// together: what its admission counted and its stored bytes have not
    /// used yet. Given back when the upload ends, however it ends (the
    /// object goes with its request).
    class UploadRoom
    {
    public:
      /// An upload of declared `length` (nullopt: unknown, chunked) is
      /// admitted only when twice its length (its file part and room beside
      /// it while the REST side takes it over) fits in the free space less
      /// what the uploads under way still hold; else the 507 refusal.
      [[nodiscard]] static std::expected<std::unique_ptr<UploadRoom>, Error> reserve(std::optional<uint64_t> length);
      ~UploadRoom();
      UploadRoom(const UploadRoom&) = delete;
      UploadRoom& operator=(const UploadRoom&) = delete;

      /// `bytes` more of the upload are stored: they use what was held for
      /// them. An upload of unknown length holds room for its bytes as they
      /// come (twice, as at admission); false when that does not fit.
      [[nodiscard]] bool take(uint64_t bytes);

    private:
      UploadRoom(bool declared, uint64_t held) : m_declared(declared), m_held(held) {}
      bool m_declared;
      uint64_t m_held;
    };

    // One request in progress on a session.
    struct Exchange
    {
      Request request;
      std::unique_ptr<Handler> handler;
      std::unique_ptr<ServerResponseWriter> writer;
      std::unique_ptr<BodyFile> bodyFile;
      std::shared_ptr<interop::AnswerQueue> queue;
      std::shared_ptr<Waker> waker;
      /// The upload check (check_upload) while the body waits for it: its
      /// answer queue and the waker that brings its answer to the strand.
      std::shared_ptr<interop::AnswerQueue> checkQueue;
      std::shared_ptr<Waker> checkWaker;
      std::shared_ptr<const RestapiFrontendSettings> settings;
      int32_t requestId = -1;
      bool subscribe = false;
      bool reported = false;
      bool served = false; // "Done serving client" is due
      bool ended = false;
      bool bodyRead = false;
      uint64_t bodyBytes = 0;
      /// The caller the upload's spooled bytes count for, and how many.
      std::string spoolCaller;
      uint64_t spooled = 0;
      /// The temporary space an upload holds while it is under way.
      std::unique_ptr<UploadRoom> room;
    };

    // The admission of an upload, shared by a connection's request and an
    // in-process exchange (HttpSessionUpload.cpp).

    /// Starts the REST side's check of an upload's caller and target
    /// (check_upload): nullopt when the route or the REST side has none;
    /// else the check's answer queue, or the error that ends the request.
    [[nodiscard]] std::optional<std::expected<std::shared_ptr<interop::AnswerQueue>, Error>>
    callUploadCheck(HttpServer::D& server, Exchange& x);
    /// The refusal the check's answer (none: the REST side went) gives; none
    /// when the upload may go on.
    [[nodiscard]] std::optional<Error> uploadCheckRefusal(const std::optional<interop::Answer>& answer,
                                                          const Exchange& x, const interop::ClientLogger& logger);
    /// Forgets the check's queue and waker.
    void endUploadCheck(Exchange& x);
    /// The check was not answered within TransferTimeout: logged, and the
    /// error answered.
    [[nodiscard]] Error uploadCheckTimeout(const Exchange& x, const interop::ClientLogger& logger);
    /// Holds an upload's room (UploadRoom::reserve) in `x`; the refusal of
    /// an upload the temporary folder cannot take, before a byte of it is
    /// stored.
    [[nodiscard]] std::optional<Error> reserveUploadRoom(Exchange& x, std::optional<uint64_t> length);
    /// A body (or upload) beyond `limit`.
    [[nodiscard]] Error uploadTooLarge(BodyKind kind, uint64_t limit);
    /// Takes `size` more bytes of an upload (to its parser, or its private
    /// file): the error that ends the request (the rest of the body is not
    /// read).
    [[nodiscard]] std::optional<Error> takeUploadPiece(HttpServer::D& server, Exchange& x, uint64_t limit,
                                                       const char* data, size_t size);
    /// The caller an upload's spooled bytes count for: its token, else the
    /// address of `peer` ("ip:port").
    [[nodiscard]] std::string spoolCallerOf(const Request& request, std::string_view peer);
    /// Counts `bytes` more of the upload for its caller; false when the
    /// caller's uploads in progress would pass "MaxUploadBytes".
    [[nodiscard]] bool countSpooled(HttpServer::D& server, Exchange& x, uint64_t bytes);
    void releaseSpooled(HttpServer::D& server, Exchange& x);

    class Session : public std::enable_shared_from_this<Session>
    {
    public:
      Session(HttpServer::D* server, StreamSocket socket);

      ~Session();

      void start();

      /// From the server's shutdown: an idle connection closes at once, a
      /// busy one after its request.
      void closeWhenIdle();

      /// Closes the connection whatever it does.
      void abort();

      /// From the server's shutdown, once its wait for the requests is
      /// over: a request still waiting for its answer is answered 503, a
      /// stream that has begun ends; then the connection closes.
      void endForStop();

      // Called by the writer.
      // The send starts from the strand's queue, never inside the writer's
      // call: a send that fails at once ends the request, which must not
      // happen under the handler or the answer loop that is writing.
      void queueSend(SendItem item);
      [[nodiscard]] bool sending() const { return m_writing || !m_sendQueue.empty(); }
      Exchange* exchange() { return m_exchange.get(); }
      const interop::ClientLogger& log() const { return m_server->logger; }

    private:
      const interop::ClientLogger& logger() const { return m_server->logger; }

      void readHead(bool first);

      void readHeadNow();
      /// Parses what the buffer holds of the head, reads more while the
      /// head is not whole.
      void readHeadPart();
      /// The head is in (or failed with `ec`).
      void headRead(boost::system::error_code ec);

      // Answers a head that cannot be served, then closes.
      void rejectHead(int status, std::string_view reason);

      void armReadTimer(std::chrono::seconds timeout);

      void onHead();

      void readBody(BodyKind kind);

      /// An upload's caller and target are checked by the REST side before
      /// a byte of its body is read or stored. True when the check started
      /// (or the request ended at once); the body is read once it passes.
      [[nodiscard]] bool startUploadCheck(BodyKind kind, uint64_t limit);
      /// Takes the check's answer when it has come: a pass reads the body, a
      /// refusal is answered and the connection closed, as after a 413.
      void takeUploadCheckAnswer(BodyKind kind, uint64_t limit);
      /// No answer within TransferTimeout: answered 503.
      void uploadCheckTimedOut();
      /// Forgets the check's queue and waker and stops its timer.
      void endUploadCheck();

      /// The body once the checks before it passed: "100 Continue" where
      /// the client waits for it, the upload's private file, the reading.
      void readCheckedBody(BodyKind kind, uint64_t limit);

      /// The client's address as the slots get it (the reverse proxy's or a
      /// trusted proxy's X-Forwarded-For), or the error of an address
      /// without port.
      std::expected<std::string, Error> clientAddress() const;

      void tooLarge(BodyKind kind, uint64_t limit);

      void readBodyBlock(BodyKind kind, uint64_t limit);

      /// An upload of declared length: the bytes already buffered, then
      /// reads straight from the socket into a large block until the
      /// declared length is in.
      void readUploadBlock(BodyKind kind, uint64_t limit, uint64_t length);

      /// Takes `size` more bytes of the body; false when the request ended
      /// on them (too large, the caller's bound, a failed write).
      [[nodiscard]] bool takeBodyBytes(BodyKind kind, uint64_t limit, const char* data, size_t size);

      /// The whole body is in: the request is served.
      void bodyDone(BodyKind kind);

      /// The body's read time-out: every piece must come within
      /// TransferTimeout of the one before. One timer wait watches the
      /// whole body: each piece only notes when it started, and the wait,
      /// when it ends, waits again for the rest of the current piece's time.
      void armBodyTimer();
      void waitBodyTimer(std::chrono::steady_clock::time_point at);
      void stopBodyTimer();
      /// The body's read time-out ended its read: answered 408.
      void bodyStalled();

      // HandleRequest: client address, parsing, the call, the answers.
      void handleRequest(BodyKind kind);

      void callApi(const std::string& client);

      // Notices a client that leaves while its request waits or streams.
      // The read stays pending after the request; the next request's head
      // is read once it completes (m_nextAfterWatch).
      void watchClient();

      void armKeepAlive(std::chrono::seconds period);

      void processAnswers();

      void clientGone();

      // Every way out of a request.
      void endRequest(std::optional<Error> error, bool answer = true);

      void requestDone();

      void pumpSend();

      // A file part straight from the file to the socket (sendfile), as far
      // as the socket takes it now; the rest once it is writable again.
      void sendFilePart(SendItem& item);

      void waitWritable();

      void armWriteTimer();

      void close();
      /// After an answer that left the request's body unread: reads and
      /// drops what the client still sends (a bounded time and amount)
      /// before the socket closes, so that the answer is not lost to the
      /// reset that closing over unread bytes sends.
      void lingerThenClose();
      void lingerRead(std::shared_ptr<std::array<char, 16384>> block,
                      std::shared_ptr<boost::asio::steady_timer> deadline, uint64_t dropped);

      // The server outlives its sessions' work: it stops its threads before
      // it goes.
      HttpServer::D* m_server;
      Strand m_strand;
      StreamSocket m_socket;
      asio::steady_timer m_readTimer;
      asio::steady_timer m_writeTimer;
      asio::steady_timer m_keepAliveTimer;
      asio::steady_timer m_bodyTimer;
      std::chrono::steady_clock::time_point m_pieceSince;
      std::unique_ptr<char[]> m_uploadBlock;
      std::string m_peer;
      beast::flat_buffer m_buffer;
      std::optional<http::request_parser<http::buffer_body>> m_parser;
      std::array<char, BodyBlock> m_block{};
      std::unique_ptr<Exchange> m_exchange;
      std::deque<SendItem> m_sendQueue;
      std::vector<char> m_fileBuffer;
      bool m_writing = false;
      bool m_finishing = false;
      bool m_closeAfterRequest = false;
      bool m_closed = false;
      bool m_lingering = false;
      bool m_watching = false;
      bool m_closeAfterSend = false;
      bool m_pumpPosted = false;
      bool m_nextAfterWatch = false;
      bool m_bodyReading = false;
      bool m_bodyWaitPending = false;
      // How much of the buffered head the test for bare line ends has seen.
      size_t m_headScanned = 0;
      // The body's read time-out ended the read in progress.
      bool m_bodyStalled = false;
    };
  }
}
