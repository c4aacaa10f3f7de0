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

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <gtest/gtest.h>

#include <chrono>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// A PDF of these objects (object 1 the catalogue, object 2 the root of the
  /// page tree) with a correct cross-reference table.
  QByteArray hostileTreePdf(const std::vector<QByteArray>& objects)
  {
    QByteArray out = "%PDF-1.4\n";
    std::vector<qsizetype> offsets;
    for (size_t i = 0; i < objects.size(); ++i)
    {
      offsets.push_back(out.size());
      out += QByteArray::number(qulonglong(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(qulonglong(objects.size() + 1)) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
      out += QByteArray::number(qlonglong(offset)).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(qulonglong(objects.size() + 1)) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(qlonglong(xref)) + "\n%%EOF\n";
    return out;
  }

  QByteArray pageChainPdf(int length)
  {
    std::vector<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int i = 0; i < length; ++i)
      objects.push_back("<< /Type /Pages /Kids [" + QByteArray::number(i + 3) + " 0 R] /Count 1 >>");
    objects.push_back("<< /Type /Page /MediaBox [0 0 200 100] >>");
    return hostileTreePdf(objects);
  }

  QByteArray validPdf()
  {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
      QPdfWriter writer(&buffer);
      writer.setResolution(72);
      writer.setPageMargins(QMarginsF(0, 0, 0, 0));
      writer.setPageSize(QPageSize(QSizeF(842, 595), QPageSize::Point));
      QPainter painter(&writer);
      painter.fillRect(QRectF(20, 20, 200, 100), Qt::red);
    }
    return bytes;
  }

  QByteArray validPng()
  {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
  }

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
    {"cyclic.pdf",
     Content(hostileTreePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"})),
     "Not supported",
     "its page tree reaches node 2 0 twice",
     {}},
    {"chain.pdf", Content(pageChainPdf(2000)), "Not supported", "its page tree is deeper than 256 levels", {}},
    {"slides.pdf", Content(validPdf()), nullptr, nullptr, {2048, 1447}},
    {"photo.png", Content(validPng()), nullptr, nullptr, {640, 480}},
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
