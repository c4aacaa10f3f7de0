// Tandel/base/SettingsKeys.hpp - the one list of the configuration keys of
// Settings, private to Settings.cpp and its tests.
//
// TANDEL_SETTINGS_KEYS(X) calls X(Kind, Type, getter, setter, Key, Default, Share)
// once per key:
// - Kind: Text, TextReadOnly, Bool, Int, Double (getter and setter are
//   generated from the row) or Custom (written by hand in Settings.cpp, as
//   they derive defaults or check values; they read the key text of the row);
// - Type: what the getter returns;
// - getter, setter: the member functions (NoSetter for a read-only key);
// - Key: the "section/name" text, as configuration files hold it;
// - Default: what the getter returns for a missing key; Computed where the
//   hand-written getter derives it;
// - Share: Shared when the key is part of `sharedConfig` (what every client
//   receives), Local otherwise.
// Key texts and defaults are fixed: configuration files on disk rely on them.
#pragma once

// Holds the settings table as an X-macro: the including code passes a macro X, and each row
// becomes one seven-argument call of it, in the order listed. Nothing is evaluated here, so names
// such as SMTPSecurity, programDataTessary() and the Qt types must be in scope where an expansion
// uses them, and X must cope with the markers NoSetter and Computed. Every line but the last needs
// its trailing backslash, and notes between rows must be block comments, since a // comment would
// swallow the rows after it. Int defaults must fit int32_t: 1024 * 1024 * 1024 is 1073741824 and
// fits, twice that overflows.
#define TANDEL_SETTINGS_KEYS(X)                                                                                        \
  /* system */                                                                                                         \
  X(Custom, QString, root, setRoot, "system/root", Computed, Local)                                                    \
  X(Custom, QString, assetDir, setAssetDir, "system/asset-directory", Computed, Local)                                 \
  X(Custom, int32_t, bgThreadCount, setBgThreadCount, "system/background-threads", Computed, Local)                    \
  X(Text, QString, connectionPassword, setConnectionPassword, "system/connection-password", QString(), Local)          \
  X(Bool, bool, enforceCanvasPassword, setEnforceCanvasPassword, "system/enforce-canvas-password", false, Shared)      \
  X(Bool, bool, enforceQuillonFolderPassword, setEnforceQuillonFolderPassword,                                         \
    "system/enforce-quillon-folder-password", false, Shared)                                                           \
  X(Bool, bool, enforceQuillonFolderRegistration, setEnforceQuillonFolderRegistration,                                 \
    "system/enforce-quillon-folder-registration", false, Shared)                                                       \
  X(Custom, QUrl, externalURL, setExternalURL, "system/external-url", Computed, Shared)                                \
  X(Custom, bool, isHttpRedirectEnabled, setHttpRedirectEnabled, "system/http-redirect-enabled", Computed, Shared)     \
  X(Int, int32_t, httpRedirectPort, setHttpRedirectPort, "system/http-redirect-port", 80, Shared)                      \
  X(Text, QString, reverseProxyAddress, setReverseProxyAddress, "system/address", QStringLiteral("0.0.0.0"), Local)    \
  X(Custom, int32_t, reverseProxyPort, setReverseProxyPort, "system/port", Computed, Local)                            \
  X(Custom, bool, isSslAccessEnabled, setSslAccessEnabled, "system/ssl-enabled", Computed, Shared)                     \
  X(Text, QString, serverName, setServerName, "system/server-name", QString(), Shared)                                 \
  X(Custom, QString, mipmapCacheDir, setMipmapCacheDir, "system/mipmap-cache-directory", Computed, Local)              \
  X(Custom, uint64_t, mipmapCacheSizeMB, setMipmapCacheSizeMB, "system/mipmap-cache-size", 102400, Local)              \
  /* asset store: the largest asset accepted and the free space uploads leave */                                       \
  X(Int, int32_t, assetMaxSizeMB, setAssetMaxSizeMB, "system/asset-max-size", 65536, Local)                            \
  X(Int, int32_t, assetFreeSpaceReserveMB, setAssetFreeSpaceReserveMB, "system/asset-free-space-reserve", 512, Local)  \
  /* tcp */                                                                                                            \
  X(Text, QString, tcpAddress, setTcpAddress, "tcp/address", QStringLiteral("0.0.0.0"), Local)                         \
  X(Int, int32_t, tcpPort, setTcpPort, "tcp/port", 80, Local)                                                          \
  X(Int, int32_t, tcpMaxUnsentBytes, setTcpMaxUnsentBytes, "tcp/max-unsent-bytes", 256 * 1024 * 1024, Local)           \
  X(Int, int32_t, tcpHandshakeUnfinishedBytes, setTcpHandshakeUnfinishedBytes, "tcp/handshake-unfinished-bytes",       \
    16384, Local)                                                                                                      \
  X(Int, int32_t, tcpMaxUnfinishedBytes, setTcpMaxUnfinishedBytes, "tcp/max-unfinished-bytes", 64 * 1024 * 1024,       \
    Local)                                                                                                             \
  X(Int, int32_t, tcpUnfinishedMessageTimeoutMs, setTcpUnfinishedMessageTimeoutMs,                                     \
    "tcp/unfinished-message-timeout-ms", 30000, Local)                                                                 \
  X(Int, int32_t, tcpIoThreads, setTcpIoThreads, "tcp/io-threads", 0, Local)                                           \
  /* rest-api */                                                                                                       \
  X(Bool, bool, isRestApiEnabled, setRestApiEnabled, "rest-api/enabled", true, Local)                                  \
  X(Text, QString, restApiAddress, setRestApiAddress, "rest-api/address", QStringLiteral("0.0.0.0"), Local)            \
  X(Int, int32_t, restapiPort, setRestapiPort, "rest-api/port", 8090, Local)                                           \
  X(Int, int32_t, restapiKeepaliveTimeout, setRestapiKeepaliveTimeout, "rest-api/keepalive", 15, Local)                \
  /* reverse-proxy */                                                                                                  \
  X(Bool, bool, isReverseProxyEnabled, setReverseProxyEnabled, "reverse-proxy/enabled", true, Local)                   \
  X(Custom, QUrl, dashboardURL, setDashboardURL, "reverse-proxy/dashboard-url", Computed, Local)                       \
  /* certificates */                                                                                                   \
  X(TextReadOnly, QString, sslCertificateFile, NoSetter, "certificates/certificate-file", QString(), Local)            \
  X(TextReadOnly, QString, sslCertificateKeyFile, NoSetter, "certificates/certificate-key-file", QString(), Local)     \
  X(TextReadOnly, QString, sslCertificateChainFile, NoSetter, "certificates/certificate-chain-file", QString(), Local) \
  /* sql */                                                                                                            \
  X(Bool, bool, isSqlEnabled, setSqlEnabled, "sql/enabled", true, Local)                                               \
  X(Text, QString, sqlHost, setSqlHost, "sql/hostname", QStringLiteral("localhost"), Local)                            \
  X(Int, int32_t, sqlPort, setSqlPort, "sql/port", 0, Local)                                                           \
  X(Text, QString, sqlDatabaseName, setSqlDatabaseName, "sql/databasename", QString(), Local)                          \
  X(Text, QString, sqlSchemaName, setSqlSchemaName, "sql/databaseschema", QStringLiteral("zorv_tessary"), Local)       \
  X(Text, QString, sqlUserName, setSqlUserName, "sql/username", QString(), Local)                                      \
  X(Text, QString, sqlPassword, setSqlPassword, "sql/password", QString(), Local)                                      \
  X(Text, QString, postgreSQLPath, setPostgreSQLPath, "sql/postgresql-path", QString(), Local)                         \
  X(Custom, QStringList, sqlDocumentTypes, setSqlDocumentTypes, "sql/document-types", Computed, Local)                 \
  X(Bool, bool, isStrictSchemaVerificationEnabled, setStrictSchemaVerification, "sql/strict-schema-verification",      \
    false, Local)                                                                                                      \
  X(Text, QString, sqlSynchronousCommit, setSqlSynchronousCommit, "sql/synchronous-commit", QStringLiteral("off"),     \
    Local)                                                                                                             \
  /* json-storage */                                                                                                   \
  X(Bool, bool, isJsonStorageEnabled, setJsonStorageEnabled, "json-storage/enabled", false, Local)                     \
  X(Custom, QString, jsonStorageRootDir, setJsonStorageRootDir, "json-storage/root-dir", Computed, Local)              \
  X(Int, int32_t, jsonJournalCompactKB, setJsonJournalCompactKB, "json-storage/journal-compact-kb", 8192, Local)       \
  X(Int, int32_t, jsonJournalCompactSeconds, setJsonJournalCompactSeconds, "json-storage/journal-compact-seconds", 60, \
    Local)                                                                                                             \
  /* document-types */                                                                                                 \
  X(Custom, QStringList, documentTypeDirectories, setDocumentTypeDirectory, "document-types/definitions-directories",  \
    Computed, Local)                                                                                                   \
  /* backup */                                                                                                         \
  X(Text, QString, backupRoot, setBackupRoot, "backup/root", programDataTessary() + QStringLiteral("/backups"), Local) \
  /* authentication */                                                                                                 \
  X(Bool, bool, isPasswordAuthEnabled, setPasswordAuthEnabled, "authentication/password-enabled", true, Shared)        \
  X(Bool, bool, isPasswordSignUpEnabled, setPasswordSignUpEnabled, "authentication/password-sign-up-enabled", true,    \
    Shared)                                                                                                            \
  X(Bool, bool, isQrCodeAuthEnabled, setQrCodeAuthEnabled, "authentication/qr-code-enabled", true, Shared)             \
  X(Bool, bool, isSamlEnabled, setSamlEnabled, "authentication/saml-enabled", false, Shared)                           \
  X(Bool, bool, isSamlSignUpEnabled, setSamlSignUpEnabled, "authentication/saml-sign-up-enabled", true, Shared)        \
  X(Bool, bool, isAdminApprovalRequired, setRequireAdminApproval, "authentication/require-admin-approval", false,      \
    Local)                                                                                                             \
  X(Int, int32_t, maxPasswordAge, setMaxPasswordAge, "authentication/max-password-age", 0, Local)                      \
  X(Int, int32_t, passwordHistoryCount, setPasswordHistoryCount, "authentication/password-history-count", 0, Local)    \
  X(Custom, QStringList, whiteListDomains, setWhiteListDomains, "authentication/sign-up-allow-list", Computed, Local)  \
  /* the password executor's threads: at most this many hashes run at once */                                          \
  X(Custom, int32_t, passwordThreadCount, setPasswordThreadCount, "authentication/password-threads", Computed, Local)  \
  /* password-security */                                                                                              \
  X(Int, int32_t, pwdMinLength, setPwdMinLength, "password-security/min-length", 8, Local)                             \
  X(Int, int32_t, pwdMinLowercase, setPwdMinLowercase, "password-security/min-lowercase", 0, Local)                    \
  X(Int, int32_t, pwdMinUppercase, setPwdMinUppercase, "password-security/min-uppercase", 0, Local)                    \
  X(Int, int32_t, pwdMinNumeric, setPwdMinNumeric, "password-security/min-numeric", 0, Local)                          \
  X(Int, int32_t, pwdMinSymbol, setPwdMinSymbol, "password-security/min-symbol", 0, Local)                             \
  X(Int, int32_t, pwdMaxRepeats, setPwdMaxRepeats, "password-security/max-repeats", 0, Local)                          \
  X(Int, int32_t, pwdMaxSequence, setPwdMaxSequence, "password-security/max-sequence", 0, Local)                       \
  X(Bool, bool, pwdExcludeUsername, setPwdExcludeUsername, "password-security/exclude-username", true, Local)          \
  X(Custom, int32_t, passwordHashTimeCost, setPasswordHashTimeCost, "password-security/hash-time-cost", 12, Local)     \
  /* saml */                                                                                                           \
  X(Custom, QString, acsUrl, NoSetter, "saml/acs-url", Computed, Local)                                                \
  X(TextReadOnly, QString, idpCertFile, NoSetter, "saml/idp-cert-file", QString(), Local)                              \
  X(Text, QString, idpCertFinderprint, setIdpCertFingerprint, "saml/idp-cert-fingerprint", QString(), Local)           \
  X(Text, QString, idpEntityId, setIdpEntityId, "saml/idp-entity-id", QString(), Local)                                \
  X(Text, QString, idpTargetUrl, setIdpTargetUrl, "saml/idp-target-url", QString(), Local)                             \
  X(Text, QString, samlNameIDFormat, setSamlNameIDFormat, "saml/name-id-format",                                       \
    QStringLiteral("urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"), Local)                                   \
  X(Text, QString, spEntityId, setSpEntityId, "saml/sp-entity-id", QStringLiteral("tessary"), Local)                   \
  /* mail */                                                                                                           \
  X(Text, QString, mailSenderName, setMailSenderName, "mail/sender-name", QString(), Local)                            \
  X(Text, QString, mailSenderAddress, setMailSenderAddress, "mail/sender-address", QString(), Local)                   \
  X(Text, QString, mailReplyToName, setMailReplyToName, "mail/reply-to-name", QString(), Local)                        \
  X(Text, QString, mailReplyToAddress, setMailReplyToAddress, "mail/reply-to-address", QString(), Local)               \
  /* smtp */                                                                                                           \
  X(Text, QString, smtpHost, setSmtpHost, "smtp/host", QString(), Local)                                               \
  X(Int, int32_t, smtpPort, setSmtpPort, "smtp/port", 25, Local)                                                       \
  X(Text, QString, smtpUsername, setSmtpUsername, "smtp/username", QString(), Local)                                   \
  X(Text, QString, smtpPassword, setSmtpPassword, "smtp/password", QString(), Local)                                   \
  X(Custom, SMTPSecurity, smtpSecurity, setSmtpSecurity, "smtp/security", Settings::SMTPSecurityNone, Local)           \
  X(Bool, bool, smtpAllowSelfSignedCertificates, setSmtpAllowSelfSignedCertificates,                                   \
    "smtp/allow-self-signed-certificate", false, Local)                                                                \
  /* errors */                                                                                                         \
  X(Double, double, heartBeatIntervalInSeconds, setHeartBeatInterval, "errors/heart-beat-interval-seconds", 10.0,      \
    Local)                                                                                                             \
  X(Double, double, heartBeatTimeoutInSeconds, setHeartBeatTimeout, "errors/heart-beat-timeout-seconds", 20.0, Local)  \
  /* connection: what one client connection may make the server hold */                                                \
  X(Int, int32_t, maxFlushesInFlight, setMaxFlushesInFlight, "connection/max-flushes-in-flight", 1024, Local)          \
  X(Int, int32_t, maxFlushesPerSecond, setMaxFlushesPerSecond, "connection/max-flushes-per-second", 10000, Local)      \
  X(Int, int32_t, maxDocumentListsPerSecond, setMaxDocumentListsPerSecond, "connection/max-document-lists-per-second", \
    20, Local)                                                                                                         \
  X(Int, int32_t, maxQueuedInputBytes, setMaxQueuedInputBytes, "connection/max-queued-input-bytes", 64 * 1024 * 1024,  \
    Local)                                                                                                             \
  X(Int, int32_t, maxPasswordRequests, setMaxPasswordRequests, "connection/max-password-requests", 4, Local)           \
  X(Int, int32_t, maxOpenUploads, setMaxOpenUploads, "connection/max-open-uploads", 16, Local)                         \
  X(Int, int32_t, maxUploadBytesInFlight, setMaxUploadBytesInFlight, "connection/max-upload-bytes-in-flight",          \
    1024 * 1024 * 1024, Local)                                                                                         \
  /* connection: what all client connections together may make the server hold */                                      \
  X(Custom, int64_t, maxBufferedBytesTotal, setMaxBufferedBytesTotal, "connection/max-buffered-bytes-total",           \
    int64_t(1024) * 1024 * 1024, Local)                                                                                \
  X(Int, int32_t, maxBufferedBytesGuests, setMaxBufferedBytesGuests, "connection/max-buffered-bytes-guests",           \
    256 * 1024 * 1024, Local)                                                                                          \
  /* documents: how many documents one user may create per minute and own in all */                                    \
  X(Int, int32_t, maxDocumentsCreatedPerMinute, setMaxDocumentsCreatedPerMinute,                                       \
    "documents/max-created-per-user-per-minute", 60, Local)                                                            \
  X(Int, int32_t, maxDocumentsPerUser, setMaxDocumentsPerUser, "documents/max-per-user", 10000, Local)                 \
  /* connection: how long a flush waits for the store to write the changes before it fails */                          \
  X(Int, int32_t, flushDurableTimeoutMs, setFlushDurableTimeoutMs, "connection/flush-durable-timeout-ms", 60000,       \
    Local)                                                                                                             \
  X(Int, int32_t, refusalsBeforeDelay, setRefusalsBeforeDelay, "authentication/refusals-before-delay", 10, Local)      \
  X(Int, int32_t, refusalDelayMaxMs, setRefusalDelayMaxMs, "authentication/refusal-delay-max-ms", 8000, Local)         \
  X(Int, int32_t, serverRefusalsBeforeDelay, setServerRefusalsBeforeDelay,                                             \
    "authentication/server-refusals-before-delay", 100, Local)                                                         \
  /* pdf, video-streaming, widget */                                                                                   \
  X(Int, int32_t, pdfResolution, setPdfResolution, "pdf/raster-resolution", 2048, Local)                               \
  X(Int, int32_t, videoStreamEncoderGopSize, setVideoStreamEncoderGopSize, "video-streaming/out-gop-size", 1, Local)   \
  X(Custom, float, autoPinWidgetAfter, NoSetter, "widget/auto-pin-after", 0.0f, Shared)                                \
  /* sync */                                                                                                           \
  X(Custom, int32_t, syncMaxValueBytes, setSyncMaxValueBytes, "sync/max-value-bytes", 64 * 1024 * 1024, Local)         \
  X(Custom, int32_t, syncMaxVectorElements, setSyncMaxVectorElements, "sync/max-vector-elements", 10'000'000, Local)   \
  X(Custom, int32_t, syncMaxTransactionActions, setSyncMaxTransactionActions, "sync/max-transaction-actions",          \
    1'000'000, Local)                                                                                                  \
  /* document-import */                                                                                                \
  X(Int, int32_t, documentImportMaxInflatingBytes, setDocumentImportMaxInflatingBytes,                                 \
    "document-import/max-inflating-bytes", 512 * 1024 * 1024, Local)                                                   \
  /* server-index: how long the merge of several index documents waits for the load of each */                         \
  X(Int, int32_t, serverIndexMergeLoadWaitSeconds, setServerIndexMergeLoadWaitSeconds,                                 \
    "server-index/merge-load-wait-seconds", 60, Local)                                                                 \
  /* mipmap service: bounds on decoding uploaded images, and how long a failed asset is not tried again */             \
  X(Int, int32_t, mipmapMaxPixels, setMipmapMaxPixels, "system/mipmap-max-pixels", 67108864, Local)                    \
  X(Int, int32_t, mipmapDecodeSeconds, setMipmapDecodeSeconds, "system/mipmap-decode-seconds", 60, Local)              \
  X(Int, int32_t, mipmapFailureRetrySeconds, setMipmapFailureRetrySeconds, "system/mipmap-failure-retry-seconds", 300, \
    Local)                                                                                                             \
  /* mipmap service: the reader processes of uploaded files, their limits, and how long work waits for one */          \
  X(Int, int32_t, mipmapReaders, setMipmapReaders, "system/mipmap-readers", 3, Local)                                  \
  X(Int, int32_t, mipmapReaderMemoryMB, setMipmapReaderMemoryMB, "system/mipmap-reader-memory-mb", 1024, Local)        \
  X(Int, int32_t, mipmapReaderCpuSeconds, setMipmapReaderCpuSeconds, "system/mipmap-reader-cpu-seconds", 60, Local)    \
  X(Int, int32_t, mipmapReaderWaitSeconds, setMipmapReaderWaitSeconds, "system/mipmap-reader-wait-seconds", 30, Local) \
  X(Int, int32_t, mipmapReaderUserSecondsPerMinute, setMipmapReaderUserSecondsPerMinute,                               \
    "system/mipmap-reader-user-seconds-per-minute", 60, Local)                                                         \
  /* mipmap service: the memory that level making may hold at once */                                                  \
  X(Int, int32_t, mipmapLevelMemoryMB, setMipmapLevelMemoryMB, "system/mipmap-level-memory-mb", 1024, Local)           \
  /* backup: the folder of pg_dump and psql (empty: found), and how long one of them may run */                        \
  X(Text, QString, postgreSQLToolsDir, setPostgreSQLToolsDir, "sql/tools-directory", QString(), Local)                 \
  X(Int, int32_t, backupToolSeconds, setBackupToolSeconds, "backup/tool-seconds", 120, Local)
