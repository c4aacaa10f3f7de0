// PDFCacheConversionTest.cpp - documents converted into cache folders of
// page images: the folder's name, the pages converted, the files found again,
// stale files, the writers and their failures.
#include <Pdf/PDFManager.hpp>

#include "TestPdf.hpp"

#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QImageWriter>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
  // Each get() gets this limit of its own, so a document's future and every page's future may each
  // take that long.
  constexpr auto WAIT = std::chrono::seconds(120);
  using Options = Pdf::PDFManager::PDFCachingOptions;
  using Cached = Pdf::PDFManager::CachedPDFDocument;

  // Every test has a fresh temporary folder for its PDFs and, below it, its cache root. No test
  // can therefore find pages converted by another, even though the tests reuse file names such as
  // three.pdf.
  class PDFCacheConversionTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      // Only the name is set here. The folder does not exist yet, so the first conversion has to
      // make it along with the folders below it.
      m_root = m_dir.filePath(QStringLiteral("cache"));
    }

    // EXPECT and not ASSERT, since a fatal assertion returns without a value and so works only in
    // void functions.
    QString writePdf(const QString& name, const QByteArray& bytes)
    {
      const QString path = m_dir.filePath(name);
      EXPECT_TRUE(PdfTest::writeFile(path, bytes));
      return path;
    }

    // The 64 by 64 resolution is a box the page is fitted into with its proportions kept: a 200 by
    // 100 page is scaled by 0.32 and comes out as 64 by 32. An empty format selects bwimg.
    Options options(const QString& format, const Torvik::Color& background = Torvik::Color(1.0f, 1.0f, 1.0f, 1.0f))
    {
      return Options{Geomi::SizeT<int>(64, 64), background, m_root, format};
    }

    // Waits only for the document's own result: the folder, the page count and one future per page
    // to convert. Those pages may still be in work on return; pageFiles() waits for them.
    Cached convert(const QString& path, const Options& options, int maxPages)
    {
      return m_manager->renderDocumentToCacheDir(path, options, maxPages).get(WAIT);
    }

    // Every page's file name, after waiting for all of them.
    static QStringList pageFiles(Cached& cached)
    {
      QStringList files;
      for (Async::Future<QString>& page : cached.pages)
      {
        // Takes the result out of the future, so pageFiles() can be called once per conversion.
        // The folder and page count in `cached` stay usable afterwards.
        files << std::move(page).get(WAIT);
      }
      return files;
    }

    // A file that cannot be opened gives empty bytes, which fail a comparison with the non-empty
    // bytes a test expects.
    static QByteArray contentOf(const QString& file)
    {
      QFile in(file);
      return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // Declared before the manager and so destroyed after it: the fixture gives up its manager
    // pointer first, then the folder is removed.
    QTemporaryDir m_dir;
    QString m_root;
    std::shared_ptr<Pdf::PDFManager> m_manager = Pdf::PDFManager::instance();
  };

  // The folder is ROOT/HH/SHA1(path).KEY, KEY the SHA-1 of the background's
  // floats, the resolution's integers, the format and "1"; each option
  // changes it.
  TEST_F(PDFCacheConversionTest, CacheFolderIsNamedByPathAndOptions)
  {
    const QString path = writePdf(QStringLiteral("one.pdf"), PdfTest::makeFilledPdf(1));
    // The digest is of the absolute path and not of the PDF's bytes, so a file that changes keeps
    // its cache folder, and its old pages have to be recognised as stale there.
    const QByteArray pathDigest =
      QCryptographicHash::hash(QFileInfo(path).absoluteFilePath().toUtf8(), QCryptographicHash::Sha1).toHex();
    // 1, 0.5 and 0.25 are exact in binary, so the hashed floats have no rounding in them. The
    // cache root differs from run to run while the expected key is fixed, so the root must stay
    // out of the key.
    const Options golden{Geomi::SizeT<int>(64, 48), Torvik::Color(1.0f, 0.5f, 0.25f, 1.0f), m_root,
                         QStringLiteral("png")};
    Cached cached = convert(path, golden, 1);
    // The key is written out and not computed, so a change to the order, width or text of what is
    // hashed fails here. Such a change would also leave existing cache folders unfound.
    EXPECT_EQ(cached.cacheDir,
              QStringLiteral("%1/%2/%3.1cca6f584e0b529d3d2d1bf2ab9fe2d313603472")
                .arg(m_root, QString::fromLatin1(pathDigest.left(2)), QString::fromLatin1(pathDigest)));
    EXPECT_EQ(cached.pageCount, 1);
    EXPECT_EQ(pageFiles(cached), QStringList{cached.cacheDir + QStringLiteral("/00000.png")});

    // With maxPages 0 the conversion still makes the folder and returns its name, without
    // rendering a page.
    Cached bwimg =
      convert(path, Options{Geomi::SizeT<int>(64, 64), Torvik::Color(1.0f, 1.0f, 1.0f, 1.0f), m_root, {}}, 0);
    EXPECT_TRUE(bwimg.cacheDir.endsWith(QStringLiteral(".29cb0083c65a6fc043e65bd038ea015b5faf8258")));

    // Each variant starts again from `golden`, so exactly one option differs from it. For the
    // background that is the alpha alone.
    Options other = golden;
    other.backgroundColor = Torvik::Color(1.0f, 0.5f, 0.25f, 0.5f);
    const QString byBackground = convert(path, other, 0).cacheDir;
    other = golden;
    // The same two numbers swapped: a key made from their product, 3072 both ways, or from the
    // sorted sides would not tell these apart.
    other.resolution = Geomi::SizeT<int>(48, 64);
    const QString byResolution = convert(path, other, 0).cacheDir;
    other = golden;
    other.imageFormat = QStringLiteral("jpg");
    const QString byFormat = convert(path, other, 0).cacheDir;
    const QStringList folders{cached.cacheDir, bwimg.cacheDir, byBackground, byResolution, byFormat};
    // A set drops duplicates, so the size is 5 only if no two of the folders are the same.
    EXPECT_EQ(QSet<QString>(folders.begin(), folders.end()).size(), 5);
  }

  // maxPages limits the converted pages, not the count.
  TEST_F(PDFCacheConversionTest, ConvertsAtMostMaxPages)
  {
    const QString path = writePdf(QStringLiteral("three.pdf"), PdfTest::makeFilledPdf(3));
    Cached two = convert(path, options(QStringLiteral("png")), 2);
    EXPECT_EQ(two.pageCount, 3);
    ASSERT_EQ(two.pages.size(), 2u);
    const QStringList files = pageFiles(two);
    EXPECT_EQ(files,
              QStringList({two.cacheDir + QStringLiteral("/00000.png"), two.cacheDir + QStringLiteral("/00001.png")}));
    for (const QString& file : files)
    {
      EXPECT_EQ(QImage(file).size(), QSize(64, 32));
    }
    // The whole listing is compared, in QDir's default order by name, so a third page or a
    // leftover temporary file would fail it too.
    EXPECT_EQ(QDir(two.cacheDir).entryList(QDir::Files), QStringList({"00000.png", "00001.png"}));

    // None converted, but files of pages the document does not have go.
    ASSERT_TRUE(PdfTest::writeFile(two.cacheDir + QStringLiteral("/00003.png"), "stale"));
    // The stale file has index 3, the first one past the pages 0 to 2 of this document, which
    // tests the exact boundary.
    Cached none = convert(path, options(QStringLiteral("png")), 0);
    EXPECT_EQ(none.pageCount, 3);
    EXPECT_TRUE(none.pages.empty());
    // With no page converted there is no page future to wait for, so the folder is polled until
    // the file is gone.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !QFile::exists(two.cacheDir + QStringLiteral("/00003.png")); }));
    // Both earlier pages stay although maxPages was 0: what counts as stale depends on the
    // document's page count, not on the limit of this call.
    EXPECT_EQ(QDir(two.cacheDir).entryList(QDir::Files), QStringList({"00000.png", "00001.png"}));
  }

  // Pages on disk for the unchanged file are not rendered again; after the
  // file changes, its older page files go and every page is rendered anew.
  TEST_F(PDFCacheConversionTest, SecondConversionFindsItsPagesUntilTheFileChanges)
  {
    const QByteArray pdf = PdfTest::makeFilledPdf(3);
    const QString path = writePdf(QStringLiteral("three.pdf"), pdf);
    Cached first = convert(path, options(QStringLiteral("png")), 3);
    const QStringList files = pageFiles(first);
    ASSERT_EQ(files.size(), 3);
    // Marks each file: a page rendered again would replace the mark.
    for (const QString& file : files)
    {
      ASSERT_TRUE(PdfTest::writeFile(file, "mark"));
    }
    // The marks are no PNG data, yet they are to be kept: a page counts as found without its
    // content being decoded. Writing them also made the files newer than the PDF.
    Cached second = convert(path, options(QStringLiteral("png")), 3);
    EXPECT_EQ(pageFiles(second), files);
    for (const QString& file : files)
    {
      EXPECT_EQ(contentOf(file), QByteArray("mark"));
    }

    QFile touched(path);
    // setFileTime() needs an open file. ReadWrite keeps the content, where WriteOnly alone would
    // truncate the PDF to nothing.
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    // Thirty seconds ahead puts the PDF's time clearly after that of the marks written a moment
    // ago, even where file times are coarse. The bytes stay the same, so the time alone has to
    // count as a change.
    ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTime().addSecs(30), QFileDevice::FileModificationTime));
    touched.close();
    Cached third = convert(path, options(QStringLiteral("png")), 3);
    EXPECT_EQ(pageFiles(third), files);
    for (const QString& file : files)
    {
      // A file still holding the mark would load as a null image of size 0 by 0, so the right size
      // shows that the page was rendered anew.
      EXPECT_EQ(QImage(file).size(), QSize(64, 32)) << file.toStdString();
    }
  }

  // Only names of five digits and the format's suffix are page files; those
  // beyond the page count go, whatever their age.
  TEST_F(PDFCacheConversionTest, StalePageFilesGoOtherNamesStay)
  {
    const QString path = writePdf(QStringLiteral("five.pdf"), PdfTest::makeFilledPdf(5));
    Cached first = convert(path, options(QString()), 0);
    const QDir folder(first.cacheDir);
    // Each name misses the pattern in its own way: a letter among the digits, no digits at all,
    // another format's suffix, six digits, and something after the suffix.
    const QStringList others{"0000x.bwimg", "abcde.bwimg", "00007.png", "000007.bwimg", "00007.bwimg.old"};
    for (const QString& name : others + QStringList{"00007.bwimg"})
    {
      ASSERT_TRUE(PdfTest::writeFile(folder.filePath(name), "bytes"));
    }
    // Five pages are 00000 to 00004, so 00007.bwimg lies beyond the count although it was written
    // after the PDF and is newer than it.
    Cached second = convert(path, options(QString()), 5);
    EXPECT_EQ(pageFiles(second).size(), 5);
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("00007.bwimg"))));
    for (const QString& name : others)
    {
      EXPECT_TRUE(QFile::exists(folder.filePath(name))) << name.toStdString();
    }
  }

  // The quality goes with the format: webp 85, jpg 95, others the default.
  TEST_F(PDFCacheConversionTest, WritersGetTheFormatsQuality)
  {
    // The diagonal line and the edges of the blue rectangle give the lossy encoders detail to
    // lose, so that different qualities give different bytes.
    const QString path =
      writePdf(QStringLiteral("square.pdf"),
               PdfTest::makePdf({{200, 100, {}, 0, "0 0 1 rg 50 20 100 60 re f 0 g 10 10 m 190 90 l S", ""}}));
    auto rendered = m_manager->renderPageSync(path, 0, Geomi::SizeT<int>(64, 64), 0xFFFFFFFF);
    ASSERT_TRUE(rendered.has_value());
    // The files are compared byte for byte, so the reference has to be encoded from pixels in a
    // format that gives the same output as the conversion's own. RGB32 carries no alpha.
    const QImage page = rendered->convertToFormat(QImage::Format_RGB32);
    auto encoded = [&](const char* format, int quality) {
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      QImageWriter writer(&buffer, format);
      // A quality of -1 is QImageWriter's default.
      writer.setQuality(quality);
      EXPECT_TRUE(writer.write(page));
      return buffer.data();
    };
    struct Row
    {
      const char* format;
      int quality;
    };
    // "jpg" and "jpeg" are separate rows because the quality goes by the exact name: only "jpg"
    // gets 95, while "jpeg" is written with the default.
    for (const Row& row : {Row{"webp", 85}, Row{"jpg", 95}, Row{"jpeg", -1}, Row{"png", -1}})
    {
      SCOPED_TRACE(row.format);
      Cached cached = convert(path, options(QString::fromLatin1(row.format)), 1);
      const QStringList files = pageFiles(cached);
      ASSERT_EQ(files.size(), 1);
      EXPECT_EQ(contentOf(files[0]), encoded(row.format, row.quality));
      if (row.quality >= 0)
      {
        // Shows that the quality makes a difference for this page; otherwise the comparison above
        // would pass with the default quality as well.
        EXPECT_NE(contentOf(files[0]), encoded(row.format, -1));
      }
    }
  }

  // An opaque background gives packed BGR bwimg files, a translucent one
  // BGRA, each pixel the page over the background.
  TEST_F(PDFCacheConversionTest, BwimgPagesArePackedByBackground)
  {
    // The square spans 90 to 110 by 40 to 60, the centre of the page. Scaled by 0.32 it covers
    // about 28.8 to 35.2 by 12.8 to 19.2, so pixel (32, 16) lies well inside it and the corners
    // show background only.
    const QString path =
      writePdf(QStringLiteral("square.pdf"), PdfTest::makePdf({{200, 100, {}, 0, "0 0 1 rg 90 40 20 20 re f", ""}}));
    struct Row
    {
      const char* name;
      Torvik::Color background;
      Glimra::PixelFormat::ChannelLayout layout;
      // The expected bytes of a background pixel, in the order blue, green, red and, for BGRA,
      // alpha. An alpha of 0.5 is 127.5 of 255 and is stored as 128; green stays 255 beside it
      // because the colour is not premultiplied.
      std::vector<unsigned char> corner;
    };
    const Row rows[] = {
      {"opaque", Torvik::Color(1.0f, 0.0f, 0.0f, 1.0f), Glimra::PixelFormat::LAYOUT_BGR, {0, 0, 255}},
      {"half transparent", Torvik::Color(0.0f, 1.0f, 0.0f, 0.5f), Glimra::PixelFormat::LAYOUT_BGRA, {0, 255, 0, 128}},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      Cached cached = convert(path, options(QString(), row.background), 1);
      const QStringList files = pageFiles(cached);
      ASSERT_EQ(files.size(), 1);
      EXPECT_TRUE(files[0].endsWith(QStringLiteral("/00000.bwimg")));
      Glimra::Image image;
      ASSERT_TRUE(image.read(files[0]));
      EXPECT_EQ(image.size(), QSize(64, 32));
      EXPECT_EQ(image.pixelFormat().layout(), row.layout);
      EXPECT_EQ(image.pixelFormat().type(), Glimra::PixelFormat::TYPE_UBYTE);
      EXPECT_FALSE(image.pixelFormat().isPremultipliedAlpha());
      const size_t bytesPerPixel = row.corner.size();
      // Rows follow each other without padding: 192 bytes for BGR and 256 for BGRA.
      EXPECT_EQ(image.lineSize(), int(64 * bytesPerPixel));
      // The last pixel of the last row, column 63 of row 31, starts 189 bytes into the row for BGR
      // and 252 for BGRA.
      const unsigned char* last = image.line(31) + 63 * bytesPerPixel;
      EXPECT_EQ(std::vector<unsigned char>(last, last + bytesPerPixel), row.corner);
      const unsigned char* middle = image.line(16) + 32 * bytesPerPixel;
      EXPECT_EQ(middle[0], 255) << "blue";
      EXPECT_EQ(middle[1], 0);
      EXPECT_EQ(middle[2], 0);
    }
  }

  // A page file that cannot be written fails its page (and no other); a
  // cache folder that cannot be made fails the conversion.
  TEST_F(PDFCacheConversionTest, FailedWritesFailTheirPages)
  {
    TestSupport::LogCapture log;
    const QString path = writePdf(QStringLiteral("three.pdf"), PdfTest::makeFilledPdf(3));
    for (const char* format : {"png", "bwimg"})
    {
      SCOPED_TRACE(format);
      // Converting no page makes the folder and tells its name, so the obstacle can be put in
      // place before any page is written.
      Cached first = convert(path, options(QString::fromLatin1(format)), 0);
      // A folder where the second page's file belongs.
      const QString blocked = QStringLiteral("%1/00001.%2").arg(first.cacheDir, QString::fromLatin1(format));
      ASSERT_TRUE(QDir().mkpath(blocked));
      Cached cached = convert(path, options(QString::fromLatin1(format)), 3);
      ASSERT_EQ(cached.pages.size(), 3u);
      // The message counts pages from 0, like the file names: page 1 is the second page, whose
      // file is 00001.
      EXPECT_EQ(PdfTest::errorOf(std::move(cached.pages[1])),
                QStringLiteral("Could not save page 1 of %1 as %2").arg(path, blocked));
      // "<value>" is the text expected from errorOf() for a future that holds a result and no
      // error.
      EXPECT_EQ(PdfTest::errorOf(std::move(cached.pages[0])), QStringLiteral("<value>"));
      EXPECT_EQ(PdfTest::errorOf(std::move(cached.pages[2])), QStringLiteral("<value>"));
    }

    const QString file = m_dir.filePath(QStringLiteral("plain-file"));
    ASSERT_TRUE(PdfTest::writeFile(file, "a file, not a folder"));
    Options below = options(QStringLiteral("png"));
    // No folder can be made below a plain file, whatever rights the test runs with, which removing
    // write permission would not ensure for root.
    below.cachePath = file + QStringLiteral("/cache");
    auto future = m_manager->renderDocumentToCacheDir(path, below, 3);
    const QString error = PdfTest::errorOf(std::move(future));
    // Only the start is compared, because the hashed folder names follow the cache path in the
    // message.
    EXPECT_TRUE(error.startsWith(QStringLiteral("Failed to create cache path %1/").arg(below.cachePath)))
      << error.toStdString();
  }

  // A missing or rejected document fails the conversion with the open texts.
  TEST_F(PDFCacheConversionTest, UnreadableDocumentsFailTheConversion)
  {
    const QString missing = m_dir.filePath(QStringLiteral("missing.pdf"));
    EXPECT_EQ(PdfTest::errorOf(m_manager->renderDocumentToCacheDir(missing, options(QString()), 3)),
              QStringLiteral("Could not open document %1: No such file or directory.").arg(missing));
    const QString junk = writePdf(QStringLiteral("junk.pdf"), "plain text\n");
    EXPECT_EQ(PdfTest::errorOf(m_manager->renderDocumentToCacheDir(junk, options(QString()), 3)),
              QStringLiteral("Could not open document %1 [1].").arg(junk));
  }

  // Tells whether a file was left alone: one replaced by a new file shows another inode, one
  // rewritten in place another modification time.
  struct Identity
  {
    ino_t inode = 0;
    int64_t modifiedNs = 0;
    bool operator==(const Identity&) const = default;
  };

  Identity identityOf(const QString& file)
  {
    struct stat info{};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
    {
      // All zeros for a file that cannot be examined, which differs from the identity recorded
      // while the file was there.
      return {};
    }
    // The seconds are widened before the multiplication so that it is done in 64 bits:
    // 1,700,000,000 seconds become 1.7e18 nanoseconds, below the limit of about 9.2e18.
    return {info.st_ino, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  }

  // Twenty pages give twenty bwimg files; a second conversion completes
  // every page from them, leaving each file as it was.
  TEST_F(PDFCacheConversionTest, TwentyPagesConvertOnceAndAreFoundAgain)
  {
    const QString path = writePdf(QStringLiteral("twenty.pdf"), PdfTest::makeFilledPdf(20, 612, 792));
    Options twenty = options(QString());
    // A page of 612 by 792 is limited by its height: the scale is 256 / 792, and 612 times that is
    // 197.8, giving images of 198 by 256.
    twenty.resolution = Geomi::SizeT<int>(256, 256);
    // A limit above the page count is allowed and yields just the 20 pages there are.
    Cached first = convert(path, twenty, 100);
    EXPECT_EQ(first.pageCount, 20);
    const QStringList files = pageFiles(first);
    ASSERT_EQ(files.size(), 20);
    EXPECT_EQ(QDir(first.cacheDir).entryList({"*.bwimg"}, QDir::Files).size(), 20);
    std::vector<Identity> before;
    for (int i = 0; i < 20; ++i)
    {
      // The index is padded with zeros to five digits, so page 7 is 00007.bwimg.
      EXPECT_EQ(files[i], QStringLiteral("%1/%2.bwimg").arg(first.cacheDir).arg(i, 5, 10, QLatin1Char('0')));
      Glimra::Image image;
      ASSERT_TRUE(image.read(files[i]));
      EXPECT_EQ(image.size(), QSize(198, 256));
      before.push_back(identityOf(files[i]));
    }
    Cached second = convert(path, twenty, 100);
    EXPECT_EQ(pageFiles(second), files);
    for (int i = 0; i < 20; ++i)
    {
      // Equal content would not be enough here, since rendering again could write the same bytes.
      // The identity shows that the file was not written at all.
      EXPECT_EQ(identityOf(files[i]), before[size_t(i)]) << files[i].toStdString();
    }
  }
}
