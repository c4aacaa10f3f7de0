// ServerMipmapHostilePdfTest.cpp - PDF uploads whose page tree the PDF
// engine would walk without end (a node that is its own kid, a chain of
// 2,000 /Pages nodes) through the server's mipmap service, together with a
// valid PDF and an image: the hostile ones fail, and the valid ones are
// answered as before.
#include "support/AssetStoreTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetWriter.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/HostileFiles.hpp>

#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// The future's value or error text, waiting at most 10 s ("<pending>").
  template <typename T>
  std::pair<std::optional<T>, QString> within10s(Async::Future<T>&& future)
  {
    future.wait(std::chrono::seconds(10));
    if (!future.isReady())
      return {std::nullopt, QStringLiteral("<pending>")};
    if (future.hasException())
      return {std::nullopt, QString::fromStdString(future.result().exception().what())};
    return {std::move(future).get(), QString()};
  }
} // namespace

TEST(ServerMipmapHostilePdf, CyclicAndDeepPageTreesFailWhileValidAssetsAreServed)
{
  ensureBackgroundWorkers();
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  ASSERT_TRUE(fixture.start()) << log.texts().join(QLatin1Char('\n')).toStdString();
  TandelServer& server = fixture.tandel();
  auto store = server.assetStorage();
  ASSERT_TRUE(store);
  auto handler = server.mipmapHandler();
  ASSERT_TRUE(handler);

  const struct
  {
    const char* name;
    Content content;
    // Empty for a valid asset.
    const char* error;
    const char* logged;
    QSize size;
  } cases[] = {
    {"cyclic.pdf", Content(TestSupport::selfKidPdf()), "Not supported", "its page tree reaches node 2 0 twice", {}},
    {"chain.pdf",
     Content(TestSupport::pageChainPdf(2000)),
     "Not supported",
     "its page tree is deeper than 256 levels",
     {}},
    {"slides.pdf", Content(TestSupport::landscapePdf()), nullptr, nullptr, {2048, 1447}},
    {"photo.png",
     Content(TestSupport::encodedImage(TestSupport::filledImage(640, 480, Qt::darkGreen), "png")),
     nullptr,
     nullptr,
     {640, 480}},
  };
  // All requests at once, the hostile ones first, as uploads arrive.
  std::vector<Async::Future<ServerMipmapHandler::MipmapInfo>> infos;
  std::vector<QString> paths;
  for (const auto& c : cases)
  {
    store->createOrFindItem(c.content.privateHash, c.content.publicHash, uint64_t(c.content.bytes.size()),
                            QString::fromLatin1(c.name));
    {
      auto writer = store->createAssetWriterSync(c.content.publicHash, 0);
      ASSERT_TRUE(writer->write(c.content.bytes));
    }
    paths.push_back(store->item(c.content.publicHash)->filePath);
    infos.push_back(handler->mipmapInfo(paths.back(), c.content.publicHash, 0));
  }
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [info, error] = within10s(std::move(infos[i]));
    if (c.error)
    {
      EXPECT_EQ(error.toStdString(), c.error);
      const auto [level, levelError] = within10s(handler->mipmapLevel(paths[i], c.content.publicHash, 0, 0));
      EXPECT_EQ(levelError.toStdString(), c.error);
      EXPECT_TRUE(log.texts().join(QLatin1Char('\n')).contains(QString::fromLatin1(c.logged)))
        << log.texts().join(QLatin1Char('\n')).toStdString();
      continue;
    }
    ASSERT_TRUE(info) << error.toStdString();
    EXPECT_EQ(info->resolution, c.size);
    const auto [level, levelError] = within10s(handler->mipmapLevel(paths[i], c.content.publicHash, 0, 0));
    ASSERT_TRUE(level) << levelError.toStdString();
    EXPECT_EQ(QImage(*level).size(), c.size);
  }
}
