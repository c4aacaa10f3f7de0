// Tests of the b3sum helpers: the digests of known inputs, extended output,
// and a loud failure instead of a text that could equal another failure.
#include <TestSupport/B3sum.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{
  QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
  {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
      return QString();
    return path;
  }

  struct Known
  {
    QByteArray input;
    QByteArray hex;
  };

  // BLAKE3 digests of the empty input and of "abc".
  const Known KnownDigests[] = {
    {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
} // namespace

// Each form of the digest of a known input: hex, raw from the file, raw
// from the bytes.
TEST(B3sum, DigestsOfKnownInputs)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const Known& known : KnownDigests)
  {
    const QString path = writeFile(dir, QStringLiteral("in-%1").arg(known.input.size()), known.input);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(TestSupport::b3sum(path), known.hex) << known.input.constData();
    EXPECT_EQ(TestSupport::b3sumDigest(path), QByteArray::fromHex(known.hex)) << known.input.constData();
    EXPECT_EQ(TestSupport::b3sumDigestOf(known.input), QByteArray::fromHex(known.hex)) << known.input.constData();
  }
}

// A shorter or longer output length gives that many bytes, the standard
// digest being their first 32.
TEST(B3sum, LengthSetsTheOutputSize)
{
  QTemporaryDir dir;
  const QString path = writeFile(dir, QStringLiteral("abc"), "abc");
  ASSERT_FALSE(path.isEmpty());
  EXPECT_EQ(TestSupport::b3sum(path, 8), "6437b3ac38465133");
  const QByteArray extended = TestSupport::b3sum(path, 64);
  EXPECT_EQ(extended.size(), 128);
  EXPECT_EQ(extended.left(64), KnownDigests[1].hex);
}

// A file that b3sum cannot read throws with the path and b3sum's reason.
TEST(B3sum, MissingFileThrows)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("missing"));
  std::string message;
  try
  {
    TestSupport::b3sum(path);
  }
  catch (const std::runtime_error& error)
  {
    message = error.what();
  }
  EXPECT_NE(message.find(path.toStdString()), std::string::npos) << message;
  EXPECT_NE(message.find("No such file"), std::string::npos) << message;
}
