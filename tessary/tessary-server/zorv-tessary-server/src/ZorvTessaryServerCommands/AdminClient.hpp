// ZorvTessaryServerCommands/AdminClient.hpp - one administrative command's
// link to the running server: its REST API on the loopback address,
// authenticated by a temporary access token of the built-in system user
// that the client writes into the server's database itself.
//
// The token (43 characters, 128 random bits) lives in memory only and goes
// out only in the "Private-Token" header; the database holds its hash, for
// 60 seconds. With the reverse proxy on, requests go to the scheme and port
// of the external URL; with it off, to the REST front end's own port
// ("rest-api/port") over plain HTTP. A TLS certificate error is accepted
// only when the server presents the configured certificate (or, without
// one, its self-signed certificate).
#pragma once

#include <memory>

class QByteArray;
class QJsonObject;
class QJsonValue;
class QString;
class QUrl;

namespace Tandel
{
  class Settings;
}

namespace TessaryConnect
{
  class AdminClient
  {
  public:
    /// The time-out of the reachability check and of each command's request.
    static constexpr double ReachabilityTimeoutSeconds = 10;
    static constexpr double RequestTimeoutSeconds = 20;
    /// How long the temporary token stays valid.
    static constexpr int TokenLifetimeSeconds = 60;

    /// Loads the configuration, checks that the server answers, opens its
    /// database and stores the temporary token. Throws `std::runtime_error`
    /// with the user-facing message; nothing is left in the database then.
    explicit AdminClient(const QString& configPath);
    /// Deletes this client's token and every expired temporary token, then
    /// closes the database; never throws.
    ~AdminClient();
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    /// One request, its answer parsed: null for an empty answer, else a JSON
    /// object or array. `timeoutSeconds` 0 or less waits without limit.
    /// Throws `std::runtime_error` with the user-facing message.
    [[nodiscard]] QJsonValue request(const QString& method, const QString& path, const QJsonObject& body,
                                     double timeoutSeconds);
    /// One request, the answer's bytes.
    [[nodiscard]] QByteArray requestRaw(const QString& method, const QString& path, const QJsonObject& body,
                                        double timeoutSeconds);
    /// Appended to every request failure: what may be wrong with
    /// "system/external-url"; empty when nothing is.
    [[nodiscard]] QString externalUrlHint() const;

    /// The id of the user with this e-mail address (exact comparison); else
    /// the argument read as a decimal number; else throws "User <user> not
    /// found".
    [[nodiscard]] int findUserId(const QString& user);
    /// The id of the user with exactly this e-mail address; -1 when none.
    [[nodiscard]] int findUserIdByEmail(const QString& email);

    /// The URL a request of `path` goes to with this configuration.
    [[nodiscard]] static QUrl requestUrl(const Tandel::Settings& configuration, const QString& path);
    /// `externalUrlHint` of a configuration.
    [[nodiscard]] static QString externalUrlHint(const Tandel::Settings& configuration);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace TessaryConnect
