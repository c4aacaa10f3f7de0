// ExportArchiveFuzz.cpp - libFuzzer target over the export archive reader:
// the input is an archive file, read whole into a memory-only asset store
// over the scratch folder, then looked into with readMetadata and
// seekPreview. Every read must end (true or false) without a crash, keep
// its allocations to the archive's own size and the caps, and leave the
// assets it stored inside the store's folder.
#include "FuzzSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/archive/ExportFile.hpp>


#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <atomic>
#include <thread>

using namespace Tandel;

namespace
{
  const char* const TARGET = "ExportArchiveFuzz";

  ExportFile::Limits limits()
  {
    ExportFile::Limits limits;
    limits.maxInflatedBytes = 4 * 1024 * 1024;
    return limits;
  }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  // Format-1 records are imported through the store's background work.
  ZorvFuzz::startBackgroundThreads();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const QString folder = ZorvFuzz::scratchFolder() + QStringLiteral("/archive");
  QDir(folder).removeRecursively();
  QDir().mkpath(folder + QStringLiteral("/store"));
  const QString path = folder + QStringLiteral("/input.archive");
  QByteArray bytes = ZorvFuzz::bytesOf(data, size);
  if (!ZorvFuzz::writeFile(path, bytes))
    ZorvFuzz::finding(TARGET, QStringLiteral("cannot write the input file"));
  {
    auto store = AssetStorage::create(folder + QStringLiteral("/store"), nullptr);
    ExportFile file;
    file.setLimits(limits());
    // The read runs where the client runs it, off the main thread: a
    // format-1 import finishes through work that the main thread delivers.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      file.read(path, store);
      done = true;
    });
    while (!done)
      ZorvFuzz::processEvents(1);
    reader.join();
    const QString root = QDir(store->root()).absolutePath() + QLatin1Char('/');
    for (const auto& item : file.readAssets())
      if (!QFileInfo(item->filePath).absoluteFilePath().startsWith(root))
        ZorvFuzz::finding(TARGET, QStringLiteral("an asset file outside the store: %1").arg(item->filePath));
    if (file.documentJSON().metadata.size() > qsizetype(limits().maxMetadataBytes))
      ZorvFuzz::finding(TARGET, QStringLiteral("metadata over its limit accepted"));
  }
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  ExportFile look;
  look.setLimits(limits());
  look.readMetadata(buffer);
  if (buffer.pos() != 0)
    ZorvFuzz::finding(TARGET, QStringLiteral("readMetadata moved the device"));
  look.hasMainPassword(buffer);
  look.seekPreview(buffer);
  return 0;
}
