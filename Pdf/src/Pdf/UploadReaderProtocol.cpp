// Pdf/UploadReaderProtocol.cpp - sending and receiving the upload reader's
// messages, with a file descriptor beside the first byte of a request or an
// answer, and the memory files that carry an answer's rows.
#include <Pdf/UploadReaderProtocol.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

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

  uint64_t rowStride(QImage::Format format, int width)
  {
    if (!isRowFormat(format) || width <= 0)
      return 0;
    const QPixelFormat pixel = QImage::toPixelFormat(format);
    return (uint64_t(width) * uint64_t(pixel.bitsPerPixel()) + 31) / 32 * 4;
  }

  class RowsMappings
  {
  public:
    RowsMappings() = default;
    RowsMappings(const RowsMappings&) = delete;
    RowsMappings& operator=(const RowsMappings&) = delete;
    ~RowsMappings() { drop(); }

    /// The kept mapping when it is of the file (`device`, `inode`) and of
    /// `length` bytes, taken out; else null, and a kept mapping of another
    /// file is let go.
    void* take(dev_t device, ino_t inode, size_t length)
    {
      std::lock_guard lock(m_mutex);
      void* const address = m_address;
      if (address && m_device == device && m_inode == inode && m_length == length)
      {
        m_address = nullptr;
        return address;
      }
      unmapKept();
      return nullptr;
    }

    /// Keeps the mapping unless one is kept already or it is too large;
    /// false when the caller is to unmap it.
    bool keep(void* address, size_t length, dev_t device, ino_t inode)
    {
      std::lock_guard lock(m_mutex);
      if (m_address || length > s_keptRowsMappingBytes)
        return false;
      m_address = address;
      m_length = length;
      m_device = device;
      m_inode = inode;
      return true;
    }

    void drop()
    {
      std::lock_guard lock(m_mutex);
      unmapKept();
    }

  private:
    void unmapKept()
    {
      if (m_address)
        ::munmap(m_address, m_length);
      m_address = nullptr;
    }

    std::mutex m_mutex;
    void* m_address = nullptr;
    size_t m_length = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
  };

  std::shared_ptr<RowsMappings> makeRowsMappings() { return std::make_shared<RowsMappings>(); }

  namespace
  {
    /// The server's mapping of a rows file, unmapped (or kept) with the last
    /// copy of its image.
    struct Mapping
    {
      void* address = nullptr;
      size_t length = 0;
      std::function<void()> released;
      std::shared_ptr<RowsMappings> kept;
      dev_t device = 0;
      ino_t inode = 0;
    };

    void unmap(void* info)
    {
      auto* mapping = static_cast<Mapping*>(info);
      // Kept before the reader hears of the drop, so that its next image over
      // this file finds the mapping.
      if (!mapping->kept || !mapping->kept->keep(mapping->address, mapping->length, mapping->device, mapping->inode))
        ::munmap(mapping->address, mapping->length);
      if (mapping->released)
        mapping->released();
      delete mapping;
    }

    /// Growing would not harm the server, shrinking would fault it; neither
    /// is allowed, nor any change of the seals.
    constexpr int s_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW;
  }

  uint64_t rowsBytes(int width, int height, QImage::Format format, uint64_t bytesPerLine)
  {
    if (height <= 0 || bytesPerLine == 0 || bytesPerLine != rowStride(format, width) ||
        bytesPerLine > uint64_t(std::numeric_limits<int>::max()))
      return 0;
    const uint64_t bytes = bytesPerLine * uint64_t(height);
    return bytes / uint64_t(height) == bytesPerLine && bytes <= uint64_t(std::numeric_limits<off_t>::max()) ? bytes : 0;
  }

  RowsFile createRowsFile(uint64_t bytes)
  {
    if (bytes == 0 || bytes > uint64_t(std::numeric_limits<off_t>::max()))
      return {};
    const int file = ::memfd_create("upload-rows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0)
      return {};
    // The pages are put in place at once: one call instead of a fault for
    // every page the decoder writes.
    void* address = MAP_FAILED;
    if (::ftruncate(file, off_t(bytes)) == 0 && ::fcntl(file, F_ADD_SEALS, s_seals) == 0)
      address = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, file, 0);
    if (address == MAP_FAILED)
    {
      ::close(file);
      return {};
    }
    return RowsFile{file, static_cast<uchar*>(address), size_t(bytes)};
  }

  void destroyRowsFile(RowsFile& rows)
  {
    if (rows.address)
      ::munmap(rows.address, rows.length);
    if (rows.file >= 0)
      ::close(rows.file);
    rows = RowsFile();
  }

  QImage mapSharedRows(int file, int width, int height, uint64_t bytesPerLine, QImage::Format format,
                       std::function<void()> released, std::shared_ptr<RowsMappings> kept)
  {
    const uint64_t bytes = rowsBytes(width, height, format, bytesPerLine);
    if (bytes == 0 || file < 0)
      return QImage();
    // Only a memory file has seals; one that can still shrink would fault
    // this process when it reads past the new end.
    const int seals = ::fcntl(file, F_GET_SEALS);
    struct stat info = {};
    if (seals < 0 || (seals & s_seals) != s_seals || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
        uint64_t(info.st_size) != bytes)
      return QImage();
    // The same file (its pages are the ones the reader wrote this image
    // into) is seen through the kept mapping as through a new one.
    void* address = kept ? kept->take(info.st_dev, info.st_ino, size_t(bytes)) : nullptr;
    if (!address)
    {
      // Read-only: an image over read-only rows copies them before any
      // change, and the reader's file is never written from here.
      address = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED | MAP_POPULATE, file, 0);
      if (address == MAP_FAILED)
        return QImage();
    }
    auto* mapping = new Mapping{address, size_t(bytes), std::move(released), std::move(kept), info.st_dev, info.st_ino};
    QImage image(static_cast<const uchar*>(address), width, height, qsizetype(bytesPerLine), format, unmap, mapping);
    if (image.isNull())
      unmap(mapping);
    return image;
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
