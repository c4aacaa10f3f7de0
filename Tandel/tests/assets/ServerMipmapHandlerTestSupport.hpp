// ServerMipmapHandlerTestSupport.hpp - what the tests of the mipmap service
// (ServerMipmapHandler*Test.cpp) share: the settled outcome of a request
// (value or the kind of its failure), pictures and PDF files made at test
// time, the format and size of a level file (webpinfo checks the whole file),
// and the fixture with a handler over a cache folder of its own.
#pragma once

#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/FutureException.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ServerMipmapHandlerTests
{
  using Tandel::ServerMipmapHandler;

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

  inline QByteArray hashOf(const QString& name)
  {
    return QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
  }

  inline QImage pattern(int w, int h, QImage::Format format = QImage::Format_RGB32)
  {
    QImage image(w, h, format);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(0, 0, w / 2, h / 2, QColor(200, 30, 30, 255));
    painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(30, 30, 200, 128));
    return image;
  }

  inline QByteArray readAll(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
  }

  /// Width and height from webpinfo, which also checks the whole file; an
  /// invalid size when it fails.
  inline QSize webpinfo(const QString& path)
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
  inline std::pair<QByteArray, QSize> probe(const QString& path)
  {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return {reader.format(), reader.size()};
  }

  inline bool run(const QString& program, const QStringList& args)
  {
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  /// A PDF with one page per size (in points), drawn with QPdfWriter.
  inline void writePdf(const QString& path, const std::vector<QSizeF>& pages)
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
} // namespace ServerMipmapHandlerTests
