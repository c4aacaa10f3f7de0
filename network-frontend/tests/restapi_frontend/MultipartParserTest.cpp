// Uploads: the multipart body read from a real file or taken in pieces as it
// arrives (every test runs for each way of feeding it), the "data" part
// stored in a private folder, and nothing left behind when the upload fails.
#include "RoutesTestSupport.hpp"

#include <restapi_frontend/parsing/HttpRequestParsers.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace restapi_frontend;

namespace multipart_test
{
  constexpr const char* kPrefix = "zorv-restapi-frontend-";

  std::string filePart(std::string_view name, std::string_view fileName, std::string_view bytes)
  {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
           std::string(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(bytes) + "\r\n";
  }
  std::string valuePart(std::string_view name, std::string_view value)
  {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
           "\r\n";
  }
  constexpr const char* kEnd = "--XyZ--\r\n";

  /// How a test's body reaches the parser: from the file the server keeps
  /// it in (piece 0), or piece by piece as it arrives, in pieces of this
  /// size (the last one shorter).
  struct Feeding
  {
    const char* name;
    size_t piece;
  };
  const Feeding kFeedings[] = {
    {"FromItsFile", 0}, {"InOnePiece", size_t(-1)}, {"ByteByByte", 1},          {"InPiecesOf5", 5},
    {"InPiecesOf7", 7}, {"InPiecesOf4099", 4099},   {"InPiecesOf65537", 65537},
  };

  class MultipartTest : public ::testing::TestWithParam<Feeding>
  {
  protected:
    void SetUp() override
    {
      const char* old = std::getenv("TMPDIR");
      m_oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv("TMPDIR", m_uploads.path().c_str(), 1);
    }
    void TearDown() override
    {
      if (m_fd >= 0)
        ::close(m_fd);
      if (m_oldTmp)
        ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }

    // Parses `body` as the server hands it over: in a file of its own, or
    // in pieces as it arrives.
    std::optional<Error> parse(const std::string& body,
                               std::string contentType = "multipart/form-data; boundary=\"XyZ\"")
    {
      if (const size_t piece = GetParam().piece; piece > 0)
        return parseInPieces(body, contentType, [piece](size_t) { return piece; });
      const auto path = m_bodies.path() / "body";
      routes_test_support::writeFile(path, body);
      if (m_fd >= 0)
        ::close(m_fd);
      m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      auto request = routes_test_support::makeRequest("POST", "/api/v1/canvases/c1/images?q=2",
                                                      {{"Content-Type", contentType}, {"Private-Token", "t"}});
      request.bodyFd = m_fd;
      request.bodySize = body.size();
      return m_parser.parseHttpRequest(request);
    }

    // Parses `body` taken in pieces, the size of each given by `pieceAt`
    // (its offset).
    template <class PieceAt>
    std::optional<Error> parseInPieces(const std::string& body, const std::string& contentType, PieceAt pieceAt)
    {
      auto request = routes_test_support::makeRequest("POST", "/api/v1/canvases/c1/images?q=2",
                                                      {{"Content-Type", contentType}, {"Private-Token", "t"}});
      request.bodySize = body.size();
      EXPECT_TRUE(m_parser.takesBodyPieces());
      m_parser.beginBody(request);
      for (size_t at = 0; at < body.size();)
      {
        const size_t size = std::min(pieceAt(at), body.size() - at);
        if (auto error = m_parser.takeBodyPiece(body.data() + at, size))
          return error;
        at += size;
      }
      return m_parser.parseHttpRequest(request);
    }

    // The stored file of the last upload that passed.
    std::string storedUpload() const
    {
      const std::string source = nlohmann::json::parse(m_parser.parsedParams()).at("source");
      std::ifstream in(source, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> uploads() const
    {
      return routes_test_support::entriesWithPrefix(m_uploads.path(), kPrefix);
    }

    void expectError(const std::optional<Error>& error, int status, std::string_view text)
    {
      ASSERT_TRUE(error) << "parsed: " << m_parser.parsedParams();
      EXPECT_EQ(error->httpStatus(), status);
      EXPECT_EQ(error->body, formatAndEscape(text));
      EXPECT_TRUE(uploads().empty()) << "an upload folder was left behind";
    }

    routes_test_support::TempFolder m_uploads;
    routes_test_support::TempFolder m_bodies;
    std::optional<std::string> m_oldTmp;
    MultipartParser m_parser;
    int m_fd = -1;
  };

  TEST_P(MultipartTest, NoteOnlyPassesTheJsonText)
  {
    const std::string note = "{\"upload_type\":\"note\",  \"b\":1}";
    ASSERT_FALSE(parse("preamble\r\n" + valuePart("json", note) + kEnd));
    EXPECT_EQ(m_parser.parsedParams(), note);
    EXPECT_EQ(m_parser.query(), "q=2");
    EXPECT_EQ(m_parser.authToken(), "t");
    EXPECT_TRUE(uploads().empty());
  }

  TEST_P(MultipartTest, NoteLosesASourceMember)
  {
    ASSERT_FALSE(parse(valuePart("json", "{\"upload_type\":\"Note\",\"source\":\"/etc/shadow\",\"a\":\"<\"}") + kEnd));
    EXPECT_EQ(m_parser.parsedParams(), "{\"a\":\"\\u003c\",\"upload_type\":\"Note\"}");
  }

  TEST_P(MultipartTest, LargeFileIsStoredWholeInAPrivateFolder)
  {
    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char((i * 7919) >> 3);
    // Near misses of the delimiter inside the data, also across the reader's
    // 64 KiB chunks, must not end the part.
    data.replace(1000, 8, "\r\n--XyY");
    data.replace((64 << 10) - 3, 7, "\r\n--Xy\r");
    const auto error = parse(valuePart("other", "ignored") + valuePart("json", "{\"z\":1,\"source\":\"/etc/passwd\"}") +
                             filePart("data", "../../a.png", data) + kEnd);
    ASSERT_FALSE(error) << error->body;
    const auto params = nlohmann::json::parse(m_parser.parsedParams());
    const std::string source = params.at("source");
    EXPECT_EQ(m_parser.parsedParams(), nlohmann::json({{"source", source}, {"z", 1}}).dump());
    const auto names = uploads();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(source, (m_uploads.path() / names.front() / "upload").string());
    struct stat folder = {};
    struct stat file = {};
    ASSERT_EQ(::stat((m_uploads.path() / names.front()).c_str(), &folder), 0);
    ASSERT_EQ(::lstat(source.c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    std::string stored(size_t(file.st_size), '\0');
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::read(fd, stored.data(), stored.size()), ssize_t(stored.size()));
    ::close(fd);
    EXPECT_TRUE(stored == data) << "stored " << stored.size() << " bytes of " << data.size();
  }

  TEST_P(MultipartTest, RefusedUploadsLeaveNothingBehind)
  {
    const std::string data = filePart("data", "a.bin", "0123456789");
    expectError(parse(valuePart("json", "{\"upload_type\":\"image\"}") + kEnd), 400,
                "Empty data part of multipart request");
    expectError(parse(valuePart("other", "x") + kEnd), 400,
                "Request doesn't have neither data nor json parts of multipart POST");
    // A data part without a file name is a value, not a file.
    expectError(parse(valuePart("data", "x") + kEnd), 400,
                "Request doesn't have neither data nor json parts of multipart POST");
    expectError(parse(data + "--XyZ\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{\"a\":\"x"), 400,
                "multipart: unexpected end of the body");
    expectError(parse(data + valuePart("json", std::string("{\"a\":\"\0\"}", 9)) + kEnd), 400,
                "The json part holds a zero byte");
    expectError(parse(data +
                      valuePart("json", "{\"a\":\"" + std::string(MultipartParser::kMaxJsonPartBytes, 'x') + "\"}") +
                      kEnd),
                400, "The json part is larger than 1048576 bytes");
    expectError(parse("--XyZ\r\nX-Big: " + std::string(MultipartParser::kMaxPartHeaderBytes + 10, 'h') +
                      "\r\n\r\nbody\r\n" + kEnd),
                400, "multipart: part headers larger than 16384 bytes");
    expectError(parse(data + kEnd, "text/plain"), 400, "Content-Type should be multipart/form-data");
    expectError(parse(data + kEnd, ""), 400,
                "This request should be multipart/form-data. ParseMediaType says mime: no media type");
    expectError(parse(data + kEnd, "multipart/form-data"), 400, "no multipart boundary param in Content-Type");
  }

  // A data part may declare its own size (a "Content-Length" of the part):
  // a file whose bytes disagree with it, fewer or more, is refused with both
  // sizes and leaves no folder; a matching one is stored; a size that is no
  // number is a malformed part.
  TEST_P(MultipartTest, DeclaredPartSizeMustMatchTheBytes)
  {
    const auto sized = [](std::string_view declared, std::string_view bytes) {
      return "--XyZ\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.bin\"\r\nContent-Length: " +
             std::string(declared) + "\r\n\r\n" + std::string(bytes) + "\r\n" + kEnd;
    };
    struct Row
    {
      const char* declared;
      int status;
      const char* text;
    };
    const Row refused[] = {
      {"11", 500, "Written size 10 is not equal to the data size 11"},
      {"9", 500, "Written size 10 is not equal to the data size 9"},
      {"0", 500, "Written size 10 is not equal to the data size 0"},
      {"ten", 400, "multipart: malformed part header \"Content-Length: ten\""},
      {"-1", 400, "multipart: malformed part header \"Content-Length: -1\""},
      {"", 400, "multipart: malformed part header \"Content-Length: \""},
    };
    for (const Row& row : refused)
    {
      SCOPED_TRACE(row.declared);
      expectError(parse(sized(row.declared, "0123456789")), row.status, row.text);
    }
    ASSERT_FALSE(parse(sized(" 10", "0123456789")));
    const std::string source = nlohmann::json::parse(m_parser.parsedParams()).at("source");
    struct stat file = {};
    ASSERT_EQ(::stat(source.c_str(), &file), 0);
    EXPECT_EQ(file.st_size, 10);
    m_parser.discardStored();
    EXPECT_TRUE(uploads().empty());
  }

  TEST_P(MultipartTest, SourceIsAFullPathForARelativeTemporaryFolder)
  {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(m_uploads.path());
    ::setenv("TMPDIR", ".", 1);
    const auto error = parse(valuePart("json", "{}") + filePart("data", "a", "x") + kEnd);
    std::filesystem::current_path(previous);
    ASSERT_FALSE(error) << error->body;
    const std::string source = nlohmann::json::parse(m_parser.parsedParams()).at("source");
    EXPECT_TRUE(source.starts_with(m_uploads.path().string() + "/" + kPrefix)) << source;
  }

  TEST_P(MultipartTest, JsonThatIsNotAnObjectAnswers500)
  {
    const std::string data = filePart("data", "a.bin", "0123456789");
    const auto broken = parse(data + valuePart("json", "{broken") + kEnd);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->kind, ErrorKind::Other);
    EXPECT_EQ(broken->httpStatus(), 500);
    EXPECT_NE(broken->body.find("parse error"), std::string::npos) << broken->body;
    EXPECT_TRUE(uploads().empty());
    const auto array = parse(valuePart("json", "[1]") + data + kEnd);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->httpStatus(), 500);
    EXPECT_EQ(array->body, "The json part is not a JSON object");
    EXPECT_TRUE(uploads().empty());
  }

  // A part's bytes are stored whole wherever the pieces cut the body: cut
  // at every offset (so at every byte of each boundary and of the near
  // misses of the delimiter inside the data), once with a single byte after
  // the cut, the rest in the feeding's pieces.
  TEST_P(MultipartTest, PartsSurviveEveryCut)
  {
    const size_t piece = GetParam().piece == 0 ? size_t(-1) : GetParam().piece;
    std::string data = "\r\n--XyY\r\n--Xy\r\n-\r\r\n--X";
    for (int i = 0; i < 40; ++i)
      data += char(i * 37);
    // It ends with the delimiter's start, right before the delimiter.
    data += "--XyZ\r\r\n--Xy-Z\r\n--Xy";
    const std::string body = "preamble\r\n" + valuePart("json", "{\"k\":\"v\"}") + filePart("data", "a.bin", data) +
                             valuePart("after", "x") + kEnd + "epilogue";
    for (size_t cut = 0; cut <= body.size(); ++cut)
    {
      for (const bool third : {false, true})
      {
        SCOPED_TRACE("cut at " + std::to_string(cut) + (third ? ", a one-byte piece after it" : ""));
        const auto error = parseInPieces(body, "multipart/form-data; boundary=XyZ", [&](size_t at) -> size_t {
          if (at < cut)
            return cut - at;
          return third && at == cut ? 1 : piece;
        });
        ASSERT_FALSE(error) << error->body;
        EXPECT_TRUE(storedUpload() == data) << storedUpload().size() << " bytes stored";
        EXPECT_EQ(nlohmann::json::parse(m_parser.parsedParams()).at("k"), "v");
        m_parser.discardStored();
      }
    }
    EXPECT_TRUE(uploads().empty());
  }

  INSTANTIATE_TEST_SUITE_P(Feedings, MultipartTest, ::testing::ValuesIn(kFeedings),
                           [](const ::testing::TestParamInfo<Feeding>& info) { return info.param.name; });
}
