// SeedFamilies.hpp - the seed families of ZorvFuzzSeeds that sit beside its
// engine protocol seeds (FuzzSeeds.cpp), each written through the program's
// seed writer (ReaderSeeds.hpp), and the helpers they share with it.
#pragma once

#include "FuzzSupport.hpp"
#include "ReaderSeeds.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <initializer_list>

namespace ZorvFuzz
{
  /// What separates the bundles or texts of one input.
  inline const QByteArray SEPARATOR(DELIVERY_SEPARATOR);

  /// A checked-in file of the tree, by its path from the top; the program
  /// ends when it cannot be read.
  QByteArray readSource(const QString& relative);
  /// The parts of one input, SEPARATOR between them.
  QByteArray joined(std::initializer_list<QByteArray> parts);

  /// The stored forms' targets (StoredFormSeeds.cpp): JSON documents and
  /// imports, canvas imports, export archives, node types, settings files and
  /// plain SQL dumps.
  void writeStoredFormSeeds(const SeedWriter& seed);
  /// The attribute-sync targets (AttributeSyncSeeds.cpp): every attribute's
  /// bundle, and a peer's sessions with their sliced events.
  void writeAttributeSyncSeeds(const SeedWriter& seed);
  /// The image and upload targets (UploadSeeds.cpp): the image readers'
  /// files, the mipmap service's uploads, PDF pages and the upload reader's
  /// requests.
  void writeUploadSeeds(const SeedWriter& seed);
} // namespace ZorvFuzz
