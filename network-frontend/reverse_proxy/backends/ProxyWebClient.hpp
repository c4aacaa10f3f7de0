// reverse_proxy/backends/ProxyWebClient.hpp - the built-in web client: a
// single-page application served from one folder.
//
// A path names a file in the folder, or else the application's own route,
// which loads "index.html"; a missing file with an extension (other than
// ".html") is 404. Paths are compared canonically (links resolved), so
// neither "..", plain or percent-encoded, nor a link inside the folder that
// points outside it serves a file outside the folder: those answer 403.
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// The Content-Type of a served file by its extension (letter case
  /// ignored): the web client's types, else "application/octet-stream".
  [[nodiscard]] std::string_view webClientContentType(const std::filesystem::path& file);

  class spaHandler
  {
  public:
    /// newSpaHandler: the folder made absolute; it must be a folder holding
    /// "index.html".
    static std::expected<std::shared_ptr<spaHandler>, std::string> create(const std::string& root);

    /// What a URL path (escaped, as in the request) resolves to.
    struct Resolved
    {
      enum class Kind
      {
        File,
        Index,
        Forbidden,
        NotFound,
        BadRequest,
        Failed
      };
      Kind kind = Kind::Failed;
      std::filesystem::path file;
      std::string error;
    };
    [[nodiscard]] Resolved resolve(std::string_view rawPath) const;

    boost::asio::awaitable<void> serve(Exchange& exchange) const;

    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }

  private:
    spaHandler(std::filesystem::path root, std::filesystem::path canonicalRoot)
      : m_root(std::move(root)), m_canonicalRoot(std::move(canonicalRoot))
    {
    }

    std::filesystem::path m_root;
    std::filesystem::path m_canonicalRoot;
  };

  /// The text with its %XX escapes decoded, or nullopt for a broken escape.
  [[nodiscard]] std::optional<std::string> percentDecodePath(std::string_view text);
}
