#include <restapi_frontend/HttpRequestParsers.hpp>

#include <restapi_frontend/JsonText.hpp>
#include <restapi_frontend/Request.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace restapi_frontend
{
  namespace
  {
    // ---- Base64 (RFC 4648, standard alphabet, padded) ----

    int base64Value(char c)
    {
      if (c >= 'A' && c <= 'Z')
        return c - 'A';
      if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
      if (c >= '0' && c <= '9')
        return c - '0' + 52;
      if (c == '+')
        return 62;
      if (c == '/')
        return 63;
      return -1;
    }

    std::expected<std::string, std::string> decodeBase64(std::string_view text)
    {
      std::string out;
      out.reserve(text.size() / 4 * 3);
      size_t i = 0;
      while (i < text.size())
      {
        int values[4];
        int have = 0;
        for (; have < 4; ++have, ++i)
        {
          if (i >= text.size())
            return std::unexpected(interop::format("illegal base64 data at input byte %v", i));
          if (text[i] == '=')
            break;
          values[have] = base64Value(text[i]);
          if (values[have] < 0)
            return std::unexpected(interop::format("illegal base64 data at input byte %v", i));
        }
        if (have < 4)
        {
          // Padding: "xx==" or "xxx=", and nothing after it.
          const size_t padding = 4 - size_t(have);
          if (have < 2 || text.size() - i != padding || text.substr(i).find_first_not_of('=') != std::string_view::npos)
            return std::unexpected(interop::format("illegal base64 data at input byte %v", i));
          i = text.size();
        }
        out += char((values[0] << 2) | (values[1] >> 4));
        if (have > 2)
          out += char(((values[1] & 0xf) << 4) | (values[2] >> 2));
        if (have > 3)
          out += char(((values[2] & 0x3) << 6) | values[3]);
      }
      return out;
    }

    std::optional<Error> checkToken(const std::string& token)
    {
      if (token.find('\0') != std::string::npos)
        return makeError(ErrorKind::BadRequest, "The access token holds a zero byte");
      return std::nullopt;
    }

    // ---- Media types ----

    bool isTokenChar(char c)
    {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
    }

    std::string_view trimSpace(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      return text;
    }

    std::string lower(std::string_view text)
    {
      std::string out(text);
      for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }

    struct MediaType
    {
      std::string type;
      std::vector<std::pair<std::string, std::string>> params;

      [[nodiscard]] std::optional<std::string> param(std::string_view name) const
      {
        for (const auto& [key, value] : params)
          if (key == name)
            return value;
        return std::nullopt;
      }
    };

    // A header value "type/subtype; key=value; key="quoted value"" with
    // lower-case type and keys.
    std::expected<MediaType, std::string> parseMediaType(std::string_view text)
    {
      MediaType media;
      const size_t semicolon = text.find(';');
      const std::string_view type = trimSpace(text.substr(0, semicolon));
      if (type.empty())
        return std::unexpected(std::string("mime: no media type"));
      const size_t slash = type.find('/');
      const auto isToken = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), isTokenChar);
      };
      if (!isToken(type.substr(0, slash)))
        return std::unexpected(std::string("mime: expected token after slash"));
      if (slash != std::string_view::npos && !isToken(type.substr(slash + 1)))
        return std::unexpected(std::string("mime: expected token after slash"));
      media.type = lower(type);
      std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
      while (!trimSpace(rest).empty())
      {
        rest = trimSpace(rest);
        const size_t equals = rest.find('=');
        if (equals == std::string_view::npos)
          return std::unexpected(std::string("mime: invalid media parameter"));
        const std::string_view key = trimSpace(rest.substr(0, equals));
        if (!isToken(key))
          return std::unexpected(std::string("mime: invalid media parameter"));
        rest = trimSpace(rest.substr(equals + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"')
        {
          size_t i = 1;
          bool closed = false;
          for (; i < rest.size(); ++i)
          {
            if (rest[i] == '\\' && i + 1 < rest.size())
              value += rest[++i];
            else if (rest[i] == '"')
            {
              closed = true;
              ++i;
              break;
            }
            else
              value += rest[i];
          }
          if (!closed)
            return std::unexpected(std::string("mime: invalid media parameter"));
          rest.remove_prefix(i);
        }
        else
        {
          size_t i = 0;
          while (i < rest.size() && isTokenChar(rest[i]))
            ++i;
          if (i == 0)
            return std::unexpected(std::string("mime: invalid media parameter"));
          value = rest.substr(0, i);
          rest.remove_prefix(i);
        }
        rest = trimSpace(rest);
        if (!rest.empty())
        {
          if (rest.front() != ';')
            return std::unexpected(std::string("mime: invalid media parameter"));
          rest.remove_prefix(1);
        }
        const std::string name = lower(key);
        if (media.param(name))
          return std::unexpected(std::string("mime: duplicate parameter name"));
        media.params.emplace_back(name, std::move(value));
      }
      return media;
    }

    // ---- The upload's folder and file ----

    // The folder and file of one upload; removed unless kept.
    class UploadFile
    {
    public:
      UploadFile() = default;
      UploadFile(const UploadFile&) = delete;
      UploadFile& operator=(const UploadFile&) = delete;
      ~UploadFile()
      {
        closeFile();
        if (!m_kept)
        {
          if (!m_path.empty())
            ::unlink(m_path.c_str());
          if (!m_folder.empty())
            ::rmdir(m_folder.c_str());
        }
      }

      std::optional<Error> create()
      {
        std::string folderTemplate =
          MultipartParser::temporaryFolder() + "/" + MultipartParser::uploadFolderPrefix() + "XXXXXX";
        if (!::mkdtemp(folderTemplate.data()))
          return otherError(interop::format("Cannot create a folder for the upload: %v", std::strerror(errno)));
        m_folder = folderTemplate;
        ::chmod(m_folder.c_str(), 0700);
        const std::string path = m_folder + "/upload";
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
          return otherError(interop::format("Cannot create the upload file: %v", std::strerror(errno)));
        m_path = path;
        ::fchmod(m_fd, 0600);
        return std::nullopt;
      }

      std::optional<Error> write(std::string_view bytes)
      {
        while (!bytes.empty())
        {
          const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
          if (written < 0)
          {
            if (errno == EINTR)
              continue;
            if (errno == ENOSPC || errno == EDQUOT)
              return makeError(ErrorKind::InsufficientStorage, "No temporary space is left for the upload");
            return otherError(interop::format("Cannot write the upload file: %v", std::strerror(errno)));
          }
          bytes.remove_prefix(size_t(written));
        }
        return std::nullopt;
      }

      /// The size of the file as stored, or -1.
      [[nodiscard]] int64_t storedSize() const
      {
        struct stat info = {};
        return ::fstat(m_fd, &info) == 0 ? int64_t(info.st_size) : -1;
      }

      void closeFile()
      {
        if (m_fd >= 0)
          ::close(m_fd);
        m_fd = -1;
      }

      [[nodiscard]] bool isOpen() const { return m_fd >= 0; }
      [[nodiscard]] const std::string& path() const { return m_path; }
      [[nodiscard]] const std::string& folder() const { return m_folder; }
      void keep() { m_kept = true; }

    private:
      std::string m_folder;
      std::string m_path;
      int m_fd = -1;
      bool m_kept = false;
    };

    // ---- The multipart body ----

    // Reads the raw body from the server's private file in bounded chunks.
    class BodySource
    {
    public:
      BodySource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

      /// Appends up to one chunk to `buffer`; false at the end of the body
      /// or on a read error (see error()).
      bool readMore(std::string& buffer)
      {
        if (m_offset >= m_size)
          return false;
        const size_t want = size_t(std::min<uint64_t>(kChunk, m_size - m_offset));
        const size_t old = buffer.size();
        buffer.resize(old + want);
        ssize_t got;
        do
          got = ::pread(m_fd, buffer.data() + old, want, off_t(m_offset));
        while (got < 0 && errno == EINTR);
        if (got <= 0)
        {
          buffer.resize(old);
          m_error = got < 0 ? std::strerror(errno) : "the body file ended early";
          m_offset = m_size;
          return false;
        }
        buffer.resize(old + size_t(got));
        m_offset += uint64_t(got);
        return true;
      }

      [[nodiscard]] const std::string& error() const { return m_error; }

    private:
      static constexpr size_t kChunk = 64 << 10;
      int m_fd;
      uint64_t m_size;
      uint64_t m_offset = 0;
      std::string m_error;
    };

    struct PartHead
    {
      std::string name;
      std::optional<std::string> fileName;
      /// The part's own "Content-Length", when the client sent one: the
      /// size the stored file must have.
      std::optional<uint64_t> declaredSize;
    };

    // The parts of a multipart body, one after the other; each part's content
    // is handed to a sink in pieces as it is read, never kept whole.
    class MultipartReader
    {
    public:
      MultipartReader(BodySource& source, std::string boundary)
        : m_source(source), m_dashBoundary("--" + boundary), m_delimiter("\r\n--" + boundary)
      {
      }

      /// The next part's head; nullopt at the closing boundary. Errors are
      /// the parser's messages.
      std::expected<std::optional<PartHead>, std::string> nextPart()
      {
        if (m_finished)
          return std::optional<PartHead>();
        if (!m_started)
        {
          if (auto error = skipPreamble())
            return std::unexpected(*error);
          m_started = true;
        }
        else if (auto error = skipRestOfPart())
          return std::unexpected(*error);
        // After a boundary: "--" closes the body, else the line ends.
        if (!need(2))
          return std::unexpected(std::string("multipart: unexpected end of the body"));
        if (m_buffer.compare(m_pos, 2, "--") == 0)
        {
          m_finished = true;
          return std::optional<PartHead>();
        }
        while (need(1) && (m_buffer[m_pos] == ' ' || m_buffer[m_pos] == '\t'))
          ++m_pos;
        if (!need(2) || m_buffer.compare(m_pos, 2, "\r\n") != 0)
          return std::unexpected(std::string("multipart: expected a line end after the boundary"));
        m_pos += 2;
        if (++m_parts > MultipartParser::kMaxParts)
          return std::unexpected(interop::format("multipart: more than %v parts", MultipartParser::kMaxParts));
        auto head = readHead();
        if (!head)
          return std::unexpected(head.error());
        m_inPart = true;
        return std::optional<PartHead>(std::move(*head));
      }

      /// Hands the current part's content to `sink` piece by piece; the
      /// sink's error stops the reading and is returned.
      template <class Sink>
      std::expected<uint64_t, std::optional<Error>> readContent(Sink&& sink)
      {
        uint64_t total = 0;
        for (;;)
        {
          const size_t found = m_buffer.find(m_delimiter, m_pos);
          if (found != std::string::npos)
          {
            if (auto error = sink(std::string_view(m_buffer).substr(m_pos, found - m_pos)))
              return std::unexpected(std::move(error));
            total += found - m_pos;
            m_pos = found + m_delimiter.size();
            m_inPart = false;
            return total;
          }
          // Everything but a tail that may begin the delimiter is content.
          const size_t keep = m_delimiter.size() - 1;
          if (m_buffer.size() - m_pos > keep)
          {
            const size_t end = m_buffer.size() - keep;
            if (auto error = sink(std::string_view(m_buffer).substr(m_pos, end - m_pos)))
              return std::unexpected(std::move(error));
            total += end - m_pos;
            m_pos = end;
          }
          compact();
          if (!m_source.readMore(m_buffer))
            return std::unexpected(badRequestText(endError()));
        }
      }

    private:
      static std::optional<Error> badRequestText(const std::string& text)
      {
        return Error{ErrorKind::BadRequest, formatAndEscape(text)};
      }

      std::string endError() const
      {
        return m_source.error().empty() ? std::string("multipart: unexpected end of the body")
                                        : interop::format("multipart: cannot read the body: %v", m_source.error());
      }

      // Makes at least `count` unread bytes available; false at the end.
      bool need(size_t count)
      {
        while (m_buffer.size() - m_pos < count)
        {
          compact();
          if (!m_source.readMore(m_buffer))
            return false;
        }
        return true;
      }

      void compact()
      {
        if (m_pos > 0)
        {
          m_buffer.erase(0, m_pos);
          m_pos = 0;
        }
      }

      // Skips to just after the first boundary: at the very start, or after
      // a line end.
      std::optional<std::string> skipPreamble()
      {
        if (need(m_dashBoundary.size()) && m_buffer.compare(m_pos, m_dashBoundary.size(), m_dashBoundary) == 0)
        {
          m_pos += m_dashBoundary.size();
          return std::nullopt;
        }
        const auto skipped = readContent([](std::string_view) { return std::optional<Error>(); });
        if (!skipped)
          return std::string("multipart: the body has no boundary line");
        return std::nullopt;
      }

      std::optional<std::string> skipRestOfPart()
      {
        if (!m_inPart)
          return std::nullopt;
        const auto skipped = readContent([](std::string_view) { return std::optional<Error>(); });
        if (!skipped)
          return endError();
        return std::nullopt;
      }

      std::expected<PartHead, std::string> readHead()
      {
        // The header block ends with an empty line; bounded in size.
        size_t end;
        for (;;)
        {
          if (m_buffer.compare(m_pos, 2, "\r\n") == 0 && m_buffer.size() - m_pos >= 2)
          {
            end = m_pos;
            break;
          }
          end = m_buffer.find("\r\n\r\n", m_pos);
          if (end != std::string::npos && end - m_pos <= MultipartParser::kMaxPartHeaderBytes)
          {
            end += 2;
            break;
          }
          if (m_buffer.size() - m_pos > MultipartParser::kMaxPartHeaderBytes + 4)
            return std::unexpected(
              interop::format("multipart: part headers larger than %v bytes", MultipartParser::kMaxPartHeaderBytes));
          compact();
          if (!m_source.readMore(m_buffer))
            return std::unexpected(endError());
        }
        const std::string_view block = std::string_view(m_buffer).substr(m_pos, end - m_pos);
        m_pos = end + 2;

        PartHead head;
        std::string_view rest = block;
        while (!rest.empty())
        {
          const size_t lineEnd = rest.find("\r\n");
          const std::string_view line = rest.substr(0, lineEnd);
          rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
          const size_t colon = line.find(':');
          if (colon == std::string_view::npos)
            return std::unexpected(interop::format("multipart: malformed part header %q", line));
          const std::string field = lower(trimSpace(line.substr(0, colon)));
          if (field == "content-length")
          {
            const std::string_view value = trimSpace(line.substr(colon + 1));
            uint64_t size = 0;
            const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), size);
            if (value.empty() || error != std::errc() || last != value.data() + value.size())
              return std::unexpected(interop::format("multipart: malformed part header %q", line));
            head.declaredSize = size;
            continue;
          }
          if (field != "content-disposition")
            continue;
          const auto disposition = parseMediaType(trimSpace(line.substr(colon + 1)));
          if (!disposition || disposition->type != "form-data")
            continue;
          head.name = disposition->param("name").value_or("");
          if (auto fileName = disposition->param("filename"))
          {
            // Only the last path element of a client's file name counts.
            const size_t slash = fileName->find_last_of("/\\");
            head.fileName = slash == std::string::npos ? *fileName : fileName->substr(slash + 1);
          }
        }
        return head;
      }

      BodySource& m_source;
      std::string m_dashBoundary;
      std::string m_delimiter;
      std::string m_buffer;
      size_t m_pos = 0;
      bool m_started = false;
      bool m_inPart = false;
      bool m_finished = false;
      int m_parts = 0;
    };

    std::expected<nlohmann::json, Error> parseJsonObject(const std::string& text)
    {
      if (!jsonDepthWithin(text))
        return std::unexpected(otherError(interop::format("The json part nests deeper than %v levels", kMaxJsonDepth)));
      nlohmann::json object;
      try
      {
        object = nlohmann::json::parse(text);
      }
      catch (const nlohmann::json::exception& error)
      {
        return std::unexpected(otherError(error.what()));
      }
      if (!object.is_object())
        return std::unexpected(otherError("The json part is not a JSON object"));
      return object;
    }
  }

  std::expected<std::string, Error> getAuthToken(const Request& request)
  {
    // Most requests without token never answer with its error (server
    // information, sign-in): the fixed errors are made once.
    static const Error multiple = makeError(ErrorKind::BadRequest, "The request has multiple Private-Token headers.");
    static const Error empty = makeError(ErrorKind::Unauthorized, "Private-Token is empty.");
    static const Error missing =
      makeError(ErrorKind::Unauthorized, "The request should be authenticated. Private-Token header is missing.");
    const auto values = request.headerValues("Private-Token");
    if (values.size() > 1)
      return std::unexpected(multiple);
    if (values.size() == 1)
    {
      if (values.front().empty())
        return std::unexpected(empty);
      return std::string(values.front());
    }
    const auto cookie = request.cookie("TessarySession");
    if (!cookie)
      return std::unexpected(missing);
    return parseTessarySessionCookie(*cookie);
  }

  std::expected<std::string, Error> parseTessarySessionCookie(std::string_view value)
  {
    const auto bytes = decodeBase64(value);
    if (!bytes)
      return std::unexpected(
        makeError(ErrorKind::Unauthorized, "Failed to decode TessarySession cookie: %v", bytes.error()));
    nlohmann::json session;
    try
    {
      if (!jsonDepthWithin(*bytes))
        throw std::runtime_error(interop::format("nesting deeper than %v levels", kMaxJsonDepth));
      session = nlohmann::json::parse(*bytes);
      if (!session.is_object())
        throw std::runtime_error("the cookie is not a JSON object");
    }
    catch (const std::exception& error)
    {
      return std::unexpected(
        makeError(ErrorKind::Unauthorized, "Failed to parse TessarySession cookie: %v", error.what()));
    }
    const auto passport = session.find("passport");
    if (passport == session.end() || !passport->is_object())
      return std::unexpected(
        makeError(ErrorKind::Unauthorized, "Failed to parse TessarySession cookie, missing passport"));
    const auto user = passport->find("user");
    if (user == passport->end() || !user->is_object())
      return std::unexpected(makeError(ErrorKind::Unauthorized, "Failed to parse TessarySession cookie, missing user"));
    const auto token = user->find("token");
    if (token == user->end() || !token->is_string())
      return std::unexpected(
        makeError(ErrorKind::Unauthorized, "Failed to parse TessarySession cookie, missing token"));
    return token->get<std::string>();
  }

  std::optional<Error> QueryParser::parseHttpRequest(const Request& request)
  {
    m_query = request.rawQuery;
    m_authToken = getAuthToken(request).value_or(std::string());
    m_subscribe = m_query.find("subscribe") != std::string::npos;
    return checkToken(m_authToken);
  }

  std::optional<Error> BodyParser::parseHttpRequest(const Request& request)
  {
    if (request.body.find('\0') != std::string::npos)
      return makeError(ErrorKind::BadRequest, "The request body holds a zero byte");
    if (!jsonValuesWithin(request.body))
      return makeError(ErrorKind::PayloadTooLarge, "The request body holds more than %v JSON values", kMaxJsonValues);
    m_params = request.body;
    m_query = request.rawQuery;
    m_authToken = getAuthToken(request).value_or(std::string());
    return checkToken(m_authToken);
  }

  void MultipartParser::discardStored()
  {
    // A REST side that refused the upload has not taken the file over;
    // after a success it is the REST side's, and a request cut off before
    // its answer may still be taken over.
    if (!m_storedFile.empty())
      ::unlink(m_storedFile.c_str());
    if (!m_storedFolder.empty())
      ::rmdir(m_storedFolder.c_str());
    m_storedFile.clear();
    m_storedFolder.clear();
  }

  std::string MultipartParser::uploadFolderPrefix()
  {
    return "zorv-restapi-frontend-" + std::to_string(::getpid()) + "-";
  }

  std::string MultipartParser::temporaryFolder()
  {
    // The upload's "source" must be a full path, also for a relative $TMPDIR.
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder)
      return "/tmp";
    std::error_code error;
    const auto absolute = std::filesystem::absolute(folder, error);
    std::string path = error ? std::string(folder) : absolute.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/')
      path.pop_back();
    return path;
  }

  std::optional<Error> MultipartParser::parseHttpRequest(const Request& request)
  {
    const auto media = parseMediaType(request.header("Content-Type").value_or(""));
    if (!media)
      return makeError(ErrorKind::BadRequest, "This request should be multipart/form-data. ParseMediaType says %v",
                       media.error());
    if (media->type != "multipart/form-data")
      return makeError(ErrorKind::BadRequest, "Content-Type should be multipart/form-data");
    const auto boundary = media->param("boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
      return makeError(ErrorKind::BadRequest, "no multipart boundary param in Content-Type");
    if (request.bodyFd < 0)
      return otherError("The upload's body was not kept");

    BodySource source(request.bodyFd, request.bodySize);
    MultipartReader reader(source, *boundary);
    UploadFile upload;
    bool haveData = false;
    std::optional<std::string> json;
    uint64_t dataSize = 0;
    std::optional<uint64_t> declaredSize;
    for (;;)
    {
      auto part = reader.nextPart();
      if (!part)
        return Error{ErrorKind::BadRequest, formatAndEscape(part.error())};
      if (!*part)
        break;
      const PartHead& head = **part;
      std::expected<uint64_t, std::optional<Error>> read;
      if (head.name == "data" && head.fileName && !head.fileName->empty() && !haveData)
      {
        haveData = true;
        if (auto error = upload.create())
          return error;
        read = reader.readContent([&](std::string_view bytes) { return upload.write(bytes); });
        if (read)
          dataSize = *read;
        declaredSize = head.declaredSize;
      }
      else if (head.name == "json" && !head.fileName && !json)
      {
        std::string text;
        read = reader.readContent([&](std::string_view bytes) -> std::optional<Error> {
          if (text.size() + bytes.size() > kMaxJsonPartBytes)
            return makeError(ErrorKind::BadRequest, "The json part is larger than %v bytes", kMaxJsonPartBytes);
          text += bytes;
          return std::nullopt;
        });
        json = std::move(text);
      }
      else
        read = reader.readContent([](std::string_view) { return std::optional<Error>(); });
      if (!read)
        return read.error() ? *read.error() : otherError("The upload could not be read");
    }

    if (json && json->find('\0') != std::string::npos)
      return makeError(ErrorKind::BadRequest, "The json part holds a zero byte");
    nlohmann::json object = nlohmann::json::object();
    if (json)
    {
      auto parsed = parseJsonObject(*json);
      if (!parsed)
        return parsed.error();
      object = std::move(*parsed);
    }
    if (!haveData && !json)
      return makeError(ErrorKind::BadRequest, "Request doesn't have neither data nor json parts of multipart POST");

    m_query = request.rawQuery;
    m_authToken = getAuthToken(request).value_or(std::string());
    if (auto error = checkToken(m_authToken))
      return error;

    if (!haveData)
    {
      const auto type = object.find("upload_type");
      if (type == object.end() || !type->is_string() || (*type != "Note" && *type != "note"))
        return makeError(ErrorKind::BadRequest, "Empty data part of multipart request");
      // A client must not name a server file as the source of its upload.
      if (object.erase("source") == 0)
      {
        m_params = *json;
        return std::nullopt;
      }
      auto text = encodeJson(object);
      if (!text)
        return otherError(text.error());
      m_params = std::move(*text);
      return std::nullopt;
    }

    const int64_t stored = upload.storedSize();
    upload.closeFile();
    // The file holds what the part carried, and a size the client declared
    // for the part must match it: a cut or padded file is no upload.
    const uint64_t expected = declaredSize.value_or(dataSize);
    if (stored < 0 || uint64_t(stored) != dataSize || uint64_t(stored) != expected)
      return makeError(ErrorKind::InternalServerError, "Written size %v is not equal to the data size %v", stored,
                       expected);
    object["source"] = upload.path();
    auto text = encodeJson(object);
    if (!text)
      return otherError(text.error());
    m_params = std::move(*text);
    upload.keep();
    m_storedFile = upload.path();
    m_storedFolder = upload.folder();
    return std::nullopt;
  }
}
