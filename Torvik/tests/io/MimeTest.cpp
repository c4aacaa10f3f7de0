// MimeTest.cpp - MIME types by extension and extensions by type, from the
// toolkit's data file and from own mappings.
//
// The shared table is read once per process, so the data-file cases (first
// mapping wins, comments, a missing file) run in child processes whose
// BRIMWORK_SDK_ROOT points at a fixture folder; the library registers that
// folder when it is loaded, before any test code runs.
#include <Torvik/io/MimeManager.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <Torvik/io/MimeType.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

using Torvik::MimeManager;
using Torvik::MimeType;

namespace
{
  // The source tree: from ctest's environment, else from this file's path.
  QString sourceRoot()
  {
    const QByteArray fromEnvironment = qgetenv("ZORV_SOURCE_DIR");
    if (!fromEnvironment.isEmpty())
      return QFile::decodeName(fromEnvironment);
    return QDir::cleanPath(QFileInfo(QString::fromUtf8(__FILE__)).absolutePath() + "/../..");
  }

  QString typeOf(const MimeManager& manager, const char* extension)
  {
    const MimeType* type = manager.mimeTypeByExtension(QString::fromUtf8(extension));
    return type ? type->typeString() : QStringLiteral("(none)");
  }

  // Exposes the shared table to check it directly.
  class SharedTable : public MimeManager
  {
  public:
    static const QMap<QString, MimeType>& table() { return s_sharedExtensions; }
  };

  class MimeTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      TraceTestSupport::initializeBare();
      // The project's own data file, ahead of whatever was registered at load.
      QStringList paths = QDir::searchPaths(QStringLiteral("brimwork"));
      paths.prepend(sourceRoot() + "/data");
      QDir::setSearchPaths(QStringLiteral("brimwork"), paths);
    }
  };

  // Runs scenario `name` of MimeChild in a child process whose toolkit root
  // is `root`.
  TraceTestSupport::ChildResult runScenario(const char* name, const QString& root, const QString& dir)
  {
    const QByteArray saved = qgetenv("BRIMWORK_SDK_ROOT");
    qunsetenv("BRIMWORK_SDK_ROOT");
    auto result = TraceTestSupport::runChild("MimeChild.DISABLED_Scenario", name, dir,
                                             {QStringLiteral("BRIMWORK_SDK_ROOT=") + root});
    if (!saved.isNull())
      qputenv("BRIMWORK_SDK_ROOT", saved);
    return result;
  }

  void mimeWriteFile(const QString& path, const QByteArray& bytes)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
} // namespace

TEST(MimeTypeTest, SplitsAtTheFirstSlash)
{
  const MimeType svg(QStringLiteral("image/svg+xml"));
  EXPECT_EQ(svg.topLevel(), "image");
  EXPECT_EQ(svg.subType(), "svg+xml");
  EXPECT_EQ(svg.typeString(), "image/svg+xml");
  const MimeType nested(QStringLiteral("a/b/c"));
  EXPECT_EQ(nested.topLevel(), "a");
  EXPECT_EQ(nested.subType(), "b/c");
  const MimeType bare(QStringLiteral("text"));
  EXPECT_EQ(bare.topLevel(), "text");
  EXPECT_EQ(bare.subType(), "");
  EXPECT_EQ(bare.typeString(), "text/");
  EXPECT_EQ(MimeType(QStringLiteral("video"), QStringLiteral("mp4")).typeString(), "video/mp4");
}

// Lookups in the project's data file, both ways.
TEST_F(MimeTest, LooksUpTheDataFile)
{
  const MimeManager manager;
  ASSERT_FALSE(SharedTable::table().isEmpty()) << "data/Mime/mime.types was not found";
  EXPECT_EQ(typeOf(manager, "png"), "image/png");
  EXPECT_EQ(typeOf(manager, "PNG"), "image/png");
  EXPECT_EQ(typeOf(manager, "jpg"), "image/jpeg");
  EXPECT_EQ(typeOf(manager, "svg"), "image/svg+xml");
  EXPECT_EQ(typeOf(manager, "pdf"), "application/pdf");
  EXPECT_EQ(typeOf(manager, "mp4"), "video/mp4");
  EXPECT_EQ(typeOf(manager, "json"), "application/json");
  EXPECT_EQ(typeOf(manager, "nosuchext"), "(none)");
  EXPECT_EQ(manager.mimeTypeByExtension(QStringLiteral("png"))->topLevel(), "image");

  const QStringList images = manager.extensionsByMimeRegexp(QStringLiteral("image/.*"));
  EXPECT_TRUE(images.contains("png"));
  EXPECT_TRUE(images.contains("jpeg"));
  EXPECT_TRUE(images.contains("svg"));
  EXPECT_FALSE(images.contains("mp4"));
  for (const QString& extension : images)
    EXPECT_TRUE(typeOf(manager, extension.toUtf8().constData()).startsWith("image/")) << extension.toStdString();

  EXPECT_EQ(manager.extensionsByMimeRegexp(QStringLiteral("^video/mp4$")), (QStringList{"m4v", "mp4", "mp4v"}));
  EXPECT_TRUE(manager.extensionsByMimeRegexp(QStringLiteral("[")).isEmpty());
}

// Own mappings come first, are lower-cased, and are listed once.
TEST_F(MimeTest, OwnMappings)
{
  TraceTestSupport::Capture capture;
  MimeManager manager;
  manager.insertExtension(QStringLiteral("SVG"), MimeType(QStringLiteral("image/x-own-svg")));
  manager.insertExtension(QStringLiteral("pngx"), MimeType(QStringLiteral("application/png-x")));
  EXPECT_EQ(typeOf(manager, "svg"), "image/x-own-svg");
  EXPECT_EQ(typeOf(MimeManager(), "svg"), "image/svg+xml");

  // The search is not anchored: "png" finds image/png and application/png-x.
  const QStringList png = manager.extensionsByMimeRegexp(QStringLiteral("png"));
  EXPECT_TRUE(png.contains("png"));
  EXPECT_TRUE(png.contains("pngx"));
  const QStringList svg = manager.extensionsByMimeRegexp(QStringLiteral("svg"));
  EXPECT_EQ(svg.count("svg"), 1);

  EXPECT_TRUE(capture.texts().isEmpty());
  manager.insertExtension(QStringLiteral("Foo"), MimeType(QStringLiteral("text/x-one")));
  manager.insertExtension(QStringLiteral("FOO"), MimeType(QStringLiteral("text/x-two")));
  EXPECT_EQ(typeOf(manager, "foo"), "text/x-two");
  ASSERT_EQ(capture.texts().size(), 1);
  EXPECT_EQ(capture.texts().first(), "Overriding extension->mime mapping for: foo -> text/x-two");
  EXPECT_EQ(capture.messages().front().severity, Torvik::Trace::INFO);

  // Copies take the own mappings; assignment replaces them.
  const MimeManager copy(manager);
  EXPECT_EQ(typeOf(copy, "foo"), "text/x-two");
  MimeManager other;
  EXPECT_EQ(typeOf(other, "foo"), "(none)");
  other = manager;
  EXPECT_EQ(typeOf(other, "pngx"), "application/png-x");
  other = other;
  EXPECT_EQ(typeOf(other, "pngx"), "application/png-x");
}

TEST_F(MimeTest, SharedMappings)
{
  TraceTestSupport::Capture capture;
  const MimeManager manager;
  MimeManager::insertSharedExtension(QStringLiteral("zorvshared"), MimeType(QStringLiteral("application/x-one")));
  EXPECT_EQ(typeOf(manager, "zorvshared"), "application/x-one");
  MimeManager::insertSharedExtension(QStringLiteral("zorvshared"), MimeType(QStringLiteral("application/x-two")));
  EXPECT_EQ(typeOf(manager, "zorvshared"), "application/x-two");
  // Kept as given: a capitalised shared extension is never found.
  MimeManager::insertSharedExtension(QStringLiteral("ZorvCaps"), MimeType(QStringLiteral("application/x-caps")));
  EXPECT_EQ(typeOf(manager, "ZorvCaps"), "(none)");
  EXPECT_EQ(capture.texts(),
            QStringList{"Overriding shared extension->mime mapping for: zorvshared -> application/x-two"});
}

// The data folder comes from BRIMWORK_SDK_ROOT, else lies in the parent of
// the folder that holds the base runtime library (the toolkit root rule).
TEST_F(MimeTest, RegistersTheDataFolder)
{
  const QByteArray saved = qgetenv("BRIMWORK_SDK_ROOT");
  const QStringList before = QDir::searchPaths(QStringLiteral("brimwork"));

  qputenv("BRIMWORK_SDK_ROOT", "/opt/toolkit");
  EXPECT_EQ(Torvik::registerBrimworkSearchPath(), "/opt/toolkit/data");
  EXPECT_TRUE(QDir::searchPaths(QStringLiteral("brimwork")).contains("/opt/toolkit/data"));

  qunsetenv("BRIMWORK_SDK_ROOT");
  QDir libraryFolder = QFileInfo(Torvik::PlatformUtils::libraryFilePath()).absoluteDir();
  ASSERT_TRUE(libraryFolder.cdUp());
  EXPECT_EQ(Torvik::registerBrimworkSearchPath(), libraryFolder.absolutePath() + "/data");

  QDir::setSearchPaths(QStringLiteral("brimwork"), before);
  if (!saved.isNull())
    qputenv("BRIMWORK_SDK_ROOT", saved);
}

// A fixture data file: first mapping wins, comments only at the line start,
// CR LF line ends, capitals kept.
TEST_F(MimeTest, DataFileRules)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  mimeWriteFile(dir.filePath("root/data/Mime/mime.types"), "# png comment/type png\n"
                                                           "image/png png\n"
                                                           "image/x-png png apng\n"
                                                           "image/jpeg JPG jpeg\n"
                                                           " #hash bar\n"
                                                           "text/plain txt\r\n"
                                                           "application/empty\n"
                                                           "\n"
                                                           "   \n"
                                                           "video/mp4\tmp4  m4v\n"
                                                           "text/\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9\n");
  const auto result = runScenario("mime-fixture", dir.filePath("root"), dir.path());
  EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
  EXPECT_TRUE(result.out.contains("[  PASSED  ] 1 test")) << result.describe();
}

// Without the data file every new manager reports it and tries again.
TEST_F(MimeTest, MissingDataFile)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const auto result = runScenario("mime-missing", dir.filePath("empty-root"), dir.path());
  EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
  EXPECT_TRUE(result.out.contains("[  PASSED  ] 1 test")) << result.describe();
}

// Runs only as a child of the tests above.
TEST(MimeChild, DISABLED_Scenario)
{
  const QByteArray scenario = TraceTestSupport::childScenario();
  const QString root = QFile::decodeName(qgetenv("BRIMWORK_SDK_ROOT"));
  ASSERT_FALSE(root.isEmpty());
  // Registered when the library was loaded.
  ASSERT_TRUE(QDir::searchPaths(QStringLiteral("brimwork")).contains(root + "/data"));
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;

  if (scenario == "mime-fixture")
  {
    const MimeManager manager;
    EXPECT_TRUE(capture.texts().isEmpty()) << capture.texts().join('\n').toStdString();
    EXPECT_EQ(typeOf(manager, "png"), "image/png");
    EXPECT_EQ(typeOf(manager, "PNG"), "image/png");
    EXPECT_EQ(typeOf(manager, "apng"), "image/x-png");
    EXPECT_EQ(typeOf(manager, "jpeg"), "image/jpeg");
    EXPECT_EQ(typeOf(manager, "JPG"), "(none)");
    EXPECT_EQ(typeOf(manager, "jpg"), "(none)");
    EXPECT_EQ(typeOf(manager, "bar"), "#hash/");
    EXPECT_EQ(typeOf(manager, "txt"), "text/plain");
    EXPECT_EQ(typeOf(manager, "m4v"), "video/mp4");
    EXPECT_EQ(typeOf(manager, "\xc3\xa9t\xc3\xa9"), "text/\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(SharedTable::table().keys(), (QStringList{"JPG", "apng", "bar", "jpeg", "m4v", "mp4", "png", "txt",
                                                        QString::fromUtf8("\xc3\xa9t\xc3\xa9")}));
    return;
  }
  if (scenario == "mime-missing")
  {
    const QString expected = "MimeManager::initialize # failed to find " + root + "/data/Mime/mime.types";
    const MimeManager first;
    const MimeManager second;
    EXPECT_EQ(capture.texts(), (QStringList{expected, expected}));
    EXPECT_EQ(capture.messages().front().severity, Torvik::Trace::ERROR);
    EXPECT_EQ(typeOf(first, "png"), "(none)");
    // Copies never try to load.
    const MimeManager copy(first);
    EXPECT_EQ(capture.texts().size(), 2);
    // Shared insertions still answer.
    MimeManager::insertSharedExtension(QStringLiteral("png"), MimeType(QStringLiteral("image/png")));
    EXPECT_EQ(typeOf(second, "png"), "image/png");
    return;
  }
  FAIL() << "unknown scenario " << scenario.constData();
}
