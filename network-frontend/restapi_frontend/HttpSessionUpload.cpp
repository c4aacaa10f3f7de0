// restapi_frontend/HttpSessionUpload.cpp - the admission of a connection's
// multipart uploads: the REST implementation's check of the caller and the
// canvas before a byte of the body is read, and the bytes each caller's
// uploads in progress have spooled, bounded by the upload limit.
#include <restapi_frontend/HttpServerPrivate.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>

namespace restapi_frontend::http_server
{
  bool Session::startUploadCheck(BodyKind kind, uint64_t limit)
  {
    Exchange& x = *m_exchange;
    std::optional<interop::ApiCall> call = x.handler->uploadCheck(x.request);
    if (!call || !m_server->intf.offers(interop::Operation::CheckUpload))
      return false;
    const auto client = clientAddress();
    if (!client)
    {
      endRequest(client.error());
      return true;
    }
    if (callHoldsZero(*call))
    {
      endRequest(makeError(ErrorKind::BadRequest, "The request holds a zero byte"));
      return true;
    }
    auto result = m_server->intf.call(*call, *client);
    if (!result.queue)
    {
      endRequest(makeError(ErrorKind::ServiceUnavailable, "The REST API is not running"));
      return true;
    }
    x.checkQueue = std::move(result.queue);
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
    std::optional<Error> refusal;
    const auto* status = answer ? std::get_if<interop::Status>(&*answer) : nullptr;
    if (!answer)
      refusal = makeError(ErrorKind::ServiceUnavailable, "The REST API is not running");
    else if (!status)
    {
      logger().logError("HttpServer::takeUploadCheckAnswer # the upload check of %v was answered with data",
                        x->request.remoteAddr);
      refusal = makeError(ErrorKind::InternalServerError, "The upload could not be checked");
    }
    else
      refusal = statusToError(*status);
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
    logger().logWarning("HttpServer::uploadCheckTimedOut # the upload check of %v was not answered within %v s",
                        x->request.remoteAddr, TransferTimeout.count());
    endRequest(makeError(ErrorKind::ServiceUnavailable, "The upload could not be checked in time"));
  }

  void Session::endUploadCheck()
  {
    Exchange& x = *m_exchange;
    if (x.checkWaker)
      x.checkWaker->disarm();
    if (x.checkQueue)
      x.checkQueue->setNotify(nullptr);
    x.checkWaker.reset();
    x.checkQueue.reset();
    m_readTimer.cancel();
  }

  bool Session::countSpooled(uint64_t bytes)
  {
    Exchange& x = *m_exchange;
    std::lock_guard lock(m_server->mutex);
    uint64_t& total = m_server->spooledByCaller[x.spoolCaller];
    if (total + bytes > x.settings->MaxUploadBytes)
    {
      // A refused upload reads no more: what it spooled stops counting at
      // once, so that of two uploads that pass the limit together only one
      // is refused (the other's next block would otherwise still see it).
      total -= std::min(total, x.spooled);
      x.spooled = 0;
      if (total == 0)
        m_server->spooledByCaller.erase(x.spoolCaller);
      return false;
    }
    total += bytes;
    x.spooled += bytes;
    return true;
  }

  void Session::releaseSpooled()
  {
    Exchange& x = *m_exchange;
    if (x.spooled == 0)
      return;
    std::lock_guard lock(m_server->mutex);
    const auto it = m_server->spooledByCaller.find(x.spoolCaller);
    if (it != m_server->spooledByCaller.end() && (it->second -= std::min(it->second, x.spooled)) == 0)
      m_server->spooledByCaller.erase(it);
    x.spooled = 0;
  }
}
