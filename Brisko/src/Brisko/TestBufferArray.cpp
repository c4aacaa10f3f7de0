/*
 * Fills buffers with random letters, optionally saves them to a file, and compares the per-stream
 * lists of two arrays for transport tests.
 */
#include <Brisko/TestBufferArray.hpp>

#include <Geomi/RandomUniform.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QString>

namespace Brisko::TransportTestUtils
{
  QByteArray TestBufferArray::randomBuffer(int count)
  {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static Geomi::RandomUniform generator(Geomi::RandomUniform::randomSeed());
    // A negative count gives an empty array. The bytes may start uninitialized because the loop
    // overwrites every one.
    QByteArray bytes(std::max(count, 0), Qt::Uninitialized);
    for (char& c : bytes)
      c = letters[generator.rand0X(26)];
    return bytes;
  }

  QByteArray TestBufferArray::createRandomFile(int count, const QString& path)
  {
    const QByteArray bytes = randomBuffer(count);
    // The writer gets a bare pointer with no length; the buffer holds letters only, so no zero
    // byte inside it can end the text early.
    if (!Torvik::FileUtils::writeTextFile(QFile::encodeName(path).constData(), bytes.constData()))
      return QByteArray();
    return bytes;
  }

  bool TestBufferArray::equals(const TestBufferArray& other) const
  {
    for (int stream = 0; stream < STREAM_COUNT; ++stream)
    {
      const QList<QByteArray>& mine = m_streams[size_t(stream)];
      const QList<QByteArray>& theirs = other.m_streams[size_t(stream)];
      if (mine.size() != theirs.size())
      {
        Torvik::Trace::error("TestBufferArray::equals # Error on index %d", stream);
        return false;
      }
      if (mine != theirs)
        return false;
    }
    return true;
  }
}
