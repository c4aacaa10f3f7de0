// Crash reports: annotations, attachments, the log ring and the handler's
// set-up; the report database and whole crashes are in CrashReportTest.cpp.
#include "crash/CrashTestSupport.hpp"

using namespace Torvik;
using namespace CrashTest;
namespace CH = Torvik::CrashHandler;


// --- Annotations

TEST(CrashAnnotations, ReplaceCutAndLimit)
{
  // Annotations outlive a single test, so the table is emptied first; the counts below are exact
  // totals.
  clearAnnotations();
  CH::setAnnotation("k", "one");
  CH::setAnnotation("k", "two");
  EXPECT_EQ(annotationValue("k"), "two");
  EXPECT_EQ(usedAnnotations(), 1);

  CH::setAnnotation("empty", "");
  EXPECT_EQ(usedAnnotations(), 2) << "an empty value is kept";
  CH::setAnnotation("", "ignored");
  EXPECT_EQ(usedAnnotations(), 2);

  // The 300 bytes of key and value are each stored as their first 255.
  const QByteArray longKey(300, 'x');
  CH::setAnnotation(longKey, QByteArray(300, 'v'));
  EXPECT_EQ(annotationValue(longKey.left(255)), QByteArray(255, 'v'));
  // A key of 256 bytes or more never matches what was stored of it.
  CH::setAnnotation(longKey, "again");
  // The four are "k", "empty" and two cut copies of the long key, as the second call took a new
  // slot instead of replacing the first.
  EXPECT_EQ(usedAnnotations(), 4);
  CH::removeAnnotation(longKey);
  EXPECT_EQ(usedAnnotations(), 4);

  clearAnnotations();
  // These fill all 64 slots. One more key is dropped without disturbing the others, and fits once
  // a removal has freed a slot.
  for (int i = 0; i < 64; ++i)
    CH::setAnnotation("key" + QByteArray::number(i), "v");
  CH::setAnnotation("key64", "dropped");
  EXPECT_EQ(usedAnnotations(), 64);
  EXPECT_EQ(annotationValue("key64"), "");
  CH::removeAnnotation("key3");
  EXPECT_EQ(usedAnnotations(), 63);
  CH::setAnnotation("key64", "now");
  EXPECT_EQ(annotationValue("key64"), "now");
  clearAnnotations();
}

// --- The log ring and attachments

TEST(CrashRingBuffer, CountAndWrapAround)
{
  // The first 8 bytes of the area hold the byte count, which leaves 131072 - 8 = 131064 bytes for
  // text.
  CH::AttachmentRingBuffer ring(131072);
  EXPECT_EQ(ring.bufferSize(), 131072u);
  EXPECT_EQ(ring.maxDataSize(), 131064u);
  QByteArray written;
  // Writing just over 200000 bytes passes the end of the data area once but not twice, so count
  // mod 131064 equals count - 131064, the index in `written` of the oldest byte kept.
  for (int i = 0; written.size() < 200000; ++i)
  {
    const QByteArray line = "line " + QByteArray::number(i) + " of the log\n";
    ring.write(line.constData(), static_cast<size_t>(line.size()));
    written += line;
  }
  const QByteArray area(ring.data(), static_cast<int>(ring.bufferSize()));
  // The count is the total ever written, not a position, so it goes on growing past the size of
  // the data area.
  uint64_t count = 0;
  std::memcpy(&count, area.constData(), 8);
  EXPECT_EQ(count, static_cast<uint64_t>(written.size()));
  EXPECT_EQ(ringText(area), written.right(131064));
  // The oldest byte still present is at 8 + (count mod C).
  EXPECT_EQ(area[8 + static_cast<int>(count % 131064)], written[written.size() - 131064]);

  // A write longer than the data area leaves its last C bytes.
  CH::AttachmentRingBuffer small(64);
  QByteArray big;
  for (int i = 0; i < 100; ++i)
    big += char('a' + i % 26);
  // The three bytes move the write position off the start, so the long write has to wrap from an
  // uneven place. Of its 100 bytes the last 64 - 8 = 56 remain.
  small.write("abc", 3);
  small.write(big.constData(), static_cast<size_t>(big.size()));
  EXPECT_EQ(ringText(QByteArray(small.data(), 64)), big.right(56));
}

TEST(CrashRingBuffer, ConcurrentWritersKeepEveryLine)
{
  // A line has at most 8 bytes, so all 8000 need at most 64000. Nothing is overwritten in 1 MiB,
  // and a missing line can only come from writers disturbing each other.
  CH::AttachmentRingBuffer ring(1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
  {
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < 2000; ++i)
      {
        const QByteArray line = "w" + QByteArray::number(t) + "-" + QByteArray::number(i) + "\n";
        ring.write(line.constData(), static_cast<size_t>(line.size()));
      }
    });
  }
  // The ring is read without a lock below, so all writers must have ended.
  for (auto& writer : writers)
    writer.join();
  const QList<QByteArray> lines = ringText(QByteArray(ring.data(), 1 << 20)).split('\n');
  // 8000 line feeds split the text into 8000 lines and an empty last part.
  EXPECT_EQ(lines.size(), 8001);
  EXPECT_TRUE(lines.contains("w3-1999"));
}

TEST(CrashHandlerFilter, WritesDatedLinesAndCutsLongOnes)
{
  // Set before the filter is built, because the test reads the filter's area as 131072 bytes.
  CH::setAttachmentMaxSize(131072);
  auto filter = std::make_shared<Trace::CrashHandlerFilter>();
  const QByteArray address = annotationValue("attachment-addr:Application log");
  ASSERT_FALSE(address.isEmpty());
  EXPECT_EQ(annotationValue("attachment-flags:Application log"), "2");
  // The annotation gives the address as hexadecimal text. It points into this process, so the area
  // can be read directly; the test copies it before it lets the filter go.
  char* area = reinterpret_cast<char*>(address.toULongLong(nullptr, 16));

  Trace::Message message;
  message.severity = Trace::WARNING;
  message.module = "Mod";
  message.text = "hello ring";
  EXPECT_FALSE(filter->trace(message));
  Trace::Message plain;
  plain.text = QString(10000, 'z');
  filter->trace(plain);

  const QByteArray text = ringText(QByteArray(area, 131072));
  const QList<QByteArray> lines = text.split('\n');
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith("] Mod> [WARNING] hello ring")) << lines[0].constData();
  EXPECT_EQ(lines[0][0], '[');
  // The opening bracket is followed by 23 characters of date and time, which puts the closing one
  // at index 24.
  EXPECT_EQ(lines[0].indexOf(']'), 24) << "[yyyy-MM-dd hh:mm:ss.zzz]";
  // 8192 is the limit: the stored line is its first 8191 bytes, without a line feed.
  EXPECT_EQ(text.size() - lines[0].size() - 1, 8191);
  filter.reset();
  EXPECT_TRUE(annotationValue("attachment-addr:Application log").isEmpty() == false)
    << "removing an attachment keeps its annotations";
}

TEST(CrashAttachments, FilesDataAndRanges)
{
  QTemporaryDir dir;
  // The pattern repeats every 23 bytes, so the two ends differ: the last 131072 bytes begin at
  // byte 68928 with 'U', the first ones with 'A'.
  QByteArray content;
  for (int i = 0; i < 200000; ++i)
    content += char('A' + i % 23);
  const QString path = dir.filePath("big.txt");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  // The annotation tells only the address; the size comes from the matching range slot. The test
  // for a non-zero address keeps a missing annotation from matching an unused slot.
  auto attached = [](const QByteArray& name) {
    const uint64_t address = annotationValue("attachment-addr:" + name).toULongLong(nullptr, 16);
    for (const auto& slot : CH::detail::rangeBag(true)->rangeSlots)
    {
      if (slot.address == address && address)
        return QByteArray(reinterpret_cast<const char*>(address), static_cast<int>(slot.size));
    }
    return QByteArray();
  };
  ASSERT_TRUE(CH::setAttachmentFile("end", path, CH::KeepEnd));
  EXPECT_EQ(attached("end"), content.right(131072));
  EXPECT_EQ(annotationValue("attachment-flags:end"), "1");
  EXPECT_EQ(annotationValue("attachment-filename:end"), QFileInfo(path).absoluteFilePath().toUtf8());
  ASSERT_TRUE(CH::setAttachmentFile("start", path, {}));
  EXPECT_EQ(attached("start"), content.left(131072));

  const auto failed = captureDuring([&] { EXPECT_FALSE(CH::setAttachmentFile("missing", dir.filePath("no"), {})); });
  EXPECT_TRUE(containsText(failed, "CrashHandler::setAttachmentFile # Failed to open"));

  // Size 0: no "attachment-addr:" annotation and no range.
  char area[8];
  CH::setAttachmentPtr("zero", area, 0, {});
  EXPECT_TRUE(annotationValue("attachment-addr:zero").isEmpty());
  CH::removeAttachment("zero");

  // Filling the bag: the 65th range is refused with the kit's error.
  std::vector<char> block(100);
  std::vector<QByteArray> names;
  // Ranges already in the bag, such as "end" and "start", take up slots too, so they are counted
  // instead of assuming an empty bag.
  int used = 0;
  for (const auto& slot : CH::detail::rangeBag(true)->rangeSlots)
    used += slot.address != 0 || slot.size != 0;
  for (int i = used; i < 64; ++i)
  {
    names.push_back("fill" + QByteArray::number(i));
    // With `i` below 64 each range gets a byte of its own inside the block, so no two of them are
    // alike.
    CH::setAttachmentPtr(names.back(), block.data() + i % 100, 1, {});
  }
  const auto full = captureDuring([&] { CH::setAttachmentPtr("one-too-many", block.data(), 2, {}); });
  EXPECT_TRUE(containsText(full, "no space available to insert range"));
  // Other messages may be captured as well, so the module is checked only on the one about space.
  for (const Trace::Message& message : full)
  {
    if (message.text.contains("no space"))
    {
      EXPECT_EQ(message.module, "Crashpad");
    }
  }
  // The refused range was never stored, so removing it is reported too.
  const auto missing = captureDuring([&] { CH::removeAttachment("one-too-many"); });
  EXPECT_TRUE(containsText(missing, "did not find range to remove"));
  // The bag is shared by the whole process; ranges left in it would point into `block` after its
  // end and take slots from later tests.
  for (const QByteArray& name : names)
    CH::removeAttachment(name);
  CH::removeAttachment("end");
  CH::removeAttachment("start");
}

TEST(CrashHandler, KitLogBridgeAndMakeDumpBeforeInit)
{
  // Kit severity 1 arrives as a warning, the path is cut to the file name, and blanks and the line
  // feed around the text are removed.
  const auto messages = captureDuring([] { CH::detail::kitLog(1, "/src/kit/util/file_io.cc", 12, "  disk slow \n"); });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().severity, Trace::WARNING);
  EXPECT_EQ(messages.front().module, "Crashpad");
  EXPECT_EQ(messages.front().text, "file_io.cc:12 # disk slow");
  // This holds only while nothing in this process has called `init`.
  EXPECT_TRUE(CH::makeDump(false).isEmpty());
}

// The default report database lies in the platform layer's local
// application data folder, which the environment overrides, never under the
// home folder; without that folder it falls back to the temporary folder.
TEST(CrashHandler, DefaultMinidumpPathFollowsTheFolderMap)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString home = dir.filePath("home");
  const QString temp = dir.filePath("temp");
  ASSERT_TRUE(QDir().mkpath(home));
  ASSERT_TRUE(QDir().mkpath(temp));
  // A regular file stands where the second row needs a parent folder, so creating "a-file/local"
  // fails whatever rights the user has.
  QFile blocker(dir.filePath("a-file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Row
  {
    const char* name;
    QString localAppData;
    QString expected;
  };
  const Row rows[] = {
    {"overridden local application data", dir.filePath("local"), dir.filePath("local") + "/Vornell/CrashDumps"},
    {"local application data cannot be made", dir.filePath("a-file/local"), temp + "/CrashDumps"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    CfgTest::ScopedEnv env(
      {{"ZORV_LOCAL_APP_DATA_DIR", row.localAppData}, {"HOME", home}, {"XDG_DATA_HOME", QString()}, {"TMPDIR", temp}});
    EXPECT_EQ(CH::defaultMinidumpPath(), row.expected);
    // The parent of the returned path must exist after the call; in the first row nothing in the
    // test creates it.
    EXPECT_TRUE(QFileInfo(QFileInfo(row.expected).absolutePath()).isDir());
    // Hidden entries are listed as well, so a dot folder made under home would show.
    EXPECT_EQ(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
  }
}

TEST(CrashHandler, HandlerIsFoundOnlyInTheInstallation)
{
  QTemporaryDir dir;
  // The working folder belongs to the whole process, so it is put back right after the lookup,
  // before the temporary folder is deleted.
  const QString cwd = QDir::currentPath();
  // A program of that name in the working folder is never taken.
  QFile planted(dir.filePath("zorv-crash-handler"));
  ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
  planted.write("#!/bin/sh\n");
  planted.close();
  // Made executable so that a search of the working folder would accept it; otherwise the test
  // could pass for the wrong reason.
  planted.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QDir::setCurrent(dir.path());
  const QString found = CH::handlerExecutablePath();
  QDir::setCurrent(cwd);
  EXPECT_NE(found, QFileInfo(planted).absoluteFilePath());
  EXPECT_EQ(found, QFileInfo(programBeside("zorv-crash-handler")).absoluteFilePath());
}
