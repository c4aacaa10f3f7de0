/*
 * Helpers that run on a request before its handler does: they decode and check text taken from it,
 * make its query fit for a log line, and keep an upload body on disk. The text functions hold no
 * state, and blankSecrets relies on percentDecode to see through escaped names. The file functions
 * share one choice of temporary folder, so the free space reported is that of the folder where the
 * body is written. A body file must be opened before anything is appended.
 */
#include <restapi_frontend/server/HttpRequestIntake.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace restapi_frontend
{
  namespace
  {
    int hexValue(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    }

    bool holdsZero(std::string_view text) { return text.find('\0') != std::string_view::npos; }

    // An empty TMPDIR counts as unset, so the folder text is never empty.
    std::string temporaryFolderText()
    {
      const char* tmp = std::getenv("TMPDIR");
      return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
    }
  } // namespace

  std::string blankSecrets(std::string_view query)
  {
    // Every "token" and "password" parameter keeps its name and loses its
    // value; the name is compared decoded and in any case, so "%74oken" or
    // "Password" is blanked too.
    std::string out;
    size_t start = 0;
    // The bound includes query.size(), so a trailing "&" yields one last empty pair and is kept:
    // "a=1&" comes out unchanged.
    while (start <= query.size())
    {
      size_t end = query.find('&', start);
      if (end == std::string_view::npos)
        end = query.size();
      const std::string_view pair = query.substr(start, end - start);
      const size_t equals = pair.find('=');
      const std::string_view name = pair.substr(0, equals);
      // A name with a broken escape is compared as it stands.
      std::string decoded = percentDecode(name).value_or(std::string(name));
      std::transform(decoded.begin(), decoded.end(), decoded.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      // The test on `start` matters when the first pair is empty: for "&a=1" nothing has been
      // written yet, but the leading "&" must still be kept.
      if (!out.empty() || start > 0)
        out += '&';
      if ((decoded == "token" || decoded == "password") && equals != std::string_view::npos)
        out.append(name).append("=");
      else
        out.append(pair);
      start = end + 1;
    }
    return out;
  }

  std::optional<std::string> percentDecode(std::string_view text)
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
      // Both digits must lie inside the text: in "ab%4" the index is 2 and 2 + 2 reaches the size
      // 4, so the escape is refused.
      if (i + 2 >= text.size())
        return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the character "/". "%00" is accepted too and puts a
      // zero byte into the result.
      out += char(high * 16 + low);
      i += 2;
    }
    return out;
  }

  bool callHoldsZero(const interop::ApiCall& call)
  {
    // A text field missing from this list goes unchecked, so one added to the call belongs here as
    // well.
    for (const std::string* text :
         {&call.authToken, &call.document.docId, &call.element.document.docId, &call.element.elementId, &call.params,
          &call.query, &call.publicHashHex, &call.canvasId})
      if (holdsZero(*text))
        return true;
    return false;
  }

  BodyFile::~BodyFile()
  {
    if (m_fd >= 0)
      ::close(m_fd);
  }

  // The descriptor returned stays owned by this object, whose destructor closes it; the caller
  // must not close it.
  std::expected<int, std::string> BodyFile::open()
  {
    const std::string folder = temporaryFolderText();
    m_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd >= 0)
      return m_fd;
    // These three codes can mean that unnamed files are not supported here. Any other error is
    // reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::unexpected(std::string(std::strerror(errno)));
    // No unnamed files here: a named one, unlinked at once (mkstemp makes
    // it 0600 and never reuses a name). The name carries the process id, so
    // that the next start removes one a killed process left.
    std::string pattern = folder + "/zorv-restapi-frontend-" + std::to_string(::getpid()) + "-body-XXXXXX";
    // mkostemp replaces the X characters in place, so `pattern` must be writable and afterwards
    // holds the real name for unlink.
    m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (m_fd < 0)
      return std::unexpected(std::string(std::strerror(errno)));
    ::unlink(pattern.c_str());
    return m_fd;
  }

  std::optional<uint64_t> temporaryFolderFreeBytes()
  {
    struct statvfs info = {};
    if (::statvfs(temporaryFolderText().c_str(), &info) != 0)
      return std::nullopt;
    // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes give 4096000. Both are
    // widened first so the product is computed in 64 bits.
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
  }

  bool BodyFile::append(const char* data, size_t size)
  {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. A result of
    // zero counts as failure, as it would otherwise loop without progress.
    while (size > 0)
    {
      const ssize_t written = ::write(m_fd, data, size);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return false;
      data += written;
      size -= size_t(written);
    }
    return true;
  }
}
