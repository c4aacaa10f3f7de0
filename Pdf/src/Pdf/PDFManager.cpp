// Pdf/PDFManager.cpp - the manager's life cycle, the global PDF lock,
// opening and measuring documents.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFManagerPrivate.hpp>
#include <Pdf/PDFStructureCheck.hpp>

#include <Torvik/io/CacheManager.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/WeakSingleton.hpp>

#include <QtCore/QFile>

#include <atomic>

namespace Pdf
{
  namespace
  {
    constinit Torvik::WeakSingleton<PDFManager> s_instance;

    // 8192 x 8192 pixels (256 MiB at 4 bytes a pixel).
    constexpr int64_t DEFAULT_PIXEL_BUDGET = int64_t(1) << 26;
    std::atomic<int64_t> s_pixelBudget{DEFAULT_PIXEL_BUDGET};
  }

  class PDFManager::D
  {
  public:
    std::shared_ptr<Torvik::CacheManager> cacheManager;
    QString defaultCachePath;
  };

  // The engine starts itself on first use and has no call to end it, so the
  // manager's life cycle only keeps the cache manager and the default folder.
  PDFManager::PDFManager() : m_d(std::make_unique<D>())
  {
    m_d->cacheManager = Torvik::CacheManager::instance();
    m_d->defaultCachePath = m_d->cacheManager->createCacheDir(QStringLiteral("pdfs"));
  }

  PDFManager::~PDFManager() = default;

  std::shared_ptr<PDFManager> PDFManager::instance()
  {
    return s_instance.instance([] { return std::shared_ptr<PDFManager>(new PDFManager()); });
  }

  std::weak_ptr<PDFManager> PDFManager::weakInstance() { return s_instance.weakInstance(); }

  const QString& PDFManager::defaultCachePath() const { return m_d->defaultCachePath; }

  void PDFManager::setDefaultCachePath(const QString& path) { m_d->defaultCachePath = path; }

  void PDFManager::setPixelBudget(int64_t pixels) { s_pixelBudget.store(pixels, std::memory_order_relaxed); }

  int64_t PDFManager::pixelBudget() { return s_pixelBudget.load(std::memory_order_relaxed); }

  Async::Future<int> PDFManager::queryPageCount(const QString& path)
  {
    return detail::runLocked<int>([path] { return detail::countPages(path); });
  }

  Async::Future<Geomi::SizeT<float>> PDFManager::getPageSize(const QString& path, int page)
  {
    return detail::runLocked<Geomi::SizeT<float>>([path, page] { return detail::measurePage(path, page, nullptr); });
  }

  std::expected<std::pair<Geomi::SizeT<float>, int>, QString> PDFManager::pageSizeSync(const QString& path, int page)
  {
    using Result = std::pair<Geomi::SizeT<float>, int>;
    return detail::runLockedSync<Result>([&]() -> std::expected<Result, QString> {
      int pageCount = 0;
      auto size = detail::measurePage(path, page, &pageCount);
      if (!size)
      {
        return std::unexpected(size.error());
      }
      return Result(*size, pageCount);
    });
  }
}

namespace Pdf::detail
{
  Torvik::Mutex& pdfLock()
  {
    // Leaked on purpose: background tasks and editing objects may take it
    // while static objects are being destroyed.
    static Torvik::Mutex* const lock = new Torvik::Mutex(false);
    return *lock;
  }

  std::expected<OpenDocument, QString> openDocument(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
    {
      return std::unexpected(QStringLiteral("Could not open document %1: %2.").arg(path, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // The engine is given only documents whose page tree is bounded: it
    // walks a cyclic or very deep tree without end. A file that the check
    // cannot read is not given to it either; besides the risk, each load
    // that fails in the engine keeps some of its memory for good.
    const PDFStructureCheck::Result checked = PDFStructureCheck::check(bytes.constData(), size_t(bytes.size()));
    if (checked.verdict == PDFStructureCheck::Verdict::Unreadable)
    {
      Torvik::Trace::debug("PDFManager::openDocument # %s is not readable as a PDF document: %s", qUtf8Printable(path),
                           checked.reason.c_str());
      return std::unexpected(QStringLiteral("Could not open document %1 [1].").arg(path));
    }
    if (checked.verdict == PDFStructureCheck::Verdict::Refused)
    {
      Torvik::Trace::warning("PDFManager::openDocument # refused %s: %s", qUtf8Printable(path), checked.reason.c_str());
      return std::unexpected(
        QStringLiteral("Could not open document %1: %2.").arg(path, QString::fromStdString(checked.reason)));
    }
    OpenDocument open;
    open.bytes = std::make_unique<QBuffer>();
    open.bytes->setData(bytes);
    open.bytes->open(QIODevice::ReadOnly);
    open.document = std::make_unique<QPdfDocument>();
    // A buffer is a random-access device: the engine loads it at once,
    // without an event loop.
    open.document->load(open.bytes.get());
    if (open.document->status() != QPdfDocument::Ready)
    {
      return std::unexpected(QStringLiteral("Could not open document %1 [1].").arg(path));
    }
    return open;
  }

  QString pageOpenError(int page, const QString& path)
  {
    return QStringLiteral("Could not open requested page %1 from %2.").arg(page).arg(path);
  }

  std::expected<int, QString> countPages(const QString& path)
  {
    auto open = openDocument(path);
    if (!open)
    {
      return std::unexpected(open.error());
    }
    return open->document->pageCount();
  }

  std::expected<Geomi::SizeT<float>, QString> measurePage(const QString& path, int page, int* pageCount)
  {
    auto open = openDocument(path);
    if (!open)
    {
      return std::unexpected(open.error());
    }
    const int count = open->document->pageCount();
    if (pageCount)
    {
      *pageCount = count;
    }
    if (page < 0 || page >= count)
    {
      return std::unexpected(pageOpenError(page, path));
    }
    // The engine answers (-1, -1) for a page it cannot load.
    const QSizeF size = open->document->pageSize(page);
    if (size.width() < 0 || size.height() < 0)
    {
      return std::unexpected(pageOpenError(page, path));
    }
    return Geomi::SizeT<float>(float(size.width()), float(size.height()));
  }
}
