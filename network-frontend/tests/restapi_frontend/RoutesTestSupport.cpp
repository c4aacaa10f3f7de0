/*
 * Supplies the test side of a handler call: makeRequest builds the input in memory, and
 * RecordingWriter gathers what comes back. File parts are read from the real descriptor and
 * appended to the same body string as plain writes, so the body shows everything in call order.
 * TempFolder and the free functions prepare and inspect files on disk.
 */
#include "RoutesTestSupport.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace routes_test_support
{
  restapi_frontend::Request makeRequest(std::string method, std::string_view target,
                                        std::vector<std::pair<std::string, std::string>> headers)
  {
    restapi_frontend::Request request;
    request.method = std::move(method);
    request.target = std::string(target);
    // Only the first '?' splits: "/x?a=1" gives path "/x" and rawQuery "a=1". Without one,
    // substr(0, npos) takes the whole target.
    const size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.rawQuery = std::string(target.substr(question + 1));
    request.remoteAddr = "127.0.0.1:40000";
    request.headers = std::move(headers);
    return request;
  }

  void RecordingWriter::writeHeader(int status)
  {
    // Zero means not set yet, so a later call can't replace the first status.
    if (m_status == 0)
      m_status = status;
  }

  void RecordingWriter::writeFile(std::shared_ptr<const restapi_frontend::OpenFile> file,
                                  std::vector<restapi_frontend::FilePart> parts)
  {
    ++m_fileWrites;
    for (const auto& part : parts)
    {
      m_body += part.prefix;
      std::string bytes(part.length, '\0');
      size_t done = 0;
      // pread may return fewer bytes than asked, hence the loop; zero means the file ended early
      // and would otherwise repeat forever.
      while (done < bytes.size())
      {
        const ssize_t got = ::pread(file->fd(), bytes.data() + done, bytes.size() - done, off_t(part.offset + done));
        if (got <= 0)
          throw std::runtime_error("RecordingWriter: the file part could not be read");
        done += size_t(got);
      }
      m_body += bytes;
    }
    // Holds the last call's parts only, while the body grows across calls.
    m_parts = std::move(parts);
  }

  std::string RecordingWriter::header(std::string_view name) const
  {
    return std::string(m_headers.get(name).value_or(""));
  }

  TempFolder::TempFolder()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "RoutesTests-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real name afterwards.
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("TempFolder: mkdtemp failed");
    m_path = pattern;
  }

  TempFolder::~TempFolder()
  {
    std::error_code ignored;
    // The error_code overload reports failures without throwing, as an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(m_path, ignored);
  }

  void writeFile(const std::filesystem::path& path, std::string_view bytes)
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Flushing here brings out a failed open or write, which the stream's destructor would
    // swallow.
    if (!out.flush())
      throw std::runtime_error("writeFile failed: " + path.string());
  }

  std::vector<std::string> entriesWithPrefix(const std::filesystem::path& folder, std::string_view prefix)
  {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().filename().string().starts_with(prefix))
        names.push_back(entry.path().filename().string());
    return names;
  }
}
