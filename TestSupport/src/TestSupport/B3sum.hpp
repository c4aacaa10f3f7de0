// TestSupport/B3sum.hpp - BLAKE3 digests from the system's `b3sum` program,
// the independent reference that our own hashing is checked against.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace TestSupport
{
  /// The hex digest of `length` bytes (32: the standard digest) of a file,
  /// as `b3sum --no-names` prints it. Throws std::runtime_error when b3sum
  /// is missing, fails or does not finish, so that two failed runs never
  /// agree with each other as equal digests.
  QByteArray b3sum(const QString& path, int length = 32);
  /// The 32-byte digest of a file, as raw bytes.
  QByteArray b3sumDigest(const QString& path);
  /// The 32-byte digest of `bytes` (through a temporary file), as raw bytes.
  QByteArray b3sumDigestOf(const QByteArray& bytes);
} // namespace TestSupport
