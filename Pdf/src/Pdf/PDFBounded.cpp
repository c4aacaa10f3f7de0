// Pdf/PDFBounded.cpp - page queries and renders of documents from outside,
// within a time limit.
//
// An engine call cannot be interrupted. The bounded forms run it on a thread
// of their own, so that the caller (a worker of the shared scheduler) gets
// its answer, or a failure, within the limit whatever the file does. A
// thread whose engine call overruns keeps the global lock until the call
// ends; the bounded calls after it then fail at their own limits instead of
// waiting, since they only try the lock.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFManagerPrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Pdf
{
  std::expected<std::pair<Geomi::SizeT<float>, int>, QString>
  PDFManager::pageSizeWithin(const QString& path, int page, std::chrono::milliseconds limit)
  {
    using Result = std::pair<Geomi::SizeT<float>, int>;
    return detail::runLockedWithin<Result>(path, limit, [path, page]() -> std::expected<Result, QString> {
      int pageCount = 0;
      auto size = detail::measurePage(path, page, &pageCount);
      if (!size)
      {
        return std::unexpected(size.error());
      }
      return Result(*size, pageCount);
    });
  }

  std::expected<QImage, QString> PDFManager::renderPageWithin(const QString& path, int page,
                                                              const Geomi::SizeT<int>& target, unsigned int background,
                                                              std::chrono::milliseconds limit)
  {
    return detail::runLockedWithin<QImage>(path, limit, [path, page, target, background] {
      return detail::renderPageImage(path, page, target, background);
    });
  }
}

namespace Pdf::detail
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    // How often a bounded call tries the lock while somebody else holds it.
    constexpr std::chrono::milliseconds s_lockRetry{2};

    struct Shared
    {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      bool ran = false;
    };
  }

  std::optional<QString> runWithin(const QString& path, std::chrono::milliseconds limit, std::function<void()> work)
  {
    if (limit.count() <= 0)
    {
      Torvik::Guard guard(pdfLock());
      work();
      return std::nullopt;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, deadline, work = std::move(work), manager = PDFManager::weakInstance().lock()] {
      bool locked = pdfLock().tryLock();
      while (!locked && Clock::now() < deadline)
      {
        std::this_thread::sleep_for(s_lockRetry);
        locked = pdfLock().tryLock();
      }
      if (locked)
      {
        Torvik::Guard guard(pdfLock(), Torvik::Guard::AdoptLock{});
        work();
      }
      std::lock_guard lock(shared->mutex);
      shared->ran = locked;
      shared->finished = true;
      shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    // A little beyond the deadline, so that work which could not take the
    // lock in time reports that rather than an overrun.
    const bool finished =
      shared->done.wait_until(lock, deadline + std::chrono::milliseconds(200), [&] { return shared->finished; });
    if (!finished)
    {
      lock.unlock();
      worker.detach();
      Torvik::Trace::warning("PDFManager::runWithin # %s took longer than %lld ms; its engine call is left to end",
                             qUtf8Printable(path), static_cast<long long>(limit.count()));
      return QStringLiteral("Reading %1 took longer than %2 ms.").arg(path).arg(limit.count());
    }
    const bool ran = shared->ran;
    lock.unlock();
    worker.join();
    if (!ran)
    {
      return QStringLiteral("The PDF engine was busy for longer than %2 ms; %1 was not read.")
        .arg(path)
        .arg(limit.count());
    }
    return std::nullopt;
  }
}
