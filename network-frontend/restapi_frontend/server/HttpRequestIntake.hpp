// restapi_frontend/server/HttpRequestIntake.hpp - what the HTTP server does with
// a request before its handler sees it (private to the library): the path's
// percent-decoding, the query as the debug line shows it, the zero-byte
// check of what goes to a slot, and the private file an upload body is kept
// in.
#pragma once

#include <interop/ApiCall.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace restapi_frontend
{
  /// The query with the value of every "token" and "password" parameter
  /// blanked (names compared decoded, in any case).
  [[nodiscard]] std::string blankSecrets(std::string_view query);
  /// The text with its %XX escapes decoded, or nullopt for a broken escape.
  [[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);
  /// True when a text handed to a slot holds a zero byte: the C side would
  /// read it cut short.
  [[nodiscard]] bool callHoldsZero(const interop::ApiCall& call);

  // The private file of one upload body: a 0600 file in the temporary
  // folder without a name (O_TMPFILE; where the file system lacks it, a
  // file unlinked as soon as it is made), so that it is gone with its
  // descriptor however the request ends, the process's end included.
  class BodyFile
  {
  public:
    BodyFile() = default;
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    /// Makes the file; the descriptor, or the system's reason.
    std::expected<int, std::string> open();
    /// Appends all of `data`; false on a failed write (errno tells why).
    bool append(const char* data, size_t size);

  private:
    int m_fd = -1;
  };

  /// The bytes free for an unprivileged writer in the temporary folder, or
  /// nullopt when the system cannot tell.
  [[nodiscard]] std::optional<uint64_t> temporaryFolderFreeBytes();
}
