// ZorvTessaryServerLib/TessaryServer.hpp - one server run from one configuration
// file: the single-instance lock, the configuration checks, the log file and
// the main-thread timer around the server core.
//
// The lock file is "<temporary folder>/.zorv-tessary-<SHA-224 of the
// configuration file's absolute path, 56 lower-case hex digits>.lock", taken
// by the constructor without waiting and held until destruction (the base
// runtime's lock file: not following links, created owner-only, refusing a
// planted link or another user's file). Everything runs on the thread that
// constructed the object.
#pragma once

#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <memory>

class QByteArray;
class QFileInfo;
class QString;
class QVariant;

namespace TessaryServer
{
  class TessaryServer : public TessaryServerCore
  {
    Q_OBJECT

  public:
    /// Takes the lock of `configFile`; when another holder has it the object
    /// is still made and `isLocked()` is false.
    explicit TessaryServer(const QFileInfo& configFile);
    /// Stops the timer, lets go of the scheduler and the lock.
    ~TessaryServer() override;

    /// True while this object holds the configuration file's lock.
    [[nodiscard]] bool isLocked() const;
    /// Checks the configuration file and the lock, loads the settings, makes
    /// or reuses the self-signed certificate when TLS is on without
    /// certificate files, checks the settings and runs the core's `init`.
    /// False (one ERROR line says why) when any of that fails.
    bool init() override;
    /// Starts the main-thread timer, the node queue timer and the core.
    bool start() override;
    /// Stops both timers and the core, then runs the main-thread executor
    /// until its queue is empty.
    void stop() override;

    // Configuration checks, on the core's settings (nothing writes the file).

    /// Superseded and removed keys, the storage choice, the public port's
    /// rules and the certificate files. True when the configuration may be
    /// used.
    bool verifySettings();
    /// An old key may stay only with the value now in force under the new key.
    bool verifyDeprecatedSetting(const QString& oldKey, const QString& newKey, const QVariant& current) const;
    /// An old key's value moves to the new key when that one is not set.
    bool fixDeprecatedSetting(const QString& oldKey, const QString& newKey);
    /// Both certificate files are configured, exist, and the key file holds
    /// a PEM private key.
    bool verifyCertFiles() const;
    /// The three certificate settings and the configuration file they came from.
    void logConfiguredCertificateSettings() const;
    /// Subject, alternative names and expiry of the served certificate; an
    /// expired one is an error, one that expires within 30 days a warning.
    void logSslCertificateInfo() const;

    /// "26.09.5 [<hash>], (build number <n>, <date> <time>)".
    [[nodiscard]] static QByteArray versionString();
    /// "26.09.5".
    [[nodiscard]] static QByteArray tessaryVersion();
    /// The short commit hash of the build.
    [[nodiscard]] static QByteArray tessaryGitHash();
    /// "<program data>/Vornell/tessary/zorv-tessary-server.ini".
    [[nodiscard]] static QString defaultConfigFilename();
    /// The path of the single-instance lock of `configFile`.
    [[nodiscard]] static QString lockFilePath(const QFileInfo& configFile);
    /// Starts logging, to the day's log file of `appName` unless
    /// "system/log-path" is empty; false when the log folder cannot be made
    /// (logging then goes to the standard outputs).
    static bool initLogging(const QFileInfo& configFile, const QString& appName, bool alsoToConsole);
    /// "<log folder>/<appName>-<yyyy-MM-dd>.log"; empty when "system/log-path" is empty.
    [[nodiscard]] static QFileInfo logFile(const QFileInfo& configFile, const QString& appName);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace TessaryServer
