// PdfPagesFuzz.cpp - libFuzzer target over the PDF library's page queries:
// the page count, the size of the first two pages and a render of the first
// page into a small image, on the input written as a file. A hostile file
// may fail; it must never crash, read or write outside its buffers, or keep
// a query (and with it the global PDF lock) from answering.
#include "FuzzSupport.hpp"

#include <Pdf/PDFManager.hpp>

#include <Async/Future.hpp>

#include <QtCore/QString>
#include <QtGui/QImage>

#include <chrono>
#include <memory>

namespace
{
  QString s_path;
  // Never destroyed, like the mipmap target's handler: Qt's globals are gone
  // when static destructors would run.
  std::shared_ptr<Pdf::PDFManager>* s_manager = nullptr;

  // Far above what any page query of a small input takes; an input that
  // reaches it has found a structure that the engine walks without end.
  constexpr std::chrono::seconds s_limit{20};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  ZorvFuzz::startBackgroundThreads();
  s_path = ZorvFuzz::scratchFolder() + QStringLiteral("/document.pdf");
  s_manager = new std::shared_ptr<Pdf::PDFManager>(Pdf::PDFManager::instance());
  // A page render of at most 256 x 256 pixels.
  Pdf::PDFManager::setPixelBudget(int64_t(256) * 256);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (!ZorvFuzz::writeFile(s_path, ZorvFuzz::bytesOf(data, size)))
    ZorvFuzz::finding("PdfPagesFuzz", QStringLiteral("cannot write the input file"));
  Pdf::PDFManager& manager = **s_manager;
  auto count = manager.queryPageCount(s_path);
  count.wait(s_limit);
  if (!count.isReady())
    ZorvFuzz::finding("PdfPagesFuzz", QStringLiteral("the page count did not answer"));
  for (int page = 0; page < 2; ++page)
  {
    const auto measured = manager.pageSizeWithin(s_path, page, s_limit);
    if (!measured && measured.error().startsWith(QStringLiteral("Reading ")))
      ZorvFuzz::finding("PdfPagesFuzz", measured.error());
    if (!measured)
      break;
  }
  const auto rendered = manager.renderPageWithin(s_path, 0, Geomi::SizeT<int>(64, 64), 0xFFFFFFFFu, s_limit);
  if (!rendered && rendered.error().startsWith(QStringLiteral("Reading ")))
    ZorvFuzz::finding("PdfPagesFuzz", rendered.error());
  return 0;
}
