// tests/restapi_frontend/RoutesTestSupport.hpp - requests built in the
// test, a response writer that records what a handler writes, and
// temporary folders.
#pragma once

#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/ResponseWriter.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace routes_test_support
{
  /// A request with `target` split into path and raw query.
  restapi_frontend::Request makeRequest(std::string method, std::string_view target,
                                        std::vector<std::pair<std::string, std::string>> headers = {});

  /// Records the status, headers and bytes a handler writes; writeFile reads
  /// the parts from the descriptor at once, as the server would send them.
  class RecordingWriter : public restapi_frontend::ResponseWriter
  {
  public:
    restapi_frontend::Headers& headers() override { return m_headers; }
    void writeHeader(int status) override;
    void write(std::string_view bytes) override { m_body += bytes; }
    void flush() override { ++m_flushes; }
    [[nodiscard]] bool headerSent() const override { return m_flushes > 0; }
    void writeFile(std::shared_ptr<const restapi_frontend::OpenFile> file,
                   std::vector<restapi_frontend::FilePart> parts) override;

    /// The first status set (200 when none was).
    [[nodiscard]] int status() const { return m_status == 0 ? 200 : m_status; }
    [[nodiscard]] const std::string& body() const { return m_body; }
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool hasHeader(std::string_view name) const { return m_headers.get(name).has_value(); }
    [[nodiscard]] int fileWrites() const { return m_fileWrites; }
    [[nodiscard]] const std::vector<restapi_frontend::FilePart>& parts() const { return m_parts; }

  private:
    restapi_frontend::Headers m_headers;
    int m_status = 0;
    std::string m_body;
    int m_flushes = 0;
    int m_fileWrites = 0;
    std::vector<restapi_frontend::FilePart> m_parts;
  };

  /// A temporary folder, removed with everything in it.
  class TempFolder
  {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
  };

  void writeFile(const std::filesystem::path& path, std::string_view bytes);
  /// The names in `folder` that begin with `prefix`.
  std::vector<std::string> entriesWithPrefix(const std::filesystem::path& folder, std::string_view prefix);
}
