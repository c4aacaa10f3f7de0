// ServerMipmapDecodeLimitTest.cpp - the bound on one decode of an uploaded
// image, and the bound on decoders that overran it and still run.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Async/Future.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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
} // namespace

// A decode that takes longer than its bound fails that asset; the decoders
// left running are bounded too: past four, new decodes fail at once until
// they have ended, after which decoding works again.
TEST(ServerMipmapDecodeLimit, SlowDecodesFailAndOverrunsAreBounded)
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
  handler.setLimits(limits);

  EXPECT_EQ(levelOf(handler, large, QStringLiteral("slow-0")),
            "error: Failed to generate preview of the asset: Decoding took longer than 1 ms");
  // Each overrun leaves its decoder running; requests come faster than the
  // decodes end, so the bound is reached.
  bool refused = false;
  for (int i = 1; i < 50 && !refused; ++i)
  {
    const std::string got = levelOf(handler, large, QStringLiteral("slow-%1").arg(i));
    refused = got == "error: Failed to generate preview of the asset: Too many earlier decodes are still running";
    if (!refused)
    {
      EXPECT_EQ(got, "error: Failed to generate preview of the asset: Decoding took longer than 1 ms");
    }
  }
  EXPECT_TRUE(refused);

  // Without a bound, decoding works again once the left decoders ended.
  limits.decodeTime = std::chrono::milliseconds(0);
  handler.setLimits(limits);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i)
  {
    got = levelOf(handler, small, QStringLiteral("small-%1").arg(i));
    if (got.rfind("error: ", 0) != 0)
      break;
    ASSERT_EQ(got, "error: Failed to generate preview of the asset: Too many earlier decodes are still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got.rfind("error: ", 0), std::string::npos) << got;
}
