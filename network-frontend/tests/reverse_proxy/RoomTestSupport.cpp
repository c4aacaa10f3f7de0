/*
 * Runs a small HTTP server on a loopback port for the room tests and records the events that room
 * clients receive. One thread accepts connections and gives each its own worker, which reads the
 * request head, answers it and, on status 200, holds the chunked stream open. Tests steer later
 * answers through the setters and write into open streams with push(). One mutex guards the
 * settings, the records and the descriptor sets that these threads share.
 */
#include "reverse_proxy/RoomTestSupport.hpp"

#include <restapi_frontend/base/JsonText.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace RoomTest
{
  namespace
  {
    // Loops because send() may take only part of the bytes; MSG_NOSIGNAL turns a closed peer into
    // a false return instead of a SIGPIPE that would end the process.
    bool roomSendAll(int fd, const std::string& bytes)
    {
      size_t done = 0;
      while (done < bytes.size())
      {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
          return false;
        done += size_t(n);
      }
      return true;
    }

    // The size is in hex and leaves out the trailing CR LF: "[]\n" becomes "3\r\n[]\n\r\n". Empty
    // input gives "0\r\n\r\n", which ends a chunked body.
    std::string roomChunk(const std::string& bytes)
    {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return size + bytes + "\r\n";
    }
  }

  NdjsonBackend::NdjsonBackend()
  {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0)
      throw std::runtime_error("NdjsonBackend: cannot listen on 127.0.0.1");
    // The port was left at zero, so the kernel picked a free one; getsockname() reads it back.
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
  }

  NdjsonBackend::~NdjsonBackend()
  {
    m_stopping = true;
    ::shutdown(m_listen, SHUT_RDWR);
    // The acceptor is joined first, so m_workers can no longer grow. The lock is dropped before
    // the workers are joined, since serve() needs it to finish.
    m_acceptor.join();
    {
      std::lock_guard lock(m_mutex);
      for (int fd : m_all)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : m_workers)
      worker.join();
    ::close(m_listen);
  }

  void NdjsonBackend::setStatus(int status)
  {
    std::lock_guard lock(m_mutex);
    m_status = status;
  }

  void NdjsonBackend::setFirstLine(std::string line)
  {
    std::lock_guard lock(m_mutex);
    m_firstLine = std::move(line);
  }

  void NdjsonBackend::push(const std::string& bytes)
  {
    std::lock_guard lock(m_mutex);
    for (int fd : m_open)
      roomSendAll(fd, roomChunk(bytes));
  }

  std::vector<std::string> NdjsonBackend::heads() const
  {
    std::lock_guard lock(m_mutex);
    return m_heads;
  }

  size_t NdjsonBackend::streamsServed() const
  {
    std::lock_guard lock(m_mutex);
    return m_served;
  }

  size_t NdjsonBackend::openStreams() const
  {
    std::lock_guard lock(m_mutex);
    return m_open.size();
  }

  void NdjsonBackend::acceptLoop()
  {
    while (!m_stopping)
    {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      std::lock_guard lock(m_mutex);
      m_all.insert(fd);
      m_workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void NdjsonBackend::serve(int fd)
  {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos)
    {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      head.append(buffer, size_t(n));
    }
    bool streaming = false;
    {
      // Held through the answer, so push() cannot write to this stream before its header and first
      // line.
      std::lock_guard lock(m_mutex);
      m_heads.push_back(head);
      if (m_status != 200)
        roomSendAll(fd, "HTTP/1.1 " + std::to_string(m_status) +
                          " Refused\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
                          "Connection: close\r\n\r\n{\"message\":\"no access\"}\n");
      else
      {
        streaming = roomSendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" +
                                      roomChunk(m_firstLine));
        if (streaming)
        {
          m_open.insert(fd);
          ++m_served;
        }
      }
    }
    // The stream stays open until the client closes its side.
    while (streaming && ::recv(fd, buffer, sizeof buffer, 0) > 0)
    {
    }
    // The descriptor leaves both sets before it is closed, all under the lock, so push() and the
    // destructor never touch a number the system has reused.
    std::lock_guard lock(m_mutex);
    m_open.erase(fd);
    m_all.erase(fd);
    ::close(fd);
  }

  void RecordingSink::send(const nlohmann::json& event)
  {
    auto text = restapi_frontend::encodeJson(event);
    std::lock_guard lock(m_mutex);
    // An encoding failure is kept as text, so count() still rises and the test shows the reason.
    m_events.push_back(text ? *text : "unencodable: " + text.error());
  }

  std::vector<std::string> RecordingSink::events() const
  {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

  size_t RecordingSink::count() const
  {
    std::lock_guard lock(m_mutex);
    return m_events.size();
  }
}
