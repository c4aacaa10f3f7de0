/*
 * Lets the image tests read and write whole files, handle little-endian numbers, compare raw bytes
 * as vectors and work in a temporary folder.
 */
#pragma once

// Helpers of the image tests: files in a temporary folder and byte access.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace GlimraTest
{
  inline QByteArray readAll(const QString& path)
  {
    QFile f(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return f.readAll();
  }

  inline bool writeAll(const QString& path, const QByteArray& bytes)
  {
    QFile f(path);
    // Comparing the count also catches a partial write.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  }

  inline uint32_t le32(const QByteArray& b, int offset)
  {
    // The uint8_t casts stop a signed char such as 0x80 from spreading its sign bit. The caller
    // ensures four bytes exist at offset.
    return uint32_t(uint8_t(b[offset])) | (uint32_t(uint8_t(b[offset + 1])) << 8) |
           (uint32_t(uint8_t(b[offset + 2])) << 16) | (uint32_t(uint8_t(b[offset + 3])) << 24);
  }

  inline void appendLe32(QByteArray& b, uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      b.append(char((v >> (8 * i)) & 0xFF));
  }

  inline std::vector<uint8_t> bytesOf(const unsigned char* data, size_t n)
  {
    return std::vector<uint8_t>(data, data + n);
  }

  /// A temporary folder per test.
  class TempDirTest : public ::testing::Test
  {
  protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    // GoogleTest builds a new fixture per test, so file names cannot clash between tests.
    QTemporaryDir m_dir;
  };
}
