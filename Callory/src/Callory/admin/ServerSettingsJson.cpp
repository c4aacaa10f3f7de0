// Callory/admin/ServerSettingsJson.cpp - the JSON documents of the server
// configuration model: the administrator's document, the public document a
// sign-in page reads, and the update document an administrator sends, read
// member by member into a working copy of the settings.
//
// Every value comes from, or goes to, a typed getter or setter of
// Tandel::Settings, which owns the keys and their defaults. The SMTP password
// is only ever written: no document carries it.
#include <Callory/admin/ServerConfigModel.hpp>

#include <Tandel/base/Settings.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

#include <cmath>
#include <limits>
#include <optional>
#include <span>

namespace Callory
{
  namespace
  {
    constexpr const char* settingsJsonModule = "Callory";
    // The two canvas lists go through the generic value() and setValue() with these keys, each
    // stored as one comma-separated text. serializeAdminSettings reads and parseCanvasSettings
    // writes them, so both must keep using the same key and the same separator.
    const QString settingsPenPresetsKey = QStringLiteral("canvas/default-pen-color-presets");
    const QString settingsNotePresetsKey = QStringLiteral("canvas/default-note-background-color-presets");

    using SettingsParsed = std::expected<void, QString>;

    // The wrapping in std::unexpected is needed: the success side of SettingsParsed is void, so a
    // plain QString does not convert to a failure.
    SettingsParsed settingsFailure(const QString& text) { return std::unexpected(text); }

    // These checks look at the stored type and not at whether a conversion exists, because
    // QVariant converts freely: the number 5 would otherwise pass as the text "5".
    bool settingsIsText(const QVariant& value) { return value.userType() == QMetaType::QString; }
    bool settingsIsBoolean(const QVariant& value) { return value.userType() == QMetaType::Bool; }
    bool settingsIsObject(const QVariant& value) { return value.userType() == QMetaType::QVariantMap; }
    bool settingsIsArray(const QVariant& value) { return value.userType() == QMetaType::QVariantList; }
    // A JSON number can reach this code as a double or as an integer variant, depending on how the
    // document was converted, so the numeric kinds are accepted alike. Booleans are no numbers
    // here; the callers that accept them test for them separately.
    bool settingsIsNumber(const QVariant& value)
    {
      switch (value.userType())
      {
      case QMetaType::Double:
      case QMetaType::Float:
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
        return true;
      default:
        return false;
      }
    }

    /// A number rounded to the nearest integer, a text holding a decimal
    /// integer, or a boolean as 1 or 0, when it fits 32 bits; anything else
    /// (null, objects, arrays, other texts, numbers out of range) is none.
    std::optional<int32_t> settingsInteger(const QVariant& value)
    {
      if (settingsIsBoolean(value))
        return value.toBool() ? 1 : 0;
      if (settingsIsText(value))
      {
        bool ok = false;
        // The whole text must be a number that fits: "12" gives 12, while "", "12.5", "0x10" and
        // "3000000000" give none. A fraction is therefore refused as text although the number 12.5
        // is rounded.
        const int32_t number = value.toString().toInt(&ok, 10);
        return ok ? std::optional<int32_t>(number) : std::nullopt;
      }
      if (!settingsIsNumber(value))
        return std::nullopt;
      // Halves round away from zero: 2.5 becomes 3 and -0.5 becomes -1, while -0.4 becomes 0 and
      // so passes a later test for negative values.
      const double rounded = std::round(value.toDouble());
      // The range is tested on the double, since casting a value outside 32 bits would be
      // undefined behaviour. Both limits are exact as doubles: 2147483647.4 rounds down and
      // passes, 2147483647.5 rounds to 2147483648 and is refused. The finite test is needed for
      // NaN, for which both comparisons are false.
      if (!std::isfinite(rounded) || rounded < double(std::numeric_limits<int32_t>::min()) ||
          rounded > double(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
      return int32_t(rounded);
    }

    /// The loose truth of exclude_username: true, a number whose nearest
    /// integer is not 0, or a text other than "", "0" and "false" (in any
    /// case); everything else is false.
    bool settingsTruth(const QVariant& value)
    {
      if (settingsIsBoolean(value))
        return value.toBool();
      // So 0.4 counts as false, while 0.5 and -1 count as true.
      if (settingsIsNumber(value))
        return std::round(value.toDouble()) != 0.0;
      if (settingsIsText(value))
      {
        const QString text = value.toString();
        // Only these three texts are false, so "no", "off" and "0.0" count as true. "FALSE" is
        // false, because that comparison ignores case.
        return !text.isEmpty() && text != QLatin1String("0") &&
               text.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
      }
      // Reached for null, arrays and objects: a member present with such a value switches the rule
      // off instead of leaving it alone.
      return false;
    }

    /// A colour preset member as text: texts unchanged, numbers in decimal,
    /// booleans as "true"/"false", anything else empty.
    QString settingsPresetText(const QVariant& value)
    {
      if (settingsIsText(value) || settingsIsBoolean(value) || settingsIsNumber(value))
        return value.toString();
      // The entry is then an empty part of the joined text, which settingsPresetArray skips when
      // it reads the list back.
      return QString();
    }

    QJsonArray settingsPresetArray(const Tandel::Settings& settings, const QString& key)
    {
      QJsonArray array;
      // Skipping empty parts matters for an unset key: splitting an empty text would otherwise
      // give one empty entry instead of an empty array. A stored "#fff,,#000" is answered as two
      // entries.
      const QStringList parts = settings.value(key, QString()).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
      for (const QString& part : parts)
        array.append(part);
      return array;
    }

    QJsonArray settingsTextArray(const QStringList& texts)
    {
      QJsonArray array;
      for (const QString& text : texts)
        array.append(text);
      return array;
    }

    /// A text member: absent leaves the setting; another kind fails.
    template <typename Set>
    SettingsParsed settingsReadText(const VariantMap& map, const char* key, const char* failure, Set set)
    {
      // Looks for the key itself, so that absent and null stay apart: a null member is found here
      // and then fails the type check. Sending null neither keeps nor resets a setting.
      const auto it = map.constFind(QLatin1String(key));
      if (it == map.constEnd())
        return {};
      if (!settingsIsText(*it))
        return settingsFailure(QLatin1String(failure));
      set(it->toString());
      return {};
    }

    // Works like settingsReadText, for booleans. It is strict: 1, 0 and "true" are refused,
    // although settingsInteger and settingsTruth accept such mixed kinds for other members.
    template <typename Set>
    SettingsParsed settingsReadBoolean(const VariantMap& map, const char* key, const char* failure, Set set)
    {
      const auto it = map.constFind(QLatin1String(key));
      if (it == map.constEnd())
        return {};
      if (!settingsIsBoolean(*it))
        return settingsFailure(QLatin1String(failure));
      set(it->toBool());
      return {};
    }

    /// An integer member that may not be negative, with one text for "not an
    /// integer" and one for "negative".
    template <typename Set>
    SettingsParsed settingsReadUnsigned(const VariantMap& map, const char* key, const QString& notInteger,
                                        const QString& negative, Set set)
    {
      const auto it = map.constFind(QLatin1String(key));
      if (it == map.constEnd())
        return {};
      // Uses the tolerant reading, so 8, "8" and 7.6 all give 8, and true gives 1. The setter runs
      // only after both checks, so a refused member never reaches the settings.
      const std::optional<int32_t> number = settingsInteger(*it);
      if (!number)
        return settingsFailure(notInteger);
      // Zero is allowed. The test sees the rounded number, so -0.4 is taken as 0 while -1 gets the
      // text for negative values.
      if (*number < 0)
        return settingsFailure(negative);
      set(*number);
      return {};
    }

    /// A password rule: "<key> is not integer" / "<key> is not unsigned integer".
    template <typename Set>
    SettingsParsed settingsReadRule(const VariantMap& map, const char* key, Set set)
    {
      // The key doubles as the start of both texts: "abc" for min_length gives "min_length is not
      // integer", and -1 gives "min_length is not unsigned integer".
      const QString name = QLatin1String(key);
      return settingsReadUnsigned(map, key, name + QLatin1String(" is not integer"),
                                  name + QLatin1String(" is not unsigned integer"), set);
    }

    /// A member name of the update document; `members` are the names read
    /// inside it when it is an object.
    struct KnownMember
    {
      // Makes a leaf: the count stays 0, which tells firstUnknownMember not to look inside. Being
      // implicit, it lets the tables below list a member as just {"enabled"}.
      constexpr KnownMember(const char* name_) : name(name_) {}
      // Takes the length from the array's type, so it follows the table when names are added. Only
      // a pointer is kept: the inner table must outlive this entry and must be defined before the
      // table that names it.
      template <size_t N>
      constexpr KnownMember(const char* name_, const KnownMember (&members_)[N])
        : name(name_), members(members_), count(N)
      {
      }

      // Empty for a leaf, which is what ends the recursion in knownPaths.
      [[nodiscard]] std::span<const KnownMember> inner() const { return {members, count}; }

      const char* name;
      const KnownMember* members = nullptr;
      size_t count = 0;
    };

    // These tables and the parse functions must be changed together. A name that is read there but
    // missing here gets the whole update refused as an unknown key; a name listed here but read
    // nowhere is accepted and has no effect.
    const KnownMember knownSamlMembers[] = {
      {"acs_url"},        {"enabled"},        {"idp_cert_finger_print"}, {"idp_entity_id"},
      {"idp_target_url"}, {"name_id_format"}, {"sign_up_enabled"},       {"sp_entity_id"},
    };
    // The order of the names does not affect which ones are accepted. It only decides which of two
    // equally near names nearestKnownPath suggests.
    const KnownMember knownPasswordMembers[] = {
      {"enabled"},      {"exclude_username"}, {"max_password_age"},       {"max_repeats"},
      {"max_sequence"}, {"min_length"},       {"min_lowercase"},          {"min_numeric"},
      {"min_symbol"},   {"min_uppercase"},    {"password_history_count"}, {"sign_up_enabled"},
    };
    const KnownMember knownQrCodeMembers[] = {{"enabled"}};
    const KnownMember knownAuthenticationMembers[] = {
      {"domain_allow_list"},      {"password", knownPasswordMembers}, {"qr_code", knownQrCodeMembers},
      {"require_admin_approval"}, {"saml", knownSamlMembers},
    };
    // Includes smtp_password, which an update may set although serializeAdminSettings leaves it
    // out of the answer.
    const KnownMember knownEmailMembers[] = {
      {"mail_reply_to_address"},
      {"mail_reply_to_name"},
      {"mail_sender_address"},
      {"mail_sender_name"},
      {"smtp_allow_self_signed_certificates"},
      {"smtp_host"},
      {"smtp_password"},
      {"smtp_port"},
      {"smtp_security"},
      {"smtp_username"},
    };
    const KnownMember knownCanvasMembers[] = {
      {"default_note_background_color_presets"},
      {"default_pen_color_presets"},
    };
    /// Every name the update document may hold: the members read into the
    /// settings, the administrator's read-only `access` (so that the document
    /// as answered can be sent back) and the request's `action`.
    const KnownMember knownTopMembers[] = {
      {"access"},
      {"action"},
      {"authentication", knownAuthenticationMembers},
      {"canvas", knownCanvasMembers},
      {"email", knownEmailMembers},
      {"external_url"},
      {"server_name"},
    };

    // Avoids a leading dot at the top level: an empty prefix with "email" gives "email", and the
    // prefix "email" with "smtp_host" gives "email.smtp_host".
    QString memberPath(const QString& prefix, const QString& name)
    {
      return prefix.isEmpty() ? name : prefix + QLatin1Char('.') + name;
    }

    // Matches exactly and with case, so "Enabled" is unknown. The result points into the table and
    // is null when the name is not listed.
    const KnownMember* knownMember(std::span<const KnownMember> known, const QString& name)
    {
      for (const KnownMember& member : known)
      {
        if (name == QLatin1String(member.name))
          return &member;
      }
      return nullptr;
    }

    /// The path ("authentication.saml.enabled") of every known member.
    void knownPaths(std::span<const KnownMember> known, const QString& prefix, QStringList& paths)
    {
      for (const KnownMember& member : known)
      {
        const QString path = memberPath(prefix, QLatin1String(member.name));
        // An object's own path is added before those of its members. nearestKnownPath settles ties
        // by this order.
        paths.append(path);
        knownPaths(member.inner(), path, paths);
      }
    }

    /// The path of the first member of `map` (in key order, inner objects
    /// first) that `known` does not name; none when every name is known. The
    /// depth is that of the table, whatever the document nests.
    std::optional<QString> firstUnknownMember(const VariantMap& map, std::span<const KnownMember> known,
                                              const QString& prefix)
    {
      // The map is walked in key order, not in the order the client wrote, so the same document
      // gets the same answer. With {"zzz": 1, "email": {"smtp_hots": "x"}} the report is
      // "email.smtp_hots", because "email" comes first and is searched before the walk moves on.
      for (auto it = map.cbegin(); it != map.cend(); ++it)
      {
        const QString path = memberPath(prefix, it.key());
        const KnownMember* member = knownMember(known, it.key());
        if (!member)
          return path;
        // A member of another kind than an object is the type check's to refuse.
        if (member->count == 0 || !settingsIsObject(*it))
          continue;
        if (std::optional<QString> inner = firstUnknownMember(it->toMap(), member->inner(), path))
          return inner;
      }
      return std::nullopt;
    }

    /// The known path nearest to `path`, apart from the objects it sits in
    /// (they are known already); the first in the table's order on a tie.
    QString nearestKnownPath(const QString& path)
    {
      QStringList paths;
      // Collected anew for each call, which happens only when a document is being refused.
      knownPaths(knownTopMembers, QString(), paths);
      QString best;
      int bestDistance = 0;
      for (const QString& candidate : paths)
      {
        // Without this, "email.x" would be answered with "email", just two characters away,
        // although the client already has that object right.
        if (path.startsWith(candidate + QLatin1Char('.')))
          continue;
        const int distance = Torvik::StringUtils::editDistance(path, candidate);
        // The first candidate is taken whatever its distance, so there is a suggestion even for a
        // name that resembles nothing. The strict comparison keeps the earlier candidate on a tie.
        if (best.isEmpty() || distance < bestDistance)
        {
          best = candidate;
          bestDistance = distance;
        }
      }
      return best;
    }

    /// Refuses a document that holds a member no part of the update reads: a
    /// mistyped name would otherwise be dropped without a word.
    SettingsParsed settingsCheckNames(const VariantMap& parameters)
    {
      // Looks at names only; values are checked later by the member readers. For "server_nam" the
      // client reads: unknown key 'server_nam' (the nearest known key is 'server_name').
      const std::optional<QString> unknown = firstUnknownMember(parameters, knownTopMembers, QString());
      if (!unknown)
        return {};
      // Both markers are filled by one arg() call, because the unknown key is the client's own
      // text: a "%2" inside it must not be taken for the second marker.
      return settingsFailure(
        QStringLiteral("unknown key '%1' (the nearest known key is '%2')").arg(*unknown, nearestKnownPath(*unknown)));
    }

    /// Logs a refused section's text before it is returned.
    SettingsParsed settingsLoggedSection(SettingsParsed parsed)
    {
      // Hands the result on unchanged, success or failure. The text is printed through "%s", so a
      // percent sign in it is not read as a format.
      if (!parsed)
        Torvik::Trace::trace(settingsJsonModule, Torvik::Trace::ERROR, "%s", parsed.error().toUtf8().constData());
      return parsed;
    }
  } // namespace

  // Used by both documents. A member added here is therefore also answered to users who are not
  // administrators.
  QJsonObject ServerConfigModel::serializeSamlSettings(const Tandel::Settings& settings)
  {
    return QJsonObject{
      {QStringLiteral("enabled"), settings.isSamlEnabled()},
      {QStringLiteral("sign_up_enabled"), settings.isSamlSignUpEnabled()},
      {QStringLiteral("idp_target_url"), settings.idpTargetUrl()},
      {QStringLiteral("idp_cert_finger_print"), settings.idpCertFinderprint()},
      {QStringLiteral("sp_entity_id"), settings.spEntityId()},
      {QStringLiteral("idp_entity_id"), settings.idpEntityId()},
      {QStringLiteral("acs_url"), settings.acsUrl()},
      {QStringLiteral("name_id_format"), settings.samlNameIDFormat()},
    };
  }

  // withHistory is true only for the administrator's document. The rules a new password must meet
  // go to both, as a sign-in page can show them; the history count and the maximum age do not.
  QJsonObject ServerConfigModel::serializePasswordSettings(const Tandel::Settings& settings, bool withHistory)
  {
    QJsonObject password{
      {QStringLiteral("enabled"), settings.isPasswordAuthEnabled()},
      {QStringLiteral("sign_up_enabled"), settings.isPasswordSignUpEnabled()},
      {QStringLiteral("min_length"), settings.pwdMinLength()},
      {QStringLiteral("min_lowercase"), settings.pwdMinLowercase()},
      {QStringLiteral("min_uppercase"), settings.pwdMinUppercase()},
      {QStringLiteral("min_numeric"), settings.pwdMinNumeric()},
      {QStringLiteral("min_symbol"), settings.pwdMinSymbol()},
      {QStringLiteral("max_repeats"), settings.pwdMaxRepeats()},
      {QStringLiteral("max_sequence"), settings.pwdMaxSequence()},
      {QStringLiteral("exclude_username"), settings.pwdExcludeUsername()},
    };
    if (withHistory)
    {
      password.insert(QStringLiteral("password_history_count"), settings.passwordHistoryCount());
      password.insert(QStringLiteral("max_password_age"), settings.maxPasswordAge());
    }
    return password;
  }

  // An object with one member rather than a bare boolean, matching the shape that
  // parseAuthenticationSettings expects for qr_code.
  QJsonObject ServerConfigModel::serializeQrCodeSettings(const Tandel::Settings& settings)
  {
    return QJsonObject{{QStringLiteral("enabled"), settings.isQrCodeAuthEnabled()}};
  }

  // The member names must stay in step with knownTopMembers and its inner tables. A member
  // answered here but not listed there would get this same document refused when a client sends it
  // back.
  QJsonObject ServerConfigModel::serializeAdminSettings(const Tandel::Settings& settings)
  {
    const QString path = settings.filePath();
    // Settings without a file path count as writable, and looksWritable is not asked. The result
    // is only reported as "rw" or "ro": an update may carry "access", but parseSettings does not
    // act on it.
    const bool writable = path.isEmpty() || Tandel::Settings::looksWritable(path);
    const QJsonObject authentication{
      {QStringLiteral("saml"), serializeSamlSettings(settings)},
      {QStringLiteral("domain_allow_list"), settingsTextArray(settings.whiteListDomains())},
      {QStringLiteral("require_admin_approval"), settings.isAdminApprovalRequired()},
      {QStringLiteral("qr_code"), serializeQrCodeSettings(settings)},
      {QStringLiteral("password"), serializePasswordSettings(settings, true)},
    };
    // No smtp_password: the password can be set, never read back.
    const QJsonObject email{
      {QStringLiteral("smtp_host"), settings.smtpHost()},
      {QStringLiteral("smtp_port"), settings.smtpPort()},
      {QStringLiteral("smtp_username"), settings.smtpUsername()},
      {QStringLiteral("smtp_security"), Tandel::Settings::smtpSecurityToString(settings.smtpSecurity())},
      {QStringLiteral("smtp_allow_self_signed_certificates"), settings.smtpAllowSelfSignedCertificates()},
      {QStringLiteral("mail_reply_to_name"), settings.mailReplyToName()},
      {QStringLiteral("mail_reply_to_address"), settings.mailReplyToAddress()},
      {QStringLiteral("mail_sender_address"), settings.mailSenderAddress()},
      {QStringLiteral("mail_sender_name"), settings.mailSenderName()},
    };
    // The stored comma-separated texts are answered as arrays, the form parseCanvasSettings takes.
    const QJsonObject canvas{
      {QStringLiteral("default_pen_color_presets"), settingsPresetArray(settings, settingsPenPresetsKey)},
      {QStringLiteral("default_note_background_color_presets"), settingsPresetArray(settings, settingsNotePresetsKey)},
    };
    return QJsonObject{
      {QStringLiteral("access"), writable ? QStringLiteral("rw") : QStringLiteral("ro")},
      {QStringLiteral("external_url"), settings.externalURL().toString()},
      {QStringLiteral("server_name"), settings.serverName()},
      {QStringLiteral("authentication"), authentication},
      {QStringLiteral("email"), email},
      {QStringLiteral("canvas"), canvas},
    };
  }

  // Built member by member instead of by removing parts of the administrator's document, so a
  // setting added only there does not turn up here. The shared saml, password and qr_code builders
  // are the exception to keep in mind.
  QJsonObject ServerConfigModel::serializeGuestSettings(const Tandel::Settings& settings)
  {
    const QJsonObject authentication{
      {QStringLiteral("saml"), serializeSamlSettings(settings)},
      {QStringLiteral("password"), serializePasswordSettings(settings, false)},
      {QStringLiteral("qr_code"), serializeQrCodeSettings(settings)},
    };
    return QJsonObject{
      {QStringLiteral("external_url"), settings.externalURL().toString()},
      {QStringLiteral("server_name"), settings.serverName()},
      {QStringLiteral("authentication"), authentication},
    };
  }

  std::expected<void, QString> ServerConfigModel::parseSettings(const VariantMap& parameters,
                                                                Tandel::Settings& settings)
  {
    // The names of the whole document are checked before any value is applied, so a mistyped name
    // in the last section is reported ahead of a bad value in the first.
    if (auto named = settingsCheckNames(parameters); !named)
      return named;
    if (const auto it = parameters.constFind(QStringLiteral("external_url")); it != parameters.constEnd())
    {
      if (!settingsIsText(*it))
        return settingsFailure(QStringLiteral("external_url is not a string"));
      const QUrl url = QUrl::fromUserInput(it->toString());
      if (!url.isValid())
      {
        Torvik::Trace::trace(settingsJsonModule, Torvik::Trace::ERROR, "external_url is not a valid url");
        return settingsFailure(QStringLiteral("external_url is not a valid url"));
      }
      // Must come before the sections: the acs_url check in parseAuthenticationSettings compares
      // with a value that can follow the external URL, and it has to see the one from this
      // document.
      settings.setExternalURL(url);
    }
    if (auto parsed = settingsReadText(parameters, "server_name", "server_name is not a string",
                                       [&](const QString& name) { settings.setServerName(name); });
        !parsed)
      return parsed;

    // Declared inside the member function, where the private parse functions can be named, so the
    // table below can hold pointers to them.
    struct Section
    {
      const char* key;
      const char* failure;
      SettingsParsed (*parse)(const VariantMap&, Tandel::Settings&);
    };
    // The order of this table is the order of applying and of reporting: when both authentication
    // and email hold a bad value, the client hears only about authentication.
    const Section sections[] = {
      {"authentication", "authentication JSON field is not an object", &parseAuthenticationSettings},
      {"email", "email JSON field is not an object", &parseEmailSettings},
      {"canvas", "canvas JSON field is not an object", &parseCanvasSettings},
    };
    for (const Section& section : sections)
    {
      const auto it = parameters.constFind(QLatin1String(section.key));
      // An absent section leaves its settings as they are, so a client may send just the members
      // it wants to change.
      if (it == parameters.constEnd())
        continue;
      if (!settingsIsObject(*it))
        return settingsLoggedSection(settingsFailure(QLatin1String(section.failure)));
      // Stops at the first failing section. Earlier sections have already changed `settings` by
      // then, which is harmless only because the caller drops that copy.
      if (auto parsed = settingsLoggedSection(section.parse(it->toMap(), settings)); !parsed)
        return parsed;
    }
    return {};
  }

  std::expected<void, QString> ServerConfigModel::parseAuthenticationSettings(const VariantMap& authentication,
                                                                              Tandel::Settings& settings)
  {
    using S = Tandel::Settings;
    if (const auto it = authentication.constFind(QStringLiteral("saml")); it != authentication.constEnd())
    {
      if (!settingsIsObject(*it))
        return settingsFailure(QStringLiteral("saml JSON is not an object"));
      const VariantMap saml = it->toMap();
      // `parsed` carries the first failure through the reads that follow. Each one runs only while
      // there is none, since assigning its result would otherwise replace the failure with a
      // success.
      SettingsParsed parsed = settingsReadBoolean(saml, "enabled", "saml enabled is not a boolean",
                                                  [&](bool on) { settings.setSamlEnabled(on); });
      if (parsed)
        parsed = settingsReadBoolean(saml, "sign_up_enabled", "saml sign_up_enabled is not a boolean",
                                     [&](bool on) { settings.setSamlSignUpEnabled(on); });
      if (parsed)
        parsed = settingsReadText(saml, "idp_target_url", "saml idp_target_url is not a string",
                                  [&](const QString& text) { settings.setIdpTargetUrl(text); });
      if (parsed)
        parsed = settingsReadText(saml, "idp_cert_finger_print", "saml idp_cert_finger_print is not a string",
                                  [&](const QString& text) { settings.setIdpCertFingerprint(text); });
      if (parsed)
        parsed = settingsReadText(saml, "sp_entity_id", "saml sp_entity_id is not a string",
                                  [&](const QString& text) { settings.setSpEntityId(text); });
      if (parsed)
        parsed = settingsReadText(saml, "idp_entity_id", "saml idp_entity_id is not a string",
                                  [&](const QString& text) { settings.setIdpEntityId(text); });
      // Leaves here so that a failure from the chain above is returned before acs_url is compared
      // and could put another text in its place.
      if (!parsed)
        return parsed;
      // Read only: it follows the external URL unless configured in the
      // file, so it is compared with what the working copy derives now.
      if (const auto acs = saml.constFind(QStringLiteral("acs_url"));
          acs != saml.constEnd() && acs->toString() != settings.acsUrl())
        return settingsFailure(QStringLiteral("saml acs_url is read only"));
      if (auto format = settingsReadText(saml, "name_id_format", "saml name_id_format is not a string",
                                         [&](const QString& text) { settings.setSamlNameIDFormat(text); });
          !format)
        return format;
    }

    if (const auto it = authentication.constFind(QStringLiteral("password")); it != authentication.constEnd())
    {
      if (!settingsIsObject(*it))
        return settingsFailure(QStringLiteral("password JSON is not an object"));
      const VariantMap password = it->toMap();
      SettingsParsed parsed = settingsReadBoolean(password, "enabled", "password enabled is not a boolean",
                                                  [&](bool on) { settings.setPasswordAuthEnabled(on); });
      if (parsed)
        parsed = settingsReadBoolean(password, "sign_up_enabled", "password sign_up_enabled is not a boolean",
                                     [&](bool on) { settings.setPasswordSignUpEnabled(on); });
      // Pairs a member name with the setter it feeds, so that the seven integer rules share one
      // loop. A further rule needs a row here, a name in knownPasswordMembers and a line in
      // serializePasswordSettings.
      struct Rule
      {
        const char* key;
        void (S::*set)(int32_t);
      };
      const Rule rules[] = {
        {"min_length", &S::setPwdMinLength},       {"min_lowercase", &S::setPwdMinLowercase},
        {"min_uppercase", &S::setPwdMinUppercase}, {"min_numeric", &S::setPwdMinNumeric},
        {"min_symbol", &S::setPwdMinSymbol},       {"max_repeats", &S::setPwdMaxRepeats},
        {"max_sequence", &S::setPwdMaxSequence},
      };
      for (const Rule& rule : rules)
      {
        // Also covers a failure of the two boolean reads above: without this test the next
        // assignment would overwrite it and the bad member would go unreported.
        if (!parsed)
          break;
        parsed = settingsReadRule(password, rule.key, [&](int32_t value) { (settings.*rule.set)(value); });
      }
      if (!parsed)
        return parsed;
      // Has no failure text, because settingsTruth gives an answer for any kind of value. Once the
      // member is present the rule is set, and null sets it to false.
      if (const auto exclude = password.constFind(QStringLiteral("exclude_username")); exclude != password.constEnd())
        settings.setPwdExcludeUsername(settingsTruth(*exclude));
      // Passed for both cases, so a text such as "abc" and a negative number get the same answer,
      // unlike the rules read through settingsReadRule.
      const QString history = QStringLiteral("password_history_count is not unsigned integer");
      parsed = settingsReadUnsigned(password, "password_history_count", history, history,
                                    [&](int32_t value) { settings.setPasswordHistoryCount(value); });
      if (!parsed)
        return parsed;
      const QString age = QStringLiteral("max_password_age is not unsigned integer");
      parsed = settingsReadUnsigned(password, "max_password_age", age, age,
                                    [&](int32_t value) { settings.setMaxPasswordAge(value); });
      if (!parsed)
        return parsed;
    }

    if (const auto it = authentication.constFind(QStringLiteral("domain_allow_list")); it != authentication.constEnd())
    {
      if (!settingsIsArray(*it))
        return settingsFailure(QStringLiteral("domain_allow_list JSON is not an array"));
      // Gathered first and set only after the last member has passed. The new list replaces the
      // stored one instead of adding to it, so an empty array clears it.
      QStringList domains;
      for (const QVariant& member : it->toList())
      {
        if (!settingsIsText(member))
          return settingsFailure(QStringLiteral("domain_allow_list member is not a string"));
        domains.append(member.toString());
      }
      settings.setWhiteListDomains(domains);
    }

    if (auto parsed =
          settingsReadBoolean(authentication, "require_admin_approval", "require_admin_approval is not a boolean",
                              [&](bool on) { settings.setRequireAdminApproval(on); });
        !parsed)
      return parsed;

    if (const auto it = authentication.constFind(QStringLiteral("qr_code")); it != authentication.constEnd())
    {
      if (!settingsIsObject(*it))
        return settingsFailure(QStringLiteral("qr_code is not an object"));
      // The temporary map lives until the call ends, which is long enough: the reader calls the
      // setter before it returns and keeps no reference to the map.
      if (auto parsed = settingsReadBoolean(it->toMap(), "enabled", "qr_code enabled is not a boolean",
                                            [&](bool on) { settings.setQrCodeAuthEnabled(on); });
          !parsed)
        return parsed;
    }
    return {};
  }

  std::expected<void, QString> ServerConfigModel::parseEmailSettings(const VariantMap& email,
                                                                     Tandel::Settings& settings)
  {
    SettingsParsed parsed = settingsReadText(email, "smtp_host", "email smtp_host is not a string",
                                             [&](const QString& text) { settings.setSmtpHost(text); });
    // Returns before the port is read, because that step does not test `parsed`, and the
    // assignment after it would lose a failure of smtp_host.
    if (!parsed)
      return parsed;
    if (const auto it = email.constFind(QStringLiteral("smtp_port")); it != email.constEnd())
    {
      // No range check: the engine's mail check and the SMTP client see the port.
      const std::optional<int32_t> port = settingsInteger(*it);
      // The tolerant reading applies here too: 587 and "587" are both accepted, "587/tls" is not.
      // settingsReadUnsigned is not used, so a negative number is not refused at this point.
      if (!port)
        return settingsFailure(QStringLiteral("email smtp_port is not an integer"));
      settings.setSmtpPort(*port);
    }
    parsed = settingsReadText(email, "smtp_username", "email smtp_username is not a string",
                              [&](const QString& text) { settings.setSmtpUsername(text); });
    // An absent member keeps the stored password, while an empty text is a text and goes to the
    // setter. As the answered document has no smtp_password, sending it back leaves the password
    // as it was.
    if (parsed)
      parsed = settingsReadText(email, "smtp_password", "email smtp_password is not a string",
                                [&](const QString& text) { settings.setSmtpPassword(text); });
    if (parsed)
      parsed =
        settingsReadText(email, "smtp_security", "email smtp_security is not a string", [&](const QString& text) {
          // Only the type is checked here. What a text that names no known mode turns into is
          // decided by smtpSecurityFromString, and this section reports no failure for it.
          settings.setSmtpSecurity(Tandel::Settings::smtpSecurityFromString(text));
        });
    if (parsed)
      parsed = settingsReadBoolean(email, "smtp_allow_self_signed_certificates",
                                   "email smtp_allow_self_signed_certificates is not a boolean",
                                   [&](bool on) { settings.setSmtpAllowSelfSignedCertificates(on); });
    if (parsed)
      parsed = settingsReadText(email, "mail_reply_to_name", "email mail_reply_to_name is not a string",
                                [&](const QString& text) { settings.setMailReplyToName(text); });
    if (parsed)
      parsed = settingsReadText(email, "mail_reply_to_address", "email mail_reply_to_address is not a string",
                                [&](const QString& text) { settings.setMailReplyToAddress(text); });
    if (parsed)
      parsed = settingsReadText(email, "mail_sender_address", "email mail_sender_address is not a string",
                                [&](const QString& text) { settings.setMailSenderAddress(text); });
    if (parsed)
      parsed = settingsReadText(email, "mail_sender_name", "email mail_sender_name is not a string",
                                [&](const QString& text) { settings.setMailSenderName(text); });
    // Either the first failure since smtp_username or the success of the last read; failures of
    // the host and the port have returned earlier.
    return parsed;
  }

  std::expected<void, QString> ServerConfigModel::parseCanvasSettings(const VariantMap& canvas,
                                                                      Tandel::Settings& settings)
  {
    // Links each JSON member to the settings key it is stored under. The key is held as a pointer
    // to the constant at the top, which outlives this table.
    const std::pair<const char*, const QString*> presets[] = {
      {"default_pen_color_presets", &settingsPenPresetsKey},
      {"default_note_background_color_presets", &settingsNotePresetsKey},
    };
    for (const auto& [member, key] : presets)
    {
      const auto it = canvas.constFind(QLatin1String(member));
      if (it == canvas.constEnd())
        continue;
      if (!settingsIsArray(*it))
        return settingsFailure(QStringLiteral("canvas %1 is not an array").arg(QLatin1String(member)));
      QStringList texts;
      // Never fails on a member: ["#ff0000", 7, null] becomes the texts "#ff0000", "7" and "".
      // They are stored as "#ff0000,7," and answered later as the two entries "#ff0000" and "7".
      for (const QVariant& value : it->toList())
        texts.append(settingsPresetText(value));
      // Replaces the whole stored list. An empty array stores an empty text, which
      // settingsPresetArray turns back into an empty array.
      settings.setValue(*key, texts.join(QLatin1Char(',')));
    }
    return {};
  }
} // namespace Callory
