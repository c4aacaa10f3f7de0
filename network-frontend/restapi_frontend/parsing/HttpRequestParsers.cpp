/*
 * Turns an incoming request into a token, a raw query and a params text that handlers read back
 * through the parser interface. The token comes from one header or, without it, from a Base64 and
 * JSON session cookie; a failed lookup leaves the token empty here instead of refusing the
 * request. An upload runs in order: beginBody sets up the multipart reader, takeBodyPiece feeds
 * it, and parseHttpRequest finishes it, builds the params and drops it. A stored file belongs to
 * the reader until the parse has nothing left that can fail; after that discardStored is the way
 * to remove it.
 */
#include <restapi_frontend/parsing/HttpRequestParsers.hpp>

#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/parsing/MultipartReader.hpp>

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

    // Works in groups of four characters, each giving 6 bits, so a full group yields three bytes.
    // "TWE=" gives the values 19, 22 and 4, then the bytes 77 and 97, "Ma". Empty input gives an
    // empty string.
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
          // Text that stops inside a group without padding ends here, so the length must be a
          // multiple of four.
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
          // One character carries only 6 bits, too few for a byte, so at least two must come
          // before the padding. The rest of the text must be exactly the missing characters, all
          // '=': "TQ==" passes, "TQ=" and "TQ==TQ==" do not.
          if (have < 2 || text.size() - i != padding || text.substr(i).find_first_not_of('=') != std::string_view::npos)
            return std::unexpected(interop::format("illegal base64 data at input byte %v", i));
          // Ends the outer loop once this last, shorter group is written.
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

    // Feeds `reader` the body kept in its private file, in bounded pieces;
    // a read that fails ends the body there (the reader reports it).
    std::optional<Error> readKeptBody(multipart::Reader& reader, int fd, uint64_t size)
    {
      constexpr size_t piece = 64 << 10;
      std::string block(piece, '\0');
      for (uint64_t offset = 0; offset < size;)
      {
        // The last piece is cut to what remains: 150000 bytes are asked for as 65536, 65536 and
        // 18928 when each read is full.
        const size_t want = size_t(std::min<uint64_t>(piece, size - offset));
        ssize_t got;
        // pread takes its own offset and leaves the descriptor's file position alone; a read
        // interrupted by a signal is simply repeated.
        do
          got = ::pread(fd, block.data(), want, off_t(offset));
        while (got < 0 && errno == EINTR);
        if (got <= 0)
        {
          reader.failRead(got < 0 ? std::strerror(errno) : "the body file ended early");
          // No error here does not mean the body was complete: the failure is recorded in the
          // reader, and parseParts gets it from finish().
          return std::nullopt;
        }
        if (auto error = reader.feed(std::string_view(block.data(), size_t(got))))
          return error;
        // Advances by what was really read, so a short read continues at the right byte.
        offset += uint64_t(got);
      }
      return std::nullopt;
    }

    std::expected<nlohmann::json, Error> parseJsonObject(const std::string& text)
    {
      // The depth is checked on the raw text, before the parser builds a tree from it.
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
      // Arrays and plain values are valid JSON too, but parseParts looks up, erases and sets keys
      // on the result.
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
      // A header that is present but empty is an error of its own; the cookie is not tried as a
      // substitute.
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
    // For a cookie that decodes to {"passport":{"user":{"token":"abc"}}} the result is "abc".
    const auto bytes = decodeBase64(value);
    if (!bytes)
      return std::unexpected(
        makeError(ErrorKind::Unauthorized, "Failed to decode TessarySession cookie: %v", bytes.error()));
    nlohmann::json session;
    try
    {
      // The checks throw inside the try block so that they share the handler and message prefix of
      // real parse errors.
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
    // Each level is confirmed to be an object before the next key is looked up in it.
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
    // Any error of getAuthToken, several header lines included, becomes an empty token; refusing a
    // caller without one is left to whoever reads authToken().
    m_authToken = getAuthToken(request).value_or(std::string());
    m_subscribe = m_query.find("subscribe") != std::string::npos;
    return checkToken(m_authToken);
  }

  std::optional<Error> BodyParser::parseHttpRequest(const Request& request)
  {
    // Both body checks come before the members are set, so a refused body is never copied into the
    // params.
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
    // rmdir removes only an empty folder, so the file has to go first.
    if (!m_storedFolder.empty())
      ::rmdir(m_storedFolder.c_str());
    // With both names cleared, a second call does nothing.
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
    // A variable that is set but empty counts as unset.
    if (!folder || !*folder)
      return "/tmp";
    std::error_code error;
    // The overload with an error code does not throw; on failure the variable's text is used as it
    // stands.
    const auto absolute = std::filesystem::absolute(folder, error);
    std::string path = error ? std::string(folder) : absolute.lexically_normal().string();
    // "/var/tmp/" becomes "/var/tmp", while the root "/" keeps its only character.
    while (path.size() > 1 && path.back() == '/')
      path.pop_back();
    return path;
  }

  // Constructor and destructor are defined here because the header only forward-declares
  // multipart::Reader, and destroying the unique_ptr needs the complete type.
  MultipartParser::MultipartParser() = default;

  MultipartParser::~MultipartParser() = default;

  void MultipartParser::beginBody(const Request& request)
  {
    // A body whose type names no boundary is read but not parsed: the
    // parse answers its error once the body is in.
    m_reader.reset();
    const auto media = multipart::parseMediaType(request.header("Content-Type").value_or(""));
    if (!media || media->type != "multipart/form-data")
      return;
    const auto boundary = media->param("boundary");
    // These conditions must match those in parseParts, which turns each case skipped here into an
    // error.
    if (!boundary || boundary->empty() || boundary->size() > 70)
      return;
    m_reader = std::make_unique<multipart::Reader>(*boundary);
  }

  std::optional<Error> MultipartParser::takeBodyPiece(const char* data, size_t size)
  {
    if (!m_reader)
      return std::nullopt;
    auto error = m_reader->feed(std::string_view(data, size));
    // Nothing of an upload that failed to be stored stays.
    if (error)
      m_reader.reset();
    return error;
  }

  std::optional<Error> MultipartParser::parseHttpRequest(const Request& request)
  {
    // parseParts returns from many places; the wrapper drops the reader after all of them.
    auto error = parseParts(request);
    // The reader goes with the parse: a failed upload's file with it, a
    // stored one is kept for the REST side.
    m_reader.reset();
    return error;
  }

  std::optional<Error> MultipartParser::parseParts(const Request& request)
  {
    const auto media = multipart::parseMediaType(request.header("Content-Type").value_or(""));
    if (!media)
      return makeError(ErrorKind::BadRequest, "This request should be multipart/form-data. ParseMediaType says %v",
                       media.error());
    if (media->type != "multipart/form-data")
      return makeError(ErrorKind::BadRequest, "Content-Type should be multipart/form-data");
    const auto boundary = media->param("boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
      return makeError(ErrorKind::BadRequest, "no multipart boundary param in Content-Type");
    if (!m_reader)
    {
      // Not taken piece by piece: the body is in its private file.
      if (request.bodyFd < 0)
        return otherError("The upload's body was not kept");
      m_reader = std::make_unique<multipart::Reader>(*boundary);
      if (auto error = readKeptBody(*m_reader, request.bodyFd, request.bodySize))
        return error;
    }
    multipart::Reader& reader = *m_reader;
    // finish() comes before the parts are used, as it also reports a body that was cut off or
    // could not be read.
    if (auto error = reader.finish())
      return error;
    const std::optional<std::string>& json = reader.json();
    const bool haveData = reader.hasData();

    if (json && json->find('\0') != std::string::npos)
      return makeError(ErrorKind::BadRequest, "The json part holds a zero byte");
    // Starts as an empty object, so an upload with data but no json part still gets params holding
    // "source".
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
      // Without data only a note is accepted, spelled exactly "Note" or "note"; "NOTE" is refused.
      if (type == object.end() || !type->is_string() || (*type != "Note" && *type != "note"))
        return makeError(ErrorKind::BadRequest, "Empty data part of multipart request");
      // A client must not name a server file as the source of its upload.
      if (object.erase("source") == 0)
      {
        // Nothing was removed, so the client's text is passed on unchanged instead of being
        // encoded again.
        m_params = *json;
        return std::nullopt;
      }
      auto text = encodeJson(object);
      if (!text)
        return otherError(text.error());
      m_params = std::move(*text);
      return std::nullopt;
    }

    const int64_t stored = reader.storedSize();
    reader.closeFile();
    // The file holds what the part carried, and a size the client declared
    // for the part must match it: a cut or padded file is no upload.
    const uint64_t dataSize = reader.dataSize();
    // Without a declared size the received count stands in for it. With 1000 bytes received and
    // stored but 1200 declared, the upload is refused.
    const uint64_t expected = reader.declaredSize().value_or(dataSize);
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    if (stored < 0 || uint64_t(stored) != dataSize || uint64_t(stored) != expected)
      return makeError(ErrorKind::InternalServerError, "Written size %v is not equal to the data size %v", stored,
                       expected);
    // Replaces any "source" the client sent.
    object["source"] = reader.path();
    auto text = encodeJson(object);
    if (!text)
      return otherError(text.error());
    m_params = std::move(*text);
    // Called only after the last step that can fail: on an earlier return the file still goes with
    // the reader. The paths are copied now because the reader is dropped right after this parse.
    reader.keep();
    m_storedFile = reader.path();
    m_storedFolder = reader.folder();
    return std::nullopt;
  }
}
