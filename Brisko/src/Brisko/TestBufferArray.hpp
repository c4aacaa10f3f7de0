// Brisko/TestBufferArray.hpp - byte arrays per transport stream, and random ones.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <array>

class QString;

namespace Brisko::TransportTestUtils
{
  /// One list of byte arrays for each of the transport's 16 streams.
  class TestBufferArray
  {
  public:
    static constexpr int STREAM_COUNT = 16;

    QList<QByteArray>& operator[](int stream) { return m_streams[size_t(stream)]; }
    const QList<QByteArray>& operator[](int stream) const { return m_streams[size_t(stream)]; }

    /// `count` upper-case letters drawn uniformly, from a generator of the
    /// process's own (not for use from several threads at once).
    static QByteArray randomBuffer(int count);
    /// randomBuffer(count) written to `path`; empty when the file cannot be written.
    static QByteArray createRandomFile(int count, const QString& path);

    /// Whether every stream holds equal arrays in the same order; a stream
    /// whose lists differ in length is logged.
    [[nodiscard]] bool equals(const TestBufferArray& other) const;

  private:
    std::array<QList<QByteArray>, STREAM_COUNT> m_streams;
  };
}
