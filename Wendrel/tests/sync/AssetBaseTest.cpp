// The asset base on real files in temporary folders: what a scan lists, the
// digest cache, stopping, the remove queue, the download list, removing files
// with their emptied folders, and refused names and roots.
#include "FileTreeSupport.hpp"
#include "UserFolder.hpp"

#include <Wendrel/AssetBase.hpp>

#include <Torvik/thread/Thread.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace SessionTest;

namespace
{
  // The tests read the digest cache directly at this path to tell whether a scan has written it.
  QString cacheFile() { return userFolder() + "/Gestra/Cache.conf"; }

  // Bytes and time are compared together: a rewrite with the same digests would leave the bytes
  // equal, and only the modification time could show that the file was written.
  struct CacheState
  {
    QByteArray bytes;
    QDateTime modified;
    bool operator==(const CacheState&) const = default;
  };

  CacheState cacheState() { return {readFile(cacheFile()), QFileInfo(cacheFile()).lastModified()}; }

  // Stops the base from inside the scan's own progress report. That puts the stop at a fixed point
  // of the scan instead of leaving it to the timing of two threads.
  class StopOnFirstChecksum : public Wendrel::ProgressSender
  {
  public:
    explicit StopOnFirstChecksum(Wendrel::AssetBase& base) : m_base(base) {}
    void transferInfo(const QString& text) override
    {
      // Recorded before the stop, so the report that triggers it is counted as well.
      texts << text;
      if (text.startsWith("Generated checksums"))
        m_base.stop();
    }
    QStringList texts;

  private:
    // Only a reference, so the base has to outlive the sender.
    Wendrel::AssetBase& m_base;
  };

  // Counts the end reports and notes whether one came on the test's own thread. The fields are
  // atomic because a background worker writes them while the test polls.
  class CountingBase : public Wendrel::AssetBase
  {
  public:
    using Wendrel::AssetBase::AssetBase;
    // The background work has to end here. After this destructor the counters are gone, and a
    // virtual call to transferFinished would no longer reach this class.
    ~CountingBase() override
    {
      // Comes before the wait, so that a scan still running is told to end and the wait need not
      // sit through all of it.
      stop();
      finishBackgroundWork();
    }
    std::atomic<int> finished{0};
    std::atomic<bool> onCallerThread{false};
    // A plain pointer, so the test sets it before it adds the first download; from then on a
    // worker may read it.
    void* caller = nullptr;

  protected:
    void transferFinished() override
    {
      // Stored before the count goes up: a test that has waited for the count reads a flag that
      // already covers that call.
      onCallerThread = onCallerThread || Torvik::Thread::currentThreadId() == caller;
      ++finished;
    }
  };
}

TEST(AssetBase, ScanListsFilesWithDigestsAndSkipsPartsOddNamesAndLinks)
{
  // The result is dropped, so the call is here for its effect. Each test that builds an asset base
  // makes it first.
  userFolder();
  QTemporaryDir root, outside;
  ASSERT_TRUE(writeFile(root.path() + "/a.txt", "alpha"));
  ASSERT_TRUE(writeFile(root.path() + "/docs/b.txt", QByteArray(10000, 'b')));
  // An empty file is still a file to list, with size 0 and the digest of no bytes.
  ASSERT_TRUE(writeFile(root.path() + "/empty", ""));
  // The part suffix and the characters ':' and '?' count in folder names too: "/e:f/g.txt" has a
  // plain file name but is left out because of its folder.
  for (const char* skipped : {"/x.filesync.part", "/c:d.txt", "/q?.txt", "/e:f/g.txt", "/h?/i.txt",
                              "/docs/k.filesync.part", "/p.filesync.part/in.txt"})
    ASSERT_TRUE(writeFile(root.path() + skipped, "skip"));
  ASSERT_TRUE(writeFile(outside.path() + "/secret.txt", "secret"));
  // If the scan followed links, "/link/secret.txt" and "/file-link" would turn up among the keys
  // below.
  ASSERT_TRUE(QFile::link(outside.path(), root.path() + "/link"));
  ASSERT_TRUE(QFile::link(outside.path() + "/secret.txt", root.path() + "/file-link"));

  Wendrel::AssetBase base(root.path());
  // Nothing has called buildFileList: the scan comes from constructing the base, and the list may
  // be read only once this returns true.
  ASSERT_TRUE(base.waitForFirstScan(60000));
  const auto list = base.fileList();
  // An exact comparison, so one skipped name too many fails it. Names are relative to the root and
  // start with a slash.
  EXPECT_EQ(list.keys(), (QStringList{"/a.txt", "/docs/b.txt", "/empty"}));
  for (const QString& name : list.keys())
  {
    EXPECT_EQ(base.md5(name), md5sum(root.path() + name)) << name.toStdString();
    EXPECT_EQ(list[name].size, QFileInfo(root.path() + name).size());
  }
  EXPECT_EQ(base.md5("/missing"), QString());

  // A name in the remove queue is left out although its file exists.
  base.addFileToRemoveQueue("/docs/b.txt", nullptr);
  EXPECT_EQ(base.buildFileList(nullptr).keys(), (QStringList{"/a.txt", "/empty"}));
  // The scan does not only return its result, it also replaces the stored list.
  EXPECT_EQ(base.fileList().keys(), (QStringList{"/a.txt", "/empty"}));
}

TEST(AssetBase, DigestCacheRewrittenOnlyWhenSomethingChanged)
{
  userFolder();
  QTemporaryDir root;
  const QString file = root.path() + "/docs/a.txt";
  ASSERT_TRUE(writeFile(file, "first content"));
  ASSERT_TRUE(writeFile(root.path() + "/b.txt", "other"));
  QString firstDigest;
  {
    // Scoped so that this base is gone before the cache file is read; the next one can get its
    // digests only from that file.
    Wendrel::AssetBase base(root.path());
    ASSERT_TRUE(base.waitForFirstScan(60000));
    EXPECT_EQ(base.lastScanHashed(), 2);
    firstDigest = base.md5("/docs/a.txt");
  }
  const CacheState before = cacheState();
  // Without a cache file the comparisons below would match one missing file with another and prove
  // nothing.
  ASSERT_NE(before.bytes, QByteArray("<missing>"));
  {
    // An unchanged tree: nothing hashed, the cache not written.
    Wendrel::AssetBase base(root.path());
    ASSERT_TRUE(base.waitForFirstScan(60000));
    EXPECT_EQ(base.lastScanHashed(), 0);
    EXPECT_EQ(base.md5("/docs/a.txt"), firstDigest);
  }
  EXPECT_TRUE(cacheState() == before);

  // New content under the old time keeps the old digest.
  const QDateTime time = QFileInfo(file).lastModified();
  // Both texts are 13 bytes long, so once the old time is set back neither size nor time gives the
  // change away.
  ASSERT_TRUE(writeFile(file, "other content"));
  {
    QFile f(file);
    // The file must be open for its time to be set, and ReadWrite, unlike WriteOnly, does not
    // truncate it.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(time, QFileDevice::FileModificationTime));
  }
  {
    Wendrel::AssetBase base(root.path());
    ASSERT_TRUE(base.waitForFirstScan(60000));
    EXPECT_EQ(base.lastScanHashed(), 0);
    EXPECT_EQ(base.md5("/docs/a.txt"), firstDigest);
  }
  EXPECT_TRUE(cacheState() == before);

  // A new time makes it hashed again.
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The new time is older than the cached one: what counts is that it differs, not that it is
    // later.
    ASSERT_TRUE(f.setFileTime(time.addSecs(-100), QFileDevice::FileModificationTime));
  }
  {
    Wendrel::AssetBase base(root.path());
    ASSERT_TRUE(base.waitForFirstScan(60000));
    // Only the touched file is hashed; the digest of b.txt still comes from the cache.
    EXPECT_EQ(base.lastScanHashed(), 1);
    EXPECT_EQ(base.md5("/docs/a.txt"), md5sum(file));
    EXPECT_NE(base.md5("/docs/a.txt"), firstDigest);
  }
  EXPECT_NE(cacheState().bytes, before.bytes);
}

TEST(AssetBase, StopMidScanKeepsListAndCache)
{
  userFolder();
  QTemporaryDir root;
  ASSERT_TRUE(writeFile(root.path() + "/a.txt", "a"));
  Wendrel::AssetBase base(root.path());
  ASSERT_TRUE(base.waitForFirstScan(60000));
  const auto listed = base.fileList().keys();
  const CacheState before = cacheState();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(writeFile(root.path() + QStringLiteral("/new%1.txt").arg(i), "n"));
  StopOnFirstChecksum sender(base);
  base.buildFileList(&sender);
  EXPECT_EQ(sender.texts.first(), QString("Scanning directory tree..."));
  EXPECT_EQ(sender.texts.last(), QString("Checksum list generated"));
  // The stop came with the first such report, so a second one would mean that hashing went on.
  EXPECT_EQ(sender.texts.filter("Generated checksums").size(), 1);
  // The partial result is dropped: the stored list still holds only "/a.txt".
  EXPECT_EQ(base.fileList().keys(), listed);
  EXPECT_TRUE(cacheState() == before);
  // Every later scan ends at once with nothing.
  EXPECT_TRUE(base.buildFileList(nullptr).isEmpty());
  EXPECT_EQ(base.fileList().keys(), listed);
}

TEST(AssetBase, DownloadListAndTheRescanAfterTheLast)
{
  userFolder();
  QTemporaryDir root;
  CountingBase base(root.path());
  base.caller = Torvik::Thread::currentThreadId();
  ASSERT_TRUE(base.waitForFirstScan(60000));
  const Torvik::TimeStamp first(1000), second(2000);
  const QString digest = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(base.addFileToDownloadList("/a.txt", 70000, 2, digest, first));
  // A name already on the list is refused as a whole, so the part count and digest of the first
  // entry stay.
  EXPECT_FALSE(base.addFileToDownloadList("/a.txt", 1, 1, "ffffffffffffffffffffffffffffffff", second));
  EXPECT_EQ(base.totalParts("/a.txt"), 2);
  EXPECT_EQ(base.downloadListMD5("/a.txt"), digest);
  EXPECT_EQ(base.currentParts("/a.txt"), 0);
  // This one part is also what makes the clearing below delete the part file of a.txt but not that
  // of b.txt.
  EXPECT_TRUE(base.increasePartCount("/a.txt"));
  EXPECT_EQ(base.currentParts("/a.txt"), 1);
  base.downloadListAddHashData("/a.txt", "ab");
  base.downloadListAddHashData("/a.txt", "c");
  // The digest of "abc": the pieces "ab" and "c" run into one hash.
  EXPECT_EQ(base.downloadListPartMD5("/a.txt"), QString("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_TRUE(base.downloadListStartTime("/a.txt").isValid());
  // -1 tells an unknown name from a download that has no parts yet, which gives 0.
  EXPECT_EQ(base.currentParts("/none"), -1);
  EXPECT_EQ(base.totalParts("/none"), -1);
  EXPECT_FALSE(base.increasePartCount("/none"));
  EXPECT_EQ(base.downloadListPartMD5("/none"), QString());
  EXPECT_FALSE(base.downloadListStartTime("/none").isValid());

  // Clearing by stamp deletes part files only of downloads that had parts,
  // and neither rescans nor reports the end.
  ASSERT_TRUE(base.addFileToDownloadList("/b.txt", 5, 1, digest, first));
  // Under the other stamp, so it outlives the clearing and keeps the list from running empty.
  ASSERT_TRUE(base.addFileToDownloadList("/c.txt", 5, 1, digest, second));
  ASSERT_TRUE(writeFile(root.path() + "/a.txt.filesync.part", "part"));
  ASSERT_TRUE(writeFile(root.path() + "/b.txt.filesync.part", "stale"));
  EXPECT_TRUE(base.clearDownloadList(first));
  EXPECT_FALSE(base.clearDownloadList(first));
  EXPECT_FALSE(QFile::exists(root.path() + "/a.txt.filesync.part"));
  EXPECT_TRUE(QFile::exists(root.path() + "/b.txt.filesync.part"));
  EXPECT_FALSE(base.isDownloading("/a.txt"));
  EXPECT_TRUE(base.isDownloading("/c.txt"));

  // The last removal lists the file unhashed, then one rescan and one
  // report run on a background worker.
  ASSERT_TRUE(writeFile(root.path() + "/c.txt", "12345"));
  EXPECT_TRUE(base.removeFileFromDownloadList("/c.txt", true));
  EXPECT_FALSE(base.removeFileFromDownloadList("/c.txt", true));
  // A count of exactly 1 also shows that the clearing above reported nothing.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return base.finished.load() == 1; }));
  EXPECT_FALSE(base.onCallerThread.load());
  // Listed with the announced digest and its time, so the rescan kept it.
  EXPECT_EQ(base.md5("/c.txt").toStdString(), digest.toStdString());
  EXPECT_EQ(base.fileList().value("/c.txt").size, 5);
  ASSERT_TRUE(base.addFileToDownloadList("/d.txt", 5, 1, digest, first));
  // With false the entry goes and the end is still reported, but the file is not listed.
  EXPECT_TRUE(base.removeFileFromDownloadList("/d.txt", false));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return base.finished.load() == 2; }));
  EXPECT_FALSE(base.fileList().contains("/d.txt"));
}

TEST(AssetBase, RemovingAFileRemovesItsEmptiedFoldersNeverTheRoot)
{
  userFolder();
  QTemporaryDir root, outside;
  Wendrel::AssetBase base(root.path());
  ASSERT_TRUE(writeFile(root.path() + "/a/b/c.txt", "c"));
  EXPECT_TRUE(base.removeFileAndEmptyFolders("/a/b/c.txt"));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/a"));
  EXPECT_TRUE(QFileInfo(root.path()).isDir());
  // Directly in the root, which is empty once this file is gone and still has to stay.
  ASSERT_TRUE(writeFile(root.path() + "/top.txt", "t"));
  EXPECT_TRUE(base.removeFileAndEmptyFolders("/top.txt"));
  EXPECT_TRUE(QFileInfo(root.path()).isDir());
  ASSERT_TRUE(writeFile(root.path() + "/a/b/c.txt", "c"));
  ASSERT_TRUE(writeFile(root.path() + "/a/keep.txt", "k"));
  // The climb ends at the first folder that still holds something: b is empty and goes, a holds
  // keep.txt and stays.
  EXPECT_TRUE(base.removeFileAndEmptyFolders("/a/b/c.txt"));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/a/b"));
  EXPECT_TRUE(QFileInfo::exists(root.path() + "/a/keep.txt"));

  // Names that would leave the root delete nothing.
  ASSERT_TRUE(writeFile(outside.path() + "/sentinel", "keep"));
  ASSERT_TRUE(QFile::link(outside.path(), root.path() + "/link"));
  // Both temporary folders share a parent, so this name really leads to the sentinel.
  const QString up = "/../" + QFileInfo(outside.path()).fileName() + "/sentinel";
  for (const QString& name : {QString("/link/sentinel"), up, QString("//link/sentinel"), QString("link/sentinel")})
    EXPECT_FALSE(base.removeFileAndEmptyFolders(name)) << name.toStdString();
  EXPECT_EQ(readFile(outside.path() + "/sentinel"), QByteArray("keep"));
}

TEST(AssetBase, MissingRootIsRefused)
{
  userFolder();
  QTemporaryDir outside;
  ASSERT_TRUE(writeFile(outside.path() + "/sentinel", "keep"));
  // Set up before the base, as the message comes from its constructor.
  TestSupport::LogCapture log;
  Wendrel::AssetBase base(outside.path() + "/missing");
  EXPECT_TRUE(log.contains("does not exist"));
  EXPECT_EQ(base.root(), QString());
  EXPECT_TRUE(base.buildFileList(nullptr).isEmpty());
  EXPECT_TRUE(base.fileList().isEmpty());
  EXPECT_FALSE(base.addFileToDownloadList("/a", 1, 1, "00000000000000000000000000000000", Torvik::TimeStamp(1)));
  // The root is empty here, so root and name joined would be the sentinel's real path.
  EXPECT_FALSE(base.removeFileAndEmptyFolders(outside.path() + "/sentinel"));
  EXPECT_EQ(readFile(outside.path() + "/sentinel"), QByteArray("keep"));
}

TEST(AssetBase, SafeNames)
{
  // Refusal goes by the form of the name alone: "/a/..b" is refused although it is no step to a
  // parent folder.
  struct Case
  {
    QString name;
    bool safe;
  } cases[] = {
    {"/a", true},
    {"/docs/a.txt", true},
    {"/a b/ä.txt", true},
    {"/a/../b", false},
    {"/a/..b", false},
    {"a", false},
    {"/", false},
    {"", false},
    {"/a\\b", false},
    {"//a", false},
    {"/a/", false},
    {"/./a", false},
    {"/a\nb", false},
    {QString("/a") + QChar(1), false},
    {"/a:b", false},
    {"/a?", false},
    {"/a.filesync.part", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Wendrel::AssetBase::isSafeName(c.name), c.safe) << c.name.toStdString();
}
