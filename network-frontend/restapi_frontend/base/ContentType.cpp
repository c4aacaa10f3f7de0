// Content sniffing for answers without a Content-Type: the first bytes are
// compared with the signatures of the common web formats, in the order of
// the usual sniffing rules (markup before binary formats, text last).
#include <restapi_frontend/base/ResponseWriter.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace restapi_frontend
{
  namespace
  {
    // Names a content type from at most this many leading bytes, and the first test that matches
    // decides. Markup is looked for after any leading whitespace, while the signature, OpenType
    // and MP4 tests count their offsets from the very first byte. If none of them matches, a scan
    // for control bytes chooses between binary and plain text, so there is an answer for every
    // input, even an empty one. The functions keep no state between calls.
    constexpr size_t kSniffLength = 512;

    bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

    // A tag name at the start, compared without regard to case, followed by
    // a space or ">".
    bool startsWithTag(std::string_view data, std::string_view tag)
    {
      // The extra byte is the one that must follow the tag, so a bare "<HTML" at the end of the
      // data is no match and the read after the loop stays in range.
      if (data.size() < tag.size() + 1)
        return false;
      for (size_t i = 0; i < tag.size(); ++i)
      {
        const auto c = static_cast<unsigned char>(data[i]);
        const auto t = static_cast<unsigned char>(tag[i]);
        // Only capital letters of the tag are matched without regard to case, so tags have to be
        // written in capitals; digits and signs must be equal as they stand.
        if ((t >= 'A' && t <= 'Z' ? std::toupper(c) : c) != t)
          return false;
      }
      const char next = data[tag.size()];
      // Keeps "<B" from matching "<body>", where the next character is "o".
      return next == ' ' || next == '>';
    }

    // `pattern` at the start, where `mask` (same length) selects the bits
    // compared; an empty mask compares every bit.
    bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask = {})
    {
      if (data.size() < pattern.size())
        return false;
      for (size_t i = 0; i < pattern.size(); ++i)
      {
        // The mask is applied to the data but not to the pattern, so the pattern must hold zero
        // bits wherever the mask does. The RIFF entries do this for the four bytes after "RIFF",
        // which may then have any value.
        const auto m = mask.empty() ? 0xff : static_cast<unsigned char>(mask[i]);
        if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i]))
          return false;
      }
      return true;
    }

    // Reads the size of the first box as a big-endian number and looks through the brands in it.
    // With 00 00 00 18 the box has 24 bytes: offsets 8, 16 and 20 are compared and 12 is skipped.
    // Three letters are enough, so "mp41" and "mp42" both count.
    bool isMp4(std::string_view data)
    {
      if (data.size() < 12)
        return false;
      const uint32_t boxSize =
        uint32_t(static_cast<unsigned char>(data[0])) << 24 | uint32_t(static_cast<unsigned char>(data[1])) << 16 |
        uint32_t(static_cast<unsigned char>(data[2])) << 8 | uint32_t(static_cast<unsigned char>(data[3]));
      // The box must lie wholly within the data, so one that is longer than the sniffed bytes is
      // not recognised.
      if (data.size() < boxSize || boxSize % 4 != 0 || boxSize < 12)
        return false;
      if (data.substr(4, 4) != "ftyp")
        return false;
      for (size_t at = 8; at + 3 <= boxSize; at += 4)
      {
        if (at == 12)
          continue; // The minor version, not a brand.
        if (data.substr(at, 3) == "mp4")
          return true;
      }
      return false;
    }

    // Leaves out tab, line feed, form feed, carriage return and escape, which occur in text, and
    // the bytes from 0x80 up, so UTF-8 letters don't make a text binary.
    bool isBinaryByte(unsigned char c)
    {
      return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
    }

    struct Signature
    {
      // Needs the sv suffix where it holds zero bytes: a view made from a plain literal would end
      // at the first one.
      std::string_view pattern;
      std::string_view mask;
      const char* type;
    };

    using namespace std::string_view_literals;

    // Binary signatures, compared at the first byte.
    const std::array kSignatures = {
      Signature{"%PDF-"sv, {}, "application/pdf"},
      Signature{"%!PS-Adobe-"sv, {}, "application/postscript"},
      Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
      Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
      Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
      Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
      Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
      Signature{"BM"sv, {}, "image/bmp"},
      Signature{"GIF87a"sv, {}, "image/gif"},
      Signature{"GIF89a"sv, {}, "image/gif"},
      Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                "image/webp"},
      Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
      Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
      Signature{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      Signature{"ID3"sv, {}, "audio/mpeg"},
      Signature{"OggS\x00"sv, {}, "application/ogg"},
      Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
      Signature{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
      Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
      Signature{"\x52\x61\x72\x21\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
      Signature{"\x52\x61\x72\x21\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
      Signature{"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
      Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
      Signature{"OTTO"sv, {}, "font/otf"},
      Signature{"ttcf"sv, {}, "font/collection"},
      Signature{"wOFF"sv, {}, "font/woff"},
      Signature{"wOF2"sv, {}, "font/woff2"},
      Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
      Signature{"PK\x03\x04"sv, {}, "application/zip"},
    };

    // Tried in this order, though the order doesn't change the result, as each leads to the same
    // type.
    constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                      "<HTML"sv,
                                      "<HEAD"sv,
                                      "<SCRIPT"sv,
                                      "<IFRAME"sv,
                                      "<H1"sv,
                                      "<DIV"sv,
                                      "<FONT"sv,
                                      "<TABLE"sv,
                                      "<A"sv,
                                      "<STYLE"sv,
                                      "<TITLE"sv,
                                      "<B"sv,
                                      "<BODY"sv,
                                      "<BR"sv,
                                      "<P"sv,
                                      "<!--"sv};
  }

  // An empty head passes through all the tests and is reported as plain text.
  std::string detectContentType(std::string_view head)
  {
    const std::string_view data = head.substr(0, std::min(head.size(), kSniffLength));

    size_t first = 0;
    while (first < data.size() && isWhitespace(static_cast<unsigned char>(data[first])))
      ++first;
    // If the data is all whitespace, first equals its size and this is an empty view, not an
    // error.
    const std::string_view markup = data.substr(first);
    for (const std::string_view tag : kHtmlTags)
      if (startsWithTag(markup, tag))
        return "text/html; charset=utf-8";
    // Unlike the tags above, this is compared with regard to case and needs no space or ">" after
    // it.
    if (markup.starts_with("<?xml"))
      return "text/xml; charset=utf-8";

    // Uses data, not markup: " %PDF-" with a leading space is not taken for a PDF.
    for (const Signature& signature : kSignatures)
      if (matchesMasked(data, signature.pattern, signature.mask))
        return signature.type;
    // Embedded OpenType: "LP" at offset 34.
    if (data.size() >= 36 && data.substr(34, 2) == "LP")
      return "application/vnd.ms-fontobject";
    if (isMp4(data))
      return "video/mp4";

    // One such byte anywhere in the sniffed part is enough; later bytes of the body have no say.
    for (const char c : data)
      if (isBinaryByte(static_cast<unsigned char>(c)))
        return "application/octet-stream";
    return "text/plain; charset=utf-8";
  }
}
