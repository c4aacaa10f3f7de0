/*
 * Turns a backend answer that names a file on disk into an HTTP download. Control enters at
 * writeDownloadAnswer, which takes the path, cache flag and file name out of the JSON, sets the
 * headers that come from them and hands over to serveFile. That function opens the file once,
 * weighs the request's conditions, then the range, then picks a content type and status, and
 * passes the open file with a list of parts to the writer. Headers have to be in place before
 * writeHeader, so each branch sets its own first. The parsing and formatting helpers keep no state
 * between calls.
 */
#include <restapi_frontend/handlers/DownloadAssetHandler.hpp>

#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>
#include <restapi_frontend/handlers/RequestHandlers.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace restapi_frontend
{
  namespace
  {
    // The max-age is five years in seconds: 5 * 365 * 86400 = 157680000.
    constexpr const char* kDownloadImmutableCacheControl = "private, max-age=157680000, immutable";
    constexpr const char* kPlainText = "text/plain; charset=utf-8";

    // Returns a view into the caller's text, so the result lives only as long as that text. Text
    // made of blanks alone becomes empty.
    std::string_view trimRangeSpace(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      return text;
    }

    // Accepts digits alone: from_chars takes no sign or leading blank for an unsigned value, and
    // the end check refuses trailing text such as "12x".
    std::optional<uint64_t> parseDecimal(std::string_view text)
    {
      // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the
      // value can't overflow.
      if (text.empty() || text.size() > 19)
        return std::nullopt;
      uint64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
      return value;
    }

    void writePlainError(ResponseWriter& writer, int status, std::string_view text)
    {
      writer.headers().set("Content-Type", kPlainText);
      writer.writeHeader(status);
      writer.write(text);
      writer.write("\n");
    }

    // An entity tag at the start of `text` ("..." or W/"..."): its length, or 0.
    size_t scanETag(std::string_view text)
    {
      // i is the index of the opening quote: 0 for a strong tag, 2 after "W/". The returned length
      // counts the prefix and both quotes, so "abc" in quotes gives 5.
      size_t i = 0;
      if (text.starts_with("W/"))
        i = 2;
      if (i >= text.size() || text[i] != '"')
        return 0;
      for (size_t j = i + 1; j < text.size(); ++j)
      {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c == '"')
          return j + 1;
        // Blanks, control characters and DEL can't stand inside a tag. Meeting one makes the text
        // no tag at all, as does a missing closing quote.
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80))
          return 0;
      }
      return 0;
    }

    // None means the request carries no usable condition, which differs from one that was checked
    // and failed: only False stops the normal answer.
    enum class Condition
    {
      None,
      True,
      False
    };

    // If-Match and If-None-Match against a file that has no entity tag: only
    // "*" matches.
    Condition matchesAny(std::string_view header)
    {
      // Walks the list one element at a time. For the header "a", * with the first element quoted,
      // the scan drops three characters, the next rounds drop the comma and the blank, and the
      // star gives True. Well-formed tags are stepped over, while malformed text ends the walk
      // with False.
      for (;;)
      {
        header = trimRangeSpace(header);
        if (header.empty())
          return Condition::False;
        if (header.front() == ',')
        {
          header.remove_prefix(1);
          continue;
        }
        if (header.front() == '*')
          return Condition::True;
        const size_t length = scanETag(header);
        if (length == 0)
          return Condition::False;
        header.remove_prefix(length);
      }
    }

    bool isGetOrHead(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

    // Thirty hex digits of four random bits each give 120 bits, which makes it very unlikely that
    // the boundary turns up inside the file's own bytes.
    std::string randomBoundary()
    {
      static constexpr char kHex[] = "0123456789abcdef";
      std::random_device device;
      std::string boundary;
      for (int i = 0; i < 30; ++i)
        boundary += kHex[device() & 0xf];
      return boundary;
    }

    // Equality counts as unmodified: HTTP dates carry whole seconds, and the Last-Modified value a
    // client sends back equals the file's own second.
    bool lessThanOrEqualSeconds(int64_t modified, int64_t limit) { return modified <= limit; }
  }

  // Works in two passes: each comma-separated piece is resolved against size and clamped to the
  // file, then the set as a whole is judged. With size 1000, "bytes=0-99,-100" gives {0, 100} and
  // {900, 100}. One malformed piece reached by the loop makes the whole header Invalid, and ranges
  // may then hold the pieces read before it, so callers should go by the result first.
  RangeResult parseRangeHeader(std::string_view header, uint64_t size, std::vector<ByteRange>& ranges)
  {
    ranges.clear();
    if (header.empty())
      return RangeResult::None;
    if (!header.starts_with("bytes="))
      return RangeResult::Invalid;
    // Remembers that a well-formed piece lay outside the file, which tells NoOverlap from Invalid
    // when no range is left at the end.
    bool noOverlap = false;
    std::string_view rest = header.substr(6);
    while (!rest.empty())
    {
      const size_t comma = rest.find(',');
      const std::string_view piece = trimRangeSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Empty list elements are allowed, as in "0-1,,5-6". A header of nothing but empty elements
      // leaves ranges empty and ends as Invalid.
      if (piece.empty())
        continue;
      const size_t dash = piece.find('-');
      if (dash == std::string_view::npos)
        return RangeResult::Invalid;
      const std::string_view first = trimRangeSpace(piece.substr(0, dash));
      const std::string_view last = trimRangeSpace(piece.substr(dash + 1));
      ByteRange range;
      if (first.empty())
      {
        // "-N": the last N bytes.
        const auto suffix = parseDecimal(last);
        if (!suffix)
          return RangeResult::Invalid;
        // A suffix longer than the file means the whole file: "-5000" on 1000 bytes gives start 0
        // and length 1000. The clamp also keeps size - count from wrapping below zero.
        const uint64_t count = std::min(*suffix, size);
        range.start = size - count;
        range.length = count;
        // Reached by "-0" and by a suffix on an empty file. A range of length 0 must not get
        // through, because the last byte position is later computed as start + length - 1.
        if (count == 0)
        {
          noOverlap = true;
          continue;
        }
      }
      else
      {
        const auto start = parseDecimal(first);
        if (!start)
          return RangeResult::Invalid;
        // Past this check start is below size, so size is at least 1 and neither size - start nor
        // size - 1 below can wrap.
        if (*start >= size)
        {
          noOverlap = true;
          continue;
        }
        range.start = *start;
        if (last.empty())
          range.length = size - *start;
        else
        {
          auto end = parseDecimal(last);
          if (!end || *start > *end)
            return RangeResult::Invalid;
          // The end position is inclusive and may lie past the file: "900-5000" on 1000 bytes
          // becomes 900-999, a length of 100.
          if (*end >= size)
            end = size - 1;
          range.length = *end - *start + 1;
        }
      }
      ranges.push_back(range);
    }
    if (ranges.empty())
      return noOverlap ? RangeResult::NoOverlap : RangeResult::Invalid;

    // Ranges that overlap or sum past the file would make the answer larger
    // than the file itself: the whole file is served instead.
    uint64_t sum = 0;
    for (const ByteRange& range : ranges)
      sum += range.length;
    // Sorting a copy keeps ranges in the order the client asked for, which is the order the parts
    // are sent in.
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    bool overlap = false;
    // Once sorted by start, any overlap shows up between neighbours. "0-99,50-149" overlaps since
    // 50 < 100, while "0-99,100-199" only touches and is kept.
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length)
        overlap = true;
    if (sum > size || overlap)
    {
      ranges.clear();
      return RangeResult::None;
    }
    return RangeResult::Ranges;
  }

  // Builds the quoted name and, when a byte of 0x80 or above was seen, a second percent-encoded
  // form. The UTF-8 name "é.txt" gives filename="_.txt" and then filename*=UTF-8''%C3%A9.txt.
  std::string contentDisposition(std::string_view fileName)
  {
    if (fileName.empty())
      return "attachment";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string quoted = "\"";
    bool ascii = true;
    for (size_t i = 0; i < fileName.size(); ++i)
    {
      const auto c = static_cast<unsigned char>(fileName[i]);
      if (c >= 0x80)
      {
        // One "_" per character in the plain name; the full name goes into
        // filename*.
        ascii = false;
        // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so a character of
        // several bytes yields a single underscore from its lead byte.
        if ((c & 0xc0) != 0x80)
          quoted += '_';
        continue;
      }
      switch (c)
      {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\a':
        quoted += "\\a";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      // A raw line feed or carriage return would end the header line, so both are written as a
      // backslash and a letter.
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\v':
        quoted += "\\v";
        break;
      default:
        // The remaining control characters become \x and two digits, for example \x1b. Or-ing with
        // 0x20 lowers the letters A to F and leaves the digits as they are, since their codes
        // already have that bit.
        if (c < 0x20 || c == 0x7f)
        {
          quoted += "\\x";
          quoted += kHex[c >> 4] | 0x20;
          quoted += kHex[c & 0xf] | 0x20;
        }
        else
          quoted += char(c);
      }
    }
    quoted += '"';
    std::string value = "attachment; filename=" + quoted;
    if (!ascii)
    {
      value += "; filename*=UTF-8''";
      for (const char ch : fileName)
      {
        const auto c = static_cast<unsigned char>(ch);
        // These are the characters RFC 5987 lets stand unescaped in an extended value. Each other
        // byte is escaped by itself, so a blank becomes %20.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos)
          value += ch;
        else
        {
          value += '%';
          value += kHex[c >> 4];
          value += kHex[c & 0xf];
        }
      }
    }
    return value;
  }

  // Looks only at the last extension of the last path component, ignoring ASCII case:
  // "/a/b.tar.ZIP" is matched as ".zip". An empty result makes serveFile examine the file's
  // content instead.
  std::string contentTypeByExtension(std::string_view fileName)
  {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".avi", "video/x-msvideo"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
    };
    // Cutting off the directories first keeps a dot in a directory name, as in "/data.zip/readme",
    // from being taken for an extension.
    const size_t slash = fileName.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos)
      return {};
    std::string extension(base.substr(dot));
    for (char& c : extension)
      c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [known, type] : kTypes)
      if (known == extension)
        return type;
    return {};
  }

  namespace
  {
    constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    // The comparison is exact, so "nov" gives -1 and the date is refused.
    int monthIndex(const char* name)
    {
      for (int i = 0; i < 12; ++i)
        if (std::string_view(name) == kMonths[i])
          return i;
      return -1;
    }
  }

  // Tries the three forms in turn. "Sunday, 06-Nov-94 ..." fails the first one because a "d"
  // follows "Sun" where a comma is expected, and is then read by the second. The weekday is read
  // but not compared with the date.
  std::optional<int64_t> parseHttpDate(std::string_view text)
  {
    const std::string value(trimRangeSpace(text));
    // The buffers hold one character more than the widest scan into them (15 and 3), which leaves
    // room for the terminating null.
    char day[16] = {};
    char month[4] = {};
    // The %n that fills used is not counted among the seven conversions and is reached only when
    // everything before it matched. It stays 0 if "GMT" is absent, and comparing it with the full
    // length refuses trailing text.
    int mday = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    bool parsed = false;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    if (std::sscanf(value.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &mday, month, &year, &hour,
                    &minute, &second, &used) == 7 &&
        size_t(used) == value.size())
      parsed = true;
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    else if (std::sscanf(value.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &mday, month, &year,
                         &hour, &minute, &second, &used) == 7 &&
             size_t(used) == value.size())
    {
      // Two-digit years pivot at 70: 94 becomes 1994 and 25 becomes 2025.
      year += year < 70 ? 2000 : 1900;
      parsed = true;
    }
    // asctime: "Sun Nov  6 08:49:37 1994".
    else if (std::sscanf(value.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, month, &mday, &hour,
                         &minute, &second, &year, &used) == 7 &&
             size_t(used) == value.size())
      parsed = true;
    const int monthNumber = parsed ? monthIndex(month) : -1;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (monthNumber < 0 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
      return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = monthNumber;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC whatever the process time zone is, where mktime would shift
    // them. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
    return int64_t(::timegm(&tm));
  }

  std::string formatHttpDate(int64_t seconds)
  {
    const time_t time = time_t(seconds);
    std::tm tm{};
    ::gmtime_r(&time, &tm);
    char text[40];
    // The names come from the fixed English tables rather than strftime, whose names follow the
    // locale. With a four-digit year the text is 29 characters long.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
  }

  // Steps run in a fixed order: open and check the file, preconditions, If-Range, content type,
  // range, then headers, status and parts. Every early return has already written a complete
  // answer, so the caller must write nothing after it.
  void serveFile(const std::string& path, ResponseWriter& writer, const Request& request)
  {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the descriptor
    // is checked to be a regular file before anything is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
      // errno is saved at once, since later library calls may change it.
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR)
        writePlainError(writer, 404, "404 page not found");
      else if (error == EACCES || error == EPERM)
        writePlainError(writer, 403, "403 Forbidden");
      else
        writePlainError(writer, 500, "500 Internal Server Error");
      return;
    }
    // The descriptor goes to its owner before the first check, and no return path below closes it
    // itself.
    auto file = std::make_shared<const OpenFile>(fd);
    struct stat info{};
    if (::fstat(fd, &info) != 0)
    {
      writePlainError(writer, 500, "500 Internal Server Error");
      return;
    }
    // Opening a directory read-only succeeds, so directories get this far and are answered like a
    // missing file.
    if (!S_ISREG(info.st_mode))
    {
      writePlainError(writer, 404, "404 page not found");
      return;
    }
    const uint64_t size = uint64_t(info.st_size);
    const int64_t modified = int64_t(info.st_mtim.tv_sec);
    // A time of zero or less counts as unknown: no Last-Modified is sent and the date conditions
    // below are skipped.
    const bool haveModified = modified > 0;
    if (haveModified)
      writer.headers().set("Last-Modified", formatHttpDate(modified));

    // Preconditions, in the order of RFC 9110 section 13.2.2.
    Condition condition = Condition::None;
    // If-Match takes precedence, so If-Unmodified-Since is looked at only without it. As the file
    // has no tag, a list of tags leads to 412 and only "*" goes on.
    if (const auto ifMatch = request.header("If-Match"))
      condition = matchesAny(*ifMatch);
    else if (const auto ifUnmodified = request.header("If-Unmodified-Since"); ifUnmodified && haveModified)
    {
      // A date that can't be read leaves the condition at None, as if the header had not been
      // sent.
      if (const auto limit = parseHttpDate(*ifUnmodified))
        condition = lessThanOrEqualSeconds(modified, *limit) ? Condition::True : Condition::False;
    }
    if (condition == Condition::False)
    {
      writer.writeHeader(412);
      return;
    }
    Condition noneMatch = Condition::None;
    // The sense is turned round here: If-None-Match holds when nothing matches, so "*" on this
    // existing file gives False.
    if (const auto ifNoneMatch = request.header("If-None-Match"))
      noneMatch = matchesAny(*ifNoneMatch) == Condition::True ? Condition::False : Condition::True;
    // A 304 has no body, so headers that describe one are removed, including any set before
    // serveFile was called. Last-Modified stays.
    const auto notModified = [&] {
      writer.headers().remove("Content-Type");
      writer.headers().remove("Content-Length");
      writer.headers().remove("Content-Encoding");
      writer.writeHeader(304);
    };
    if (noneMatch == Condition::False)
    {
      if (isGetOrHead(request))
        notModified();
      else
        writer.writeHeader(412);
      return;
    }
    // The presence of If-None-Match, even when it passed, switches If-Modified-Since off.
    if (noneMatch == Condition::None && isGetOrHead(request) && haveModified)
    {
      if (const auto since = request.header("If-Modified-Since"))
        if (const auto limit = parseHttpDate(*since); limit && lessThanOrEqualSeconds(modified, *limit))
        {
          notModified();
          return;
        }
    }

    std::string rangeHeader(request.header("Range").value_or(""));
    if (!rangeHeader.empty() && isGetOrHead(request))
    {
      if (const auto ifRange = request.header("If-Range"))
      {
        // The file has no entity tag: only its modification time matches.
        const std::string_view value = trimRangeSpace(*ifRange);
        bool matches = false;
        // If-Range needs the exact second, not merely a date at or after it: the client already
        // holds part of the file, and joining bytes of two versions would corrupt its copy.
        if (scanETag(value) == 0 && haveModified)
          if (const auto date = parseHttpDate(value))
            matches = *date == modified;
        // An empty header makes parseRangeHeader return None, so the client gets the whole file
        // with status 200.
        if (!matches)
          rangeHeader.clear();
      }
    }

    std::string contentType(writer.headers().get("Content-Type").value_or(""));
    if (contentType.empty())
    {
      contentType = contentTypeByExtension(path);
      if (contentType.empty())
      {
        char head[512];
        ssize_t got;
        // pread takes its offset as an argument and leaves the descriptor's position alone. A call
        // interrupted by a signal is repeated.
        do
          got = ::pread(fd, head, sizeof head, 0);
        while (got < 0 && errno == EINTR);
        if (got < 0)
        {
          writePlainError(writer, 500, "500 Internal Server Error");
          return;
        }
        contentType = detectContentType(std::string_view(head, size_t(got)));
      }
    }

    std::vector<ByteRange> ranges;
    switch (parseRangeHeader(rangeHeader, size, ranges))
    {
    case RangeResult::Invalid:
      writePlainError(writer, 416, "invalid range");
      return;
    case RangeResult::NoOverlap:
      writer.headers().set("Content-Range", interop::format("bytes */%v", size));
      writePlainError(writer, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::None:
    case RangeResult::Ranges:
      break;
    }

    writer.headers().set("Accept-Ranges", "bytes");
    std::vector<FilePart> parts;
    // Empty here means RangeResult::None, as the two failing results have returned. An empty file
    // gets its headers and no part.
    if (ranges.empty())
    {
      writer.headers().set("Content-Type", contentType);
      writer.writeHeader(200);
      if (size > 0)
        parts.push_back(FilePart{{}, 0, size});
    }
    else if (ranges.size() == 1)
    {
      const ByteRange& range = ranges.front();
      writer.headers().set("Content-Type", contentType);
      // Content-Range names the last byte inclusively: start 900 and length 100 of 1000 bytes give
      // "bytes 900-999/1000".
      writer.headers().set("Content-Range",
                           interop::format("bytes %v-%v/%v", range.start, range.start + range.length - 1, size));
      writer.writeHeader(206);
      parts.push_back(FilePart{{}, range.start, range.length});
    }
    else
    {
      const std::string boundary = randomBoundary();
      writer.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      writer.writeHeader(206);
      bool first = true;
      for (const ByteRange& range : ranges)
      {
        // The line break before a delimiter belongs to the delimiter, not to the preceding data,
        // so the first one goes without it.
        std::string prefix = first ? "--" : "\r\n--";
        first = false;
        prefix += boundary + "\r\n";
        prefix +=
          interop::format("Content-Range: bytes %v-%v/%v\r\n", range.start, range.start + range.length - 1, size);
        prefix += "Content-Type: " + contentType + "\r\n\r\n";
        parts.push_back(FilePart{std::move(prefix), range.start, range.length});
      }
      // The closing delimiter ends in two more dashes and travels as a part with text but no file
      // bytes.
      parts.push_back(FilePart{"\r\n--" + boundary + "--\r\n", 0, 0});
    }
    writer.writeFile(std::move(file), std::move(parts));
  }

  ProcessResult writeDownloadAnswer(const interop::Answer& answer, ResponseWriter& writer, const Request& request)
  {
    if (const auto* status = std::get_if<interop::Status>(&answer))
      return ProcessResult{false, statusToError(*status)};
    const auto parsed = parseJson(std::get<std::string>(answer));
    if (!parsed)
      return ProcessResult{false, otherError(parsed.error())};
    if (!parsed->is_object())
      return ProcessResult{false, otherError("The file answer is not a JSON object")};
    const auto msg = parsed->find("msg");
    // A missing "msg" or one that is not a string is treated like an empty path and ends as
    // NotFound.
    const std::string path = msg != parsed->end() && msg->is_string() ? msg->get<std::string>() : std::string();
    if (path.empty())
      return ProcessResult{false, makeError(ErrorKind::NotFound, "Empty file path")};
    const auto immutable = parsed->find("immutable");
    // Only a JSON true counts; the text "true" or the number 1 leaves Cache-Control unset.
    if (immutable != parsed->end() && immutable->is_boolean() && immutable->get<bool>())
      writer.headers().set("Cache-Control", kDownloadImmutableCacheControl);
    const auto name = parsed->find("original-filename");
    writer.headers().set(
      "Content-Disposition",
      contentDisposition(name != parsed->end() && name->is_string() ? name->get<std::string>() : ""));
    // Tells browsers to keep to the declared content type instead of guessing one from the bytes.
    writer.headers().set("X-Content-Type-Options", "nosniff");
    serveFile(path, writer, request);
    // File errors were already written to the client by serveFile, so no error is returned that
    // would lead to a second answer.
    return ProcessResult{false, std::nullopt};
  }
}
