// TestPdf.cpp - PDF files written by the tests.
#include "TestPdf.hpp"

#include <QtCore/QFile>
#include <QtCore/QProcess>

namespace PdfTest
{
  namespace
  {
    // Fixed notation keeps large values free of an exponent, which PDF numbers do not allow; 200
    // becomes "200.00".
    QByteArray number(double value) { return QByteArray::number(value, 'f', 2); }

    // /Length counts the bytes of `data` alone; the line break before endstream is not part of it.
    QByteArray stream(const QByteArray& dictionary, const QByteArray& data)
    {
      return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data +
             "\nendstream";
    }
  }

  QByteArray makePdf(const std::vector<Page>& pages)
  {
    // Objects 1 catalog, 2 page tree, 3 font, then per page: page, content,
    // and when it has one, annotation and appearance.
    std::vector<QByteArray> objects(3);
    QByteArray kids;
    for (const Page& page : pages)
    {
      // Object numbers start at 1 and vector indexes at 0, so the next object pushed gets size() +
      // 1. The first page is 4 and its content 5; with an annotation (6) and appearance (7), the
      // next page is 8, otherwise 6. The references below rely on the pushes keeping this order.
      const int pageId = int(objects.size()) + 1;
      const QByteArray box = "0 0 " + number(page.width) + ' ' + number(page.height);
      QByteArray dictionary = "<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "]";
      if (!page.cropBox.isEmpty())
      {
        dictionary += " /CropBox [" + page.cropBox + "]";
      }
      if (page.rotate != 0)
      {
        dictionary += " /Rotate " + QByteArray::number(page.rotate);
      }
      dictionary += " /Resources << /Font << /F1 3 0 R >> >> /Contents " + QByteArray::number(pageId + 1) + " 0 R";
      if (!page.annotationAppearance.isEmpty())
      {
        dictionary += " /Annots [" + QByteArray::number(pageId + 2) + " 0 R]";
      }
      dictionary += " >>";
      objects.push_back(dictionary);
      objects.push_back(stream(QByteArray(), page.content));
      if (!page.annotationAppearance.isEmpty())
      {
        // /Rect and the appearance's /BBox are the same box, so the appearance is drawn unscaled
        // in page coordinates.
        objects.push_back("<< /Type /Annot /Subtype /Square /Rect [" + box + "] /F 4 /AP << /N " +
                          QByteArray::number(pageId + 3) + " 0 R >> >>");
        objects.push_back(stream("/Type /XObject /Subtype /Form /BBox [" + box + "]", page.annotationAppearance));
      }
      kids += QByteArray::number(pageId) + " 0 R ";
    }
    // The first three slots were reserved to fix their numbers; the page tree can be filled only
    // now that the kids are known.
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] =
      "<< /Type /Pages /Kids [" + kids.trimmed() + "] /Count " + QByteArray::number(int(pages.size())) + " >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

    QByteArray pdf = "%PDF-1.7\n";
    std::vector<int> offsets;
    for (size_t i = 0; i < objects.size(); ++i)
    {
      // Taken before the object is appended, so it points at the object's number; object 1 starts
      // at byte 9, right after the header line.
      offsets.push_back(int(pdf.size()));
      pdf += QByteArray::number(int(i) + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = int(pdf.size());
    // Entry 0 heads the list of free objects, hence the count of one more than the objects. Each
    // entry must be exactly 20 bytes, including the space before the line break.
    pdf += "xref\n0 " + QByteArray::number(int(objects.size()) + 1) + "\n0000000000 65535 f \n";
    for (int offset : offsets)
    {
      // Offset 9 is written as "0000000009".
      pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + QByteArray::number(int(objects.size()) + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
  }

  QByteArray makeFilledPdf(int count, double width, double height)
  {
    std::vector<Page> pages(static_cast<size_t>(count));
    for (Page& page : pages)
    {
      page.width = width;
      page.height = height;
      page.content = "0 0 0 rg 0 0 " + number(width) + ' ' + number(height) + " re f";
    }
    return makePdf(pages);
  }

  bool writeFile(const QString& path, const QByteArray& bytes)
  {
    QFile file(path);
    // Existing content is replaced, and a short write counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
  }

  std::pair<int, QString> qpdfCheck(const QString& path)
  {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("qpdf"), {QStringLiteral("--check"), path});
    // Also false when qpdf could not be started, so -1 covers that case as well as the timeout of
    // one minute.
    if (!process.waitForFinished(60000))
    {
      return {-1, QStringLiteral("qpdf did not finish")};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
  }
}
