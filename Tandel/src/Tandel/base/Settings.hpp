// Tandel/base/Settings.hpp - the server configuration over one INI document.
//
// Every key is "section/name"; each typed getter carries its own default, so
// a file that lacks a key still gives a complete configuration. Setters only
// change the document in memory until `save` writes it.
#pragma once

#include <Tandel/base/PasswordComplexity.hpp>

#include <cstdint>
#include <memory>
#include <optional>

class QByteArray;
class QSslConfiguration;
class QString;
class QStringList;
class QUrl;
class QVariant;
template <class Key, class T>
class QMap;

namespace Torvik
{
  class IniFile;
}

namespace Tandel
{
  class Settings
  {
  public:
    enum SMTPSecurity
    {
      SMTPSecurityNone = 0,
      SMTPSecurityStartTls = 1,
      SMTPSecurityTls = 2,
    };

    /// An empty configuration: every getter returns its default.
    Settings();
    Settings(const Settings& other);
    Settings(Settings&& other) noexcept;
    Settings& operator=(const Settings& other);
    Settings& operator=(Settings&& other) noexcept;
    ~Settings();

    /// Parses the file; empty when it cannot be read or a line is malformed.
    [[nodiscard]] static std::optional<Settings> load(const QString& path);
    /// Writes the document to `path` atomically, readable by its owner only
    /// (the file holds passwords). False on failure.
    [[nodiscard]] bool save(const QString& path);
    /// True when the existing file at `path` can be opened for appending; writes nothing.
    [[nodiscard]] static bool looksWritable(const QString& path);

    /// The absolute path given to `load`, empty otherwise.
    [[nodiscard]] QString filePath() const;

    /// The key's text, or `defaultValue` when it is absent. A key of the "sql"
    /// section also answers from its deprecated "tessary-connect-sql" twin, with a warning.
    [[nodiscard]] QVariant value(const QString& key, const QVariant& defaultValue) const;
    void setValue(const QString& key, const QVariant& value);

    // system
    [[nodiscard]] QString root() const;
    void setRoot(const QString& root);
    [[nodiscard]] QString serverId();
    [[nodiscard]] QString assetDir() const;
    void setAssetDir(const QString& dir);
    [[nodiscard]] int32_t bgThreadCount() const;
    void setBgThreadCount(int32_t count);
    [[nodiscard]] QString connectionPassword() const;
    void setConnectionPassword(const QString& password);
    [[nodiscard]] bool enforceCanvasPassword() const;
    void setEnforceCanvasPassword(bool enforce);
    [[nodiscard]] bool enforceQuillonFolderPassword() const;
    void setEnforceQuillonFolderPassword(bool enforce);
    [[nodiscard]] bool enforceQuillonFolderRegistration() const;
    void setEnforceQuillonFolderRegistration(bool enforce);
    [[nodiscard]] QUrl externalURL() const;
    [[nodiscard]] QUrl defaultExternalURL() const;
    void setExternalURL(const QUrl& url);
    [[nodiscard]] static QUrl sanitizeUrl(const QUrl& url);
    [[nodiscard]] bool isHttpRedirectEnabled() const;
    void setHttpRedirectEnabled(bool enabled);
    [[nodiscard]] int32_t httpRedirectPort() const;
    void setHttpRedirectPort(int32_t port);
    [[nodiscard]] QString reverseProxyAddress() const;
    void setReverseProxyAddress(const QString& address);
    [[nodiscard]] int32_t reverseProxyPort() const;
    void setReverseProxyPort(int32_t port);
    [[nodiscard]] bool isSslAccessEnabled() const;
    void setSslAccessEnabled(bool enabled);
    [[nodiscard]] QString serverName() const;
    void setServerName(const QString& name);
    [[nodiscard]] QString mipmapCacheDir() const;
    void setMipmapCacheDir(const QString& dir);
    [[nodiscard]] uint64_t mipmapCacheSizeMB() const;
    void setMipmapCacheSizeMB(uint64_t size);
    /// Largest asset size in MB the store accepts for a new asset (0: any).
    [[nodiscard]] int32_t assetMaxSizeMB() const;
    void setAssetMaxSizeMB(int32_t size);
    /// Free space in MB that uploads leave on the asset store's file system.
    [[nodiscard]] int32_t assetFreeSpaceReserveMB() const;
    void setAssetFreeSpaceReserveMB(int32_t size);

    // tcp
    [[nodiscard]] QString tcpAddress() const;
    void setTcpAddress(const QString& address);
    [[nodiscard]] int32_t tcpPort() const;
    void setTcpPort(int32_t port);
    /// Output a native client's connection may have unsent before it is
    /// closed (a client that stops reading).
    [[nodiscard]] int32_t tcpMaxUnsentBytes() const;
    void setTcpMaxUnsentBytes(int32_t bytes);
    /// What one stream of a native client's connection may hold of an
    /// unfinished message until the handshake is done (its messages are small).
    [[nodiscard]] int32_t tcpHandshakeUnfinishedBytes() const;
    void setTcpHandshakeUnfinishedBytes(int32_t bytes);
    /// What all streams of a native client's connection together may hold of
    /// unfinished messages after the handshake.
    [[nodiscard]] int32_t tcpMaxUnfinishedBytes() const;
    void setTcpMaxUnfinishedBytes(int32_t bytes);
    /// Longest time in milliseconds between two frames of one unfinished
    /// message of a native client; a connection whose message stalls longer
    /// is closed (default 30000; 0 or less: no bound).
    [[nodiscard]] int32_t tcpUnfinishedMessageTimeoutMs() const;
    void setTcpUnfinishedMessageTimeoutMs(int32_t ms);
    /// I/O threads the native clients' connections are spread over: 0 one
    /// per two of the processors the process may run on (at most four), a
    /// negative value none (the connections then run on the main thread).
    [[nodiscard]] int32_t tcpIoThreads() const;
    void setTcpIoThreads(int32_t count);

    // rest-api
    [[nodiscard]] bool isRestApiEnabled() const;
    void setRestApiEnabled(bool enabled);
    [[nodiscard]] QString restApiAddress() const;
    void setRestApiAddress(const QString& address);
    [[nodiscard]] int32_t restapiPort() const;
    void setRestapiPort(int32_t port);
    [[nodiscard]] int32_t restapiKeepaliveTimeout() const;
    /// Writes "rest-api/keepalive", the key that `restapiKeepaliveTimeout` reads.
    void setRestapiKeepaliveTimeout(int32_t seconds);

    // reverse-proxy
    [[nodiscard]] bool isReverseProxyEnabled() const;
    void setReverseProxyEnabled(bool enabled);
    [[nodiscard]] QUrl dashboardURL() const;
    void setDashboardURL(const QUrl& url);

    // certificates
    [[nodiscard]] QString sslCertificateFile() const;
    [[nodiscard]] QString sslCertificateKeyFile() const;
    [[nodiscard]] QString sslCertificateChainFile() const;
    /// The TLS server configuration from the certificate files (TLS 1.2 and
    /// later only); an empty configuration on any failure.
    [[nodiscard]] QSslConfiguration sslConfiguration() const;
    void initSelfSignedCertFilenames();

    // sql
    [[nodiscard]] bool isSqlEnabled() const;
    void setSqlEnabled(bool enabled);
    [[nodiscard]] QString sqlHost() const;
    void setSqlHost(const QString& host);
    [[nodiscard]] int32_t sqlPort() const;
    void setSqlPort(int32_t port);
    [[nodiscard]] QString sqlDatabaseName() const;
    void setSqlDatabaseName(const QString& name);
    [[nodiscard]] QString sqlSchemaName() const;
    void setSqlSchemaName(const QString& name);
    [[nodiscard]] QString sqlUserName() const;
    void setSqlUserName(const QString& name);
    [[nodiscard]] QString sqlPassword() const;
    void setSqlPassword(const QString& password);
    [[nodiscard]] QString postgreSQLPath() const;
    void setPostgreSQLPath(const QString& path);
    [[nodiscard]] QStringList sqlDocumentTypes() const;
    void setSqlDocumentTypes(const QStringList& types);
    [[nodiscard]] bool isStrictSchemaVerificationEnabled() const;
    void setStrictSchemaVerification(bool strict);
    /// PostgreSQL's synchronous_commit for the server's own session: "off"
    /// (default; a commit does not wait for the disk, a flush answer does),
    /// "local", "remote_write", "remote_apply" or "on".
    [[nodiscard]] QString sqlSynchronousCommit() const;
    void setSqlSynchronousCommit(const QString& level);

    // json-storage
    [[nodiscard]] bool isJsonStorageEnabled() const;
    void setJsonStorageEnabled(bool enabled);
    [[nodiscard]] QString jsonStorageRootDir() const;
    void setJsonStorageRootDir(const QString& dir);
    /// A document's node journal of this many KiB (default 8192), or whose
    /// first record is this many seconds old (default 60), is folded into
    /// its node file after the save round.
    [[nodiscard]] int32_t jsonJournalCompactKB() const;
    void setJsonJournalCompactKB(int32_t kilobytes);
    [[nodiscard]] int32_t jsonJournalCompactSeconds() const;
    void setJsonJournalCompactSeconds(int32_t seconds);

    // document-types
    [[nodiscard]] QStringList documentTypeDirectories() const;
    void setDocumentTypeDirectory(const QString& directories);

    // backup
    [[nodiscard]] QString backupRoot() const;
    void setBackupRoot(const QString& root);

    // authentication
    [[nodiscard]] bool isPasswordAuthEnabled() const;
    void setPasswordAuthEnabled(bool enabled);
    [[nodiscard]] bool isPasswordSignUpEnabled() const;
    void setPasswordSignUpEnabled(bool enabled);
    [[nodiscard]] bool isQrCodeAuthEnabled() const;
    void setQrCodeAuthEnabled(bool enabled);
    [[nodiscard]] bool isSamlEnabled() const;
    void setSamlEnabled(bool enabled);
    [[nodiscard]] bool isSamlSignUpEnabled() const;
    void setSamlSignUpEnabled(bool enabled);
    [[nodiscard]] bool isAdminApprovalRequired() const;
    void setRequireAdminApproval(bool required);
    [[nodiscard]] int32_t maxPasswordAge() const;
    void setMaxPasswordAge(int32_t age);
    [[nodiscard]] int32_t passwordHistoryCount() const;
    void setPasswordHistoryCount(int32_t count);
    [[nodiscard]] QStringList whiteListDomains() const;
    void setWhiteListDomains(const QStringList& domains);
    /// "authentication/password-threads": how many passwords and tokens the
    /// server hashes at once, on threads of its own. Missing, unreadable or
    /// below 1: half the processors the process may run on, at least 1
    /// (`PasswordExecutor::defaultThreadCount`).
    [[nodiscard]] int32_t passwordThreadCount() const;
    void setPasswordThreadCount(int32_t count);

    // password-security
    [[nodiscard]] int32_t pwdMinLength() const;
    void setPwdMinLength(int32_t value);
    [[nodiscard]] int32_t pwdMinLowercase() const;
    void setPwdMinLowercase(int32_t value);
    [[nodiscard]] int32_t pwdMinUppercase() const;
    void setPwdMinUppercase(int32_t value);
    [[nodiscard]] int32_t pwdMinNumeric() const;
    void setPwdMinNumeric(int32_t value);
    [[nodiscard]] int32_t pwdMinSymbol() const;
    void setPwdMinSymbol(int32_t value);
    [[nodiscard]] int32_t pwdMaxRepeats() const;
    void setPwdMaxRepeats(int32_t value);
    [[nodiscard]] int32_t pwdMaxSequence() const;
    void setPwdMaxSequence(int32_t value);
    [[nodiscard]] bool pwdExcludeUsername() const;
    void setPwdExcludeUsername(bool value);
    [[nodiscard]] int32_t passwordHashTimeCost();
    void setPasswordHashTimeCost(int32_t value);
    [[nodiscard]] PasswordComplexity passwordComplexity() const;

    // saml
    [[nodiscard]] QString acsUrl() const;
    [[nodiscard]] QString idpCertFile() const;
    [[nodiscard]] QString idpCertPem() const;
    [[nodiscard]] QString idpCertFinderprint() const;
    void setIdpCertFingerprint(const QString& fingerprint);
    [[nodiscard]] QString idpEntityId() const;
    void setIdpEntityId(const QString& id);
    [[nodiscard]] QString idpTargetUrl() const;
    void setIdpTargetUrl(const QString& url);
    [[nodiscard]] QString samlNameIDFormat() const;
    void setSamlNameIDFormat(const QString& format);
    [[nodiscard]] QString spEntityId() const;
    void setSpEntityId(const QString& id);

    // mail
    [[nodiscard]] QString mailSenderName() const;
    void setMailSenderName(const QString& name);
    [[nodiscard]] QString mailSenderAddress() const;
    void setMailSenderAddress(const QString& address);
    [[nodiscard]] QString mailReplyToName() const;
    void setMailReplyToName(const QString& name);
    [[nodiscard]] QString mailReplyToAddress() const;
    void setMailReplyToAddress(const QString& address);

    // smtp
    [[nodiscard]] QString smtpHost() const;
    void setSmtpHost(const QString& host);
    [[nodiscard]] int32_t smtpPort() const;
    void setSmtpPort(int32_t port);
    [[nodiscard]] QString smtpUsername() const;
    void setSmtpUsername(const QString& name);
    [[nodiscard]] QString smtpPassword() const;
    void setSmtpPassword(const QString& password);
    [[nodiscard]] SMTPSecurity smtpSecurity() const;
    void setSmtpSecurity(SMTPSecurity security);
    [[nodiscard]] static SMTPSecurity smtpSecurityFromString(const QString& text);
    [[nodiscard]] static QString smtpSecurityToString(SMTPSecurity security);
    [[nodiscard]] bool smtpAllowSelfSignedCertificates() const;
    void setSmtpAllowSelfSignedCertificates(bool allow);

    // errors
    [[nodiscard]] double heartBeatIntervalInSeconds() const;
    void setHeartBeatInterval(double seconds);
    [[nodiscard]] double heartBeatTimeoutInSeconds() const;
    void setHeartBeatTimeout(double seconds);

    // connection: what one client connection may make the server hold.
    /// "connection/max-flushes-in-flight": flush requests of one connection
    /// started and not yet answered; one more stops the connection (default
    /// 1024; 0 or less: no bound).
    [[nodiscard]] int32_t maxFlushesInFlight() const;
    void setMaxFlushesInFlight(int32_t count);
    /// "connection/max-flushes-per-second": flush requests one connection
    /// may send within any second (a burst of one second's worth, then at
    /// that rate); one more stops the connection (default 10000; 0 or less:
    /// no bound).
    [[nodiscard]] int32_t maxFlushesPerSecond() const;
    void setMaxFlushesPerSecond(int32_t count);
    /// "connection/max-document-lists-per-second": document lists one
    /// connection may make the server build within any second (a burst of
    /// one second's worth, then at that rate; a request that the list still
    /// on its way answers builds none); one more stops the connection
    /// (default 20; 0 or less: no bound).
    [[nodiscard]] int32_t maxDocumentListsPerSecond() const;
    void setMaxDocumentListsPerSecond(int32_t count);
    /// "connection/max-queued-input-bytes": received bytes of one connection
    /// waiting for their turn on the main thread; more stops the connection
    /// (default 64 MiB; 0 or less: no bound).
    [[nodiscard]] int32_t maxQueuedInputBytes() const;
    void setMaxQueuedInputBytes(int32_t bytes);
    /// "connection/max-password-requests": document password tests and
    /// hashes of new document passwords of one connection waiting or
    /// running (they run one at a time); further ones are refused at once
    /// (default 4; 0 or less: no bound).
    [[nodiscard]] int32_t maxPasswordRequests() const;
    void setMaxPasswordRequests(int32_t count);
    /// "connection/max-open-uploads": asset uploads one connection may have
    /// under way (a writer made, the file not yet complete); a further one
    /// is refused at once (default 16; 0 or less: no bound).
    [[nodiscard]] int32_t maxOpenUploads() const;
    void setMaxOpenUploads(int32_t count);
    /// "connection/max-upload-bytes-in-flight": bytes the open uploads of one
    /// connection may still bring to the asset store (their sizes less what
    /// is stored); an upload that would pass it is refused at once (default
    /// 1 GiB; 0 or less: no bound).
    [[nodiscard]] int32_t maxUploadBytesInFlight() const;
    void setMaxUploadBytesInFlight(int32_t bytes);
    /// "connection/max-buffered-bytes-total": the unfinished input (parts of
    /// messages) and unsent output (queued frames) all native-client
    /// connections together may hold; past it the connections that hold the
    /// most are closed with the reason logged (default 1 GiB; 0 or less: no
    /// bound; a text that is not a number: the default).
    [[nodiscard]] int64_t maxBufferedBytesTotal() const;
    void setMaxBufferedBytesTotal(int64_t bytes);
    /// "connection/max-buffered-bytes-guests": the share of that budget the
    /// connections not signed in yet and those of the guest user together
    /// may hold; past it the ones of them that hold the most are closed
    /// (default 256 MiB; 0 or less: no share of their own).
    [[nodiscard]] int32_t maxBufferedBytesGuests() const;
    void setMaxBufferedBytesGuests(int32_t bytes);
    /// "documents/max-created-per-user-per-minute": documents (canvases and
    /// the other types; not client states, one per connection) one user may
    /// create within any minute; more are refused (default 60; 0 or less: no
    /// bound).
    [[nodiscard]] int32_t maxDocumentsCreatedPerMinute() const;
    void setMaxDocumentsCreatedPerMinute(int32_t count);
    /// "documents/max-per-user": canvases one user may own in all; a
    /// creation beyond it is refused (default 10000; 0 or less: no bound).
    [[nodiscard]] int32_t maxDocumentsPerUser() const;
    void setMaxDocumentsPerUser(int32_t count);
    /// "connection/flush-durable-timeout-ms": how long a flush request may
    /// wait for the document store to make the changes durable; past that
    /// the server stops the connection with the reason, so the client's
    /// flush fails instead of waiting for good (default 60000; 0 or less: no
    /// bound).
    [[nodiscard]] int32_t flushDurableTimeoutMs() const;
    void setFlushDurableTimeoutMs(int32_t ms);
    /// "authentication/refusals-before-delay": refused secrets (access
    /// tokens, the connection password, document passwords) from one
    /// address, or for one document, before the further checks of that
    /// address or document wait (default 10).
    [[nodiscard]] int32_t refusalsBeforeDelay() const;
    void setRefusalsBeforeDelay(int32_t count);
    /// "authentication/refusal-delay-max-ms": the longest such wait; it
    /// doubles from 250 ms with each further refusal (default 8000).
    [[nodiscard]] int32_t refusalDelayMaxMs() const;
    void setRefusalDelayMaxMs(int32_t milliseconds);
    /// "authentication/server-refusals-before-delay": refused secrets from
    /// all addresses together before every further check waits (default
    /// 100).
    [[nodiscard]] int32_t serverRefusalsBeforeDelay() const;
    void setServerRefusalsBeforeDelay(int32_t count);

    // pdf, video-streaming, widget
    [[nodiscard]] int32_t pdfResolution() const;
    void setPdfResolution(int32_t resolution);
    [[nodiscard]] int32_t videoStreamEncoderGopSize() const;
    void setVideoStreamEncoderGopSize(int32_t size);
    [[nodiscard]] float autoPinWidgetAfter() const;

    // sync: what one client message may hold. Generous defaults; values
    // outside the range a peer can send are brought into it.
    /// "sync/max-value-bytes": the largest attribute value or vector, in
    /// bytes (default 64 MiB, at most 100,000,000).
    [[nodiscard]] int32_t syncMaxValueBytes() const;
    void setSyncMaxValueBytes(int32_t bytes);
    /// "sync/max-vector-elements": the most elements of one vector
    /// attribute (default 10,000,000, at most 10,000,000).
    [[nodiscard]] int32_t syncMaxVectorElements() const;
    void setSyncMaxVectorElements(int32_t count);
    /// "sync/max-transaction-actions": the most actions one open client
    /// transaction collects (default 1,000,000).
    [[nodiscard]] int32_t syncMaxTransactionActions() const;
    void setSyncMaxTransactionActions(int32_t count);

    // document-import
    /// "document-import/max-inflating-bytes": the most bytes that all JSON
    /// imports of the server may hold uncompressed at one time (default
    /// 512 MiB).
    [[nodiscard]] int32_t documentImportMaxInflatingBytes() const;
    void setDocumentImportMaxInflatingBytes(int32_t bytes);

    // server-index
    /// "server-index/merge-load-wait-seconds": how long the merge of several
    /// server-index documents at start waits for their loads; a document not
    /// loaded by then is left out of the merge and kept (default 60).
    [[nodiscard]] int32_t serverIndexMergeLoadWaitSeconds() const;
    void setServerIndexMergeLoadWaitSeconds(int32_t seconds);

    // mipmap service: "system/mipmap-max-pixels" (most pixels of an image that
    // is decoded, default 2^26; a larger JPEG is decoded scaled down within it), "system/mipmap-decode-seconds" (longest
    // decode, default 60) and "system/mipmap-failure-retry-seconds" (how long
    // a failure is answered from memory, default 300).
    [[nodiscard]] int32_t mipmapMaxPixels() const;
    void setMipmapMaxPixels(int32_t pixels);
    [[nodiscard]] int32_t mipmapDecodeSeconds() const;
    void setMipmapDecodeSeconds(int32_t seconds);
    [[nodiscard]] int32_t mipmapFailureRetrySeconds() const;
    void setMipmapFailureRetrySeconds(int32_t seconds);

    // The reader processes that measure, decode and render uploaded files
    // for the mipmap service: "system/mipmap-readers" (how many at once,
    // default 3), "system/mipmap-reader-memory-mb" (memory each may map
    // beyond its start, default 1024; 0: no limit),
    // "system/mipmap-reader-cpu-seconds" (processor time of one request,
    // default 60; 0: no limit), "system/mipmap-reader-wait-seconds" (how
    // long work waits for a free reader before its request is answered as
    // busy, default 30), "system/mipmap-reader-user-seconds-per-minute" (the
    // reader time one user may use in any minute, default 60; 0: no bound)
    // and "system/mipmap-level-memory-mb" (the memory that the making of
    // levels and previews may hold at once, default 1024).
    [[nodiscard]] int32_t mipmapReaders() const;
    void setMipmapReaders(int32_t readers);
    [[nodiscard]] int32_t mipmapReaderMemoryMB() const;
    void setMipmapReaderMemoryMB(int32_t megabytes);
    [[nodiscard]] int32_t mipmapReaderCpuSeconds() const;
    void setMipmapReaderCpuSeconds(int32_t seconds);
    [[nodiscard]] int32_t mipmapReaderWaitSeconds() const;
    void setMipmapReaderWaitSeconds(int32_t seconds);
    [[nodiscard]] int32_t mipmapReaderUserSecondsPerMinute() const;
    void setMipmapReaderUserSecondsPerMinute(int32_t seconds);
    [[nodiscard]] int32_t mipmapLevelMemoryMB() const;
    void setMipmapLevelMemoryMB(int32_t megabytes);

    // backup: "sql/tools-directory" (the folder of pg_dump and psql; empty:
    // the highest installed version, else PATH) and "backup/tool-seconds"
    // (how long one run of them may take, default 120).
    [[nodiscard]] QString postgreSQLToolsDir() const;
    void setPostgreSQLToolsDir(const QString& dir);
    [[nodiscard]] int32_t backupToolSeconds() const;
    void setBackupToolSeconds(int32_t seconds);

    /// The configuration that the server sends to every client.
    [[nodiscard]] QMap<QByteArray, QByteArray> sharedConfig() const;

  private:
    void initServerId();

    std::unique_ptr<Torvik::IniFile> m_ini;
    std::unique_ptr<QString> m_filePath;
    std::unique_ptr<QString> m_serverId;
  };
} // namespace Tandel
