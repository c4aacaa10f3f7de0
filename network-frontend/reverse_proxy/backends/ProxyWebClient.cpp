// reverse_proxy/backends/ProxyWebClient.cpp - the web-client folder's file server.
#include <reverse_proxy/backends/ProxyWebClient.hpp>

#include <interop/Format.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace reverse_proxy
{
  namespace fs = std::filesystem;
  namespace asio = boost::asio;

  namespace
  {
    // Upper bound of one read from disk, and so of the file bytes a download holds in memory,
    // since `serve` reuses a single block of this size.
    constexpr size_t webClientBlock = 64 * 1024;
    // Indexed by `tm_wday`, which counts from Sunday as 0, so the order must stay.
    constexpr std::array<const char*, 7> webDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Indexed by `tm_mon` (January is 0) when a date is written and searched for that same index
    // when one is parsed.
    constexpr std::array<const char*, 12> webMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    std::string lowerText(std::string text)
    {
      // The `unsigned char` parameter matters: `std::tolower` is undefined for a negative `char`,
      // which a byte above 127 can be.
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      return text;
    }

    // An HTTP date (IMF-fixdate), written without the process's locale.
    std::string httpDate(time_t when)
    {
      tm parts{};
      gmtime_r(&when, &parts);
      // A date with a four-digit year takes 29 characters and the terminator; `snprintf` cuts off
      // anything longer than the buffer.
      char out[40];
      std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", webDays[size_t(parts.tm_wday) % 7],
                    parts.tm_mday, webMonths[size_t(parts.tm_mon) % 12], parts.tm_year + 1900, parts.tm_hour,
                    parts.tm_min, parts.tm_sec);
      return out;
    }

    std::optional<time_t> parseHttpDate(std::string_view text)
    {
      // "Sun, 06 Nov 1994 08:49:37 GMT"
      if (text.size() != 29 || text.substr(25) != " GMT")
        return std::nullopt;
      // Reads a fixed-width field and accepts it only when all `length` characters were consumed,
      // so "6 " is refused rather than read as 6.
      auto number = [&](size_t at, size_t length) -> std::optional<int> {
        int value = 0;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
        if (error != std::errc() || end != text.data() + at + length)
          return std::nullopt;
        return value;
      };
      // The offsets count from the weekday's first letter: in the example above the day is at 5,
      // the month at 8, the year at 12 and the time at 17, 20 and 23. The weekday itself is not
      // looked at.
      const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
                 second = number(23, 2);
      const auto month = std::find(webMonths.begin(), webMonths.end(), text.substr(8, 3));
      if (!day || !year || !hour || !minute || !second || month == webMonths.end())
        return std::nullopt;
      tm parts{};
      parts.tm_mday = *day;
      parts.tm_mon = int(month - webMonths.begin());
      parts.tm_year = *year - 1900;
      parts.tm_hour = *hour;
      parts.tm_min = *minute;
      parts.tm_sec = *second;
      // `timegm` reads the fields as UTC; `mktime` would shift the result by the process's time
      // zone.
      return timegm(&parts);
    }

    // One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" within
    // `size`; nullopt for several ranges or a form not understood (the
    // whole file is served then); {size, 0} for one that cannot be met.
    std::optional<std::pair<uint64_t, uint64_t>> singleRange(std::string_view text, uint64_t size)
    {
      if (!text.starts_with("bytes=") || text.find(',') != std::string_view::npos)
        return std::nullopt;
      text.remove_prefix(6);
      const size_t dash = text.find('-');
      if (dash == std::string_view::npos)
        return std::nullopt;
      // Digits only: parsing into an unsigned type refuses a minus sign, and a number too large
      // for 64 bits is an error, so such a range falls back to the whole file.
      auto number = [](std::string_view digits) -> std::optional<uint64_t> {
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
          return std::nullopt;
        return value;
      };
      const std::string_view first = text.substr(0, dash), last = text.substr(dash + 1);
      if (first.empty())
      {
        const auto suffix = number(last);
        if (!suffix)
          return std::nullopt;
        if (*suffix == 0 || size == 0)
          return std::pair<uint64_t, uint64_t>{size, 0};
        // A suffix longer than the file means all of it: "bytes=-500" gives {500, 500} for 1000
        // bytes and {0, 200} for 200 bytes.
        const uint64_t length = std::min(*suffix, size);
        return std::pair<uint64_t, uint64_t>{size - length, length};
      }
      const auto start = number(first);
      if (!start)
        return std::nullopt;
      // An empty file always ends here, as no start is below 0, so `size - 1` further down cannot
      // wrap around.
      if (*start >= size)
        return std::pair<uint64_t, uint64_t>{size, 0};
      uint64_t end = size - 1;
      if (!last.empty())
      {
        const auto given = number(last);
        // A backwards range such as "bytes=9-3" counts as not understood, not as one that cannot
        // be met.
        if (!given || *given < *start)
          return std::nullopt;
        end = std::min(*given, size - 1);
      }
      // Both ends are inclusive, hence the 1: "bytes=0-999" of 500 bytes has its end cut to 499
      // and gives {0, 500}. The length is at least 1 here, which keeps 0 free as the mark of a
      // range that cannot be met.
      return std::pair<uint64_t, uint64_t>{*start, end - *start + 1};
    }

    // `path` is `root` or lies below it.
    bool isInside(const fs::path& path, const fs::path& root)
    {
      // A plain text comparison, so both paths must already be normalized: a ".." left in `path`
      // would pass unnoticed.
      const std::string& p = path.native();
      const std::string& r = root.native();
      if (p == r)
        return true;
      // Only a root such as "/" ends in a slash, and there the prefix alone decides.
      if (r.ends_with('/'))
        return p.starts_with(r);
      // The slash after the prefix is required so that "/srv/web-old" does not count as inside
      // "/srv/web".
      return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
    }

    // `text` is only a view, so a caller passing a temporary string has to await the call in that
    // same expression.
    asio::awaitable<void> plainText(ResponseWriter& writer, unsigned status, std::string_view text)
    {
      co_await writeSimple(writer, status, "text/plain; charset=utf-8", std::string(text) + "\n");
    }

    // Owns the descriptor and closes it on every way out of `serve`, including an exception thrown
    // by a failed write.
    struct FileCloser
    {
      int fd;
      ~FileCloser()
      {
        if (fd >= 0)
          ::close(fd);
      }
    };
  }

  std::optional<std::string> percentDecodePath(std::string_view text)
  {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
      if (text[i] != '%')
      {
        out += text[i];
        continue;
      }
      // Both hex digits must be present: with "%4" at the end of the text, `i + 2` reaches the
      // size and the escape is broken.
      if (i + 2 >= text.size())
        return std::nullopt;
      unsigned value = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (error != std::errc() || end != text.data() + i + 3)
        return std::nullopt;
      // Decoded once only, so "%252e" yields the text "%2e". "%2F" and "%2e" do become a slash and
      // a dot, so path checks belong after this function.
      out += char(value);
      i += 2;
    }
    return out;
  }

  std::string_view webClientContentType(const fs::path& file)
  {
    static const std::array<std::pair<std::string_view, std::string_view>, 8> types = {{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
    }};
    // `extension()` looks at the last path component and is empty for a name like ".js", which
    // then gets the default type.
    const std::string extension = lowerText(file.extension().string());
    for (const auto& [ext, type] : types)
      if (ext == extension)
        return type;
    return "application/octet-stream";
  }

  std::expected<std::shared_ptr<spaHandler>, std::string> spaHandler::create(const std::string& root)
  {
    std::error_code error;
    fs::path absolute = fs::absolute(root, error);
    if (error)
      return std::unexpected(interop::format("resolve static root: %v", error.message()));
    absolute = absolute.lexically_normal();
    // Normalizing keeps a trailing slash, so "/srv/web/" becomes "/srv/web" here. `resolve` strips
    // the slash from its candidate too, and the two could not compare equal otherwise. "/" itself
    // is left alone.
    if (absolute.has_filename() == false && absolute.native().size() > 1)
      absolute = absolute.parent_path();
    struct stat info{};
    if (::stat(absolute.c_str(), &info) != 0)
      return std::unexpected(
        interop::format("stat static root %q: %v", absolute.string(), std::string(std::strerror(errno))));
    if (!S_ISDIR(info.st_mode))
      return std::unexpected(interop::format("static root %q is not a directory", absolute.string()));
    const fs::path index = absolute / "index.html";
    if (::stat(index.c_str(), &info) != 0)
      return std::unexpected(interop::format("static root %q missing %v: %v", absolute.string(), "index.html",
                                             std::string(std::strerror(errno))));
    // Kept beside the absolute path because `resolve` compares twice: the path as written against
    // one, the path with links resolved against the other. `canonical` fails on a missing path,
    // and the checks above report that case more precisely.
    fs::path canonical = fs::canonical(absolute, error);
    if (error)
      return std::unexpected(interop::format("resolve static root: %v", error.message()));
    // `std::make_shared` cannot reach the private constructor.
    return std::shared_ptr<spaHandler>(new spaHandler(std::move(absolute), std::move(canonical)));
  }

  spaHandler::Resolved spaHandler::resolve(std::string_view rawPath) const
  {
    Resolved out;
    const auto decoded = percentDecodePath(rawPath);
    // A zero byte would end the path early in the `c_str()` given to the system, which would then
    // see a different path from the one compared.
    if (!decoded || decoded->find('\0') != std::string::npos)
    {
      out.kind = Resolved::Kind::BadRequest;
      return out;
    }
    std::string_view relative = *decoded;
    // Appending an absolute path with `/` would replace the root, so "//etc/passwd" has to become
    // "etc/passwd" and stay below it.
    while (relative.starts_with('/'))
      relative.remove_prefix(1);
    // Resolves ".." in the text alone: with the root "/srv/web", "/a/../../x" becomes "/srv/x" and
    // is refused by the test below.
    const fs::path joined = (m_root / fs::path(relative)).lexically_normal();
    fs::path candidate = joined;
    if (candidate.native().size() > 1 && candidate.native().ends_with('/'))
      candidate = candidate.parent_path();
    if (!isInside(candidate, m_root))
    {
      out.kind = Resolved::Kind::Forbidden;
      return out;
    }
    // The same test on the canonical path: a link inside the folder must
    // not lead out of it.
    std::error_code error;
    // The weak form accepts a path whose tail does not exist, which is the normal case for an
    // application route.
    const fs::path canonical = fs::weakly_canonical(candidate, error);
    if (error)
    {
      out.kind = Resolved::Kind::Failed;
      out.error = error.message();
      return out;
    }
    if (!isInside(canonical, m_canonicalRoot))
    {
      out.kind = Resolved::Kind::Forbidden;
      return out;
    }
    struct stat info{};
    if (::stat(canonical.c_str(), &info) == 0)
    {
      // A folder is never listed: it falls through to the index page, as does the request for "/".
      if (!S_ISDIR(info.st_mode))
      {
        out.kind = Resolved::Kind::File;
        out.file = canonical;
        return out;
      }
    }
    else if (errno != ENOENT && errno != ENOTDIR)
    {
      // Reached for errors other than a missing path, such as denied access. ENOTDIR counts as
      // missing, as for "/app.js/x" where "app.js" is a file.
      out.kind = Resolved::Kind::Failed;
      out.error = interop::format("stat %v: %v", canonical.string(), std::string(std::strerror(errno)));
      return out;
    }
    else
    {
      const std::string_view path = *decoded;
      const size_t slash = path.rfind('/');
      const size_t dot = path.rfind('.');
      // The dot must lie in the last segment: "/v1.2/users" is a route and gets the index page,
      // while a missing "/app.1a2b.js" has the extension ".js" and is not found.
      if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
      {
        const std::string extension = lowerText(std::string(path.substr(dot)));
        if (extension != ".html")
        {
          out.kind = Resolved::Kind::NotFound;
          return out;
        }
      }
    }
    out.kind = Resolved::Kind::Index;
    out.file = m_canonicalRoot / "index.html";
    return out;
  }

  asio::awaitable<void> spaHandler::serve(Exchange& exchange) const
  {
    auto& writer = exchange.writer;
    const auto resolved = resolve(exchange.request.rawPath());
    switch (resolved.kind)
    {
    case Resolved::Kind::Forbidden:
      co_await plainText(writer, 403, "forbidden");
      co_return;
    case Resolved::Kind::NotFound:
      co_await plainText(writer, 404, "404 page not found");
      co_return;
    case Resolved::Kind::BadRequest:
      co_await plainText(writer, 400, "400 Bad Request");
      co_return;
    case Resolved::Kind::Failed:
      co_await plainText(writer, 500, resolved.error);
      co_return;
    case Resolved::Kind::File:
    case Resolved::Kind::Index:
      break;
    }

    // Size, time and type are taken from the open descriptor below, so they describe the file that
    // is read even if the path is replaced meanwhile.
    FileCloser file{::open(resolved.file.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info{};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
      const std::string reason = file.fd < 0 ? std::string(std::strerror(errno)) : std::string("not a regular file");
      co_await plainText(writer, 500, interop::format("open %v: %v", resolved.file.string(), reason));
      co_return;
    }
    const auto size = uint64_t(info.st_size);
    http::fields headers;
    headers.set(http::field::content_type, std::string(webClientContentType(resolved.file)));
    headers.set(http::field::last_modified, httpDate(info.st_mtime));
    headers.set(http::field::accept_ranges, "bytes");
    const auto& request = exchange.request;
    const auto since = request.headers[http::field::if_modified_since];
    // Tested before the range, so an unchanged file answers 304 even to a range request. A date
    // that does not parse is ignored and the file is sent.
    if (!since.empty() && (request.method == "GET" || request.method == "HEAD"))
      if (const auto when = parseHttpDate(std::string_view(since.data(), since.size())); when && info.st_mtime <= *when)
      {
        headers.erase(http::field::content_type);
        co_await writer.writeHead(304, headers);
        co_await writer.finish();
        co_return;
      }
    uint64_t offset = 0, length = size;
    unsigned status = 200;
    const auto range = request.headers[http::field::range];
    // When `singleRange` gives nullopt, offset, length and status keep their whole-file values.
    // HEAD ignores the range and reports the full size.
    if (!range.empty() && request.method == "GET")
      if (const auto part = singleRange(std::string_view(range.data(), range.size()), size))
      {
        if (part->second == 0)
        {
          // A fresh set of fields, so that the file's own type and date do not go out with the
          // refusal.
          http::fields refused;
          refused.set(http::field::content_range, "bytes */" + std::to_string(size));
          co_await writeSimple(writer, 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n",
                               &refused);
          co_return;
        }
        offset = part->first;
        length = part->second;
        status = 206;
        // The last position is inclusive: offset 100 and length 50 of 1000 bytes give "bytes
        // 100-149/1000".
        headers.set(http::field::content_range, interop::format("bytes %v-%v/%v", offset, offset + length - 1, size));
      }
    // Set for HEAD as well, which announces the length without sending a body.
    headers.set(http::field::content_length, std::to_string(length));
    co_await writer.writeHead(status, headers);
    if (request.method != "HEAD")
    {
      // Not zeroed: every byte is written before it is read.
      Block block(webClientBlock);
      while (length > 0)
      {
        // Never asks for more than is left of the announced length, so a file that grows during
        // the transfer cannot overrun it.
        const ssize_t got = ::pread(file.fd, block.data(), std::min<uint64_t>(block.size(), length), off_t(offset));
        if (got <= 0)
        {
          // The file shrank or failed under us: the client sees the
          // connection end rather than a short answer taken as whole.
          writer.closeAfter();
          co_return;
        }
        // The write is awaited before the next read because both use the same block; a slow client
        // thereby also slows the reading.
        co_await writer.writeBody(asio::buffer(block.data(), size_t(got)));
        offset += uint64_t(got);
        length -= uint64_t(got);
      }
    }
    co_await writer.finish();
  }
}
