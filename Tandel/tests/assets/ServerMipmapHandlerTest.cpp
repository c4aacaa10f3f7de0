// ServerMipmapHandlerTest.cpp - the mipmap service on images and PDF pages
// made at test time: level sizes and formats (checked with webpinfo), one
// scan and one generation per key under concurrent requests, the request
// states, deletion, destruction mid-task, and hostile files; the memory
// budget of level making (tickets admitted in order within it) and three
// large transparent pictures asked at once made within it, with the bytes of
// Qt's writer for the same decoded and halved pixels.
#include "support/AssetStoreTestSupport.hpp"

#include <TestSupport/HostileFiles.hpp>
#include <TestSupport/ThreadState.hpp>

#include <Tandel/assets/MipmapMemoryBudget.hpp>
#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/FutureException.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Tandel::ServerMipmapHandler;

namespace
{
  template <typename T>
  struct Outcome
  {
    std::optional<T> value;
    /// "invalid_argument", "broken", "runtime_error", or empty with a value.
    std::string kind;
    std::string error;
  };

  template <typename T>
  Outcome<T> settle(Async::Future<T>&& future)
  {
    future.wait(std::chrono::seconds(120));
    Outcome<T> outcome;
    if (!future.isReady())
    {
      outcome.kind = "not ready";
      return outcome;
    }
    auto& result = future.result();
    if (result.hasValue())
    {
      outcome.value = result.value();
      return outcome;
    }
    try
    {
      result.exception().throw_exception();
    }
    catch (const std::invalid_argument& e)
    {
      outcome.kind = "invalid_argument";
      outcome.error = e.what();
    }
    catch (const Async::BrokenPromise& e)
    {
      outcome.kind = "broken";
      outcome.error = e.what();
    }
    catch (const std::runtime_error& e)
    {
      outcome.kind = "runtime_error";
      outcome.error = e.what();
    }
    catch (const std::exception& e)
    {
      outcome.kind = "other";
      outcome.error = e.what();
    }
    return outcome;
  }

  QByteArray hashOf(const QString& name) { return QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256); }

  QImage pattern(int w, int h, QImage::Format format = QImage::Format_RGB32)
  {
    QImage image(w, h, format);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(0, 0, w / 2, h / 2, QColor(200, 30, 30, 255));
    painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(30, 30, 200, 128));
    return image;
  }

  QByteArray readAll(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
  }

  /// Width and height from webpinfo, which also checks the whole file; an
  /// invalid size when it fails.
  QSize webpinfo(const QString& path)
  {
    QProcess process;
    process.start(QStringLiteral("/usr/bin/webpinfo"), {path});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
      return {};
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const auto w = QRegularExpression(QStringLiteral("Width: (\\d+)")).match(out);
    const auto h = QRegularExpression(QStringLiteral("Height: (\\d+)")).match(out);
    if (!w.hasMatch() || !h.hasMatch())
      return {};
    return QSize(w.captured(1).toInt(), h.captured(1).toInt());
  }

  /// Format (told from the content) and size of a level file.
  std::pair<QByteArray, QSize> probe(const QString& path)
  {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return {reader.format(), reader.size()};
  }

  bool run(const QString& program, const QStringList& args)
  {
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  /// A PDF with one page per size (in points), drawn with QPdfWriter.
  void writePdf(const QString& path, const std::vector<QSizeF>& pages)
  {
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(pages.front(), QPageSize::Point));
    QPainter painter(&writer);
    for (size_t i = 0; i < pages.size(); ++i)
    {
      if (i > 0)
      {
        writer.setPageSize(QPageSize(pages[i], QPageSize::Point));
        writer.newPage();
      }
      painter.fillRect(QRectF(10, 10, 100, 50), Qt::blue);
    }
  }

  class MipmapHandlerTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      TandelTest::ensureBackgroundWorkers();
      ASSERT_TRUE(dir.isValid());
      cacheDir = dir.filePath(QStringLiteral("cache"));
      handler = std::make_unique<ServerMipmapHandler>(cacheDir, uint64_t(1) << 32, 2048, QSet<QByteArray>());
    }

    QString file(const QString& name) const { return dir.filePath(name); }

    QString saveImage(const QString& name, const QImage& image, const char* format, int quality = -1)
    {
      const QString path = file(name);
      EXPECT_TRUE(image.save(path, format, quality)) << name.toStdString();
      return path;
    }

    Outcome<ServerMipmapHandler::MipmapInfo> info(const QString& source, const QByteArray& hash, uint32_t page = 0)
    {
      return settle(handler->mipmapInfo(source, hash, page));
    }

    Outcome<QString> level(const QString& source, const QByteArray& hash, uint32_t level, uint32_t page = 0)
    {
      return settle(handler->mipmapLevel(source, hash, page, level));
    }

    QTemporaryDir dir;
    QString cacheDir;
    std::unique_ptr<ServerMipmapHandler> handler;
  };
} // namespace

TEST(ServerMipmapHandler, MaxLevelForSize)
{
  const struct
  {
    QSize size;
    uint32_t level;
  } cases[] = {
    {{1000, 800}, 3},  {{128, 128}, 0},     {{129, 129}, 1}, {{129, 1}, 0}, {{4000, 2}, 1},
    {{1447, 2048}, 4}, {{20000, 10000}, 8}, {{1, 1}, 0},     {{-1, -1}, 0}, {{256, 3}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServerMipmapHandler::maxLevelForSize(c.size), c.level) << c.size.width() << "x" << c.size.height();
}

// Images of several formats: the info, the format and size of every level,
// and webp levels that webpinfo accepts at the expected size.
TEST_F(MipmapHandlerTest, ImageLevels)
{
  struct Case
  {
    const char* name;
    QImage image;
    const char* format;
    /// Expected formats of the levels, level 0 first; "copy" is a byte copy
    /// of the source.
    std::vector<QByteArray> levels;
    uint32_t page = 0;
  };
  const std::vector<Case> cases = {
    {"photo.png", pattern(1000, 800), "png", {"webp", "webp", "webp", "webp"}},
    {"photo.jpg", pattern(1000, 800), "jpg", {"webp", "webp", "webp", "webp"}},
    {"thin.png", pattern(129, 1), "png", {"webp"}},
    {"flat.png", pattern(4000, 2), "png", {"webp", "webp"}},
    {"already.webp", pattern(300, 200), "webp", {"copy", "webp", "webp"}},
    {"wide.png", pattern(16384, 100), "png", {"copy", "webp", "webp", "webp", "webp", "webp", "webp"}},
    {"wide.bmp", pattern(16384, 100), "bmp", {"jpeg", "webp", "webp", "webp", "webp", "webp", "webp"}},
    {"wide-alpha.tif",
     pattern(16384, 100, QImage::Format_ARGB32),
     "tif",
     {"png", "webp", "webp", "webp", "webp", "webp", "webp"}},
    // An image asked for as page 2 is measured as one page and gets files
    // of its own under page index 2.
    {"page2.png", pattern(300, 300), "png", {"webp", "webp", "webp"}, 2},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const QString source = saveImage(QString::fromLatin1(c.name), c.image, c.format);
    const QByteArray hash = hashOf(QString::fromLatin1(c.name));
    const auto measured = info(source, hash, c.page);
    ASSERT_TRUE(measured.value) << measured.error;
    EXPECT_EQ(measured.value->resolution, c.image.size());
    EXPECT_EQ(measured.value->pages, 1u);
    ASSERT_EQ(measured.value->maxLevel + 1, c.levels.size());

    const auto top = level(source, hash, 0, c.page);
    ASSERT_TRUE(top.value) << top.error;
    EXPECT_EQ(*top.value, handler->cache().absoluteFilename(hash, c.page, 0));
    EXPECT_FALSE(QFileInfo::exists(*top.value + ".part"));
    for (uint32_t i = 0; i < c.levels.size(); ++i)
    {
      SCOPED_TRACE(i);
      const auto got = level(source, hash, i, c.page);
      ASSERT_TRUE(got.value) << got.error;
      const QSize expected(c.image.width() >> i, c.image.height() >> i);
      if (c.levels[i] == "copy")
      {
        EXPECT_EQ(readAll(*got.value), readAll(source));
        continue;
      }
      const auto [format, size] = probe(*got.value);
      EXPECT_EQ(format, c.levels[i]);
      EXPECT_EQ(size, expected);
      if (format == "webp")
      {
        EXPECT_EQ(webpinfo(*got.value), expected);
      }
    }
    const auto above = level(source, hash, uint32_t(c.levels.size()), c.page);
    EXPECT_EQ(above.kind, "invalid_argument");
    EXPECT_EQ(above.error, "Invalid mipmap level");
    if (c.page != 0)
    {
      EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 0)));
    }
  }
  EXPECT_EQ(handler->statistics().scans, cases.size());
  EXPECT_EQ(handler->statistics().generations, cases.size());
}

// PDF pages fitted into the 2048-pixel square: an upright A4 page, the same
// file turned with qpdf, a page of another size, and an encrypted copy that
// opens without a password.
TEST_F(MipmapHandlerTest, PdfLevels)
{
  const QString plain = file(QStringLiteral("plain.pdf"));
  writePdf(plain, {QSizeF(595, 842), QSizeF(400, 200)});
  const QString turned = file(QStringLiteral("turned.pdf"));
  ASSERT_TRUE(run(QStringLiteral("/usr/bin/qpdf"), {QStringLiteral("--rotate=+90"), plain, turned}));
  const QString locked = file(QStringLiteral("locked.pdf"));
  ASSERT_TRUE(run(QStringLiteral("/usr/bin/qpdf"), {QStringLiteral("--encrypt"), QString(), QStringLiteral("owner"),
                                                    QStringLiteral("256"), QStringLiteral("--"), plain, locked}));
  const struct
  {
    QString path;
    uint32_t page;
    QSize size;
    uint32_t maxLevel;
  } cases[] = {
    {plain, 0, {1447, 2048}, 4},
    {plain, 1, {2048, 1024}, 4},
    {turned, 0, {2048, 1447}, 4},
    {locked, 0, {1447, 2048}, 4},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(QStringLiteral("%1 page %2").arg(QFileInfo(c.path).fileName()).arg(c.page).toStdString());
    const QByteArray hash = hashOf(c.path);
    const auto measured = info(c.path, hash, c.page);
    ASSERT_TRUE(measured.value) << measured.error;
    EXPECT_EQ(measured.value->resolution, c.size);
    EXPECT_EQ(measured.value->pages, 2u);
    EXPECT_EQ(measured.value->maxLevel, c.maxLevel);
    for (uint32_t i = 0; i <= c.maxLevel; ++i)
    {
      const auto got = level(c.path, hash, i, c.page);
      ASSERT_TRUE(got.value) << got.error;
      const QSize expected(c.size.width() >> i, c.size.height() >> i);
      EXPECT_EQ(webpinfo(*got.value), expected) << "level " << i;
      EXPECT_FALSE(QFileInfo::exists(*got.value + ".part"));
    }
    // The rendering is on white: the page's corner is opaque white.
    const QImage top(handler->cache().absoluteFilename(hash, c.page, 0));
    EXPECT_EQ(top.pixel(top.width() - 1, top.height() - 1), 0xFFFFFFFFu);
  }
}

// Files that are not what their names say, truncated and hostile files: the
// asset fails with its message, the failure is remembered, and the service
// goes on serving other assets.
TEST_F(MipmapHandlerTest, BrokenAndHostileFiles)
{
  const QString plain = file(QStringLiteral("plain.pdf"));
  writePdf(plain, {QSizeF(595, 842)});
  const QByteArray pdf = readAll(plain);
  QByteArray png;
  {
    const QString p = saveImage(QStringLiteral("ok.png"), pattern(1000, 800), "png");
    png = readAll(p);
  }
  // A PNG header of 100,000 by 100,000 pixels (its checksum mended): far
  // beyond the pixel limit.
  const QByteArray huge = TestSupport::pngDeclaring(png, 100000, 100000);

  const struct
  {
    const char* name;
    QByteArray bytes;
    uint32_t page;
    /// Error of the info request (empty: the scan succeeds).
    std::string infoError;
    /// Start of the error of a level-0 request.
    std::string levelError;
  } cases[] = {
    {"text.pdf", "This is only text, not a document.\n", 0, "Not supported", "Not supported"},
    {"empty.png", "", 0, "Not supported", "Not supported"},
    {"beyond.pdf", pdf, 1, "Not supported", "Not supported"},
    {"cut.pdf", pdf.left(pdf.size() / 3), 0, "Not supported", "Not supported"},
    {"huge.png", huge, 0, "Image of 100000 by 100000 pixels is larger than the limit of 67108864 pixels",
     "Image of 100000 by 100000 pixels"},
    {"cut.png", png.left(png.size() / 2), 0, "", "Failed to generate preview of the asset: Failed to decode "},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const QString path = file(QString::fromLatin1(c.name));
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.bytes);
    }
    const QByteArray hash = hashOf(path);
    const auto measured = info(path, hash, c.page);
    if (c.infoError.empty())
    {
      EXPECT_TRUE(measured.value) << measured.error;
    }
    else
    {
      EXPECT_EQ(measured.kind, "runtime_error");
      EXPECT_EQ(measured.error, c.infoError);
    }
    const auto got = level(path, hash, 0, c.page);
    EXPECT_EQ(got.kind, "runtime_error");
    EXPECT_EQ(got.error.substr(0, c.levelError.size()), c.levelError) << got.error;
    // Remembered: asked again, the same text without a new scan.
    const uint64_t scans = handler->statistics().scans;
    const auto again = level(path, hash, 0, c.page);
    EXPECT_EQ(again.error, got.error);
    EXPECT_EQ(handler->statistics().scans, scans);
    EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, c.page, 0)));
  }
  // Still serving.
  const QString ok = file(QStringLiteral("ok.png"));
  const auto fine = level(ok, hashOf(ok), 3);
  ASSERT_TRUE(fine.value) << fine.error;
  EXPECT_EQ(webpinfo(*fine.value), QSize(125, 100));
}

// A remembered failure is forgotten after the configured time: with no
// memory at all the next request scans again (and succeeds once the file is
// mended).
TEST_F(MipmapHandlerTest, FailuresAreForgottenAfterTheirTime)
{
  const QString path = file(QStringLiteral("later.png"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not yet an image");
  }
  const QByteArray hash = hashOf(path);
  EXPECT_EQ(info(path, hash).error, "Not supported");
  EXPECT_EQ(info(path, hash).error, "Not supported");
  EXPECT_EQ(handler->statistics().scans, 1u);

  QFile::remove(path);
  saveImage(QStringLiteral("later.png"), pattern(300, 200), "png");
  auto limits = handler->limits();
  limits.failureMemory = std::chrono::milliseconds(0);
  handler->setLimits(limits);
  const auto measured = info(path, hash);
  ASSERT_TRUE(measured.value) << measured.error;
  EXPECT_EQ(measured.value->resolution, QSize(300, 200));
  EXPECT_EQ(handler->statistics().scans, 2u);
}

// One hundred requests for a new key from many threads: one scan, one
// generation, and every request gets the path of its level.
TEST_F(MipmapHandlerTest, ConcurrentRequestsShareOneGeneration)
{
  const QString source = saveImage(QStringLiteral("shared.png"), pattern(2000, 1600), "png");
  const QByteArray hash = hashOf(source);
  std::vector<Async::Future<QString>> futures(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t)
  {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
      {
        const int n = t * 10 + i;
        futures[size_t(n)] = handler->mipmapLevel(source, hash, 0, uint32_t(n % 5));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (size_t n = 0; n < futures.size(); ++n)
  {
    const auto got = settle(std::move(futures[n]));
    ASSERT_TRUE(got.value) << n << ": " << got.error;
    EXPECT_EQ(*got.value, handler->cache().absoluteFilename(hash, 0, uint32_t(n % 5)));
  }
  EXPECT_EQ(handler->statistics().scans, 1u);
  EXPECT_EQ(handler->statistics().generations, 1u);
}

// A level file that went from the disk while the cache still indexed it (a
// cleaner of old files, a hand in the folder) is made again by the next
// request instead of being answered with a path to nothing.
TEST_F(MipmapHandlerTest, LevelFileGoneFromTheDiskIsMadeAgain)
{
  const QString source = saveImage(QStringLiteral("vanishing.png"), pattern(1000, 800), "png");
  const QByteArray hash = hashOf(source);
  const auto first = level(source, hash, 2);
  ASSERT_TRUE(first.value) << first.error;
  ASSERT_TRUE(QFileInfo::exists(*first.value));
  ASSERT_EQ(handler->statistics().generations, 1u);

  ASSERT_TRUE(QFile::remove(*first.value));
  const auto again = level(source, hash, 2);
  ASSERT_TRUE(again.value) << again.error;
  EXPECT_EQ(*again.value, *first.value);
  EXPECT_TRUE(QFileInfo::exists(*again.value));
  EXPECT_EQ(QImage(*again.value).size(), QSize(250, 200));
  EXPECT_EQ(handler->statistics().generations, 2u);
  // The levels still on disk were kept.
  EXPECT_TRUE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 1)));
}

// The request states: a first request above the highest level writes
// nothing; evicted files are made again; files made before are not rewritten
// (the missing one is made from the level above it); and a level file on
// disk that the cache does not hold is taken in and served.
TEST_F(MipmapHandlerTest, RequestStates)
{
  const QString source = saveImage(QStringLiteral("states.png"), pattern(1000, 800), "png");
  const QByteArray hash = hashOf(source);

  const auto tooHigh = level(source, hash, 4);
  EXPECT_EQ(tooHigh.kind, "invalid_argument");
  EXPECT_EQ(tooHigh.error, "Invalid mipmap level");
  EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 0)));
  EXPECT_EQ(handler->statistics().generations, 0u);

  ASSERT_TRUE(level(source, hash, 3).value);
  EXPECT_EQ(handler->statistics().generations, 1u);
  EXPECT_EQ(handler->cache().count(), 4);

  // Evicted (the cache dropped the files): made again on request.
  handler->cache().deleteAssets({hash});
  EXPECT_FALSE(QFileInfo::exists(handler->cache().absoluteFilename(hash, 0, 2)));
  const auto again = level(source, hash, 2);
  ASSERT_TRUE(again.value) << again.error;
  EXPECT_EQ(handler->statistics().generations, 2u);
  EXPECT_EQ(webpinfo(*again.value), QSize(250, 200));

  // A new handler over the same folder takes the files over; with level 2
  // gone, it is made again from level 1 and the others stay as they are.
  handler.reset();
  const QString level0 = QStringLiteral("%1/%2/%3.0.0")
                           .arg(cacheDir, QString::fromLatin1(hash.toHex().left(2)), QString::fromLatin1(hash.toHex()));
  const QString level1 = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".0.1"));
  const QString level2 = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".0.2"));
  const QString level3 = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".0.3"));
  QFile::remove(level2);
  const QDateTime old = QDateTime::fromSecsSinceEpoch(1600000000);
  for (const QString& path : {level0, level1, level3})
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
  }
  const QByteArray before1 = readAll(level1);
  handler = std::make_unique<ServerMipmapHandler>(cacheDir, uint64_t(1) << 32, 2048, QSet<QByteArray>{hash});
  EXPECT_EQ(handler->cache().count(), 3);
  const auto remade = level(source, hash, 2);
  ASSERT_TRUE(remade.value) << remade.error;
  EXPECT_EQ(webpinfo(level2), QSize(250, 200));
  EXPECT_EQ(readAll(level1), before1);
  for (const QString& path : {level0, level1, level3})
    EXPECT_EQ(QFileInfo(path).lastModified(), old) << path.toStdString();
  EXPECT_EQ(handler->cache().count(), 4);

  // A level file put on disk behind the cache's back is served once the
  // levels are made.
  handler.reset();
  handler = std::make_unique<ServerMipmapHandler>(cacheDir, uint64_t(1) << 32, 2048, QSet<QByteArray>{hash});
  const QString stray = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".1.0"));
  const QString strayTop = QString(level0).replace(QStringLiteral(".0.0"), QStringLiteral(".1.1"));
  ASSERT_TRUE(QFile::copy(level0, stray));
  const auto served = level(source, hash, 0, 1);
  ASSERT_TRUE(served.value) << served.error;
  EXPECT_EQ(*served.value, stray);
  EXPECT_TRUE(QFileInfo::exists(strayTop));
}

namespace
{
  /// A named pipe as the asset file: the scan blocks in opening it until the
  /// test opens the writing end, so a task is reliably under way.
  class Pipe
  {
  public:
    explicit Pipe(const QString& path) : m_name(QFile::encodeName(path))
    {
      m_ok = ::mkfifo(m_name.constData(), 0600) == 0;
    }
    ~Pipe()
    {
      if (m_fd >= 0)
        ::close(m_fd);
    }
    bool ok() const { return m_ok; }

    /// Opens the writing end once a reader has the pipe open (the task has
    /// started); false when none comes within the deadline.
    bool waitForReader()
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline)
      {
        m_fd = ::open(m_name.constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd >= 0)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    }

    void writeAndClose(const QByteArray& bytes)
    {
      const int flags = ::fcntl(m_fd, F_GETFL);
      ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
      EXPECT_EQ(::write(m_fd, bytes.constData(), size_t(bytes.size())), bytes.size());
      ::close(m_fd);
      m_fd = -1;
    }

  private:
    QByteArray m_name;
    bool m_ok = false;
    int m_fd = -1;
  };

  /// Serves `bytes` to every reader that opens the pipe, until destroyed.
  class PipeServer
  {
  public:
    PipeServer(const QString& path, const QByteArray& bytes)
      : m_thread([this, name = QFile::encodeName(path), bytes] {
          while (!m_stop)
          {
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
            {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              continue;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            [[maybe_unused]] const auto written = ::write(fd, bytes.constData(), size_t(bytes.size()));
            ::close(fd);
          }
        })
    {
    }
    ~PipeServer()
    {
      m_stop = true;
      m_thread.join();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
  };
} // namespace

// Deleting an asset whose scan is under way fails the waiting requests with
// "Asset deleted"; the running scan is not stopped, and the key is measured
// all the same afterwards.
TEST_F(MipmapHandlerTest, DeleteWhileScanning)
{
  ::signal(SIGPIPE, SIG_IGN);
  const QByteArray png = readAll(saveImage(QStringLiteral("src.png"), pattern(300, 200), "png"));
  const QString path = file(QStringLiteral("pipe"));
  Pipe pipe(path);
  ASSERT_TRUE(pipe.ok());
  const QByteArray hash = hashOf(path);
  auto infoFuture = handler->mipmapInfo(path, hash, 0);
  auto levelFuture = handler->mipmapLevel(path, hash, 0, 0);
  ASSERT_TRUE(pipe.waitForReader());

  handler->deleteAssets({hash});
  const auto deletedInfo = settle(std::move(infoFuture));
  EXPECT_EQ(deletedInfo.kind, "runtime_error");
  EXPECT_EQ(deletedInfo.error, "Asset deleted");
  const auto deletedLevel = settle(std::move(levelFuture));
  EXPECT_EQ(deletedLevel.error, "Asset deleted");

  pipe.writeAndClose(png);
  PipeServer server(path, png);
  const auto measured = settle(handler->mipmapInfo(path, hash, 0));
  ASSERT_TRUE(measured.value) << measured.error;
  EXPECT_EQ(measured.value->resolution, QSize(300, 200));
  handler.reset();
}

// Destroying the handler while its scan still waits in the scheduler's
// queue takes the scan out; the waiting requests fail as broken promises
// and nothing is written.
TEST_F(MipmapHandlerTest, DestroyedWithQueuedWork)
{
  const QString source = saveImage(QStringLiteral("queued.png"), pattern(300, 200), "png");
  const QByteArray hash = hashOf(source);
  // Every worker of the scheduler is kept busy until the handler is gone.
  auto scheduler = Torvik::BGThread::instance();
  const int workers = scheduler->threads();
  ASSERT_GT(workers, 0);
  // The blocking tasks may still be returning after the test ends, so what
  // they share lives as long as the last of them.
  struct Gate
  {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < workers; ++i)
  {
    scheduler->addTask(std::make_shared<Torvik::SingleShotTask>([gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->started;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->release; });
    }));
  }
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->started == workers; }));
  }
  auto infoFuture = handler->mipmapInfo(source, hash, 0);
  auto levelFuture = handler->mipmapLevel(source, hash, 0, 1);
  handler.reset();
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(settle(std::move(infoFuture)).kind, "broken");
  EXPECT_EQ(settle(std::move(levelFuture)).kind, "broken");
  const QDir cache(cacheDir + "/" + QString::fromLatin1(hash.toHex().left(2)));
  EXPECT_TRUE(cache.entryList(QDir::Files).isEmpty());
}

// Destroying the handler while its scan runs waits for the scan: the
// destructor returns only after the task has ended. The scan's own result
// still reaches its info request; the level request, whose generation the
// stopping handler no longer starts, fails as a broken promise, and no
// level file is written.
TEST_F(MipmapHandlerTest, DestroyedWhileItsTaskRuns)
{
  ::signal(SIGPIPE, SIG_IGN);
  const QByteArray png = readAll(saveImage(QStringLiteral("running.png"), pattern(300, 200), "png"));
  const QString path = file(QStringLiteral("running-pipe"));
  Pipe pipe(path);
  ASSERT_TRUE(pipe.ok());
  const QByteArray hash = hashOf(path);
  auto infoFuture = handler->mipmapInfo(path, hash, 0);
  auto levelFuture = handler->mipmapLevel(path, hash, 0, 0);
  // The scan task has opened the pipe and waits for its bytes.
  ASSERT_TRUE(pipe.waitForReader());

  std::atomic<bool> destroyed{false};
  std::atomic<int> destroying{0};
  std::thread destroyer([&] {
    destroying = TestSupport::systemThreadId();
    handler.reset();
    destroyed = true;
  });
  while (!destroying)
    std::this_thread::yield();
  // The destructor marks the handler as stopping at once, then sleeps in its
  // wait for the task; one that did not wait has ended.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(destroying.load())) << "the destructor neither waited nor ended";
  EXPECT_FALSE(destroyed.load());
  pipe.writeAndClose(png);
  destroyer.join();
  EXPECT_TRUE(destroyed.load());

  const auto measured = settle(std::move(infoFuture));
  ASSERT_TRUE(measured.value) << measured.kind << ": " << measured.error;
  EXPECT_EQ(measured.value->resolution, QSize(300, 200));
  EXPECT_EQ(settle(std::move(levelFuture)).kind, "broken");
  const QDir cache(cacheDir + "/" + QString::fromLatin1(hash.toHex().left(2)));
  EXPECT_TRUE(cache.entryList(QDir::Files).isEmpty());
}

using Tandel::MipmapMemoryBudget;

namespace
{
  /// Which of the tickets `tryAdmit` admits, tried in order, as a string of
  /// '1' (admitted, now or before) and '0'.
  std::string budgetAdmitted(std::vector<std::unique_ptr<MipmapMemoryBudget::Ticket>>& tickets)
  {
    std::string result;
    for (auto& ticket : tickets)
      result += ticket && ticket->tryAdmit() ? '1' : '0';
    return result;
  }
}

// One row per rule: a budget of 100, tickets of the given costs taken in
// order and all tried; then the tickets named by `letGo` are let go and all
// tried again.
TEST(MipmapMemoryBudget, AdmitsInOrderWithinTheBudget)
{
  const struct
  {
    const char* name;
    uint64_t budget;
    std::vector<uint64_t> costs;
    std::string first;
    std::vector<size_t> letGo;
    std::string then;
  } rows[] = {
    {"all fit beside each other", 100, {30, 30, 40}, "111", {}, "111"},
    {"one past the budget waits", 100, {60, 50}, "10", {0}, "01"},
    {"a later small job does not pass a waiting large one", 100, {60, 50, 10}, "100", {0}, "011"},
    {"larger than the budget runs alone", 100, {10, 500, 10}, "100", {0}, "010"},
    {"larger than the budget runs when alone", 100, {500, 10}, "10", {0}, "01"},
    {"a waiting ticket let go gives its turn", 100, {60, 50, 30}, "100", {1}, "101"},
    {"zero cost fits always in its turn", 100, {100, 0}, "11", {}, "11"},
    {"no budget runs one at a time", 0, {1, 1}, "10", {0}, "01"},
  };
  for (const auto& row : rows)
  {
    SCOPED_TRACE(row.name);
    MipmapMemoryBudget budget(row.budget);
    std::vector<std::unique_ptr<MipmapMemoryBudget::Ticket>> tickets;
    for (const uint64_t cost : row.costs)
      tickets.push_back(budget.ticket(cost));
    EXPECT_EQ(budgetAdmitted(tickets), row.first);
    for (const size_t index : row.letGo)
      tickets[index].reset();
    EXPECT_EQ(budgetAdmitted(tickets), row.then);
    EXPECT_LE(budget.statistics().peakInUse, std::max<uint64_t>(row.budget, 1));
  }
}

// A job that suspends (it waits for something else) gives its memory to the
// next one but keeps its place before later tickets.
TEST(MipmapMemoryBudget, SuspendedTicketKeepsItsPlace)
{
  MipmapMemoryBudget budget(100);
  auto first = budget.ticket(80);
  auto second = budget.ticket(80);
  ASSERT_TRUE(first->tryAdmit());
  EXPECT_FALSE(second->tryAdmit());
  EXPECT_EQ(budget.statistics().inUse, 80u);
  first->suspend();
  EXPECT_EQ(budget.statistics().inUse, 0u);
  // The suspended ticket is the oldest again: the second waits for it.
  EXPECT_FALSE(second->tryAdmit());
  ASSERT_TRUE(first->tryAdmit());
  first.reset();
  EXPECT_TRUE(second->tryAdmit());
  const auto statistics = budget.statistics();
  EXPECT_EQ(statistics.inUse, 80u);
  EXPECT_EQ(statistics.peakInUse, 80u);
  EXPECT_EQ(statistics.admitted, 3u);
  EXPECT_EQ(statistics.deferred, 2u);
}

// A cost above the budget holds the whole budget while it runs; a smaller
// budget set meanwhile applies to the next tries.
TEST(MipmapMemoryBudget, LargeJobHoldsTheWholeBudget)
{
  MipmapMemoryBudget budget(100);
  auto large = budget.ticket(1000);
  ASSERT_TRUE(large->tryAdmit());
  EXPECT_EQ(large->cost(), 100u);
  EXPECT_EQ(budget.statistics().inUse, 100u);
  auto small = budget.ticket(1);
  EXPECT_FALSE(small->tryAdmit());
  large.reset();
  budget.setBytes(10);
  EXPECT_EQ(budget.bytes(), 10u);
  auto other = budget.ticket(10);
  EXPECT_TRUE(small->tryAdmit());
  EXPECT_FALSE(other->tryAdmit());
}

namespace
{
  /// A transparent picture: colours and alpha that change in both
  /// directions, fully transparent and fully opaque bands among them.
  QImage budgetTestPicture(int width, int height, int seed)
  {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
    {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < width; ++x)
      {
        const int band = (x / 97 + y / 89 + seed) % 4;
        const int alpha = band == 0 ? 0 : band == 1 ? 255 : (x * 3 + y * (seed + 1)) % 256;
        line[x] = qRgba((x * 7 + seed * 40) % 256, (y * 5) % 256, (x * y + seed) % 253, alpha);
      }
    }
    return image;
  }

  QByteArray budgetTestQtWebp(const QImage& image)
  {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "webp", 85));
    return buffer.data();
  }

  QByteArray budgetTestReadAll(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
  }

  QByteArray budgetTestHash(int n)
  {
    return QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Sha256);
  }

  /// Every level file of the three pictures, asked at once of a handler
  /// with `budget`; empty on a failure (reported).
  std::vector<std::vector<QByteArray>> budgetTestLevelsAtOnce(const QString& cacheDir, const QStringList& sources,
                                                              uint32_t maxLevel, uint64_t budget,
                                                              ServerMipmapHandler::Statistics& statistics)
  {
    ServerMipmapHandler handler(cacheDir, uint64_t(1) << 32, 2048, {});
    auto limits = handler.limits();
    limits.levelMemoryBytes = budget;
    handler.setLimits(limits);
    // Measured first, so that the three level jobs are asked at once.
    for (int i = 0; i < sources.size(); ++i)
    {
      auto info = handler.mipmapInfo(sources[i], budgetTestHash(i), 0, ServerMipmapHandler::User(i + 1));
      info.wait(std::chrono::minutes(3));
      if (!info.isReady() || info.hasException())
      {
        ADD_FAILURE() << "picture " << i << " was not measured";
        return {};
      }
    }
    std::vector<Async::Future<QString>> tops;
    for (int i = 0; i < sources.size(); ++i)
      tops.push_back(handler.mipmapLevel(sources[i], budgetTestHash(i), 0, maxLevel, ServerMipmapHandler::User(i + 1)));
    std::vector<std::vector<QByteArray>> files;
    for (int i = 0; i < sources.size(); ++i)
    {
      tops[size_t(i)].wait(std::chrono::minutes(3));
      if (!tops[size_t(i)].isReady() || tops[size_t(i)].hasException())
      {
        ADD_FAILURE() << "picture " << i << " has no levels";
        return {};
      }
      std::vector<QByteArray> levels;
      for (uint32_t level = 0; level <= maxLevel; ++level)
        levels.push_back(budgetTestReadAll(handler.cache().absoluteFilename(budgetTestHash(i), 0, level)));
      files.push_back(std::move(levels));
    }
    statistics = handler.statistics();
    return files;
  }
}

// Three large transparent pictures asked at once are made one after another
// within a budget of one and a half jobs, all answer, and their level files
// are those of a budget that fits all three, and the bytes Qt's writer gives
// for the decoded picture and each half (what the service wrote before it
// coded transparent levels itself).
TEST(ServerMipmapBudget, ThreeLargeTransparentPicturesAtOnceStayWithinTheBudget)
{
  TandelTest::ensureBackgroundWorkers();
  QTemporaryDir dir;
  const QSize size(1600, 1200);
  const uint32_t maxLevel = ServerMipmapHandler::maxLevelForSize(size);
  QStringList sources;
  std::vector<QImage> pictures;
  for (int i = 0; i < 3; ++i)
  {
    pictures.push_back(budgetTestPicture(size.width(), size.height(), i));
    sources << dir.filePath(QStringLiteral("picture%1.png").arg(i));
    QFile file(sources.back());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(TestSupport::encodedImage(pictures.back(), "png"));
  }
  // One job's cost and a half: the three run one after another.
  const uint64_t cost = ServerMipmapHandler::levelMemoryCost(size);
  const uint64_t budget = cost * 3 / 2;
  ServerMipmapHandler::Statistics tight;
  const auto files = budgetTestLevelsAtOnce(dir.filePath(QStringLiteral("tight")), sources, maxLevel, budget, tight);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_LE(tight.peakLevelMemory, budget);
  EXPECT_EQ(tight.peakLevelMemory, cost);
  EXPECT_GT(tight.levelJobsDeferred, 0u);

  // The same files with room for all three at once.
  ServerMipmapHandler::Statistics ample;
  EXPECT_EQ(budgetTestLevelsAtOnce(dir.filePath(QStringLiteral("ample")), sources, maxLevel, cost * 4, ample), files);
  EXPECT_LE(ample.peakLevelMemory, cost * 3);
  EXPECT_EQ(ample.levelJobsDeferred, 0u);

  // Each level holds Qt's file of the level before halved.
  for (size_t i = 0; i < files.size(); ++i)
  {
    QImage level = pictures[i];
    for (uint32_t n = 0; n <= maxLevel; ++n)
    {
      SCOPED_TRACE(testing::Message() << "picture " << i << " level " << n);
      EXPECT_EQ(files[i][n], budgetTestQtWebp(level));
      level = level.scaled(level.width() / 2, level.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
  }
}
