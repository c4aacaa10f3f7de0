// ZorvTessaryServerCommands/AdminClient.cpp - the temporary token's rows and
// the loopback requests.
#include <ZorvTessaryServerCommands/AdminClient.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>
#include <QtNetwork/QSslKey>
#include <QtSql/QSqlQuery>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace TessaryConnect
{
  namespace
  {
    constexpr int SystemUserId = 1;
    const QString TokenDescription = QStringLiteral("Temporary token");
    constexpr auto PollPause = std::chrono::milliseconds(2);

    [[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

    /// Runs `work` on the connection's database thread and waits for it; its
    /// exception comes back here. A task that the connection drops (it was
    /// lost) breaks the promise, which comes back as an exception too.
    bool runOnDatabase(Tandel::SqlConnection& connection, std::function<bool()> work)
    {
      std::promise<bool> promise;
      std::future<bool> done = promise.get_future();
      connection.add([promise = std::move(promise), work = std::move(work)]() mutable {
        try
        {
          promise.set_value(work());
        }
        catch (...)
        {
          promise.set_exception(std::current_exception());
        }
      });
      return done.get();
    }

    int defaultPort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

    /// The certificate the server is expected to present: the configured
    /// one, or the self-signed one whose file names the settings point at.
    QSslCertificate expectedCertificate(const Tandel::Settings& configuration)
    {
      const QString file = configuration.sslCertificateFile();
      if (file.isEmpty())
        return QSslCertificate();
      const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file, QSsl::Pem);
      return certificates.isEmpty() ? QSslCertificate() : certificates.first();
    }

    bool isDecimalNumber(const QString& text)
    {
      static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
      return digits.match(text).hasMatch();
    }

    /// The reason in an error answer: its "msg" (or "error", "message") when
    /// the body is a JSON object, else the body's text, else the status's
    /// reason phrase.
    QString serverReason(const QByteArray& body, const QString& reasonPhrase)
    {
      const QJsonDocument document = QJsonDocument::fromJson(body);
      if (document.isObject())
      {
        for (const char* key : {"msg", "error", "message"})
        {
          const QJsonValue value = document.object().value(QLatin1String(key));
          if (value.isString() && !value.toString().isEmpty())
            return value.toString();
        }
      }
      const QString text = QString::fromUtf8(body).simplified();
      if (!text.isEmpty() && !document.isObject())
        return text.left(500);
      return reasonPhrase.isEmpty() ? QStringLiteral("(no reason given)") : reasonPhrase;
    }
  } // namespace

  class AdminClient::D
  {
  public:
    Tandel::Settings configuration;
    std::shared_ptr<Tandel::SqlConnection> connection;
    Tandel::TokenHash tokenHash;
    QString token;

    void storeToken();
    void deleteTokens() noexcept;
  };

  void AdminClient::D::storeToken()
  {
    const QString hash = tokenHash.hash();
    const bool stored = runOnDatabase(*connection, [connection = connection.get(), hash] {
      QSqlQuery query(connection->db());
      query.prepare(QStringLiteral("INSERT INTO access_tokens (token_hash, description, user_id, created, valid_until) "
                                   "VALUES (?, '%1', ?, ?, ?)")
                      .arg(TokenDescription));
      const QDateTime now = QDateTime::currentDateTimeUtc();
      query.addBindValue(hash);
      query.addBindValue(SystemUserId);
      query.addBindValue(now);
      query.addBindValue(now.addSecs(TokenLifetimeSeconds));
      return Tandel::execSql(query, __FILE__, __LINE__, "AdminClient::storeToken");
    });
    if (!stored)
      fail(QStringLiteral("SQL query failed"));
  }

  void AdminClient::D::deleteTokens() noexcept
  {
    // Only this client's row and temporary rows that have expired: another
    // command running at the same time keeps its own token, and the system
    // user's other tokens are not this client's to remove.
    const QString hash = tokenHash.hash();
    try
    {
      (void)runOnDatabase(*connection, [connection = connection.get(), hash] {
        QSqlQuery query(connection->db());
        query.prepare(QStringLiteral("DELETE FROM access_tokens WHERE token_hash = ? OR (user_id = ? AND "
                                     "description = '%1' AND valid_until < ?)")
                        .arg(TokenDescription));
        query.addBindValue(hash);
        query.addBindValue(SystemUserId);
        query.addBindValue(QDateTime::currentDateTimeUtc());
        return Tandel::execSql(query, __FILE__, __LINE__, "AdminClient::deleteTokens");
      });
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("AdminClient::~AdminClient # Could not delete the temporary token: %s", error.what());
    }
  }

  AdminClient::AdminClient(const QString& configPath) : m_d(std::make_unique<D>())
  {
    Torvik::Trace::debug("Loading configuration file %s", configPath.toUtf8().constData());
    std::optional<Tandel::Settings> loaded = Tandel::Settings::load(configPath);
    if (!loaded)
      fail(QStringLiteral("Failed to parse ") + configPath);
    m_d->configuration = std::move(*loaded);

    // Before anything touches the database: a server that is not running
    // ends the command here. The route answers without a token.
    (void)request(QStringLiteral("GET"), QStringLiteral("/api/v1/server-info"), QJsonObject(),
                  ReachabilityTimeoutSeconds);

    const Tandel::Settings& configuration = m_d->configuration;
    if (configuration.isSqlEnabled())
    {
      Torvik::Trace::debug("Initializing PSQL connection");
      m_d->connection = std::make_shared<Tandel::PsqlConnection>();
    }
    else if (configuration.isJsonStorageEnabled())
    {
      Torvik::Trace::debug("Initializing SQLite connection");
      m_d->connection =
        std::make_shared<Tandel::SqliteConnection>(configuration.jsonStorageRootDir() + QStringLiteral("/users.db"));
    }
    else
    {
      fail(QStringLiteral("Both SQL and JSON storages are disabled"));
    }
    // The running server's schema as it is: no migrations.
    if (!m_d->connection->init(configuration, {}))
      fail(QStringLiteral("Failed to connect to the DB"));

    m_d->token = Tandel::AuthHandler::createRandomToken(QByteArray());
    m_d->tokenHash.setPassword(m_d->token);
    if (m_d->tokenHash.hash().isEmpty())
      fail(QStringLiteral("SQL query failed"));
    Torvik::Trace::debug("Setting up a temporary access token...");
    m_d->storeToken();
    Torvik::Trace::debug("Access token is ready");
  }

  AdminClient::~AdminClient()
  {
    if (m_d->connection && !m_d->token.isEmpty())
      m_d->deleteTokens();
    m_d->connection.reset();
  }

  QUrl AdminClient::requestUrl(const Tandel::Settings& configuration, const QString& path)
  {
    QUrl url;
    if (configuration.isReverseProxyEnabled())
    {
      // The scheme and port of the public address; its host and path are
      // not ours to use.
      url = configuration.externalURL().resolved(QUrl(path));
      url.setUserInfo(QString());
    }
    else
    {
      // Without the proxy the REST front end serves plain HTTP on its own port.
      url.setScheme(QStringLiteral("http"));
      url.setPort(configuration.restapiPort());
      url.setPath(path);
    }
    url.setHost(QStringLiteral("127.0.0.1"));
    return url;
  }

  QString AdminClient::externalUrlHint() const { return externalUrlHint(m_d->configuration); }

  QString AdminClient::externalUrlHint(const Tandel::Settings& configuration)
  {
    // Without the proxy the external URL plays no part in the request.
    if (!configuration.isReverseProxyEnabled())
      return QString();
    const QUrl external = configuration.externalURL();
    const QUrl fallback = configuration.defaultExternalURL();
    if (external == fallback)
      return QString();
    const QString raw = configuration.value(QStringLiteral("system/external-url"), QString()).toString();
    QString hint = QStringLiteral("\n\nCheck the 'system/external-url' setting in the Tessary Connect server "
                                  "configuration file:\n") +
                   configuration.filePath() + QStringLiteral("\n\n");
    hint += QStringLiteral("The value in the file: '") + raw + QStringLiteral("'\n");
    if (raw != external.toString())
      hint += QStringLiteral("Which is interpreted as: '") + external.toString() + QStringLiteral("'\n");
    hint += QStringLiteral("If left empty, this value would be used: '") + fallback.toString() + QLatin1Char('\'');
    if (external.scheme() != fallback.scheme())
      hint += QStringLiteral("\n\nMaybe the external-url protocol is wrong, current: %1, suggested: %2")
                .arg(external.scheme(), fallback.scheme());
    if (defaultPort(external) != defaultPort(fallback))
      hint += QStringLiteral("\n\nMaybe the external-url port is wrong, current: %1, suggested: %2")
                .arg(defaultPort(external))
                .arg(defaultPort(fallback));
    return hint;
  }

  QByteArray AdminClient::requestRaw(const QString& method, const QString& path, const QJsonObject& body,
                                     double timeoutSeconds)
  {
    Tandel::Settings& configuration = m_d->configuration;
    const QByteArray data = QJsonDocument(body).toJson(QJsonDocument::Indented);
    const QUrl url = requestUrl(configuration, path);
    const QString server = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    if (body.contains(QStringLiteral("password")))
      Torvik::Trace::debug("%s %s", method.toUtf8().constData(), url.toString().toUtf8().constData());
    else
      Torvik::Trace::debug("%s %s: %s", method.toUtf8().constData(), url.toString().toUtf8().constData(),
                           data.constData());

    if (configuration.isSslAccessEnabled() && configuration.sslCertificateFile().isEmpty())
    {
      Torvik::Trace::debug("Setting up self-signed certificates");
      configuration.initSelfSignedCertFilenames();
    }
    const QSslCertificate expected = expectedCertificate(configuration);

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QObject::connect(
      &manager, &QNetworkAccessManager::sslErrors, &manager,
      [&expected](QNetworkReply* reply, const QList<QSslError>& errors) {
        // Only the server's own certificate passes: a name that
        // does not match 127.0.0.1 or a self-signed issuer is no
        // reason to refuse it, any other certificate is.
        const QSslCertificate presented = reply->sslConfiguration().peerCertificate();
        // The handshake proves that the peer holds the private
        // key of what it presents, so a certificate of the
        // server's own key passes too: after the files were
        // renewed on the same key, the server serves the old
        // certificate until "--reload-certs" loads the new one.
        const bool ownKey = !expected.isNull() && !presented.isNull() && !presented.publicKey().isNull() &&
                            presented.publicKey() == expected.publicKey();
        if (expected.isNull() || (presented != expected && !ownKey))
        {
          for (const QSslError& error : errors)
            Torvik::Trace::debug("TLS error on loopback ctl connection: %s", error.errorString().toUtf8().constData());
          return;
        }
        for (const QSslError& error : errors)
          Torvik::Trace::debug("Ignoring TLS error on loopback ctl connection: %s",
                               error.errorString().toUtf8().constData());
        reply->ignoreSslErrors(errors);
      });

    QNetworkRequest request(url);
    if (url.scheme() == QLatin1String("https"))
    {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      QList<QSslCertificate> trusted;
      if (!expected.isNull())
        trusted << expected;
      trusted += QSslConfiguration::systemCaCertificates();
      tls.setCaCertificates(trusted);
      request.setSslConfiguration(tls);
    }
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The reachability check runs before the token exists and goes without.
    if (!m_d->token.isEmpty())
      request.setRawHeader("Private-Token", m_d->token.toUtf8());

    QNetworkReply* reply = manager.sendCustomRequest(request, method.toUtf8(), data);
    QElapsedTimer clock;
    clock.start();
    while (!reply->isFinished())
    {
      if (timeoutSeconds > 0 && double(clock.nsecsElapsed()) / 1e9 > timeoutSeconds)
      {
        reply->abort();
        fail(QStringLiteral("Failed to connect to the Tessary Connect server at ") + server +
             QStringLiteral("\nConnection timed out.") + externalUrlHint());
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      std::this_thread::sleep_for(PollPause);
    }

    const QByteArray answer = reply->readAll();
    Torvik::Trace::debug("Reply data size: %d", int(answer.size()));
    Torvik::Trace::debug("Reply data: %s", answer.constData());
    if (reply->error() == QNetworkReply::ConnectionRefusedError)
      fail(QStringLiteral("Failed to connect to the Tessary Connect server at ") + server +
           QStringLiteral("\nMaybe the server is not running?") + externalUrlHint());
    if (reply->error() != QNetworkReply::NoError)
    {
      // The server answered: its reason is the whole story (the address was
      // right, or there would be no answer), printed once by the failure.
      const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      Torvik::Trace::trace(status.isValid() ? Torvik::Trace::DEBUG : Torvik::Trace::ERROR, "%s %s",
                           reply->errorString().toUtf8().constData(), answer.constData());
      if (status.isValid())
        fail(QStringLiteral("The server answered %1: %2")
               .arg(status.toInt())
               .arg(serverReason(answer, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())));
      fail(QStringLiteral("REST API request failed.") + externalUrlHint());
    }
    return answer;
  }

  QJsonValue AdminClient::request(const QString& method, const QString& path, const QJsonObject& body,
                                  double timeoutSeconds)
  {
    const QByteArray answer = requestRaw(method, path, body, timeoutSeconds);
    if (answer.isEmpty())
      return QJsonValue();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer, &parseError);
    if (parseError.error != QJsonParseError::NoError)
    {
      Torvik::Trace::error("JSON parsing failed: %s", parseError.errorString().toUtf8().constData());
      Torvik::Trace::error("Data: %s", answer.constData());
      fail(QStringLiteral("REST API request failed.") + externalUrlHint());
    }
    if (document.isObject())
      return document.object();
    if (document.isArray())
      return document.array();
    Torvik::Trace::error("Expected REST API response to be JSON object or array");
    Torvik::Trace::error("Data: %s", answer.constData());
    fail(QStringLiteral("REST API request failed.") + externalUrlHint());
  }

  int AdminClient::findUserIdByEmail(const QString& email)
  {
    const QJsonValue users =
      request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), RequestTimeoutSeconds);
    for (const QJsonValue& user : users.toArray())
    {
      const QJsonObject object = user.toObject();
      const QJsonValue address = object.value(QStringLiteral("email"));
      if (address.isString() && address.toString() == email)
        return object.value(QStringLiteral("id")).toInt();
    }
    return -1;
  }

  int AdminClient::findUserId(const QString& user)
  {
    const int byEmail = findUserIdByEmail(user);
    if (byEmail >= 0)
      return byEmail;
    bool ok = false;
    const int id = isDecimalNumber(user) ? user.toInt(&ok, 10) : 0;
    if (!ok)
      fail(QStringLiteral("User ") + user + QStringLiteral(" not found"));
    return id;
  }
} // namespace TessaryConnect
