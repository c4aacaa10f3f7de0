// UploadReaderFuzz.cpp - libFuzzer target over the upload reader's request
// handling, in process: `Pdf::UploadReaderWorker::run` serves one end of a
// socket pair on a thread of its own, and the target plays the server on the
// other end, as `Pdf::UploadReaderPool` does: requests with the input's file
// attached (as a memory file, a pipe, a file on disk or a folder), the
// reader's answers read back, their rows files mapped through the server's
// checks (`mapSharedRows`) and read to their last byte, and the files of
// dropped images named in the next request. Malformed frames (a wrong magic
// number, a name beyond the longest, no descriptor, a header or a name cut
// short) must end the reader's loop without an answer. The last byte's
// control also makes one hostile rows file of its own, of a size and seals
// the input picks, which the server's checks must refuse unless it is sealed
// and of exactly the answer's size.
//
// Input: byte 0 gives the number of requests (1 to 4), then 8 control bytes
// per request, then the file (the same for every request, as the server
// measures a file, then decodes it):
//   0: the work (1 to 5 as UploadReaderWork, any other value as it stands)
//   1: bits 0-2 the frame (0-3 whole, 4 wrong magic, 5 name too long, 6 no
//      descriptor, 7 cut short), bits 3-4 the descriptor (memory file, pipe,
//      file on disk, folder), bit 5 keeps the image while the next requests
//      run (its pixels must not change meanwhile), bit 6 names a file the
//      reader never gave out among the released ones
//   2: the page; 3, 4: the target size of a render (in units of 16 pixels);
//   5: the pixel bound (a table below); 6: the name's length; 7: where a cut
//      frame ends, and the hostile rows file's form
//
// Findings: any crash or sanitizer report in the reader or in the server's
// checks; an answer that is not a well-formed frame, rows beyond the
// request's pixel bound or in a file the server's checks refuse, the pixels
// of a kept image changed by a later request, an answer to a malformed
// frame, a reader that stops answering, and a hostile rows file that the
// checks take although it could shrink under the mapping.
#include "FuzzSupport.hpp"

#include <Pdf/UploadReaderProtocol.hpp>
#include <Pdf/UploadReaderWorker.hpp>

#include <QtCore/QDir>
#include <QtGui/QImage>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{
  const char* const TARGET = "UploadReaderFuzz";
  namespace detail = Pdf::detail;
  using detail::UploadReaderAnswer;
  using detail::UploadReaderRequest;
  using detail::UploadReaderStatus;
  using detail::UploadReaderWork;

  /// Pixel bounds a request may carry; a decode stays small at the largest.
  constexpr uint64_t s_pixelBounds[] = {1, 3, 64, 4096, 65536, 300 * 200, 1 << 20, 1 << 22};

  constexpr size_t s_controlBytes = 8;

  QString s_diskFile;

  /// The reader on a thread of its own over one end of a socket pair.
  class Session
  {
  public:
    Session()
    {
      int pair[2] = {-1, -1};
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        ZorvFuzz::finding(TARGET, QStringLiteral("no socket pair: %1").arg(QString::fromUtf8(std::strerror(errno))));
      server = pair[0];
      const int reader = pair[1];
      thread = std::thread([reader] {
        (void)Pdf::UploadReaderWorker::run(reader, 0);
        ::close(reader);
      });
      UploadReaderAnswer greeting;
      if (!detail::receiveAll(server, &greeting, sizeof(greeting), deadline()) ||
          greeting.magic != detail::s_uploadReaderMagic)
        ZorvFuzz::finding(TARGET, QStringLiteral("the reader did not greet"));
    }
    ~Session() { end(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Closes the server's end; the reader's loop ends with it.
    void end()
    {
      if (server >= 0)
        ::close(server);
      server = -1;
      if (thread.joinable())
        thread.join();
    }

    static std::chrono::steady_clock::time_point deadline()
    {
      return std::chrono::steady_clock::now() + std::chrono::seconds(60);
    }

    int server = -1;
    std::thread thread;
  };

  /// The numbers of the reader's rows files whose images were dropped, to
  /// be named in the next request; filled by the images' release.
  struct Released
  {
    std::vector<uint32_t> ids;
  };

  struct Held
  {
    QImage image;
    uint64_t sum = 0;
  };

  /// Every byte of the image's rows, summed: reading them all proves the
  /// mapping holds them.
  uint64_t sumOf(const QImage& image)
  {
    uint64_t sum = 0;
    const qsizetype bytes = image.bytesPerLine();
    for (int y = 0; y < image.height(); ++y)
    {
      const uchar* row = image.constScanLine(y);
      for (qsizetype x = 0; x < bytes; ++x)
        sum = sum * 31 + row[x];
    }
    return sum;
  }

  /// A memory file holding `bytes`.
  int memoryFileOf(const QByteArray& bytes, unsigned flags = MFD_CLOEXEC)
  {
    const int file = ::memfd_create("upload", flags);
    if (file < 0 || ::write(file, bytes.constData(), size_t(bytes.size())) != ssize_t(bytes.size()))
      ZorvFuzz::finding(TARGET, QStringLiteral("no memory file for the input"));
    return file;
  }

  /// The file attached to a request, in the form the control byte picks.
  int descriptorOf(const QByteArray& file, unsigned form)
  {
    switch (form)
    {
    case 0:
      return memoryFileOf(file);
    case 1:
    {
      // A pipe large enough for the whole input, written and closed before
      // the reader takes its bytes into a memory file of its own.
      int pipe[2] = {-1, -1};
      if (::pipe2(pipe, O_CLOEXEC) != 0)
        ZorvFuzz::finding(TARGET, QStringLiteral("no pipe"));
      (void)::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
      if (::write(pipe[1], file.constData(), size_t(file.size())) != ssize_t(file.size()))
        ZorvFuzz::finding(TARGET, QStringLiteral("the input does not fit into a pipe"));
      ::close(pipe[1]);
      return pipe[0];
    }
    case 2:
    {
      if (!ZorvFuzz::writeFile(s_diskFile, file))
        ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the input file"));
      return ::open(QFile::encodeName(s_diskFile).constData(), O_RDONLY | O_CLOEXEC);
    }
    default:
      return ::open(QFile::encodeName(ZorvFuzz::scratchFolder()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }

  /// The server's side of one request. False once the reader's loop ended
  /// (after a malformed frame, as it must).
  bool exchange(Session& session, const uint8_t* control, const QByteArray& file, Released& released,
                std::vector<Held>& held, const std::shared_ptr<detail::RowsMappings>& mappings)
  {
    const unsigned frame = control[1] & 7;
    UploadReaderRequest request;
    request.work = UploadReaderWork(control[0]);
    request.page = control[2] & 7;
    request.targetWidth = int(control[3]) * 16 - 64;
    request.targetHeight = int(control[4]) * 16 - 64;
    request.background = 0xff000000u | (uint32_t(control[6]) << 16) | control[7];
    request.maxPixels = s_pixelBounds[control[5] % std::size(s_pixelBounds)];
    // Never a processor limit: it would be this process's.
    request.cpuSeconds = 0;
    const QByteArray name = "upload-" + QByteArray(control[6] % 40, 'n') + ".png";
    request.nameLength = uint32_t(name.size());
    const size_t count = std::min<size_t>(released.ids.size(), detail::s_uploadReaderMaxReleased - 1);
    std::copy(released.ids.begin(), released.ids.begin() + qsizetype(count), request.released);
    request.releasedCount = uint32_t(count);
    released.ids.erase(released.ids.begin(), released.ids.begin() + qsizetype(count));
    if (control[1] & 64)
      request.released[request.releasedCount++] = 0x7fff0000u + control[7];
    if (frame == 4)
      request.magic ^= 1;
    if (frame == 5)
      request.nameLength = detail::s_uploadReaderMaxText + 1 + control[7];

    const int descriptor = frame == 6 ? -1 : descriptorOf(file, (control[1] >> 3) & 3);
    bool sent = true;
    if (frame == 7)
    {
      // The frame ends inside the header or inside the name.
      const size_t cut = control[7] % (sizeof(request) + size_t(name.size()));
      const QByteArray whole = QByteArray(reinterpret_cast<const char*>(&request), int(sizeof(request))) + name;
      sent = detail::sendAll(session.server, whole.constData(), cut, descriptor);
      ::shutdown(session.server, SHUT_WR);
    }
    else
    {
      sent = detail::sendAll(session.server, &request, sizeof(request), descriptor) &&
             (frame == 5 || detail::sendAll(session.server, name.constData(), size_t(name.size())));
    }
    if (descriptor >= 0)
      ::close(descriptor);
    // A reader that refused a malformed header may have closed its end
    // before the rest of the frame went out.
    if (!sent && frame < 4)
      ZorvFuzz::finding(TARGET, QStringLiteral("the reader stopped reading its socket"));

    UploadReaderAnswer answer;
    int rows = -1;
    const bool received = detail::receiveAll(session.server, &answer, sizeof(answer), Session::deadline(), &rows);
    const bool malformed = frame >= 4;
    if (malformed)
    {
      if (received)
        ZorvFuzz::finding(TARGET, QStringLiteral("the reader answered a malformed frame (%1)").arg(frame));
      return false;
    }
    if (!received)
      ZorvFuzz::finding(TARGET, QStringLiteral("the reader gave no answer to a whole request"));
    const auto closeRows = [&rows] {
      if (rows >= 0)
        ::close(rows);
      rows = -1;
    };
    if (answer.magic != detail::s_uploadReaderMagic || answer.textLength > detail::s_uploadReaderMaxText ||
        (answer.status != UploadReaderStatus::Done && answer.status != UploadReaderStatus::Refused))
      ZorvFuzz::finding(TARGET, QStringLiteral("a malformed answer header"));
    QByteArray text(int(answer.textLength), Qt::Uninitialized);
    if (!detail::receiveAll(session.server, text.data(), size_t(text.size()), Session::deadline()))
      ZorvFuzz::finding(TARGET, QStringLiteral("the answer's text was cut short"));
    if (answer.status == UploadReaderStatus::Refused || !answer.hasRows)
    {
      if (rows >= 0)
        ZorvFuzz::finding(TARGET, QStringLiteral("a rows file came with an answer without rows"));
      return true;
    }
    if (request.work != UploadReaderWork::DecodeImage && request.work != UploadReaderWork::RenderPdfPage)
      ZorvFuzz::finding(TARGET, QStringLiteral("rows came with the answer of work %1").arg(uint32_t(request.work)));
    if (rows < 0 || answer.width <= 0 || answer.height <= 0)
      ZorvFuzz::finding(
        TARGET, QStringLiteral("an answer with rows of %1 x %2 and no file").arg(answer.width).arg(answer.height));
    // The pool's own bound: rows beyond the request's pixels are refused.
    if (request.maxPixels > 0 && uint64_t(answer.width) * uint64_t(answer.height) > request.maxPixels)
      ZorvFuzz::finding(TARGET, QStringLiteral("rows of %1 x %2 beyond the bound of %3 pixels")
                                  .arg(answer.width)
                                  .arg(answer.height)
                                  .arg(request.maxPixels));
    QImage image = detail::mapSharedRows(
      rows, answer.width, answer.height, answer.bytesPerLine, QImage::Format(answer.format),
      [&released, id = answer.rowsId] { released.ids.push_back(id); }, mappings);
    closeRows();
    if (image.isNull())
      ZorvFuzz::finding(TARGET, QStringLiteral("the server's checks refused the reader's rows (%1 x %2, format %3)")
                                  .arg(answer.width)
                                  .arg(answer.height)
                                  .arg(answer.format));
    const uint64_t sum = sumOf(image);
    if (control[1] & 32)
      held.push_back(Held{std::move(image), sum});
    return true;
  }

  /// A rows file that a hostile reader could send: of the answer's size or
  /// one byte off, sealed or not; the checks must take it only when it is a
  /// memory file sealed against every change and of exactly that size, and
  /// a file they take must then be readable to its end.
  void hostileRows(uint8_t form, const std::shared_ptr<detail::RowsMappings>& mappings)
  {
    const int width = 1 + (form & 7);
    const int height = 1 + ((form >> 3) & 3);
    const QImage::Format format = (form & 32) ? QImage::Format_RGB888 : QImage::Format_ARGB32;
    const uint64_t stride = detail::rowStride(format, width);
    const int sizeForm = (form >> 6) & 3; // exact, one short, one more, none
    const uint64_t bytes = stride * uint64_t(height) - (sizeForm == 1 ? 1 : 0) + (sizeForm == 2 ? 1 : 0);
    const QByteArray content(sizeForm == 3 ? 0 : int(bytes), '\x5a');
    // Sealed against every change, against all but shrinking or growing,
    // or a file on disk, which has no seals.
    const int sealForm = (form >> 1) & 3;
    int file = -1;
    int seals = 0;
    if (sealForm == 3)
    {
      if (!ZorvFuzz::writeFile(s_diskFile, content))
        ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the rows file"));
      file = ::open(QFile::encodeName(s_diskFile).constData(), O_RDWR | O_CLOEXEC);
    }
    else
    {
      file = memoryFileOf(content, MFD_CLOEXEC | MFD_ALLOW_SEALING);
      seals = (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW) & ~(sealForm == 1 ? F_SEAL_SHRINK : 0) &
              ~(sealForm == 2 ? F_SEAL_GROW : 0);
      (void)::fcntl(file, F_ADD_SEALS, seals);
    }
    const bool sound = sizeForm == 0 && sealForm == 0;
    {
      const QImage image = detail::mapSharedRows(file, width, height, stride, format, {}, mappings);
      if (!image.isNull() && !sound)
        ZorvFuzz::finding(TARGET, QStringLiteral("the checks took a rows file of %1 bytes, seals %2, for %3 x %4")
                                    .arg(bytes)
                                    .arg(seals)
                                    .arg(width)
                                    .arg(height));
      if (sound && image.isNull())
        ZorvFuzz::finding(TARGET, QStringLiteral("the checks refused a sound rows file"));
      if (!image.isNull())
      {
        (void)sumOf(image);
        if (::ftruncate(file, 0) == 0)
          ZorvFuzz::finding(TARGET, QStringLiteral("a mapped rows file could shrink"));
      }
    }
    ::close(file);
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  s_diskFile = ZorvFuzz::scratchFolder() + QStringLiteral("/upload");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const size_t requests = 1 + (data[0] & 3);
  if (size < 1 + requests * s_controlBytes)
    return 0;
  const uint8_t* control = data + 1;
  const QByteArray file = ZorvFuzz::bytesOf(control + requests * s_controlBytes, size - 1 - requests * s_controlBytes);
  Released released;
  auto mappings = detail::makeRowsMappings();
  std::vector<Held> held;
  {
    Session session;
    for (size_t i = 0; i < requests; ++i)
    {
      const bool open = exchange(session, control + i * s_controlBytes, file, released, held, mappings);
      for (const Held& kept : held)
      {
        if (sumOf(kept.image) != kept.sum)
          ZorvFuzz::finding(TARGET, QStringLiteral("a later request wrote into the rows of a kept image"));
      }
      if (!open)
        break;
    }
    held.clear();
    mappings = detail::makeRowsMappings();
    // The files of this input's images go back to the reader, whose files
    // live on into the next input as a reader process's would into its next
    // request; a session that a malformed frame ended gets a fresh one.
    if (!released.ids.empty())
    {
      Session again;
      while (!released.ids.empty())
      {
        const uint8_t measure[s_controlBytes] = {uint8_t(UploadReaderWork::MeasureImage), 0, 0, 0, 0, 0, 0, 0};
        (void)exchange(again, measure, QByteArray(), released, held, mappings);
      }
    }
  }
  hostileRows(data[size - 1], mappings);
  return 0;
}
