// TestPdf.hpp - PDF files written by the tests, object by object.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace PdfTest
{
  struct Page
  {
    /// The media box; a crop box is written when `cropBox` is not empty
    /// ("llx lly urx ury").
    double width = 200;
    double height = 100;
    QByteArray cropBox;
    /// /Rotate in degrees; none when 0.
    int rotate = 0;
    /// The page's content stream (Helvetica is available as /F1).
    QByteArray content;
    /// When not empty: one annotation covering the whole media box whose
    /// appearance stream is this content.
    QByteArray annotationAppearance;
  };

  /// A complete PDF of these pages, with a correct cross-reference table.
  QByteArray makePdf(const std::vector<Page>& pages);
  /// `count` pages of `width` x `height` points, each filled black.
  QByteArray makeFilledPdf(int count, double width = 200, double height = 100);
  /// Writes `bytes` to `path`; false when it cannot.
  bool writeFile(const QString& path, const QByteArray& bytes);
  /// `qpdf --check` on the file: (exit code, output).
  std::pair<int, QString> qpdfCheck(const QString& path);
}

#include <Async/Future.hpp>

#include <chrono>

namespace PdfTest
{
  /// The future's error text after waiting for it (at most a minute);
  /// "<pending>" or "<value>" when it holds none.
  template <typename T>
  QString errorOf(Async::Future<T> future)
  {
    future.wait(std::chrono::seconds(60));
    if (!future.isReady())
    {
      return QStringLiteral("<pending>");
    }
    if (!future.hasException())
    {
      return QStringLiteral("<value>");
    }
    return QString::fromStdString(future.result().exception().what());
  }
}
