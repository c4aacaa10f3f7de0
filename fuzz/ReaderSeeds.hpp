// ReaderSeeds.hpp - the seeds of the touch, media, REST form and SAML reader
// targets (ReaderSeeds.cpp), written through the seed writer of ZorvFuzzSeeds.
#pragma once

#include <QtCore/QByteArray>

#include <functional>

namespace ZorvFuzz
{
  /// Writes one seed of the named target.
  using SeedWriter = std::function<void(const char* target, const QByteArray& bytes)>;

  void writeReaderSeeds(const SeedWriter& seed);
} // namespace ZorvFuzz
