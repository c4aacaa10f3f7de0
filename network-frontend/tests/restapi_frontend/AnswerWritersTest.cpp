// The audit-log page, mipmap-info and server-info writers, and content
// sniffing.
#include "RoutesTestSupport.hpp"

#include <restapi_frontend/handlers/RequestHandlers.hpp>

#include <gtest/gtest.h>

using namespace restapi_frontend;

namespace writers_test
{
  // The "link" text of the answer moves into the Link header and only the "data" array becomes the
  // body, so the wrapping object never reaches the client.
  TEST(AuditLogPage, LinkHeaderAndDataOnly)
  {
    routes_test_support::RecordingWriter writer;
    const auto result = writeAuditLogPage(
      interop::Answer(std::string(
        R"({"link":"<https://h/api/v1/audit-log?page=2>; rel=\"next\"","data":[{"z":1,"a":"<b>&"},2.5,1e21]})")),
      writer);
    EXPECT_FALSE(result.flush);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(writer.header("Link"), "<https://h/api/v1/audit-log?page=2>; rel=\"next\"");
    EXPECT_EQ(writer.body(), "[{\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1},2.5,1e+21]\n");

    // A link that is not a string (here 5) just leaves the header out, and an empty data array is
    // still a valid page, written as [].
    routes_test_support::RecordingWriter last;
    EXPECT_FALSE(writeAuditLogPage(interop::Answer(std::string(R"({"data":[],"link":5})")), last).error);
    EXPECT_FALSE(last.hasHeader("Link"));
    EXPECT_EQ(last.body(), "[]\n");
  }

  TEST(AuditLogPage, Failures)
  {
    // One writer takes all three failing calls, so the empty-body check at the end proves that
    // none of them wrote anything before reporting its error.
    routes_test_support::RecordingWriter writer;
    const auto noData = writeAuditLogPage(interop::Answer(std::string(R"({"link":"x"})")), writer);
    ASSERT_TRUE(noData.error);
    EXPECT_EQ(noData.error->httpStatus(), 500);
    EXPECT_EQ(noData.error->body, formatAndEscape("Paginated API response doesn't have data"));
    const auto notJson = writeAuditLogPage(interop::Answer(std::string("{")), writer);
    ASSERT_TRUE(notJson.error);
    EXPECT_EQ(notJson.error->kind, ErrorKind::Other);
    // An answer can carry a status instead of text. Code 6 maps to HTTP 403 here, while the
    // MipmapInfo test maps code 3 to 404.
    const auto status = writeAuditLogPage(interop::Answer(interop::Status{6, "no"}), writer);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->httpStatus(), 403);
    EXPECT_EQ(writer.body(), "");
  }

  // The max-age of 157680000 seconds is 5 * 365 * 86400, five years without leap days. The JSON
  // text passes through with only a newline added.
  TEST(MipmapInfo, CacheableForFiveYearsOnlyWithData)
  {
    routes_test_support::RecordingWriter data;
    const auto result = writeMipmapInfo(interop::Answer(std::string("{\"levels\":3}")), data);
    EXPECT_TRUE(result.flush);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(data.header("Cache-Control"), "private, max-age=157680000, immutable");
    EXPECT_EQ(data.header("Content-Type"), "application/json");
    EXPECT_EQ(data.body(), "{\"levels\":3}\n");
    // A fresh writer is needed, since the headers of the successful call would still be present in
    // the first one. An error must not carry the long cache lifetime, or a client could keep it
    // for years.
    routes_test_support::RecordingWriter status;
    const auto missing = writeMipmapInfo(interop::Answer(interop::Status{3, "no such mipmap"}), status);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->httpStatus(), 404);
    EXPECT_FALSE(status.hasHeader("Cache-Control"));
    EXPECT_FALSE(status.hasHeader("Content-Type"));
  }

  TEST(ServerInfo, SortedKeysWithTheRuntimeVersion)
  {
    routes_test_support::RecordingWriter writer;
    const auto result =
      writeServerInfo(interop::Answer(std::string(R"({"version":"1.2","api":1,"name":"a&b"})")), writer);
    EXPECT_FALSE(result.flush);
    EXPECT_FALSE(result.error);
    // Keys are written in sorted order, so this text also relies on kRuntimeVersionKey sorting
    // between "api" and "name".
    EXPECT_EQ(writer.body(), "{\"api\":1,\"" + std::string(kRuntimeVersionKey) + "\":\"" + frontendRuntimeVersion() +
                               "\",\"name\":\"a\\u0026b\",\"version\":\"1.2\"}\n");
    EXPECT_NE(frontendRuntimeVersion().find("Boost 1."), std::string::npos) << frontendRuntimeVersion();

    // An array is valid JSON but has no place for the runtime version key, so it is refused like
    // undecodable text. Only the start of the message is compared.
    const auto notObject = writeServerInfo(interop::Answer(std::string("[1]")), writer);
    ASSERT_TRUE(notObject.error);
    EXPECT_EQ(notObject.error->httpStatus(), 500);
    EXPECT_TRUE(notObject.error->body.starts_with("{\"msg\":\"Cannot decode json from restapi client, "))
      << notObject.error->body;
    // The byte 0xff cannot occur in UTF-8, so the text is refused although its JSON structure is
    // well formed.
    const auto badUtf8 = writeServerInfo(interop::Answer(std::string("{\"a\":\"\xff\"}")), writer);
    ASSERT_TRUE(badUtf8.error);
    EXPECT_EQ(badUtf8.error->httpStatus(), 500);
  }

  TEST(ServerInfo, EachAnswerIsWrittenFromItsOwnText)
  {
    // The same text twice, another, the first again, a failing one and the
    // first once more: every body is that of its own answer.
    const std::string runtime = "\"" + std::string(kRuntimeVersionKey) + "\":\"" + frontendRuntimeVersion() + "\"";
    // An empty body marks a row whose answer must fail.
    struct Row
    {
      std::string answer;
      std::string body;
    };
    const std::vector<Row> rows = {
      {R"({"version":"1.0","api":["v1.2"]})", "{\"api\":[\"v1.2\"]," + runtime + ",\"version\":\"1.0\"}\n"},
      {R"({"version":"1.0","api":["v1.2"]})", "{\"api\":[\"v1.2\"]," + runtime + ",\"version\":\"1.0\"}\n"},
      {R"({"version":"1.1","api":["v1.2"]})", "{\"api\":[\"v1.2\"]," + runtime + ",\"version\":\"1.1\"}\n"},
      {R"({"version":"1.0","api":["v1.2"]})", "{\"api\":[\"v1.2\"]," + runtime + ",\"version\":\"1.0\"}\n"},
      {"[1]", ""},
      {R"({"version":"1.0","api":["v1.2"]})", "{\"api\":[\"v1.2\"]," + runtime + ",\"version\":\"1.0\"}\n"},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
      SCOPED_TRACE(i);
      routes_test_support::RecordingWriter writer;
      const auto result = writeServerInfo(interop::Answer(rows[i].answer), writer);
      // Error and body are checked together: the "[1]" row has to report an error and leave its
      // writer empty, and the other rows must do neither.
      EXPECT_EQ(bool(result.error), rows[i].body.empty());
      EXPECT_EQ(writer.body(), rows[i].body);
    }
  }

  TEST(ContentSniffing, Signatures)
  {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, which would otherwise end the string early. The mp4
    // literal is split after \x18 because the f of "ftyp" is a hex digit and would join the
    // escape. Its leading 0x18 is the box size, 24 = 4 + 8 + 4 + 8 bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\1\0"s, "image/x-icon"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1a\x45\xdf\xa3"s, "video/webm"},
      {"OggS\0"s, "application/ogg"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0"
       "AVI LIST"s,
       "video/avi"},
      {"ID3\x03"s, "audio/mpeg"},
      {"wOFF", "font/woff"},
      {"\0\1\0\0"s, "font/ttf"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1f\x8b\x08"s, "application/x-gzip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"plain text\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"bin\x01ary"s, "application/octet-stream"},
    };
    for (const auto& [head, type] : cases)
      EXPECT_EQ(detectContentType(head), type) << head;
    // Only the first 512 bytes count.
    EXPECT_EQ(detectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  }
}
