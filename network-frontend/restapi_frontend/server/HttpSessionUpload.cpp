// restapi_frontend/server/HttpSessionUpload.cpp - the admission of multipart
// uploads, for a connection and for an in-process exchange alike: the REST
// implementation's check of the caller and the canvas before a byte of the
// body is read, the room they need (held against the free temporary space
// while they are under way), and the bytes each caller's uploads in
// progress have spooled, bounded by the upload limit.
#include <restapi_frontend/server/HttpServerPrivate.hpp>

#include <restapi_frontend/parsing/HttpRequestParsers.hpp>
#include <restapi_frontend/server/HttpRequestIntake.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace restapi_frontend::http_server
{
  std::optional<std::expected<std::shared_ptr<interop::AnswerQueue>, Error>> callUploadCheck(HttpServer::D& server,
                                                                                             Exchange& x)
  {
    std::optional<interop::ApiCall> call = x.handler->uploadCheck(x.request);
    if (!call || !server.intf.offers(interop::Operation::CheckUpload))
      return std::nullopt;
    const auto client = requestClientAddress(x.request, *x.settings, server.logger);
    if (!client)
      return std::unexpected(client.error());
    if (callHoldsZero(*call))
      return std::unexpected(makeError(ErrorKind::BadRequest, "The request holds a zero byte"));
    auto result = server.intf.call(*call, *client);
    if (!result.queue)
      return std::unexpected(makeError(ErrorKind::ServiceUnavailable, "The REST API is not running"));
    return std::move(result.queue);
  }

  std::optional<Error> uploadCheckRefusal(const std::optional<interop::Answer>& answer, const Exchange& x,
                                          const interop::ClientLogger& logger)
  {
    const auto* status = answer ? std::get_if<interop::Status>(&*answer) : nullptr;
    if (!answer)
      return makeError(ErrorKind::ServiceUnavailable, "The REST API is not running");
    if (!status)
    {
      logger.logError("HttpServer::takeUploadCheckAnswer # the upload check of %v was answered with data",
                      x.request.remoteAddr);
      return makeError(ErrorKind::InternalServerError, "The upload could not be checked");
    }
    return statusToError(*status);
  }

  Error uploadCheckTimeout(const Exchange& x, const interop::ClientLogger& logger)
  {
    logger.logWarning("HttpServer::uploadCheckTimedOut # the upload check of %v was not answered within %v s",
                      x.request.remoteAddr, TransferTimeout.count());
    return makeError(ErrorKind::ServiceUnavailable, "The upload could not be checked in time");
  }

  namespace
  {
    // The room all uploads of the process under way hold, against one
    // temporary folder.
    struct HeldRoom
    {
      std::mutex mutex;
      uint64_t held = 0;
    };
    HeldRoom& heldRoom()
    {
      static HeldRoom room;
      return room;
    }

    uint64_t twice(uint64_t bytes) { return bytes > UINT64_MAX / 2 ? UINT64_MAX : bytes * 2; }
  }

  std::expected<std::unique_ptr<UploadRoom>, Error> UploadRoom::reserve(std::optional<uint64_t> length)
  {
    HeldRoom& room = heldRoom();
    std::lock_guard lock(room.mutex);
    if (!length)
      return std::unique_ptr<UploadRoom>(new UploadRoom(false, 0));
    const uint64_t need = twice(*length);
    // The free space already lacks what the uploads under way stored; what
    // they announced beyond that is still to come.
    if (const auto free = temporaryFolderFreeBytes(); free)
    {
      const uint64_t left = *free > room.held ? *free - room.held : 0;
      if (need > left)
      {
        if (room.held == 0)
          return std::unexpected(makeError(ErrorKind::InsufficientStorage,
                                           "The upload needs %v bytes of temporary space, %v are free", need, *free));
        return std::unexpected(makeError(ErrorKind::InsufficientStorage,
                                         "The upload needs %v bytes of temporary space, %v are free and %v of "
                                         "them are held for uploads under way",
                                         need, *free, std::min(room.held, *free)));
      }
    }
    room.held += need;
    return std::unique_ptr<UploadRoom>(new UploadRoom(true, need));
  }

  UploadRoom::~UploadRoom()
  {
    HeldRoom& room = heldRoom();
    std::lock_guard lock(room.mutex);
    room.held -= std::min(room.held, m_held);
  }

  bool UploadRoom::take(uint64_t bytes)
  {
    HeldRoom& room = heldRoom();
    std::lock_guard lock(room.mutex);
    if (m_declared)
    {
      // Stored now, so no longer missing from the free space; the room
      // beside the file part stays held until the end.
      const uint64_t used = std::min(bytes, m_held);
      m_held -= used;
      room.held -= std::min(room.held, used);
      return true;
    }
    // Of unknown length: these bytes and as many beside them must fit; the
    // ones beside them stay held.
    const auto free = temporaryFolderFreeBytes();
    if (free && twice(bytes) > (*free > room.held ? *free - room.held : 0))
      return false;
    m_held += bytes;
    room.held += bytes;
    return true;
  }

  std::optional<Error> reserveUploadRoom(Exchange& x, std::optional<uint64_t> length)
  {
    auto room = UploadRoom::reserve(length);
    if (!room)
      return std::move(room.error());
    x.room = std::move(*room);
    return std::nullopt;
  }

  Error uploadTooLarge(BodyKind kind, uint64_t limit)
  {
    return makeError(ErrorKind::PayloadTooLarge, "The request %v is larger than %v bytes",
                     kind == BodyKind::Multipart ? "upload" : "body", limit);
  }

  std::optional<Error> takeUploadPiece(HttpServer::D& server, Exchange& x, uint64_t limit, const char* data,
                                       size_t size)
  {
    x.bodyBytes += size;
    if (x.bodyBytes > limit)
      return uploadTooLarge(BodyKind::Multipart, limit);
    if (!countSpooled(server, x, size))
      return makeError(ErrorKind::PayloadTooLarge, "The uploads in progress of this caller are larger than %v bytes",
                       x.settings->MaxUploadBytes);
    if (x.room && !x.room->take(size))
      return makeError(ErrorKind::InsufficientStorage, "No temporary space is left for the upload");
    if (!x.bodyFile)
      return x.handler->parser()->takeBodyPiece(data, size);
    if (x.bodyFile->append(data, size))
      return std::nullopt;
    const int reason = errno;
    if (reason == ENOSPC || reason == EDQUOT)
      return makeError(ErrorKind::InsufficientStorage, "No temporary space is left for the upload");
    server.logger.logError("HttpServer::readBody # can't write the upload file: %v", std::strerror(reason));
    return makeError(ErrorKind::InternalServerError, "Can't store the upload");
  }

  std::string spoolCallerOf(const Request& request, std::string_view peer)
  {
    const auto token = getAuthToken(request);
    return token ? "token " + *token : "address " + std::string(peer.substr(0, peer.rfind(':')));
  }

  bool Session::startUploadCheck(BodyKind kind, uint64_t limit)
  {
    Exchange& x = *m_exchange;
    auto started = callUploadCheck(*m_server, x);
    if (!started)
      return false;
    if (!*started)
    {
      endRequest(std::move(started->error()));
      return true;
    }
    x.checkQueue = std::move(**started);
    x.checkWaker = std::make_shared<Waker>([weak = weak_from_this(), strand = m_strand, kind, limit] {
      asio::post(strand, [weak, kind, limit] {
        if (auto self = weak.lock())
          self->takeUploadCheckAnswer(kind, limit);
      });
    });
    x.checkQueue->setNotify([waker = x.checkWaker] { (*waker)(); });
    // The REST side answers every check; should it not, the request does
    // not wait without end.
    m_readTimer.expires_after(TransferTimeout);
    m_readTimer.async_wait(asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
      if (!ec)
        self->uploadCheckTimedOut();
    }));
    // The answer may be there already.
    takeUploadCheckAnswer(kind, limit);
    return true;
  }

  void Session::takeUploadCheckAnswer(BodyKind kind, uint64_t limit)
  {
    Exchange* x = m_exchange.get();
    if (!x || x->ended || !x->checkQueue)
      return;
    std::optional<interop::Answer> answer = x->checkQueue->tryPop();
    if (!answer && !x->checkQueue->finished())
      return;
    endUploadCheck();
    // A refused upload is answered without its body, which is never read:
    // the connection closes after the answer, as after an early 413.
    std::optional<Error> refusal = uploadCheckRefusal(answer, *x, logger());
    if (refusal)
    {
      m_closeAfterRequest = true;
      return endRequest(std::move(*refusal));
    }
    readCheckedBody(kind, limit);
  }

  void Session::uploadCheckTimedOut()
  {
    Exchange* x = m_exchange.get();
    if (!x || x->ended || !x->checkQueue)
      return;
    endUploadCheck();
    m_closeAfterRequest = true;
    endRequest(uploadCheckTimeout(*x, logger()));
  }

  void endUploadCheck(Exchange& x)
  {
    if (x.checkWaker)
      x.checkWaker->disarm();
    if (x.checkQueue)
      x.checkQueue->setNotify(nullptr);
    x.checkWaker.reset();
    x.checkQueue.reset();
  }

  void Session::endUploadCheck()
  {
    http_server::endUploadCheck(*m_exchange);
    m_readTimer.cancel();
  }

  bool countSpooled(HttpServer::D& server, Exchange& x, uint64_t bytes)
  {
    std::lock_guard lock(server.mutex);
    uint64_t& total = server.spooledByCaller[x.spoolCaller];
    if (total + bytes > x.settings->MaxUploadBytes)
    {
      // A refused upload reads no more: what it spooled stops counting at
      // once, so that of two uploads that pass the limit together only one
      // is refused (the other's next block would otherwise still see it).
      total -= std::min(total, x.spooled);
      x.spooled = 0;
      if (total == 0)
        server.spooledByCaller.erase(x.spoolCaller);
      return false;
    }
    total += bytes;
    x.spooled += bytes;
    return true;
  }

  void releaseSpooled(HttpServer::D& server, Exchange& x)
  {
    if (x.spooled == 0)
      return;
    std::lock_guard lock(server.mutex);
    const auto it = server.spooledByCaller.find(x.spoolCaller);
    if (it != server.spooledByCaller.end() && (it->second -= std::min(it->second, x.spooled)) == 0)
      server.spooledByCaller.erase(it);
    x.spooled = 0;
  }
}
