// restapi_frontend/parsing/HttpRequestParsers.hpp - reading the access token, the
// query, the body and uploads of a request.
//
// getAuthToken finds the caller's token (the "Private-Token" header, else
// the "TessarySession" cookie); whether it is valid is the REST
// implementation's decision. The three parsers are what handlers embed:
// QueryParser for requests without a body, BodyParser for a body read whole
// and MultipartParser for uploads, which stores the "data" part in a new
// private folder ("zorv-restapi-frontend-XXXXXX/upload") that the REST
// implementation takes over.
#pragma once

#include <restapi_frontend/base/Errors.hpp>
#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/JsonText.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace restapi_frontend
{
  struct Request;

  /// The token of the request, or the error of the token rule: BadRequest
  /// for several "Private-Token" lines, Unauthorized otherwise.
  [[nodiscard]] std::expected<std::string, Error> getAuthToken(const Request& request);
  /// The token inside a "TessarySession" cookie value (Base64 of a JSON
  /// object with passport.user.token), or an Unauthorized error.
  [[nodiscard]] std::expected<std::string, Error> parseTessarySessionCookie(std::string_view value);

  /// Requests without a body: the raw query, the token, and whether the
  /// query asks for a subscription (it contains "subscribe" anywhere).
  class QueryParser : public HttpRequestParser
  {
  public:
    [[nodiscard]] BodyKind bodyKind() const override { return BodyKind::None; }
    std::optional<Error> parseHttpRequest(const Request& request) override;
    [[nodiscard]] const std::string& authToken() const override { return m_authToken; }
    [[nodiscard]] const std::string& parsedParams() const override { return m_params; }
    [[nodiscard]] const std::string& query() const override { return m_query; }
    [[nodiscard]] bool subscribe() const { return m_subscribe; }

  private:
    bool m_subscribe = false;
    std::string m_query;
    std::string m_authToken;
    std::string m_params;
  };

  /// Requests with a body read whole: the body text becomes the params.
  class BodyParser : public HttpRequestParser
  {
  public:
    /// `limitWithoutToken`: the route's own bound of a body without a token
    /// (0: the setting's).
    explicit BodyParser(uint64_t limitWithoutToken = 0) : m_limitWithoutToken(limitWithoutToken) {}
    [[nodiscard]] BodyKind bodyKind() const override { return BodyKind::Text; }
    [[nodiscard]] uint64_t bodyLimitWithoutToken() const override { return m_limitWithoutToken; }
    std::optional<Error> parseHttpRequest(const Request& request) override;
    [[nodiscard]] const std::string& authToken() const override { return m_authToken; }
    [[nodiscard]] const std::string& parsedParams() const override { return m_params; }
    [[nodiscard]] const std::string& query() const override { return m_query; }

  private:
    uint64_t m_limitWithoutToken = 0;
    std::string m_params;
    std::string m_query;
    std::string m_authToken;
  };

  namespace multipart
  {
    class Reader;
  }

  /// Uploads (multipart/form-data with a file part "data" and a value part
  /// "json"): the body is parsed as it arrives and the data goes straight to
  /// its file, the params are the "json" object with "source" naming the
  /// stored file. A body kept in a file (Request::bodyFd) is parsed from it.
  class MultipartParser : public HttpRequestParser
  {
  public:
    MultipartParser();
    ~MultipartParser() override;
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    /// Largest "json" part kept in memory.
    static constexpr size_t kMaxJsonPartBytes = 1 << 20;
    /// Largest header block of one part.
    static constexpr size_t kMaxPartHeaderBytes = 16 << 10;
    /// Most parts read from one body.
    static constexpr int kMaxParts = 1000;

    [[nodiscard]] BodyKind bodyKind() const override { return BodyKind::Multipart; }
    [[nodiscard]] bool takesBodyPieces() const override { return true; }
    void beginBody(const Request& request) override;
    std::optional<Error> takeBodyPiece(const char* data, size_t size) override;
    std::optional<Error> parseHttpRequest(const Request& request) override;
    [[nodiscard]] const std::string& authToken() const override { return m_authToken; }
    [[nodiscard]] const std::string& parsedParams() const override { return m_params; }
    [[nodiscard]] const std::string& query() const override { return m_query; }
    void discardStored() override;

    /// The folder where temporary upload folders are made: $TMPDIR (made
    /// absolute), else "/tmp".
    [[nodiscard]] static std::string temporaryFolder();
    /// The start of the name of this process's upload folders:
    /// "zorv-restapi-frontend-<process id>-".
    [[nodiscard]] static std::string uploadFolderPrefix();

  private:
    [[nodiscard]] std::optional<Error> parseParts(const Request& request);

    std::string m_params;
    std::string m_query;
    std::string m_authToken;
    /// The body's parts as far as they arrived (beginBody to the end of the
    /// parse).
    std::unique_ptr<multipart::Reader> m_reader;
    /// The upload handed to the REST side ("source") and its folder; empty
    /// when there is none or it was discarded.
    std::string m_storedFile;
    std::string m_storedFolder;
  };
}
