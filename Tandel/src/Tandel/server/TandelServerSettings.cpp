// Tandel/server/TandelServerSettings.cpp - changing the configuration of a running
// engine server.
#include <Tandel/server/TandelServer.hpp>

#include <Tandel/server/TandelServerPrivate.hpp>
#include <Tandel/sync/ServerSyncLimits.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <optional>

namespace Tandel
{
  namespace
  {
    // Bit flags, one per kind of follow-up work, so that updateSettings can OR the groups of all
    // changed keys into one int. A new smtpPort and a new externalURL give 2 | 4 = 6. Each value
    // has to be a distinct non-zero bit, because a sum of 0 is read as "nothing changed".
    enum SettingsGroup
    {
      // Needs no work beyond what every successful update does.
      General = 1,
      // Has the mail settings validated before anything is saved, and the mail sender reset
      // afterwards.
      Mail = 2,
      // Resets the mail sender as well, but skips the mail validation.
      ExternalUrl = 4,
    };

    /// One key that may change while the server runs.
    struct LiveKey
    {
      /// True when `wanted` differs from `running`; then the value is set on
      /// every target.
      bool (*apply)(const Settings& running, const Settings& wanted, Settings* file, Settings& working);
      // The SettingsGroup bit added to the update's result when `apply` returns true.
      int group;
    };

    // For setters that take their argument by value. T is deduced from both the getter and the
    // setter, so the two must agree on the exact type; a setter taking `const T&` would make the
    // deduction conflict and goes through applyRef instead.
    template <typename T>
    bool applyValue(T (Settings::*get)() const, void (Settings::*set)(T), const Settings& running,
                    const Settings& wanted, Settings* file, Settings& working)
    {
      const T value = (wanted.*get)();
      // The comparison is with the running settings, not with the file. If the file already holds
      // another value for this key but the wanted one equals the running one, the file keeps its
      // own.
      if ((running.*get)() == value)
        return false;
      // `file` is null when the running settings have no file path; the change then lives in
      // memory only.
      if (file)
        (file->*set)(value);
      (working.*set)(value);
      return true;
    }

    // The counterpart of applyValue for setters that take a const reference, such as those of the
    // text settings; the comparison and the targets are the same.
    template <typename T>
    bool applyRef(T (Settings::*get)() const, void (Settings::*set)(const T&), const Settings& running,
                  const Settings& wanted, Settings* file, Settings& working)
    {
      const T value = (wanted.*get)();
      if ((running.*get)() == value)
        return false;
      if (file)
        (file->*set)(value);
      (working.*set)(value);
      return true;
    }

    /// A key without typed accessors, compared and set as text, where an
    /// absent key reads as the empty text (as its readers take it); a key
    /// that the wanted settings lack is left as it is (there is no removal).
    bool applyText(const QString& key, const Settings& running, const Settings& wanted, Settings* file,
                   Settings& working)
    {
      const QVariant wantedValue = wanted.value(key, QVariant());
      // An invalid QVariant means that the key is absent, which is different from a key present
      // with an empty text: the latter goes on and can blank a running value.
      if (!wantedValue.isValid())
        return false;
      const QString value = wantedValue.toString();
      // With the empty default, a key absent from the running settings equals a wanted empty text,
      // so that case counts as no change and writes nothing.
      if (running.value(key, QString()).toString() == value)
        return false;
      if (file)
        file->setValue(key, value);
      working.setValue(key, value);
      return true;
    }

// The lambda captures nothing, which lets it convert to the plain function pointer in LiveKey; the
// accessors are fixed in its body at compile time. The getter and setter are given as bare member
// names of Settings.
#define TANDEL_LIVE_VALUE(get, set, group)                                                                             \
  LiveKey                                                                                                              \
  {                                                                                                                    \
    [](const Settings& r, const Settings& w, Settings* f, Settings& k) {                                               \
      return applyValue(&Settings::get, &Settings::set, r, w, f, k);                                                   \
    },                                                                                                                 \
      group                                                                                                            \
  }
#define TANDEL_LIVE_REF(get, set, group)                                                                               \
  LiveKey                                                                                                              \
  {                                                                                                                    \
    [](const Settings& r, const Settings& w, Settings* f, Settings& k) {                                               \
      return applyRef(&Settings::get, &Settings::set, r, w, f, k);                                                     \
    },                                                                                                                 \
      group                                                                                                            \
  }

// `key` has to be a string literal, since QStringLiteral builds its data at compile time.
#define TANDEL_LIVE_TEXT(key, group)                                                                                   \
  LiveKey                                                                                                              \
  {                                                                                                                    \
    [](const Settings& r, const Settings& w, Settings* f, Settings& k) {                                               \
      return applyText(QStringLiteral(key), r, w, f, k);                                                               \
    },                                                                                                                 \
      group                                                                                                            \
  }

    /// In the order they are compared.
    const LiveKey s_liveKeys[] = {
      TANDEL_LIVE_REF(idpTargetUrl, setIdpTargetUrl, General),
      TANDEL_LIVE_VALUE(isPasswordAuthEnabled, setPasswordAuthEnabled, General),
      TANDEL_LIVE_VALUE(isPasswordSignUpEnabled, setPasswordSignUpEnabled, General),
      TANDEL_LIVE_VALUE(isSamlEnabled, setSamlEnabled, General),
      TANDEL_LIVE_VALUE(isSamlSignUpEnabled, setSamlSignUpEnabled, General),
      TANDEL_LIVE_VALUE(isQrCodeAuthEnabled, setQrCodeAuthEnabled, General),
      TANDEL_LIVE_REF(whiteListDomains, setWhiteListDomains, General),
      TANDEL_LIVE_VALUE(isAdminApprovalRequired, setRequireAdminApproval, General),
      TANDEL_LIVE_REF(spEntityId, setSpEntityId, General),
      TANDEL_LIVE_REF(idpEntityId, setIdpEntityId, General),
      TANDEL_LIVE_REF(idpCertFinderprint, setIdpCertFingerprint, General),
      TANDEL_LIVE_REF(samlNameIDFormat, setSamlNameIDFormat, General),
      TANDEL_LIVE_REF(serverName, setServerName, General),
      TANDEL_LIVE_VALUE(pwdMinLength, setPwdMinLength, General),
      TANDEL_LIVE_VALUE(pwdMinLowercase, setPwdMinLowercase, General),
      TANDEL_LIVE_VALUE(pwdMinUppercase, setPwdMinUppercase, General),
      TANDEL_LIVE_VALUE(pwdMinNumeric, setPwdMinNumeric, General),
      TANDEL_LIVE_VALUE(pwdMinSymbol, setPwdMinSymbol, General),
      TANDEL_LIVE_VALUE(pwdMaxRepeats, setPwdMaxRepeats, General),
      TANDEL_LIVE_VALUE(pwdMaxSequence, setPwdMaxSequence, General),
      TANDEL_LIVE_VALUE(pwdExcludeUsername, setPwdExcludeUsername, General),
      TANDEL_LIVE_VALUE(passwordHistoryCount, setPasswordHistoryCount, General),
      TANDEL_LIVE_VALUE(maxPasswordAge, setMaxPasswordAge, General),
      // The servers' defaults of the canvases' colour presets.
      TANDEL_LIVE_TEXT("canvas/default-pen-color-presets", General),
      TANDEL_LIVE_TEXT("canvas/default-note-background-color-presets", General),
      TANDEL_LIVE_REF(smtpHost, setSmtpHost, Mail),
      TANDEL_LIVE_VALUE(smtpPort, setSmtpPort, Mail),
      TANDEL_LIVE_REF(smtpUsername, setSmtpUsername, Mail),
      TANDEL_LIVE_REF(smtpPassword, setSmtpPassword, Mail),
      TANDEL_LIVE_VALUE(smtpSecurity, setSmtpSecurity, Mail),
      TANDEL_LIVE_VALUE(smtpAllowSelfSignedCertificates, setSmtpAllowSelfSignedCertificates, Mail),
      TANDEL_LIVE_REF(mailSenderAddress, setMailSenderAddress, Mail),
      TANDEL_LIVE_REF(mailSenderName, setMailSenderName, Mail),
      TANDEL_LIVE_REF(mailReplyToAddress, setMailReplyToAddress, Mail),
      TANDEL_LIVE_REF(mailReplyToName, setMailReplyToName, Mail),
      TANDEL_LIVE_REF(externalURL, setExternalURL, ExternalUrl),
      TANDEL_LIVE_VALUE(syncMaxValueBytes, setSyncMaxValueBytes, General),
      TANDEL_LIVE_VALUE(syncMaxVectorElements, setSyncMaxVectorElements, General),
      TANDEL_LIVE_VALUE(syncMaxTransactionActions, setSyncMaxTransactionActions, General),
    };

#undef TANDEL_LIVE_VALUE
#undef TANDEL_LIVE_TEXT
#undef TANDEL_LIVE_REF
  } // namespace

  // Works on copies until every step that can fail has passed: loading the file, validating the
  // mail settings and saving. An error from any of them leaves the running settings as they were,
  // and no signal or client update goes out. Keys outside s_liveKeys are ignored even when they
  // differ.
  std::expected<void, QString> TandelServer::updateSettings(const Settings& settings)
  {
    D* d = m_d.get();
    const QString path = d->settings.filePath();
    std::optional<Settings> fileSettings;
    if (!path.isEmpty())
    {
      // Read afresh, so that the later save starts from what is on disk now rather than from the
      // running values. A failed load ends the update even if no key would have changed.
      fileSettings = Settings::load(path);
      if (!fileSettings)
        return std::unexpected(QStringLiteral("Failed to load server configuration from disk"));
    }

    // Receives the changes while d->settings stays untouched as the side to compare with, so one
    // key's change can't affect the comparison of a later one.
    Settings working = d->settings;
    int changed = 0;
    for (const LiveKey& key : s_liveKeys)
    {
      if (key.apply(d->settings, settings, fileSettings ? &*fileSettings : nullptr, working))
        changed |= key.group;
    }

    // Validates the merged result, so a changed host is checked together with the unchanged port
    // and sender. A refusal also drops the General changes of the same call: the update is applied
    // whole or not at all.
    if (changed & Mail)
    {
      const auto valid = EmailSender::validateSettings(working);
      if (!valid)
        return valid;
    }
    // Nothing differs, so the save, the signal and the push to the clients are all skipped.
    if (!changed)
      return {};

    // The file gets only the changed keys, so that what someone else changed
    // in it meanwhile stays; the running settings never see such changes.
    if (fileSettings && !fileSettings->save(path))
      return std::unexpected(QStringLiteral("Failed to save server configuration to disk"));

    // Comes after the save, so that the server never runs with settings whose save has failed.
    d->settings = std::move(working);
    // Done for every change, whatever its group: the sync limits share the General bit with other
    // keys, so `changed` can't tell whether one of them was touched.
    ServerSyncLimits::apply(d->settings);
    // The mask is 2 | 4 = 6; a change of General keys alone gives 1 & 6 = 0 and leaves the mail
    // sender as it is.
    if (changed & (Mail | ExternalUrl))
      d->emailSender.reset(d->settings);
    Torvik::Trace::info("TandelServer::updateSettings # Settings updated");
    // Emitted once the new settings are in place, so directly connected slots that read them from
    // the server see the new values.
    emit settingsUpdated();
    distributeServerSettingsToClients();
    return {};
  }
} // namespace Tandel
