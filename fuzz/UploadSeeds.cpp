// UploadSeeds.cpp - the seeds of the image and upload fuzz targets: a small
// valid file of each image reader's format and headers whose sizes are large
// or wrap, the uploads the mipmap service decodes (images of each written
// format, hostile raster files, SVG documents, PDF files), and the upload
// reader's requests as the server sends them.
#include "SeedFamilies.hpp"

#include <TestSupport/HostileFiles.hpp>

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <cstring>

namespace ZorvFuzz
{
  namespace
  {
    // Image files: a small valid file of each reader's format and a few
    // headers whose sizes are large or wrap 32 bits.
    QByteArray le32(uint32_t v)
    {
      QByteArray b;
      for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
      return b;
    }

    QByteArray bwimgFile(int32_t w, int32_t h, int32_t compression, const QByteArray& payload)
    {
      QByteArray header = QByteArray(",s\0\0brimwork img\0\0\0\0", 20);
      for (int32_t v : {1, compression, w, h, 32993, 5121, int32_t(payload.size()), 0, 0})
        header += QByteArray(",i\0\0", 4) + le32(uint32_t(v));
      return le32(uint32_t(header.size())) + header + payload;
    }

    QByteArray ddsFile(uint32_t w, uint32_t h, const char* fourcc, uint32_t levels, const QByteArray& blocks)
    {
      QByteArray b = QByteArray("DDS ", 4) + le32(124) + le32(0x000A1007) + le32(h) + le32(w) +
                     le32(uint32_t(blocks.size())) + le32(0) + le32(levels) + QByteArray(44, '\0') + le32(32) +
                     le32(4) + QByteArray(fourcc, 4) + QByteArray(20, '\0') + le32(0x00401008) + QByteArray(16, '\0');
      return b + blocks;
    }

    QByteArray tgaFile(int type, int w, int h, int bits, const QByteArray& pixels)
    {
      QByteArray b(18, '\0');
      b[2] = char(type);
      b[12] = char(w & 0xff);
      b[13] = char(w >> 8);
      b[14] = char(h & 0xff);
      b[15] = char(h >> 8);
      b[16] = char(bits);
      b[17] = char(0x20);
      return b + pixels;
    }

    void imageSeeds(const SeedWriter& seed)
    {
      seed("ImageBWIMGFuzz", bwimgFile(1, 1, 2, QByteArray("\x40\x01\x02\x03\x04", 5)));
      seed("ImageBWIMGFuzz", bwimgFile(2, 1, 0, QByteArray(8, '\x7f')));
      seed("ImageBWIMGFuzz", bwimgFile(65536, 65536, 2, QByteArray("\x40\x01\x02\x03\x04", 5)));
      seed("ImageDDSFuzz", ddsFile(4, 4, "DXT5", 1, QByteArray(16, '\x55')));
      seed("ImageDDSFuzz", ddsFile(8, 8, "DXT1", 4, QByteArray(32 + 8 + 8 + 8, '\x11')));
      seed("ImageDDSFuzz", ddsFile(65536, 65536, "DXT3", 1, QByteArray(16, '\0')));
      seed("ImageTGAFuzz", tgaFile(2, 2, 1, 24, QByteArray(6, '\x20')));
      seed("ImageTGAFuzz", tgaFile(10, 3, 1, 32, QByteArray("\x82\x01\x02\x03\x04", 5)));
      seed("ImageTGAFuzz", tgaFile(11, 65535, 65535, 8, QByteArray("\xff\x00", 2)));
    }

    // Uploads the mipmap service decodes: small images of each written format
    // and a one-page PDF.
    QByteArray encodedImage(const char* format, bool alpha)
    {
      QImage image(5, 3, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
      image.fill(alpha ? QColor(10, 200, 30, 120) : QColor(200, 30, 10));
      QBuffer buffer;
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, format);
      return buffer.data();
    }

    /// Raster files that crashed or exhausted the decoders: a JPEG with two
    /// frame headers (Qt announced a pixel format it never wrote), a JPEG and a
    /// PNG of a few hundred bytes declaring 16000 and 16384 pixels square, and
    /// an ICNS file whose entry declares 2 GB.
    QList<QByteArray> hostileRasterImages()
    {
      QList<QByteArray> files;
      const QByteArray jpeg = encodedImage("jpg", false);
      if (TestSupport::jpegMarkerAt(jpeg, 0xC0) > 0)
      {
        files << TestSupport::jpegWithTwoFrameHeaders(jpeg);
        files << TestSupport::jpegDeclaring(jpeg, 16000, 16000);
      }
      files << TestSupport::pngDeclaring(encodedImage("png", false), 16384, 16384);
      files << TestSupport::icnsWithOversizedEntry(359);
      return files;
    }

    /// SVG documents: plain shapes and text, an embedded image, and the ones
    /// that named local files (an image, a style sheet), declared entities or
    /// nested deeply.
    QList<QByteArray> svgDocuments()
    {
      const QByteArray head = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                              "width=\"16\" height=\"8\">";
      const QByteArray embedded = encodedImage("png", true).toBase64();
      return {
        head + "<rect width=\"8\" height=\"8\" fill=\"#ff0000\"/><circle cx=\"12\" cy=\"4\" r=\"3\"/></svg>",
        head + "<text x=\"1\" y=\"7\">Hi</text></svg>",
        head + "<image width=\"8\" height=\"8\" xlink:href=\"data:image/png;base64," + embedded + "\"/></svg>",
        head + "<image width=\"8\" height=\"8\" xlink:href=\"/etc/hostname\"/></svg>",
        "<?xml-stylesheet type=\"text/css\" href=\"/etc/hostname\"?>" + head + "<rect width=\"8\" height=\"8\"/></svg>",
        "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" + head +
          "<desc>&b;&b;</desc></svg>",
        head + QByteArray("<g>").repeated(300) + QByteArray("</g>").repeated(300) + "</svg>",
      };
    }

    QByteArray onePagePdf()
    {
      return TestSupport::pdfOfObjects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
        "<< /Length 28 >>\nstream\n0 0 1 rg 10 10 50 40 re f\nendstream",
      });
    }

    void mipmapSeeds(const SeedWriter& seed)
    {
      seed("MipmapUploadFuzz", encodedImage("png", true));
      seed("MipmapUploadFuzz", encodedImage("jpg", false));
      seed("MipmapUploadFuzz", encodedImage("webp", true));
      seed("MipmapUploadFuzz", encodedImage("gif", false));
      seed("MipmapUploadFuzz", onePagePdf());
      seed("MipmapUploadFuzz", TestSupport::selfKidPdf());
      seed("MipmapUploadFuzz", TestSupport::pageChainPdf(200));
      for (const QByteArray& hostile : hostileRasterImages())
        seed("MipmapUploadFuzz", hostile);
      for (const QByteArray& document : svgDocuments())
        seed("MipmapUploadFuzz", document);
    }

    void pdfSeeds(const SeedWriter& seed)
    {
      seed("PdfPagesFuzz", onePagePdf());
      seed("PdfPagesFuzz", TestSupport::selfKidPdf());
      seed("PdfPagesFuzz", TestSupport::pageChainPdf(2000));
      seed("PdfPagesFuzz", TestSupport::pageChainPdf(1000));
    }

    /// One input of the upload reader's target: its requests' control bytes
    /// (work, frame and descriptor, page, render size, pixel bound, name,
    /// cut), then the file.
    struct ReaderRequest
    {
      uint8_t work;
      uint8_t frame = 0;
      uint8_t page = 0;
      uint8_t width = 20;
      uint8_t height = 20;
      uint8_t bound = 6;
      uint8_t name = 3;
      uint8_t cut = 0;
    };

    QByteArray readerInput(std::initializer_list<ReaderRequest> requests, const QByteArray& file)
    {
      QByteArray out(1, char(requests.size() - 1));
      for (const ReaderRequest& r : requests)
      {
        for (uint8_t b : {r.work, r.frame, r.page, r.width, r.height, r.bound, r.name, r.cut})
          out.append(char(b));
      }
      return out + file;
    }

    // The upload reader's requests as the server sends them (a measure of the
    // upload, then a decode or a measure and renders of pages), with the file
    // as a memory file, a pipe or a file on disk, images kept while later
    // requests run, unknown released files, and the malformed frames.
    void uploadReaderSeeds(const SeedWriter& seed)
    {
      constexpr uint8_t measureUpload = 5, measureImage = 1, decode = 2, measurePage = 3, render = 4;
      constexpr uint8_t pipe = 8, disk = 16, folder = 24, keep = 32, unknown = 64;
      for (const char* format : {"png", "jpg", "gif", "webp", "bmp", "ico", "tiff"})
      {
        const bool alpha = std::strcmp(format, "jpg") != 0;
        seed("UploadReaderFuzz", readerInput({{measureUpload}, {decode, keep}, {decode, pipe}, {measureImage, disk}},
                                             encodedImage(format, alpha)));
      }
      seed("UploadReaderFuzz",
           readerInput({{decode, disk | unknown, 0, 0, 0, 2}, {decode, folder}}, encodedImage("png", true)));
      // Images whose decoders give pixels in a format the rows do not carry
      // (one bit, a palette), which the reader converts, and a GIF laid out by
      // hand (2 x 2, a two-colour palette), which Qt cannot write.
      for (const QImage::Format format : {QImage::Format_Mono, QImage::Format_Indexed8, QImage::Format_Grayscale16})
      {
        QImage image(9, 4, QImage::Format_ARGB32);
        image.fill(QColor(200, 30, 10));
        image.setPixelColor(1, 1, QColor(0, 0, 250));
        for (const char* written : {"png", "bmp"})
        {
          QBuffer buffer;
          buffer.open(QIODevice::WriteOnly);
          image.convertToFormat(format).save(&buffer, written);
          seed("UploadReaderFuzz", readerInput({{decode, keep}, {decode, pipe}}, buffer.data()));
        }
      }
      seed("UploadReaderFuzz",
           readerInput({{measureUpload}, {decode, keep}, {decode}},
                       QByteArray::fromHex("4749463839610200020080000000000000ffffff21f90401000000002c"
                                           "00000000020002000002028451003b")));
      seed("UploadReaderFuzz",
           readerInput({{measureUpload, 0, 0, 0, 0, 1}, {decode, 0, 0, 0, 0, 1}, {decode, pipe, 0, 0, 0, 4}},
                       encodedImage("jpg", false)));
      for (const QByteArray& hostile : hostileRasterImages())
        seed("UploadReaderFuzz", readerInput({{measureUpload}, {decode}}, hostile));
      for (const QByteArray& document : svgDocuments())
        seed("UploadReaderFuzz", readerInput({{measureUpload}, {decode, keep}}, document));
      const QByteArray pdf = onePagePdf();
      seed("UploadReaderFuzz",
           readerInput({{measureUpload}, {measurePage, pipe}, {render, keep}, {render, 0, 0, 30, 6}}, pdf));
      seed("UploadReaderFuzz", readerInput({{render, disk, 1}, {render, 0, 0, 3, 200, 3}}, pdf));
      seed("UploadReaderFuzz", readerInput({{measureUpload}, {render}}, TestSupport::selfKidPdf()));
      seed("UploadReaderFuzz", readerInput({{measurePage}, {render, 0, 7}}, TestSupport::pageChainPdf(50)));
      // Each malformed frame after a decode, and a request of no known work.
      for (uint8_t frame = 4; frame < 8; ++frame)
      {
        for (uint8_t cut : {uint8_t(0), uint8_t(3), uint8_t(90), uint8_t(200)})
        {
          seed("UploadReaderFuzz",
               readerInput({{decode, keep}, {measureImage, frame, 0, 0, 0, 6, 9, cut}}, encodedImage("png", false)));
          if (frame != 7)
            break;
        }
      }
      seed("UploadReaderFuzz", readerInput({{0}, {9}, {decode}}, encodedImage("gif", false)));
    }

    // The Qt-backed formats and SVG documents of the codecs and of the bounded
    // reader of uploads: a small file of each format, and the files that
    // crashed, leaked or exhausted the decoders.
    void uploadImageSeeds(const SeedWriter& seed)
    {
      for (const char* format : {"png", "jpg", "webp", "gif", "bmp", "ico", "tiff"})
        seed("ImagePNGFuzz", encodedImage(format, true));
      for (const QByteArray& hostile : hostileRasterImages())
        seed("ImagePNGFuzz", hostile);
      for (const QByteArray& document : svgDocuments())
        seed("ImageSVGFuzz", document);
    }
  } // namespace

  void writeUploadSeeds(const SeedWriter& seed)
  {
    imageSeeds(seed);
    mipmapSeeds(seed);
    pdfSeeds(seed);
    uploadImageSeeds(seed);
    uploadReaderSeeds(seed);
  }
} // namespace ZorvFuzz
