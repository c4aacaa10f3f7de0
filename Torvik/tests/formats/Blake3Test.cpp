// Blake3Test.cpp - the BLAKE3 hash against the published test vectors and
// the system's b3sum, in every implementation the processor can run, whole
// and in pieces.
#include <Torvik/formats/Blake3.hpp>

#include <TestSupport/B3sum.hpp>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <random>
#include <vector>

using Torvik::Blake3;

namespace
{
  /// The published input pattern: byte i is i mod 251.
  QByteArray patternInput(int size)
  {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
      data[i] = char(i % 251);
    return data;
  }

  QByteArray randomInput(std::size_t size, std::uint64_t seed)
  {
    std::mt19937_64 engine(seed);
    QByteArray data(int(size), Qt::Uninitialized);
    for (std::size_t i = 0; i < size; ++i)
      data[int(i)] = char(engine() >> 56);
    return data;
  }

  std::vector<Blake3::Implementation> supportedImplementations()
  {
    std::vector<Blake3::Implementation> out;
    for (auto i : {Blake3::Implementation::Portable, Blake3::Implementation::Sse41, Blake3::Implementation::Avx2})
      if (Blake3::isSupported(i))
        out.push_back(i);
    return out;
  }

  /// Puts back the implementation that was in use before the test.
  class ImplementationScope
  {
  public:
    ImplementationScope() : m_saved(Blake3::implementation()) {}
    ~ImplementationScope() { Blake3::setImplementation(m_saved); }

  private:
    Blake3::Implementation m_saved;
  };

  /// Hashes the data in pieces whose sizes cycle through `pieces`.
  QByteArray hashInPieces(const QByteArray& data, const std::vector<int>& pieces)
  {
    Blake3 hasher;
    int pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i)
    {
      const int n = std::min(pieces[i % pieces.size()], int(data.size()) - pos);
      hasher.update(data.constData() + pos, std::size_t(n));
      pos += n;
    }
    return hasher.finalize();
  }

  /// Sizes around the block (64) and chunk (1024) boundaries, the groups of
  /// eight chunks the hasher keeps back, and the subtree sizes it works with
  /// (up to 256 chunks at once).
  std::vector<int> boundarySizes()
  {
    std::vector<int> sizes;
    for (int base : {0,         64,        128,        960,        1024,       2048,       3072,
                     4096,      7 * 1024,  8 * 1024,   9 * 1024,   16 * 1024,  31 * 1024,  32 * 1024,
                     33 * 1024, 64 * 1024, 100 * 1024, 255 * 1024, 256 * 1024, 264 * 1024, 300 * 1024})
      for (int d : {-1, 0, 1})
        if (base + d >= 0)
          sizes.push_back(base + d);
    return sizes;
  }

  QString b3sumPath() { return QStandardPaths::findExecutable(QStringLiteral("b3sum")); }

  using TestSupport::b3sum;

  struct Vector
  {
    int size;
    const char* hash;
  };

  // The 32-byte digests of the published test vectors (input: patternInput).
  const Vector PublishedVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
} // namespace

// Every implementation gives the published digests, one-shot and streamed.
TEST(Blake3, PublishedVectors)
{
  ImplementationScope scope;
  for (auto impl : supportedImplementations())
  {
    ASSERT_TRUE(Blake3::setImplementation(impl));
    for (const Vector& v : PublishedVectors)
    {
      SCOPED_TRACE(testing::Message() << Blake3::implementationName(impl) << " size " << v.size);
      const QByteArray input = patternInput(v.size);
      EXPECT_EQ(Blake3::hash(input).toHex(), QByteArray(v.hash));
      EXPECT_EQ(hashInPieces(input, {1, 63, 1000, 3}).toHex(), QByteArray(v.hash));
    }
  }
}

// The SIMD implementations agree with the portable one on random inputs of
// every size around the block, chunk and subtree boundaries.
TEST(Blake3, ImplementationsAgree)
{
  ImplementationScope scope;
  const auto impls = supportedImplementations();
  const QByteArray data = randomInput(300 * 1024 + 1, 7);
  for (int size : boundarySizes())
  {
    const QByteArray input = data.left(size);
    ASSERT_TRUE(Blake3::setImplementation(Blake3::Implementation::Portable));
    const QByteArray expected = Blake3::hash(input);
    for (auto impl : impls)
    {
      ASSERT_TRUE(Blake3::setImplementation(impl));
      EXPECT_EQ(Blake3::hash(input).toHex(), expected.toHex()) << Blake3::implementationName(impl) << " size " << size;
    }
  }
}

// Streaming in odd-sized pieces gives the one-shot digest; finalize keeps the
// state, so input can go on afterwards; reset and copies behave as new and
// independent hashers.
TEST(Blake3, StreamingEqualsOneShot)
{
  const QByteArray data = randomInput(300 * 1024 + 17, 11);
  // Pieces around the group of eight chunks and the asset store's 64 KiB
  // blocks among them: the hasher keeps a group's bytes until more arrive.
  const std::vector<std::vector<int>> pieceSets = {
    {1},    {7, 13},      {63, 64, 65}, {1023, 1}, {1025},     {4097, 3, 1024},  {65536 + 5},  {100000},
    {8192}, {8191, 8193}, {8193, 1},    {65536},   {3, 65536}, {16384, 7168, 1}, {262144 + 1}, {1, 1023, 262144}};
  for (int size :
       {1, 64, 1024, 1025, 2049, 8 * 1024, 8 * 1024 + 1, 33 * 1024 + 1, 64 * 1024, 65 * 1024, 300 * 1024 + 17})
  {
    const QByteArray input = data.left(size);
    const QByteArray expected = Blake3::hash(input);
    for (const auto& pieces : pieceSets)
    {
      if (pieces.size() == 1 && pieces[0] == 1 && size > 40000)
        continue; // byte by byte is covered by the smaller sizes
      EXPECT_EQ(hashInPieces(input, pieces).toHex(), expected.toHex()) << "size " << size;
    }
  }

  Blake3 hasher;
  hasher.update(data.left(5000));
  EXPECT_EQ(hasher.finalize(), Blake3::hash(data.left(5000)));
  Blake3 copy(hasher);
  hasher.update(data.mid(5000, 70000));
  EXPECT_EQ(hasher.finalize(), Blake3::hash(data.left(75000)));
  EXPECT_EQ(copy.finalize(), Blake3::hash(data.left(5000)));
  copy = hasher;
  EXPECT_EQ(copy.finalize(), Blake3::hash(data.left(75000)));
  hasher.reset();
  EXPECT_EQ(hasher.finalize(), Blake3::hash(QByteArray()));
  hasher.update(nullptr, 0);
  EXPECT_EQ(hasher.finalize().toHex(), QByteArray(PublishedVectors[0].hash));
}

// The digest taken after every piece of a stream of several hundred chunks,
// in every implementation: the chunk values that wait for their parents to
// be hashed together join each digest and stay for the input that follows.
TEST(Blake3, DigestAfterEveryPiece)
{
  ImplementationScope scope;
  const QByteArray data = randomInput(700 * 1024 + 5, 13);
  for (auto impl : supportedImplementations())
  {
    ASSERT_TRUE(Blake3::setImplementation(impl));
    for (int piece : {65536, 40961})
    {
      Blake3 hasher;
      for (int pos = 0; pos < data.size(); pos += piece)
      {
        hasher.update(data.mid(pos, piece));
        const int end = std::min(pos + piece, int(data.size()));
        EXPECT_EQ(hasher.finalize().toHex(), Blake3::hash(data.left(end)).toHex())
          << Blake3::implementationName(impl) << " piece " << piece << " end " << end;
      }
    }
  }
}

// Extended output: its first 32 bytes are the digest, any shorter output is a
// prefix of a longer one, and the output across several 64-byte root blocks
// matches b3sum (checked in Blake3Sum.ExtendedOutput).
TEST(Blake3, ExtendedOutputPrefixes)
{
  const QByteArray input = patternInput(3073);
  Blake3 hasher;
  hasher.update(input);
  std::vector<std::uint8_t> longOut(1000);
  hasher.finalize(longOut.data(), longOut.size());
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(longOut.data()), 32), Blake3::hash(input));
  for (std::size_t n : {1, 31, 64, 65, 131, 999})
  {
    std::vector<std::uint8_t> out(n);
    hasher.finalize(out.data(), n);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), longOut.begin())) << n;
  }
}

class Blake3Sum : public testing::Test
{
protected:
  void SetUp() override
  {
    // The tool is part of the build's packages (scripts/setup.sh); a missing
    // one is a broken set-up, not a reason to skip.
    ASSERT_FALSE(b3sumPath().isEmpty()) << "b3sum is not installed: the comparison with the system's BLAKE3 tool "
                                           "needs it (apt-get install b3sum, see scripts/setup.sh)";
    ASSERT_TRUE(m_dir.isValid());
  }

  QString writeFile(const QByteArray& data)
  {
    const QString path = m_dir.filePath(QStringLiteral("input-%1").arg(m_files++));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
      return QString();
    return path;
  }

  QTemporaryDir m_dir;
  int m_files = 0;
};

// Random inputs at the block and chunk boundaries, at subtree sizes and of
// several MiB give b3sum's digest in every implementation, whole and streamed.
TEST_F(Blake3Sum, RandomInputs)
{
  ImplementationScope scope;
  std::vector<std::size_t> sizes;
  for (int s : boundarySizes())
    sizes.push_back(std::size_t(s));
  for (std::size_t s : {std::size_t(3) << 20, (std::size_t(5) << 20) + 12345, std::size_t(8) << 20})
    sizes.push_back(s);
  std::uint64_t seed = 100;
  for (std::size_t size : sizes)
  {
    const QByteArray input = randomInput(size, ++seed);
    const QString file = writeFile(input);
    ASSERT_FALSE(file.isEmpty());
    const QByteArray expected = b3sum(file);
    for (auto impl : supportedImplementations())
    {
      ASSERT_TRUE(Blake3::setImplementation(impl));
      SCOPED_TRACE(testing::Message() << Blake3::implementationName(impl) << " size " << size);
      EXPECT_EQ(Blake3::hash(input).toHex(), expected);
      if (size > 1000000)
      {
        EXPECT_EQ(hashInPieces(input, {65536 + 3, 1000, 1}).toHex(), expected);
        EXPECT_EQ(hashInPieces(input, {65536}).toHex(), expected);
      }
    }
  }
}

// Extended output over several root blocks matches b3sum's --length.
TEST_F(Blake3Sum, ExtendedOutput)
{
  for (int size : {0, 65, 1025, 70000})
  {
    const QByteArray input = randomInput(std::size_t(size), std::uint64_t(size) + 1);
    const QString file = writeFile(input);
    ASSERT_FALSE(file.isEmpty());
    for (int length : {131, 1000})
    {
      std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
      Blake3 hasher;
      hasher.update(input);
      hasher.finalize(out.data(), out.size());
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out.data()), length).toHex(), b3sum(file, length))
        << "size " << size << " length " << length;
    }
  }
}
