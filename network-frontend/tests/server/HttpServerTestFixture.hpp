// The HTTP server fixture of the front end's server tests: a server on a
// free loopback port over a recording callback table, with test routes for
// streams, single answers, text bodies, uploads and file answers.
#pragma once

#include "server/FrontendTestSupport.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/server/HttpServer.hpp>

#include <interop/ClientIntf.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace FrontendTest
{
  using namespace restapi_frontend;

  // The bytes of the last upload a handler parsed (on the parse threads),
  // for the tests that check every byte of it.
  inline std::mutex uploadMutex;
  inline std::string& lastUpload()
  {
    static std::string bytes;
    return bytes;
  }
  inline std::string takeLastUpload()
  {
    std::lock_guard lock(uploadMutex);
    return std::exchange(lastUpload(), {});
  }

  // A handler of the test's routes: "/stream/<doc>" subscribes to a
  // document, "/single/<doc>" asks for it once, "/text/<doc>" reads its
  // body whole, "/upload/<doc>" as an upload file.
  class TestHandler final : public Handler, public HttpRequestParser
  {
  public:
    TestHandler(bool subscribe, BodyKind kind, std::string docId)
      : m_subscribe(subscribe), m_kind(kind), m_docId(std::move(docId))
    {
    }
    HttpRequestParser* parser() override { return this; }
    [[nodiscard]] bool subscribe() const override { return m_subscribe; }
    [[nodiscard]] interop::ApiCall apiCall() const override
    {
      interop::ApiCall call;
      call.operation = m_kind == BodyKind::None ? interop::Operation::GetDocument : interop::Operation::SetDocument;
      call.subscribe = m_subscribe;
      call.document.docId = m_docId;
      call.params = m_params;
      call.query = m_query;
      return call;
    }
    ProcessResult processApiResponse(const interop::Answer& answer, ResponseWriter& writer,
                                     const Request& request) override
    {
      if (m_docId == "split")
      {
        writer.headers().set("X-Split", "a\r\nSet-Cookie: stolen=1");
        writer.headers().set("X-Kept", "b");
      }
      return Handler::processApiResponse(answer, writer, request);
    }
    [[nodiscard]] BodyKind bodyKind() const override { return m_kind; }
    std::optional<Error> parseHttpRequest(const Request& request) override
    {
      m_query = request.rawQuery;
      if (m_kind == BodyKind::Text)
        m_params = request.body;
      if (m_kind == BodyKind::Multipart)
      {
        std::string bytes(request.bodySize, '\0');
        if (::pread(request.bodyFd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
          return makeError(ErrorKind::InternalServerError, "short upload");
        // The file is private to this user and has no name in any folder.
        struct stat file = {};
        ::fstat(request.bodyFd, &file);
        char modes[32];
        std::snprintf(modes, sizeof modes, ":%o:%u", file.st_mode & 07777, unsigned(file.st_nlink));
        m_params = "upload:" + std::to_string(bytes.size()) + ":" + bytes.substr(0, 8) + modes;
        {
          std::lock_guard lock(uploadMutex);
          lastUpload() = bytes;
        }
      }
      return std::nullopt;
    }
    [[nodiscard]] const std::string& authToken() const override { return m_token; }
    [[nodiscard]] const std::string& parsedParams() const override { return m_params; }
    [[nodiscard]] const std::string& query() const override { return m_query; }

  private:
    bool m_subscribe;
    BodyKind m_kind;
    std::string m_docId;
    std::string m_params;
    std::string m_query;
    std::string m_token;
  };

  // "/file/<doc>": the data answer names a file, which is sent as two
  // parts: "head:" and bytes 2 to 5, then "tail:" and the rest from 1 MiB.
  class FileHandler final : public Handler
  {
  public:
    [[nodiscard]] interop::ApiCall apiCall() const override
    {
      interop::ApiCall call;
      call.operation = interop::Operation::GetAssetByHash;
      return call;
    }
    ProcessResult processApiResponse(const interop::Answer& answer, ResponseWriter& writer, const Request&) override
    {
      const auto* path = std::get_if<std::string>(&answer);
      if (!path)
        return ProcessResult{false, statusToError(std::get<interop::Status>(answer))};
      const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return ProcessResult{false, makeError(ErrorKind::NotFound, "no file")};
      struct stat info = {};
      ::fstat(fd, &info);
      writer.headers().set("Content-Type", "application/octet-stream");
      writer.writeFile(std::make_shared<OpenFile>(fd),
                       {FilePart{"head:", 2, 4}, FilePart{"tail:", 1 << 20, uint64_t(info.st_size) - (1 << 20)}});
      return ProcessResult{false, std::nullopt};
    }
  };

  inline std::expected<std::unique_ptr<Handler>, Error> testRoute(const Request& request)
  {
    if (request.path.starts_with("/file/"))
      return std::make_unique<FileHandler>();
    for (const auto& [prefix, subscribe, kind] :
         {std::tuple{"/stream/", true, BodyKind::None}, std::tuple{"/single/", false, BodyKind::None},
          std::tuple{"/text/", false, BodyKind::Text}, std::tuple{"/upload/", false, BodyKind::Multipart}})
      if (request.path.starts_with(prefix))
        return std::make_unique<TestHandler>(subscribe, kind, request.path.substr(std::string_view(prefix).size()));
    return std::unexpected(makeError(ErrorKind::NotFound, "no route %v", request.path));
  }

  class HttpServerTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      replaceSettings(std::make_shared<RestapiFrontendSettings>(settings()));
      intf = std::make_unique<interop::ClientIntf>(log.table(), rest.table());
      server = std::make_unique<HttpServer>(*intf, logger, testRoute);
      ASSERT_TRUE(server->listen("127.0.0.1", 0));
      server->start([](const std::string&) {});
      port = server->port();
    }
    void TearDown() override
    {
      server->shutdown(std::chrono::seconds(5));
      server.reset();
      intf->stop();
      replaceSettings(std::make_shared<RestapiFrontendSettings>());
    }
    virtual RestapiFrontendSettings settings()
    {
      RestapiFrontendSettings s;
      s.KeepAlive = 1;
      s.MaxBodyBytes = 1000;
      s.MaxUploadBytes = 100000;
      return s;
    }

    // The id of the `index`th slot call, once made.
    int32_t waitForCall(size_t index)
    {
      std::optional<int32_t> id;
      waitFor([&] { return (id = rest.callId(index)).has_value(); });
      return id.value_or(-1);
    }

    static std::string get(const std::string& target, const std::string& extra = {})
    {
      return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    }

    LogRecorder log;
    Recorder rest;
    interop::ClientLogger logger{log.table()};
    std::unique_ptr<interop::ClientIntf> intf;
    std::unique_ptr<HttpServer> server;
    uint16_t port = 0;
  };

  inline bool endsChunked(const std::string& raw) { return raw.ends_with("0\r\n\r\n"); }
} // namespace FrontendTest
