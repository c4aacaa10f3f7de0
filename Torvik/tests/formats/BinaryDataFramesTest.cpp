// BinaryDataFramesTest.cpp - tagged binary data as frames over streams and
// loopback TCP, and as binary files.
#include <Torvik/formats/BinaryData.hpp>

#include <Torvik/formats/BinaryStream.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <netinet/in.h>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BinaryDataTestRows.hpp"

using namespace BinaryDataTesting;

namespace
{
  // A byte stream over memory: reads hand out `input` (at most `chunk`
  // bytes per call), writes collect into `output`. Once the input is used up
  // the stream counts as closed when `closeAtEnd` is set.
  class MemoryStream : public Torvik::BinaryStream
  {
  public:
    QByteArray input;
    QByteArray output;
    int chunk = 1 << 30;
    bool closeAtEnd = true;
    int readPos = 0;

    int read(void* buffer, int bytes, bool) override
    {
      const int n = std::min({bytes, chunk, static_cast<int>(input.size()) - readPos});
      if (n <= 0)
        return 0;
      std::memcpy(buffer, input.constData() + readPos, static_cast<size_t>(n));
      readPos += n;
      return n;
    }
    int write(const void* buffer, int bytes) override
    {
      output.append(static_cast<const char*>(buffer), bytes);
      return bytes;
    }
    bool isPendingInput(unsigned) override { return readPos < input.size(); }
    bool isOpen() const override { return !closeAtEnd || readPos < input.size(); }
  };

  QByteArray frame(uint32_t count, const QByteArray& body)
  {
    return QByteArray(reinterpret_cast<const char*>(&count), 4) + body;
  }
} // namespace

TEST_F(BinaryDataTest, FramesOverAStream)
{
  BinaryData out;
  out.write(1);
  out.write(2);
  out.write(3);
  MemoryStream stream;
  ASSERT_TRUE(out.write(stream));
  EXPECT_EQ(stream.output, frame(24, contents(out)));

  // Delivered in pieces of 5 bytes, with and without a time-out.
  for (int timeout : {-1, 5000})
  {
    SCOPED_TRACE(timeout);
    MemoryStream in;
    in.input = stream.output;
    in.chunk = 5;
    BinaryData received;
    received.write("old contents");
    ASSERT_TRUE(received.read(in, timeout));
    EXPECT_EQ(received.pos(), 0u);
    EXPECT_EQ(received.total(), 24u);
    EXPECT_EQ(received.readInt32(), 1);
    EXPECT_EQ(received.readInt32(), 2);
    EXPECT_EQ(received.readInt32(), 3);
  }

  // An empty frame.
  MemoryStream empty;
  empty.input = frame(0, QByteArray());
  BinaryData received;
  received.write(5);
  EXPECT_TRUE(received.read(empty, 0));
  EXPECT_EQ(received.pos(), 0u);
  EXPECT_EQ(received.total(), 0u);
}

// Frames from a hostile or broken peer fail before anything large is
// allocated, and never stop the process.
TEST_F(BinaryDataTest, BadFramesFail)
{
  TraceTestSupport::Capture capture;
  struct Row
  {
    const char* name;
    QByteArray input;
    uint32_t limit;
    QString message;
  };
  const Row rows[] = {
    {"absurd count", frame(600000000, "abc"), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # Attempting extraordinary read (600000000 bytes)"},
    {"count with the sign bit", frame(0xFFFFFFF0u, "abc"), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # Attempting extraordinary read (-16 bytes)"},
    {"above the reader's limit", frame(200, QByteArray(200, 'x')), 100,
     "BinaryData::read # Attempting extraordinary read (200 bytes)"},
    {"body cut short", frame(100, QByteArray(50, 'x')), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # buffer read failed (got 50 != 100)"},
    {"header cut short", QByteArray("\x10\x00", 2), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # Could not read the 4 header bytes"},
  };
  for (const Row& row : rows)
  {
    for (int timeout : {-1, 0, 1000})
    {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(timeout));
      MemoryStream in;
      in.input = row.input;
      BinaryData data;
      data.setMaxFrameSize(row.limit);
      const size_t before = capture.texts().size();
      EXPECT_FALSE(data.read(in, timeout));
      EXPECT_EQ(data.pos(), 0u);
      // Refused counts leave the buffer as small as it was.
      if (row.message.contains("extraordinary"))
      {
        EXPECT_EQ(data.capacity(), 0u);
      }
      const QStringList texts = capture.texts();
      ASSERT_EQ(static_cast<size_t>(texts.size()), before + 1);
      EXPECT_EQ(texts.last(), row.message);
    }
  }

  // Linked memory cannot grow: a larger frame is refused, not fatal.
  char memory[16];
  BinaryData linked;
  linked.linkTo(memory, sizeof(memory));
  MemoryStream in;
  in.input = frame(32, QByteArray(32, 'x'));
  EXPECT_FALSE(linked.read(in, -1));
  MemoryStream fits;
  fits.input = frame(8, hex("2C690000 2A000000"));
  EXPECT_TRUE(linked.read(fits, -1));
  EXPECT_EQ(linked.readInt32(), 42);

  // No input within the time-out: false without a message.
  MemoryStream silent;
  silent.closeAtEnd = false;
  const size_t before = capture.texts().size();
  EXPECT_FALSE(BinaryData().read(silent, 10));
  EXPECT_EQ(static_cast<size_t>(capture.texts().size()), before);
}

namespace
{
  // The port a listening socket is bound to.
  int boundPort(int fd)
  {
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return -1;
    return ntohs(address.sin_port);
  }
} // namespace

// Frames over a real loopback TCP connection, and a hostile header on it.
TEST_F(BinaryDataTest, FramesOverLoopbackTcp)
{
  Torvik::TCPServerSocket server;
  ASSERT_EQ(server.open("127.0.0.1", 0, 4), 0);
  const int port = boundPort(server.socket());
  ASSERT_GT(port, 0);

  Torvik::TCPSocket client;
  ASSERT_EQ(client.open("127.0.0.1", port), 0);
  std::unique_ptr<Torvik::TCPSocket> peer(server.accept());
  ASSERT_TRUE(peer);

  BinaryData out;
  for (const GoldenRow& row : goldenRows())
    row.write(out);
  std::vector<char> large(300000, 'z');
  out.writeBlob(large.data(), static_cast<int>(large.size()));

  std::thread sender([&] { EXPECT_TRUE(out.write(client)); });
  BinaryData in;
  const bool received = in.read(*peer, 10000);
  sender.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(in.total(), out.total());
  EXPECT_EQ(contents(in), contents(out));
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    row.check(in);
  }

  // A header announcing 2 GiB is refused as it arrives.
  const uint32_t hostile = 0x7FFFFFFF;
  ASSERT_EQ(client.write(&hostile, 4), 4);
  BinaryData refused;
  EXPECT_FALSE(refused.read(*peer, 10000));
  EXPECT_EQ(refused.capacity(), 0u);

  // The peer going away ends a read that waits without limit.
  client.close();
  EXPECT_FALSE(BinaryData().read(*peer, -1));
}

namespace
{
  // Resident memory of this process, in bytes.
  uint64_t residentBytes()
  {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
      return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toULongLong() * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
  }
} // namespace

// Storage for a frame grows as its bytes arrive: a peer that announces a
// frame just under the limit and sends nothing more costs no memory, and a
// frame that does arrive ends with the capacity the growth rule gives it.
TEST_F(BinaryDataTest, FrameStorageFollowsTheBytesReceived)
{
  Torvik::TCPServerSocket server;
  ASSERT_EQ(server.open("127.0.0.1", 0, 4), 0);
  Torvik::TCPSocket client;
  ASSERT_EQ(client.open("127.0.0.1", boundPort(server.socket())), 0);
  std::unique_ptr<Torvik::TCPSocket> peer(server.accept());
  ASSERT_TRUE(peer);

  const uint32_t announced = BinaryData::DEFAULT_MAX_FRAME_SIZE - 1;
  ASSERT_EQ(client.write(&announced, 4), 4);
  const uint64_t residentBefore = residentBytes();
  BinaryData idle;
  EXPECT_FALSE(idle.read(*peer, 300));
  EXPECT_LT(idle.capacity(), 4u << 20);
  EXPECT_LT(residentBytes(), residentBefore + (64u << 20));

  // A real frame of several growth steps, delivered in small pieces.
  BinaryData out;
  std::vector<char> blob(5 * 1024 * 1024 + 3);
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<char>(i * 7);
  out.writeBlob(blob.data(), static_cast<int>(blob.size()));
  MemoryStream stream;
  ASSERT_TRUE(out.write(stream));
  MemoryStream in;
  in.input = stream.output;
  in.chunk = 64 * 1024;
  BinaryData received;
  ASSERT_TRUE(received.read(in, 10000));
  EXPECT_EQ(contents(received), contents(out));
  const uint32_t needed = out.total() + 8;
  EXPECT_EQ(received.capacity(), needed + needed / 16 + 128);
  // Bytes past the frame are zero.
  const char* tail = received.data() + received.total();
  const char* end = received.data() + received.capacity();
  EXPECT_TRUE(std::all_of(tail, end, [](char c) { return c == 0; }));
}

TEST_F(BinaryDataTest, Files)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray path = QFile::encodeName(dir.filePath("values.bin"));

  BinaryData out;
  out.write(7);
  out.write("seven");
  ASSERT_TRUE(out.saveToFile(path.constData()));
  QFile file(QString::fromUtf8(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\x14\0\0\0\0\0\0\0", 8) + contents(out));
  file.close();

  BinaryData in;
  ASSERT_TRUE(in.loadFromFile(path.constData(), 1000));
  EXPECT_EQ(in.pos(), 0u);
  EXPECT_EQ(in.total(), 20u);
  EXPECT_EQ(in.readInt32(), 7);

  // Too large for the caller's limit: untouched.
  BinaryData limited;
  limited.write(1);
  EXPECT_FALSE(limited.loadFromFile(path.constData(), 19));
  EXPECT_EQ(limited.pos(), 8u);
  EXPECT_EQ(limited.total(), 8u);
  EXPECT_FALSE(limited.loadFromFile(dir.filePath("missing").toUtf8().constData(), 1000));

  // A count that the file cannot back, or beyond 32 bits: refused before
  // anything is allocated.
  const auto writeFile = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return QFile::encodeName(f.fileName());
  };
  const QByteArray lying = writeFile("lying.bin", hex("FFFFFF7F00000000 2C690000"));
  BinaryData fresh;
  EXPECT_FALSE(fresh.loadFromFile(lying.constData(), size_t(1) << 40));
  EXPECT_EQ(fresh.capacity(), 0u);
  const QByteArray huge = writeFile("huge.bin", hex("0000000001000000"));
  EXPECT_FALSE(fresh.loadFromFile(huge.constData(), size_t(1) << 40));
  const QByteArray shortCount = writeFile("short.bin", hex("0100"));
  EXPECT_FALSE(fresh.loadFromFile(shortCount.constData(), 1000));
  EXPECT_EQ(fresh.capacity(), 0u);

  // Empty buffers write only the count and report failure; a zero count
  // does not load.
  const QByteArray emptyPath = QFile::encodeName(dir.filePath("empty.bin"));
  EXPECT_FALSE(BinaryData().saveToFile(emptyPath.constData()));
  EXPECT_EQ(QFileInfo(QString::fromUtf8(emptyPath)).size(), 8);
  EXPECT_FALSE(fresh.loadFromFile(emptyPath.constData(), 1000));
}

namespace
{
  // Limits the size of files this process may write, for the life of the
  // object; writes beyond it fail with EFBIG instead of raising SIGXFSZ.
  class FileSizeLimit
  {
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
      getrlimit(RLIMIT_FSIZE, &m_saved);
      m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = m_saved;
      limit.rlim_cur = bytes;
      m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
      setrlimit(RLIMIT_FSIZE, &m_saved);
      std::signal(SIGXFSZ, m_savedHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isActive() const { return m_active; }

  private:
    rlimit m_saved = {};
    void (*m_savedHandler)(int) = SIG_DFL;
    bool m_active = false;
  };
} // namespace

// A save that cannot be completed leaves the old file whole and no
// temporary file behind.
TEST_F(BinaryDataTest, FailedSaveKeepsTheOldFile)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray path = QFile::encodeName(dir.filePath("values.bin"));
  BinaryData old;
  old.write(7);
  old.write("seven");
  ASSERT_TRUE(old.saveToFile(path.constData()));

  BinaryData larger;
  const std::vector<char> blob(256 * 1024, 'x');
  larger.writeBlob(blob.data(), static_cast<int>(blob.size()));
  {
    FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.isActive());
    EXPECT_FALSE(larger.saveToFile(path.constData()));
  }

  BinaryData in;
  ASSERT_TRUE(in.loadFromFile(path.constData(), 1000));
  EXPECT_EQ(contents(in), contents(old));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("values.bin")});

  // Without the limit the same save replaces the file.
  ASSERT_TRUE(larger.saveToFile(path.constData()));
  ASSERT_TRUE(in.loadFromFile(path.constData(), 1u << 20));
  EXPECT_EQ(contents(in), contents(larger));
}
