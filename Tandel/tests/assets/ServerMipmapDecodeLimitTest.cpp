// ServerMipmapDecodeLimitTest.cpp - the bound on one decode of an uploaded
// image, and the end of the readers that overran it.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/Future.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <unistd.h>

using Tandel::ServerMipmapHandler;

namespace
{
  /// The level's path, or "error: <text>".
  std::string levelOf(ServerMipmapHandler& handler, const QString& source, const QString& key)
  {
    auto future = handler.mipmapLevel(source, QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256), 0, 0);
    future.wait(std::chrono::seconds(120));
    if (!future.isReady())
      return "error: not ready";
    auto& result = future.result();
    if (result.hasValue())
      return result.value().toStdString();
    try
    {
      result.exception().throw_exception();
    }
    catch (const std::exception& e)
    {
      return std::string("error: ") + e.what();
    }
    return "error: unknown";
  }

  QString savePattern(const QTemporaryDir& dir, const QString& name, int w, int h)
  {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(0, 0, w / 2, h / 2, Qt::red);
    painter.end();
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, "png"));
    return path;
  }


  /// Reader processes that are children of this process now.
  int childReaders()
  {
    int count = 0;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
    {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      // "pid (comm) state ppid ...": the name may hold spaces, so the
      // fields after it are counted from its closing parenthesis.
      const QByteArray text = stat.readAll();
      const int close = text.lastIndexOf(')');
      const QList<QByteArray> rest = text.mid(close + 2).split(' ');
      if (text.contains("(zorv-upload-rea") && rest.size() > 1 && rest[1] == self.toLatin1())
        ++count;
    }
    return count;
  }
} // namespace

// A decode that takes longer than its bound fails that asset, naming the
// bound; its reader is killed, not left running, so however many slow
// decodes came before, the readers stay within their count and a decode
// without a bound works at once.
TEST(ServerMipmapDecodeLimit, SlowDecodesFailAndTheirReadersEnd)
{
  TandelTest::ensureBackgroundWorkers();
  QTemporaryDir dir;
  // A large image decodes for far longer than a millisecond.
  const QString large = savePattern(dir, QStringLiteral("large.png"), 5000, 5000);
  const QString small = savePattern(dir, QStringLiteral("small.png"), 300, 200);
  ServerMipmapHandler handler(dir.filePath(QStringLiteral("cache")), uint64_t(1) << 32, 2048, QSet<QByteArray>());
  auto limits = handler.limits();
  limits.decodeTime = std::chrono::milliseconds(1);
  limits.failureMemory = std::chrono::milliseconds(0);
  limits.readers = 2;
  handler.setLimits(limits);

  for (int i = 0; i < 6; ++i)
  {
    const std::string got = levelOf(handler, large, QStringLiteral("slow-%1").arg(i));
    // The header is read within the bound or not, as the machine's load
    // decides; the decode never is.
    EXPECT_TRUE(QString::fromStdString(got).endsWith(
      QStringLiteral("This image needs more time than the server allows for one decode (1 ms).")))
      << got;
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_LE(childReaders(), 2);
  }

  limits.decodeTime = std::chrono::milliseconds(0);
  handler.setLimits(limits);
  const std::string got = levelOf(handler, small, QStringLiteral("small"));
  EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << got;
  EXPECT_EQ(QImage(QString::fromStdString(got)).size(), QSize(300, 200));
  EXPECT_LE(childReaders(), 2);
}
