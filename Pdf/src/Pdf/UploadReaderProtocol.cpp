// Pdf/UploadReaderProtocol.cpp - sending and receiving the upload reader's
// messages, with a file descriptor beside the first byte of a request.
#include <Pdf/UploadReaderProtocol.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Pdf::detail
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    /// Waits until the socket is readable; false at the deadline or on an
    /// error. No deadline waits for ever.
    bool waitReadable(int socket, const std::optional<Clock::time_point>& deadline)
    {
      while (true)
      {
        int timeout = -1;
        if (deadline)
        {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
          if (left <= 0)
            return false;
          timeout = int(std::min<long long>(left, 1 << 30));
        }
        pollfd entry = {};
        entry.fd = socket;
        entry.events = POLLIN;
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0)
          return true;
        if (ready < 0 && errno != EINTR)
          return false;
      }
    }
  }

  bool isRowFormat(QImage::Format format)
  {
    switch (format)
    {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
      return true;
    default:
      return false;
    }
  }

  uint64_t packedRowBytes(QImage::Format format, int width)
  {
    if (!isRowFormat(format) || width <= 0)
      return 0;
    const QPixelFormat pixel = QImage::toPixelFormat(format);
    return uint64_t(width) * (uint64_t(pixel.bitsPerPixel()) / 8);
  }

  bool sendAll(int socket, const void* data, size_t size, int descriptor)
  {
    const char* at = static_cast<const char*>(data);
    bool first = true;
    while (size > 0)
    {
      iovec part = {const_cast<char*>(at), size};
      msghdr message = {};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      if (first && descriptor >= 0)
      {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
      }
      const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
      if (sent < 0)
      {
        if (errno == EINTR)
          continue;
        return false;
      }
      first = false;
      at += sent;
      size -= size_t(sent);
    }
    return true;
  }

  bool receiveAll(int socket, void* data, size_t size, std::optional<Clock::time_point> deadline, int* descriptor)
  {
    if (descriptor)
      *descriptor = -1;
    char* at = static_cast<char*>(data);
    while (size > 0)
    {
      if (!waitReadable(socket, deadline))
        return false;
      iovec part = {at, size};
      msghdr message = {};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
      if (got < 0)
      {
        if (errno == EINTR)
          continue;
        return false;
      }
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
      {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
            header->cmsg_len != CMSG_LEN(sizeof(int)))
          continue;
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header), sizeof(int));
        // Only one descriptor is expected; any further one is closed.
        if (descriptor && *descriptor < 0)
          *descriptor = received;
        else
          ::close(received);
      }
      if (got == 0)
      {
        if (descriptor && *descriptor >= 0)
        {
          ::close(*descriptor);
          *descriptor = -1;
        }
        return false;
      }
      at += got;
      size -= size_t(got);
    }
    return true;
  }
}
