// MipmapUploadFuzz.cpp - libFuzzer target over what the server decodes of an
// uploaded asset: the mipmap service's scan (image header or PDF page size),
// its bounded image decode and its PDF page render, on the input written as
// an asset file. A hostile file may fail its own asset; it must never crash,
// read or write outside its buffers, or outgrow the pixel bound set here.
//
// The decodes run in the upload reader processes, which the service counts
// as limit failures whatever ends them. So the readers get checker options
// of their own: every report of the address and undefined-behaviour checkers
// (a fault, or a crash by SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, which
// the checker reports too) goes to a file of this run, and an allocation
// beyond the reader's limit fails as it does in the product (the reader ends
// with its out-of-memory status). After each input a report file is a
// finding, printed with the input; the reader's limits (its processor
// seconds, its memory, the deadline's kill) leave none.
#include "FuzzSupport.hpp"

#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/Future.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <chrono>
#include <memory>

namespace
{
  QString s_path;
  // Kept to the end of the process and never destroyed: at exit Qt's own
  // globals (the SQL connection registry of the PDF library's cache) are
  // already gone when static destructors would run.
  Tandel::ServerMipmapHandler* s_handler = nullptr;
  uint64_t s_round = 0;
  QString s_reports;

  /// Appends `options` to the checker options in the environment, which the
  /// reader processes inherit (this process read its own at start).
  void addReaderOptions(const char* variable, const QByteArray& options)
  {
    const QByteArray current = qgetenv(variable);
    qputenv(variable, current.isEmpty() ? options : current + ':' + options);
  }

  /// A checker report of a reader process is a finding.
  void checkReaderReports()
  {
    const QDir folder(s_reports);
    const QStringList reports = folder.entryList(QDir::Files);
    if (reports.isEmpty())
      return;
    QString text;
    for (const QString& name : reports)
    {
      QFile file(folder.filePath(name));
      if (file.open(QIODevice::ReadOnly))
        text += QString::fromUtf8(file.readAll());
    }
    ZorvFuzz::finding("MipmapUploadFuzz", QStringLiteral("an upload reader ended by a fault:\n%1").arg(text));
  }

  /// Waits for the request; a failed asset is an expected answer.
  template <typename T>
  bool settle(Async::Future<T>&& future)
  {
    // The PDF time limit below is far shorter: an answer that does not come
    // means a worker is held for good.
    future.wait(std::chrono::seconds(60));
    if (!future.isReady())
      ZorvFuzz::finding("MipmapUploadFuzz", QStringLiteral("a request did not answer within 60 s"));
    try
    {
      (void)std::move(future).get();
      return true;
    }
    catch (const std::exception&)
    {
      return false;
    }
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  ZorvFuzz::startBackgroundThreads();
  s_reports = ZorvFuzz::scratchFolder() + QStringLiteral("/reader-reports");
  QDir().mkpath(s_reports);
  const QByteArray log = "log_path=" + QFile::encodeName(s_reports) + "/report";
  addReaderOptions("ASAN_OPTIONS", log + ":handle_abort=1:handle_sigill=1:allocator_may_return_null=1:detect_leaks=0");
  addReaderOptions("UBSAN_OPTIONS", log);
  s_path = ZorvFuzz::scratchFolder() + QStringLiteral("/upload");
  s_handler = new Tandel::ServerMipmapHandler(ZorvFuzz::scratchFolder() + QStringLiteral("/mipmaps"), uint64_t(1) << 30,
                                              256, QSet<QByteArray>());
  auto limits = s_handler->limits();
  // 2048 x 2048 pixels at most, so one input's decode stays small.
  limits.maxPixels = uint64_t(2048) * 2048;
  limits.failureMemory = std::chrono::milliseconds(0);
  limits.pdfTime = std::chrono::seconds(20);
  s_handler->setLimits(limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (!ZorvFuzz::writeFile(s_path, ZorvFuzz::bytesOf(data, size)))
    ZorvFuzz::finding("MipmapUploadFuzz", QStringLiteral("cannot write the input file"));
  // A key of its own per input, so nothing is answered from earlier inputs.
  const QByteArray hash =
    QCryptographicHash::hash(QByteArray::number(qulonglong(s_round++)), QCryptographicHash::Sha256);
  for (uint32_t page = 0; page < 2; ++page)
  {
    auto info = s_handler->mipmapInfo(s_path, hash, page);
    if (!settle(std::move(info)))
      break;
    (void)settle(s_handler->mipmapLevel(s_path, hash, page, 0));
  }
  s_handler->deleteAssets({hash});
  checkReaderReports();
  return 0;
}
