// Screel/ndi/NdiRuntime.hpp - finding and holding the NDI runtime library.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <expected>
#include <memory>

namespace Screel
{
  class NdiApi;

  /// The loaded NDI runtime, shared by whoever uses it; held only through
  /// shared pointers. The last holder's release calls the api's `destroy`.
  class NdiRuntime
  {
  public:
    /// The library file the search looks for.
    static constexpr const char* LibraryName = "Processing.NDI.Lib.x64.dll";

    ~NdiRuntime();
    NdiRuntime(const NdiRuntime&) = delete;
    NdiRuntime& operator=(const NdiRuntime&) = delete;

    /// The process's runtime, searching for the library when nobody holds
    /// one; the error text names every candidate tried. Any thread.
    static std::expected<std::shared_ptr<NdiRuntime>, QString> acquire();
    /// A runtime over `api` with the library path "fake" when the api's
    /// `initialize` succeeds, else empty; never the one `acquire` returns.
    static std::shared_ptr<NdiRuntime> createForTesting(std::shared_ptr<NdiApi> api);

    /// Where the "not found" message sends the user for the runtime.
    static QString downloadAddress();
    static void setDownloadAddress(const QString& address);

    NdiApi& api();
    [[nodiscard]] QString libraryPath() const;
    [[nodiscard]] QByteArray version() const;

  private:
    NdiRuntime(std::shared_ptr<NdiApi> api, QString libraryPath);

    std::shared_ptr<NdiApi> m_api;
    QByteArray m_version;
    QString m_libraryPath;
  };
}
