// ServerMipmapBudgetTest.cpp - the memory budget of level making (tickets
// admitted in order within it) and three large transparent pictures asked at
// once of the mipmap service made within it, with the bytes of Qt's writer
// for the same decoded and halved pixels.
#include "support/AssetStoreTestSupport.hpp"

#include <TestSupport/HostileFiles.hpp>

#include <Tandel/assets/MipmapMemoryBudget.hpp>
#include <Tandel/assets/ServerMipmapCache.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Tandel::ServerMipmapHandler;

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
