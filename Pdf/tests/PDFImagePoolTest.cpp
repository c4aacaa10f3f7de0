// PDFImagePoolTest.cpp - page images on reused buffers: pixels equal to a
// fresh render's, held images untouched by later pages, the idle bound, and
// the composition of a page over its background.
#include <Pdf/PDFManager.hpp>

#include <Pdf/PDFImagePool.hpp>
#include <Pdf/PDFManagerPrivate.hpp>

#include "TestPdf.hpp"

#include <Torvik/sync/Guard.hpp>

#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
  using Pdf::detail::PageImagePool;

  // Pages that differ everywhere a stale buffer would show: a band of grey
  // at a different height, a square at a different place, and text, whose
  // smoothed edges are composed over the background.
  std::vector<PdfTest::Page> poolPages()
  {
    std::vector<PdfTest::Page> pages;
    for (int i = 0; i < 4; ++i)
    {
      const QByteArray n = QByteArray::number(i);
      QByteArray content = "0.5 g 0 " + QByteArray::number(10 * i) + " 200 8 re f\n";
      content += "0 0 1 rg " + QByteArray::number(20 + 30 * i) + " 40 20 20 re f\n";
      content += "BT /F1 14 Tf 10 70 Td (Page " + n + ") Tj ET\n";
      pages.push_back({200, 100, {}, 0, content, ""});
    }
    return pages;
  }

  class PDFImagePoolTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      m_path = m_dir.filePath(QStringLiteral("pool.pdf"));
      ASSERT_TRUE(PdfTest::writeFile(m_path, PdfTest::makePdf(poolPages())));
      PageImagePool::instance().releaseIdle(true);
    }

    QImage render(int page, unsigned int background)
    {
      auto image = m_manager->renderPageSync(m_path, page, Geomi::SizeT<int>(400, 400), background);
      EXPECT_TRUE(image.has_value()) << (image ? std::string() : image.error().toStdString());
      return image ? *image : QImage();
    }

    QTemporaryDir m_dir;
    QString m_path;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
  };

  // Renders on reused buffers give the pixels of renders on new ones, for
  // every page, in an order unlike the first, over both kinds of background.
  TEST_F(PDFImagePoolTest, ReusedBuffersGiveTheFreshPixels)
  {
    for (unsigned int background : {0xFFFFFFFFu, 0x00000000u, 0x80336699u})
    {
      SCOPED_TRACE(background);
      PageImagePool& pool = PageImagePool::instance();
      pool.releaseIdle(true);
      std::vector<QImage> fresh;
      std::vector<QImage> expected;
      const uint64_t madeBefore = pool.newCount();
      for (int page = 0; page < 4; ++page)
      {
        fresh.push_back(render(page, background));
        expected.push_back(fresh.back().copy());
      }
      EXPECT_EQ(pool.newCount() - madeBefore, 4u) << "each held image needs a buffer of its own";
      fresh.clear();
      EXPECT_EQ(pool.idleBuffers(), 4u);

      const uint64_t reusedBefore = pool.reusedCount();
      for (int page : {3, 1, 0, 2, 2, 0, 3, 1})
      {
        SCOPED_TRACE(page);
        const QImage again = render(page, background);
        ASSERT_EQ(again.size(), QSize(400, 200));
        EXPECT_EQ(again.format(), QImage::Format_ARGB32);
        EXPECT_TRUE(again == expected[size_t(page)]);
      }
      EXPECT_EQ(pool.reusedCount() - reusedBefore, 8u);
      EXPECT_EQ(pool.newCount() - madeBefore, 4u);
    }
  }

  // An image that its holder keeps (and a copy of it) keeps its pixels and
  // its buffer while later pages render; the buffer returns with the last copy.
  TEST_F(PDFImagePoolTest, HeldImageKeepsItsPixels)
  {
    PageImagePool& pool = PageImagePool::instance();
    QImage held = render(0, 0xFFFFFFFF);
    const QImage expected = held.copy();
    const uchar* heldBits = held.constBits();
    QImage copy = held;
    held = QImage();
    for (int round = 0; round < 3; ++round)
    {
      for (int page = 1; page < 4; ++page)
      {
        const QImage later = render(page, 0x00000000);
        EXPECT_NE(later.constBits(), heldBits);
      }
    }
    EXPECT_TRUE(copy == expected);
    EXPECT_EQ(copy.constBits(), heldBits);
    const size_t idle = pool.idleBuffers();
    copy = QImage();
    EXPECT_EQ(pool.idleBuffers(), idle + 1);
  }

  // A holder may drop its image on any thread while another thread renders
  // under the global PDF lock: giving the buffer back never takes that lock.
  TEST_F(PDFImagePoolTest, ReleaseWhileTheLockIsHeld)
  {
    QImage image = render(0, 0xFFFFFFFF);
    const size_t idle = PageImagePool::instance().idleBuffers();
    {
      Torvik::Guard guard(Pdf::detail::pdfLock());
      std::thread releaser([&image] { image = QImage(); });
      releaser.join();
    }
    EXPECT_EQ(PageImagePool::instance().idleBuffers(), idle + 1);
  }

  // Idle buffers stay within the byte bound, the newest kept; a buffer of
  // another size is not handed out for a size it does not have.
  TEST(PDFImagePool, IdleBuffersStayWithinTheBound)
  {
    PageImagePool pool;
    const size_t bytes = size_t(4096) * 1024 * 4;
    {
      std::vector<QImage> images;
      for (int i = 0; i < 6; ++i)
      {
        images.push_back(pool.take(4096, 1024, QImage::Format_ARGB32));
        ASSERT_FALSE(images.back().isNull());
      }
      EXPECT_EQ(pool.idleBuffers(), 0u);
    }
    EXPECT_EQ(pool.idleBuffers(), PageImagePool::idleBudget / bytes);
    EXPECT_EQ(pool.idleBytes(), PageImagePool::idleBudget / bytes * bytes);
    EXPECT_LE(pool.idleBytes(), PageImagePool::idleBudget);

    const QImage other = pool.take(100, 100, QImage::Format_RGB32);
    EXPECT_EQ(pool.reusedCount(), 0u);
    EXPECT_EQ(other.format(), QImage::Format_RGB32);
    EXPECT_EQ(other.bytesPerLine(), 400);
    const QImage same = pool.take(4096, 1024, QImage::Format_RGB32);
    EXPECT_EQ(pool.reusedCount(), 1u);

    // Young buffers survive a release of idle ones; all of them go on request.
    pool.releaseIdle();
    EXPECT_EQ(pool.idleBuffers(), PageImagePool::idleBudget / bytes - 1);
    pool.releaseIdle(true);
    EXPECT_EQ(pool.idleBuffers(), 0u);
    EXPECT_EQ(pool.idleBytes(), 0u);
    EXPECT_TRUE(pool.take(0, 10, QImage::Format_ARGB32).isNull());
  }

  // One pixel of a page over one background: straight alpha over straight
  // alpha, rounded to the nearest.
  TEST(PDFImagePool, PageIsComposedOverTheBackground)
  {
    struct Row
    {
      const char* name;
      QRgb page;
      QRgb background;
      QRgb expected;
    };
    const Row rows[] = {
      {"untouched over translucent", 0x00000000, 0x80FF0000, 0x80FF0000},
      {"untouched over opaque", 0x00123456, 0xFFFFFFFF, 0xFFFFFFFF},
      {"covered", 0xFF123456, 0x80FF0000, 0xFF123456},
      {"half white over black", 0x80FFFFFF, 0xFF000000, 0xFF808080},
      {"half red over transparent", 0x80FF0000, 0x00000000, 0x80FF0000},
      {"half red over half blue", 0x80FF0000, 0x800000FF, 0xC0AA0055},
      {"faint over white", 0x01000000, 0xFFFFFFFF, 0xFFFEFEFE},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      QImage page(3, 2, QImage::Format_ARGB32);
      page.fill(row.page);
      QImage out(3, 2, QImage::Format_ARGB32);
      out.fill(0x5A5A5A5A);
      Pdf::detail::composeOver(page, row.background, out);
      for (int y = 0; y < 2; ++y)
      {
        for (int x = 0; x < 3; ++x)
        {
          EXPECT_EQ(out.pixel(x, y), row.expected) << x << "," << y;
        }
      }
    }
  }

  // Rows of every width from 1 to 9 pixels (whole groups of four and the
  // rest of a row) of pixels of every coverage, over opaque backgrounds:
  // each pixel is the page's colour weighted by its alpha plus the
  // background's weighted by the rest, rounded to the nearest, and opaque.
  TEST(PDFImagePool, PageIsComposedOverOpaqueBackgroundsPixelByPixel)
  {
    const auto over = [](QRgb page, QRgb background) {
      const int a = qAlpha(page);
      const auto channel = [&](int s, int b) { return (2 * (s * a + b * (255 - a)) + 255) / 510; };
      return qRgba(channel(qRed(page), qRed(background)), channel(qGreen(page), qGreen(background)),
                   channel(qBlue(page), qBlue(background)), 255);
    };
    uint32_t seed = 12345;
    const auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return seed;
    };
    for (const QRgb background : {0xFFFFFFFFu, 0xFF000000u, 0xFF3080C0u})
    {
      for (int width = 1; width <= 9; ++width)
      {
        SCOPED_TRACE(testing::Message() << std::hex << background << std::dec << " width " << width);
        QImage page(width, 64, QImage::Format_ARGB32);
        for (int y = 0; y < page.height(); ++y)
        {
          for (int x = 0; x < width; ++x)
          {
            // Alpha 0 and 255 as often as the rest together, as on a page.
            const uint32_t value = next();
            const uint32_t pick = (value >> 8) % 4;
            const uint32_t alpha = pick == 0 ? 0u : pick == 1 ? 255u : (value >> 24);
            page.setPixel(x, y, (alpha << 24) | (next() & 0x00FFFFFFu));
          }
        }
        QImage out(width, 64, QImage::Format_ARGB32);
        out.fill(0x5A5A5A5A);
        Pdf::detail::composeOver(page, background, out);
        int wrong = 0;
        for (int y = 0; y < page.height(); ++y)
        {
          for (int x = 0; x < width; ++x)
          {
            if (out.pixel(x, y) != over(page.pixel(x, y), background) && ++wrong <= 3)
            {
              ADD_FAILURE() << std::hex << page.pixel(x, y) << " gave " << out.pixel(x, y) << " for "
                            << over(page.pixel(x, y), background);
            }
          }
        }
        EXPECT_EQ(wrong, 0);
      }
    }
  }
}
