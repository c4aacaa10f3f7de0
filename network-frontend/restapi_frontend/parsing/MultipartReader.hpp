// restapi_frontend/parsing/MultipartReader.hpp - the parts of a multipart/form-data
// body read as its pieces arrive (private to the library).
//
// The reader takes the body in whatever pieces it comes and writes the
// first file part named "data" straight into a new private folder
// ("zorv-restapi-frontend-<process id>-XXXXXX/upload"), keeps the first
// value part "json" (bounded) and skips every other part, so that nothing of
// the upload is copied again once the body is in. Each byte is looked at
// once: a piece is searched for the part's closing delimiter where it lies,
// and only a tail that may begin the delimiter waits for the next piece.
#pragma once

#include <restapi_frontend/base/Errors.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restapi_frontend::multipart
{
  /// A header value "type/subtype; key=value; key="quoted value"" with
  /// lower-case type and keys.
  struct MediaType
  {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;

    [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
  };

  /// The media type, or the parser's message ("mime: ...").
  [[nodiscard]] std::expected<MediaType, std::string> parseMediaType(std::string_view text);

  class UploadFile;

  class Reader
  {
  public:
    explicit Reader(std::string boundary);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// The next piece of the body. The error of the upload's file (it
    /// cannot be made, no room is left, a write failed) is returned at once;
    /// an error of the body's form stops the reading and waits for finish.
    [[nodiscard]] std::optional<Error> feed(std::string_view piece);
    /// The body could not be read on (its kept file failed): finish reports it.
    void failRead(std::string reason);
    /// The body ended: its first error of form, or none when the closing
    /// boundary came.
    [[nodiscard]] std::optional<Error> finish() const;

    [[nodiscard]] bool hasData() const { return m_hasData; }
    /// The bytes of the "data" part, and the size its own "Content-Length"
    /// declared.
    [[nodiscard]] uint64_t dataSize() const { return m_dataSize; }
    [[nodiscard]] std::optional<uint64_t> declaredSize() const { return m_declaredSize; }
    /// The first "json" part's text, once that part ended.
    [[nodiscard]] const std::optional<std::string>& json() const { return m_json; }

    /// The stored "data" part: its size on disk (-1 when unknown), its
    /// path and folder. The file is closed by closeFile and removed with the
    /// reader unless kept.
    [[nodiscard]] int64_t storedSize() const;
    void closeFile();
    [[nodiscard]] const std::string& path() const;
    [[nodiscard]] const std::string& folder() const;
    void keep();

  private:
    enum class State
    {
      /// Before the first boundary.
      Preamble,
      /// A part's content, up to its delimiter.
      Content,
      /// Just after a delimiter: "--" closes the body.
      AfterDelimiter,
      /// Blanks after a boundary, then its line end.
      Padding,
      /// A part's header block, up to its empty line.
      Head,
      /// The closing boundary came; the rest is ignored.
      Done,
      /// An error of form stopped the reading.
      Failed
    };
    enum class Sink
    {
      Skip,
      Data,
      Json
    };

    [[nodiscard]] std::optional<Error> step(std::string_view& in);
    [[nodiscard]] std::optional<Error> content(std::string_view& in);
    /// Where the delimiter begins in `in`, npos when it does not.
    [[nodiscard]] size_t findDelimiter(std::string_view in) const;
    [[nodiscard]] std::optional<Error> take(std::string_view bytes);
    [[nodiscard]] std::optional<Error> afterDelimiter(std::string_view& in);
    void padding(std::string_view& in);
    [[nodiscard]] std::optional<Error> head(std::string_view& in);
    [[nodiscard]] std::optional<Error> startPart(std::string_view block);
    void endPart();
    void fail(std::string message);
    [[nodiscard]] std::string endError() const;

    std::string m_delimiter;
    State m_state = State::Preamble;
    Sink m_sink = Sink::Skip;
    /// Bytes that wait for the next piece: a tail of content that may begin
    /// the delimiter, or a part head (or the bytes after a boundary) not yet
    /// whole.
    std::string m_held;
    std::unique_ptr<UploadFile> m_upload;
    bool m_hasData = false;
    uint64_t m_partBytes = 0;
    uint64_t m_dataSize = 0;
    std::optional<uint64_t> m_declaredSize;
    std::optional<uint64_t> m_partDeclaredSize;
    std::string m_jsonText;
    std::optional<std::string> m_json;
    int m_parts = 0;
    std::optional<Error> m_formError;
    std::string m_readError;
  };
} // namespace restapi_frontend::multipart
