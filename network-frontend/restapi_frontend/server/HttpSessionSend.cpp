// restapi_frontend/server/HttpSessionSend.cpp - the sending side of a connection of
// the HTTP server: the queued answers written to the socket one at a time,
// file parts sent with sendfile, the wait for a socket that takes nothing,
// the linger before a close and the write time-out.
#include <restapi_frontend/server/HttpServerPrivate.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/sendfile.h>
#include <unistd.h>

namespace restapi_frontend::http_server
{
  namespace
  {
    // The SIGPIPE a failed sendfile left pending at this thread (blocked
    // there, see HttpServer::start) is taken, so that none is kept for
    // later.
    void dropPendingPipeSignal()
    {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec none{0, 0};
      while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE)
      {
      }
    }
  }

  void Session::pumpSend()
  {
    if (m_writing)
      return;
    if (m_sendQueue.empty())
    {
      if (m_finishing)
        requestDone();
      else if (m_closeAfterSend && !m_exchange)
        close();
      else if (m_exchange && !m_exchange->ended)
        processAnswers();
      return;
    }
    if (!m_socket.is_open())
    {
      // Closed under the request (a shutdown, a time-out): nothing more
      // reaches the client.
      m_sendQueue.clear();
      m_closeAfterRequest = true;
      if (m_exchange && !m_exchange->ended)
        return clientGone();
      return pumpSend();
    }
    SendItem& item = m_sendQueue.front();
    if (item.bytes.empty() && item.length > 0 && !item.chunked)
      return sendFilePart(item);
    if (item.bytes.empty() && item.length > 0)
    {
      // The next block of a file part.
      const size_t block = size_t(std::min<uint64_t>(item.length, FileBlock));
      m_fileBuffer.resize(block);
      size_t got = 0;
      while (got < block)
      {
        const ssize_t n = ::pread(item.file->fd(), m_fileBuffer.data() + got, block - got, off_t(item.offset + got));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        got += size_t(n);
      }
      if (got < block)
      {
        // The file shrank or failed: the answer's length cannot be kept.
        logger().logError("HttpServer::pumpSend # can't read the file being sent: %v",
                          got == 0 && errno ? std::strerror(errno) : "it is shorter than announced");
        m_closeAfterRequest = true;
        m_sendQueue.clear();
        abort();
        return pumpSend();
      }
      item.offset += got;
      item.length -= got;
      if (item.chunked)
      {
        char size[32];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", got);
        item.bytes.assign(size, size_t(n));
        item.bytes.append(m_fileBuffer.data(), got);
        item.bytes.append("\r\n");
      }
      else
        item.bytes.assign(m_fileBuffer.data(), got);
      if (item.length > 0)
      {
        // More blocks follow: keep the rest of the part queued after
        // these bytes.
        SendItem rest{{}, item.file, item.offset, item.length, item.chunked};
        item.file.reset();
        item.length = 0;
        m_sendQueue.insert(m_sendQueue.begin() + 1, std::move(rest));
      }
    }
    else if (item.length > 0)
    {
      // The bytes first, then the file part on its own.
      SendItem rest{{}, item.file, item.offset, item.length, item.chunked};
      item.file.reset();
      item.length = 0;
      m_sendQueue.insert(m_sendQueue.begin() + 1, std::move(rest));
    }
    m_writing = true;
    armWriteTimer();
    // In blocks, so that the deadline is about progress, not about the
    // size of an answer.
    SendItem& front = m_sendQueue.front();
    const size_t block = std::min(front.bytes.size() - front.sent, FileBlock);
    asio::async_write(
      m_socket, asio::buffer(front.bytes.data() + front.sent, block),
      asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec, size_t written) {
        self->m_writing = false;
        self->m_writeTimer.cancel();
        SendItem& done = self->m_sendQueue.front();
        done.sent += written;
        if (ec || done.sent >= done.bytes.size())
          self->m_sendQueue.pop_front();
        if (ec)
        {
          self->m_sendQueue.clear();
          if (self->m_exchange && !self->m_exchange->ended)
            return self->clientGone();
          self->m_closeAfterRequest = true;
        }
        self->pumpSend();
      }));
  }

  void Session::sendFilePart(SendItem& item)
  {
    boost::system::error_code error;
    m_socket.non_blocking(true, error);
    // A bounded turn, so that other connections on this thread go on.
    uint64_t turn = 0;
    while (item.length > 0 && turn < 4 * FileBlock)
    {
      off_t offset = off_t(item.offset);
      const ssize_t sent = ::sendfile(m_socket.native_handle(), item.file->fd(), &offset,
                                      size_t(std::min<uint64_t>(item.length, FileBlock)));
      if (sent > 0)
      {
        item.offset += uint64_t(sent);
        item.length -= uint64_t(sent);
        turn += uint64_t(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR)
        continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return waitWritable();
      if (sent < 0 && errno == EPIPE)
        dropPendingPipeSignal();
      // The file shrank or failed, or the client left: the announced
      // length cannot be kept.
      if (sent == 0)
        logger().logError("HttpServer::sendFilePart # the file being sent is shorter than announced");
      m_sendQueue.clear();
      m_closeAfterRequest = true;
      if (m_exchange && !m_exchange->ended)
        return clientGone();
      abort();
      return pumpSend();
    }
    if (item.length == 0)
      m_sendQueue.pop_front();
    // Yield the thread between turns.
    m_writing = true;
    asio::post(m_strand, [self = shared_from_this()] {
      self->m_writing = false;
      self->pumpSend();
    });
  }

  void Session::waitWritable()
  {
    m_writing = true;
    armWriteTimer();
    m_socket.async_wait(asio::socket_base::wait_write,
                        asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
                          self->m_writing = false;
                          self->m_writeTimer.cancel();
                          if (ec)
                          {
                            self->m_sendQueue.clear();
                            self->m_closeAfterRequest = true;
                            if (self->m_exchange && !self->m_exchange->ended)
                              return self->clientGone();
                          }
                          self->pumpSend();
                        }));
  }

  void Session::lingerThenClose()
  {
    m_lingering = true;
    auto deadline = std::make_shared<asio::steady_timer>(m_strand, std::chrono::seconds(2));
    deadline->async_wait(asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec)
        return;
      boost::system::error_code ignored;
      self->m_socket.close(ignored);
    }));
    lingerRead(std::make_shared<std::array<char, 16384>>(), std::move(deadline), 0);
  }

  void Session::lingerRead(std::shared_ptr<std::array<char, 16384>> block, std::shared_ptr<asio::steady_timer> deadline,
                           uint64_t dropped)
  {
    // At most 8 MiB are read and dropped, within the deadline: a client that
    // keeps sending past that meets the reset after all.
    constexpr uint64_t maxDropped = 8u << 20;
    auto* data = block->data();
    m_socket.async_read_some(asio::buffer(data, block->size()),
                             asio::bind_executor(m_strand, [self = shared_from_this(), block = std::move(block),
                                                            deadline = std::move(deadline),
                                                            dropped](boost::system::error_code ec, size_t n) mutable {
                               if (ec || dropped + n > maxDropped)
                               {
                                 deadline->cancel();
                                 boost::system::error_code ignored;
                                 self->m_socket.close(ignored);
                                 return;
                               }
                               self->lingerRead(std::move(block), std::move(deadline), dropped + n);
                             }));
  }

  void Session::armWriteTimer()
  {
    m_writeTimer.expires_after(TransferTimeout);
    m_writeTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec)
      {
        // The client took nothing for too long.
        boost::system::error_code ignored;
        self->m_socket.close(ignored);
      }
    });
  }

}
