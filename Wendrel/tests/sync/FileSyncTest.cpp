// File sync between real processes and real folders: two wendrel-peer
// processes on 127.0.0.1 copy files of the edge sizes; a python peer that
// speaks the file-sync lines pushes files into a receiver in this process,
// lies about digests, dies mid-file and sends hostile names and lengths.
#include "FileSyncSupport.hpp"

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/ProcessExit.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace SessionTest;

namespace
{
  QString peerProgram() { return QStringLiteral(WENDREL_PEER_PATH); }

  /// Starts `wendrel-peer serve` on FOLDER; returns the listening port.
  int startServer(Child& server)
  {
    // The prefix is 10 characters long, so the rest of the line is the port. An empty or malformed
    // line turns into 0, which is why a caller can check for a port above 0.
    const QByteArray listening = server.waitFor("listening ");
    return listening.mid(10).toInt();
  }

  QByteArray getFile(int port, const QString& name, const QString& root, int* exitCode)
  {
    Child get(peerProgram(), {"get", QStringLiteral("127.0.0.1:%1").arg(port), name, "--root", root});
    const QByteArray result = get.waitFor("received ");
    // The exit code means something only after the process has ended, and the result line is
    // printed before that.
    get.process.waitForFinished(60000);
    *exitCode = get.process.exitCode();
    return result;
  }
}

TEST(FileSync, TwoPeersCopyFilesOfTheEdgeSizes)
{
  // The children inherit the test's user folder for their digest caches.
  userFolder();
  QTemporaryDir a, b;
  // Sizes around the part size of 65536: nothing, one byte, one below, exactly one part, one
  // above, and 256 * 65536 + 1, which needs a 257th part for its last byte.
  const qint64 sizes[] = {0, 1, 65535, 65536, 65537, 16777217};
  for (qint64 size : sizes)
    ASSERT_TRUE(writeRandomFile(a.path() + QStringLiteral("/docs/f%1.bin").arg(size), size, quint32(size)));
  // An older copy at the receiver is replaced.
  ASSERT_TRUE(writeFile(b.path() + "/docs/f65537.bin", "old"));
  Child server(peerProgram(), {"serve", "--root", a.path()});
  // None of the six new files has a cached digest yet, so each one is hashed.
  EXPECT_EQ(server.waitFor("scanned"), QByteArray("scanned files=6 hashed=6"));
  const int port = startServer(server);
  ASSERT_GT(port, 0);
  for (qint64 size : sizes)
  {
    const QString name = QStringLiteral("/docs/f%1.bin").arg(size);
    SCOPED_TRACE(name.toStdString());
    // Starts at a value that is not success, so the check below passes only if getFile stored a
    // real exit code.
    int code = -1;
    EXPECT_EQ(getFile(port, name, b.path(), &code), "received " + name.toUtf8() + " ok");
    EXPECT_EQ(code, 0);
    // Compares what lies on disk with an independent tool, so the peer's own "ok" is not the only
    // evidence.
    EXPECT_EQ(md5sum(b.path() + name), md5sum(a.path() + name));
    EXPECT_EQ(QFileInfo(b.path() + name).size(), size);
    EXPECT_FALSE(QFileInfo::exists(b.path() + name + ".filesync.part"));
  }
  EXPECT_EQ(Wendrel::FileTransferHandler::partCount(16777217), 257);
  server.send("quit");
  // The first server has to be gone before another one starts on the same folder and the same
  // digest cache.
  ASSERT_TRUE(server.process.waitForFinished(60000));

  // A second scan of the same folder hashes nothing.
  Child again(peerProgram(), {"serve", "--root", a.path()});
  // All six files are still counted, but their digests come from the cache that the first process
  // left in the shared user folder.
  EXPECT_EQ(again.waitFor("scanned"), QByteArray("scanned files=6 hashed=0"));
  again.send("quit");
}

TEST(FileSync, TwoHundredMegabytes)
{
  userFolder();
  QTemporaryDir a, b;
  // This makes 191 blocks in the writer, the last one 770560 bytes long, and 3052 parts of 65536
  // bytes on the wire.
  ASSERT_TRUE(writeRandomFile(a.path() + "/big.bin", 200 * 1000 * 1000, 7));
  Child server(peerProgram(), {"serve", "--root", a.path()});
  const int port = startServer(server);
  int code = -1;
  EXPECT_EQ(getFile(port, "/big.bin", b.path(), &code), QByteArray("received /big.bin ok"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(md5sum(b.path() + "/big.bin"), md5sum(a.path() + "/big.bin"));
  server.send("quit");
}

TEST(FileSync, PushedFilesLiesAndAKilledSender)
{
  QTemporaryDir root, source;
  FileReceiver receiver(root.path());
  const QString content = source.path() + "/content.bin";
  // The content is 327780 bytes: five full parts and a sixth of 100 bytes. The description sent by
  // hand further down must state the same count of 6.
  ASSERT_TRUE(writeFile(content, randomBytes(5 * 65536 + 100, 3)));
  ASSERT_TRUE(writeFile(root.path() + "/lie.bin", "old"));
  ASSERT_TRUE(writeFile(root.path() + "/stale.bin.filesync.part", "left from an earlier attempt"));

  Child peer("/usr/bin/python3", {filePeerScript(), QString::number(receiver.port)});
  ASSERT_EQ(peer.waitFor("ready"), QByteArray("ready"));

  // A wrong digest leaves the old file and no part file.
  TestSupport::LogCapture log;
  // The last word replaces the true digest of the content, so the parts themselves are fine and
  // only the final comparison can fail.
  peer.send("push /lie.bin " + content.toUtf8() + " 0123456789abcdef0123456789abcdef");
  ASSERT_EQ(peer.waitFor("pushed"), QByteArray("pushed"));
  // "pushed" only says that the sender has written its data. The result is recorded on the
  // connection thread, so it has to be waited for.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return receiver.finished().size() == 1; }));
  EXPECT_EQ(receiver.finished()[0], std::make_pair(QString("/lie.bin"), false));
  EXPECT_EQ(readFile(root.path() + "/lie.bin"), QByteArray("old"));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/lie.bin.filesync.part"));
  EXPECT_TRUE(log.contains("md5 mismatch for"));
  EXPECT_FALSE(receiver.base.isDownloading("/lie.bin"));

  // A stale part file is replaced at part 1.
  peer.send("push /stale.bin " + content.toUtf8());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return receiver.finished().size() == 2; }));
  EXPECT_EQ(receiver.finished()[1], std::make_pair(QString("/stale.bin"), true));
  EXPECT_EQ(md5sum(root.path() + "/stale.bin"), md5sum(content));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/stale.bin.filesync.part"));
  // The counter also holds the bytes of the refused push before this one, so only a lower bound
  // can be checked.
  EXPECT_GE(receiver.progressBytes.load(), QFileInfo(content).size());
  // The base must know the new digest right after the download, without another scan.
  EXPECT_EQ(receiver.base.md5("/stale.bin"), md5sum(content));

  // A second description during a download asks for nothing.
  const int infosBefore = receiver.fileInfos.load();
  // The dash stands where the false digest stood before, and the 2 stops the push after two of the
  // six parts, which leaves the download open.
  peer.send("push /half.bin " + content.toUtf8() + " - 2");
  ASSERT_EQ(peer.waitFor("pushed"), QByteArray("pushed"));
  peer.send("send fileinfo " + QByteArray::number(QFileInfo(content).size()) + " \"/half.bin\" 6 " +
            md5sum(content).toUtf8());
  // The session handles its lines in order, so the answer to this one proves that the description
  // before it has been dealt with. Without it the checks below could run too early.
  peer.send("sync one");
  ASSERT_EQ(peer.waitFor("synced"), QByteArray("synced one"));
  // One description came with the push and one was sent by hand. Both are counted, though only the
  // first leads to a request for parts.
  EXPECT_EQ(receiver.fileInfos.load(), infosBefore + 2);
  int asked = 0;
  // Looks through the lines the peer has reported so far; each match adds 1.
  for (const QByteArray& line : peer.seen)
    asked += line == "got sendparts \"/half.bin\"";
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(log.contains("File '/half.bin' is being downloaded already"));
  EXPECT_EQ(receiver.base.currentParts("/half.bin"), 2);
  EXPECT_TRUE(QFileInfo::exists(root.path() + "/half.bin.filesync.part"));

  // The sender dies mid-file: the part file and the entry go.
  peer.send("kill");
  ASSERT_TRUE(TestSupport::waitForExit(peer.process, 20000));
  // The receiver learns of the death only when its connection ends, some time after the process is
  // gone, so the entry is polled and the files are checked afterwards.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !receiver.base.isDownloading("/half.bin"); }));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/half.bin.filesync.part"));
  EXPECT_FALSE(QFileInfo::exists(root.path() + "/half.bin"));
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    // Finished connections leave the instance list through this queue, and nothing else runs it on
    // the test thread. Polling without it would not see the list become empty.
    Attrix::Node::processQueue();
    return receiver.instances().isEmpty();
  }));
}

TEST(FileSync, HostileNamesAreRefusedInEveryCommand)
{
  QTemporaryDir root, outside;
  ASSERT_TRUE(writeFile(outside.path() + "/sentinel", "keep"));
  // One link to a folder and one to a file, both leading out of the root, so a name can look
  // harmless as text and still point outside. They exist before the receiver does, so its first
  // scan meets them too.
  ASSERT_TRUE(QFile::link(outside.path(), root.path() + "/link"));
  ASSERT_TRUE(QFile::link(outside.path() + "/sentinel", root.path() + "/final-link"));
  const QString outsideName = QFileInfo(outside.path()).fileName();
  FileReceiver receiver(root.path());
  // The payload lies beside the root, not in it, because the root is later expected to hold
  // nothing but the two links. The random folder name keeps parallel runs apart.
  const QString payload = root.path() + "/../payload-" + outsideName;
  ASSERT_TRUE(writeFile(payload, "hello"));
  const QByteArray digest = md5sum(payload).toUtf8();

  // "a" does not match the grammar at all, so its part line cannot be told
  // from other text and is not sent; every other name matches it and is
  // refused by the name or path checks.
  const QByteArray names[] = {
    "/a/../b",        "/a/..b",      "a",
    "/a\\\\b",        "/a\\x01b",    "//a",
    "/link/sentinel", "/final-link", "/../" + outsideName.toUtf8() + "/sentinel",
  };
  Child peer("/usr/bin/python3", {filePeerScript(), QString::number(receiver.port)});
  ASSERT_EQ(peer.waitFor("ready"), QByteArray("ready"));
  TestSupport::LogCapture log;
  int tag = 0;
  for (const QByteArray& name : names)
  {
    SCOPED_TRACE(name.constData());
    peer.send("send fileinfo 5 \"" + name + "\" 1 " + digest);
    peer.send("send sendfileinfo \"" + name + "\"");
    peer.send("send sendparts \"" + name + "\"");
    // The refused part's payload is consumed: the next line is a ping.
    if (name != "a")
      peer.send("part " + name + " 1 " + payload.toUtf8() + " 0 5");
    // Each name gets its own tag, so an answer belonging to an earlier name cannot be taken for
    // this one.
    peer.send("sync t" + QByteArray::number(++tag));
    ASSERT_EQ(peer.waitFor("synced"), "synced t" + QByteArray::number(tag));
  }
  for (const QByteArray& line : peer.seen)
  {
    // Each of the three lines would betray one accepted command: a request for parts follows an
    // accepted description, a description or a part follows an accepted request.
    EXPECT_FALSE(line.startsWith("got sendparts")) << line.constData();
    EXPECT_FALSE(line.startsWith("got fileinfo")) << line.constData();
    EXPECT_FALSE(line.startsWith("got filepart")) << line.constData();
  }
  EXPECT_EQ(readFile(outside.path() + "/sentinel"), QByteArray("keep"));
  EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"sentinel"});
  // Hidden and System widen the listing, so a dot file or a dangling link left behind would show
  // up as well.
  EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            (QStringList{"final-link", "link"}));
  EXPECT_EQ(receiver.base.downloadCount(), 0);
  EXPECT_TRUE(receiver.finished().empty());
  EXPECT_TRUE(log.contains("Filename can't contain '..' and it has to start with '/': /a/../b"));
  // Belongs to the entry "/a\\x01b": C++ passes on a backslash followed by x01b, and the log shows
  // a question mark in place of the control character.
  EXPECT_TRUE(log.contains("Filename can't contain '..' and it has to start with '/': /a?b"));
  EXPECT_TRUE(log.contains("refused '/link/sentinel'"));
  EXPECT_TRUE(log.contains("refused '/final-link'"));
  EXPECT_TRUE(log.contains("Failed to parse command 'fileinfo 5 \"a\" 1"));
  // The payload is outside both temporary folders, so their destructors do not remove it.
  QFile::remove(payload);
}

TEST(FileSync, PartLongerThanThePartSizeEndsTheSession)
{
  QTemporaryDir root;
  FileReceiver receiver(root.path());
  // One byte above the part size, the largest signed 32-bit value, and a number that does not fit
  // in 64 bits. Each case gets a new peer and a new log, but the receiver stays the same.
  for (const char* length : {"65537", "2147483647", "99999999999999999999"})
  {
    SCOPED_TRACE(length);
    TestSupport::LogCapture log;
    Child peer("/usr/bin/python3", {filePeerScript(), QString::number(receiver.port)});
    ASSERT_EQ(peer.waitFor("ready"), QByteArray("ready"));
    // 70000 bytes need two parts, so a single counted part cannot complete the download, and its
    // count can still be read.
    peer.send("send fileinfo 70000 \"/big.bin\" 2 0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return receiver.base.isDownloading("/big.bin"); }));
    peer.send(QByteArray("send filepart \"/big.bin\" ") + length + " 1");
    peer.send("sync after");
    if (QByteArray(length) == "99999999999999999999")
    {
      // Too large for 64 bits it reads as 0: an empty part, counted.
      EXPECT_EQ(peer.waitFor("synced"), QByteArray("synced after"));
      EXPECT_EQ(receiver.base.currentParts("/big.bin"), 1);
      peer.send("kill");
    }
    else
    {
      EXPECT_EQ(peer.waitFor("closed"), QByteArray("closed"));
      EXPECT_TRUE(log.contains("file part longer than the part size"));
    }
    // The next case announces the same name, and a download still open under it would make the
    // receiver ignore that description.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return receiver.base.downloadCount() == 0; }));
    EXPECT_FALSE(QFileInfo::exists(root.path() + "/big.bin.filesync.part"));
  }
}
