// reverse_proxy/core/Settings.cpp - parsing and publishing the reverse proxy's
// settings.
#include <reverse_proxy/core/Settings.hpp>

#include <reverse_proxy/core/RunContext.hpp>

#include <interop/Format.hpp>
#include <restapi_frontend/base/JsonText.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <variant>

namespace reverse_proxy
{
  namespace
  {
    // Deeper JSON is refused before the reader sees it.
    constexpr int settingsMaxDepth = 32;

    // Guards the gSettings pointer and also RedirectHost inside the record it points to. It is not
    // recursive: code that holds it must not call settingsSnapshot, redirectHost, publishSettings
    // or updateSettings.
    std::mutex gSettingsMutex;
    // Points to a mutable record so that updateSettings can write RedirectHost in place;
    // settingsSnapshot hands it out as a pointer to const.
    std::shared_ptr<reverseProxySettings> gSettings;

    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter because std::tolower is undefined for a negative char, which a non-ASCII
    // byte can be.
    bool settingsSameKey(std::string_view a, std::string_view b)
    {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }

    using FieldRef = std::variant<std::string reverseProxySettings::*, uint64_t reverseProxySettings::*,
                                  int64_t reverseProxySettings::*, bool reverseProxySettings::*>;

    // One row of the table that ties a JSON member name to a field. The alternative held by the
    // variant decides which JSON type setSettingsField accepts; the port flag is looked at for
    // uint64_t fields only.
    struct SettingsField
    {
      std::string_view member;
      FieldRef field;
      // Ports must fit a TCP port.
      bool port = false;
    };

    using S = reverseProxySettings;
    // A field without a row here cannot be set from JSON: parseCSettings skips its member as
    // unknown and the default stays.
    const SettingsField settingsFields[] = {
      {"Host", &S::BindAddress},
      {"Port", &S::Port, true},
      {"RedirectHost", &S::RedirectHost},
      {"SSLEnabled", &S::SSLEnabled},
      {"HTTPRedirectEnabled", &S::HTTPRedirectEnabled},
      {"HTTPRedirectPort", &S::HTTPRedirectPort, true},
      {"SslCertFile", &S::SslCertFile},
      {"SslKeyFile", &S::SslKeyFile},
      {"SslChainFile", &S::SslChainFile},
      {"TessaryServerHost", &S::TessaryServerHost},
      {"TessaryServerPort", &S::TessaryServerPort, true},
      {"RestapiHost", &S::RestapiHost},
      {"RestapiPort", &S::RestapiPort, true},
      {"DashboardURL", &S::DashboardURL},
      {"StaticPath", &S::StaticPath},
      {"SessionSecret", &S::SessionSecret},
      {"ApiBaseURL", &S::ApiBaseURL},
      {"ExternalURL", &S::ExternalURL},
      {"TessaryMediaURL", &S::TessaryMediaURL},
      {"SamlEnabled", &S::SamlEnabled},
      {"IdpTargetURL", &S::IdpTargetURL},
      {"SpEntityID", &S::SpEntityID},
      {"AcsURL", &S::AcsURL},
      {"BackendResponseHeaderTimeoutSec", &S::BackendResponseHeaderTimeoutSec},
      {"BackendRequestTimeoutSec", &S::BackendRequestTimeoutSec},
      {"InflightWarnThreshold", &S::InflightWarnThreshold},
      {"PeekTimeoutSec", &S::PeekTimeoutSec},
      {"HandshakeTimeoutSec", &S::HandshakeTimeoutSec},
      {"MaxPeekWaiting", &S::MaxPeekWaiting},
      {"MaxPeekWaitingPerAddress", &S::MaxPeekWaitingPerAddress},
      {"MaxConnectionsPerAddress", &S::MaxConnectionsPerAddress},
      {"NewConnectionsPerAddressPerSec", &S::NewConnectionsPerAddressPerSec},
      {"DescriptorReserve", &S::DescriptorReserve},
      {"ReadHeaderTimeoutSec", &S::ReadHeaderTimeoutSec},
      {"ReadHeaderTotalSec", &S::ReadHeaderTotalSec},
      {"IdleTimeoutSec", &S::IdleTimeoutSec},
      {"BodyReadTimeoutSec", &S::BodyReadTimeoutSec},
      {"BodyMinBytesPerSec", &S::BodyMinBytesPerSec},
      {"BodyMinRateGraceSec", &S::BodyMinRateGraceSec},
      {"BodyWithoutTokenTotalSec", &S::BodyWithoutTokenTotalSec},
      {"MaxRoomsPerConnection", &S::MaxRoomsPerConnection},
      {"SessionMaxEntries", &S::SessionMaxEntries},
    };

    // Sets one field from `value`; the refusal text when the type is wrong.
    std::expected<void, std::string> setSettingsField(reverseProxySettings& settings, const SettingsField& field,
                                                      std::string_view key, const nlohmann::json& value)
    {
      auto refuse = [&](std::string_view wanted) {
        return std::unexpected(interop::format("member %q must be %v", key, wanted));
      };
      if (auto text = std::get_if<std::string S::*>(&field.field))
      {
        if (!value.is_string())
          return refuse("a text");
        settings.*(*text) = value.get<std::string>();
      }
      else if (auto flag = std::get_if<bool S::*>(&field.field))
      {
        if (!value.is_boolean())
          return refuse("true or false");
        settings.*(*flag) = value.get<bool>();
      }
      else if (auto number = std::get_if<uint64_t S::*>(&field.field))
      {
        // The JSON library reports both signed and unsigned integers as number_integer, so a
        // negative value needs its own test: -1 would otherwise be converted to a huge unsigned
        // number. A number written as 80.0 is a float and is refused too.
        if (!value.is_number_integer() ||
            (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0))
          return refuse(field.port ? "a port number from 0 to 65535" : "an unsigned integer");
        const uint64_t n = value.get<uint64_t>();
        // 65535 passes and 65536 is refused; 0 is accepted here.
        if (field.port && n > 65535)
          return refuse("a port number from 0 to 65535");
        settings.*(*number) = n;
      }
      else if (auto signedNumber = std::get_if<int64_t S::*>(&field.field))
      {
        // An unsigned value above INT64_MAX would turn negative in the conversion below.
        // 9223372036854775808, for example, would become the lowest int64_t, and a negative value
        // has a meaning of its own in several fields.
        if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)))
          return refuse("an integer");
        settings.*(*signedNumber) = value.get<int64_t>();
      }
      return {};
    }

    // Zero and negative values both select the fallback, so a caller that gives negative values
    // another meaning has to test for them first, as bodyWithoutTokenTotal does. The limit is
    // 315,360,000 seconds, which still fits easily once converted to milliseconds.
    std::chrono::milliseconds secondsOr(int64_t seconds, int64_t fallback)
    {
      // Bounded, so that a huge value cannot overflow a deadline.
      constexpr int64_t maxSeconds = int64_t(10) * 365 * 24 * 3600;
      return std::chrono::seconds(seconds > 0 ? std::min(seconds, maxSeconds) : fallback);
    }
  }

  std::string reverseProxySettings::authApiBaseURL() const
  {
    if (!ApiBaseURL.empty())
      return ApiBaseURL;
    return interop::format("http://%v:%v", RestapiHost.empty() ? std::string("127.0.0.1") : RestapiHost, RestapiPort);
  }

  std::chrono::milliseconds reverseProxySettings::peekTimeout() const { return secondsOr(PeekTimeoutSec, 5); }

  std::chrono::milliseconds reverseProxySettings::handshakeTimeout() const
  {
    return secondsOr(HandshakeTimeoutSec, 10);
  }

  int64_t reverseProxySettings::maxPeekWaiting() const { return MaxPeekWaiting > 0 ? MaxPeekWaiting : 4096; }

  int64_t reverseProxySettings::maxPeekWaitingPerAddress() const
  {
    return MaxPeekWaitingPerAddress > 0 ? MaxPeekWaitingPerAddress : 64;
  }

  int64_t reverseProxySettings::maxConnectionsPerAddress() const
  {
    return MaxConnectionsPerAddress > 0 ? MaxConnectionsPerAddress : 512;
  }

  // Negative values collapse to 0, which leaves callers a single value that stands for "not set".
  int64_t reverseProxySettings::descriptorReserve() const { return DescriptorReserve > 0 ? DescriptorReserve : 0; }

  int64_t reverseProxySettings::newConnectionsPerAddressPerSec() const
  {
    // Bounded, so that the bucket's capacity cannot overflow.
    constexpr int64_t most = int64_t(1) << 40;
    // With the cap at 2^40, a burst of four seconds' worth is at most 2^42, far inside int64_t.
    return NewConnectionsPerAddressPerSec > 0 ? std::min(NewConnectionsPerAddressPerSec, most) : 512;
  }

  std::chrono::milliseconds reverseProxySettings::readHeaderTimeout() const
  {
    return secondsOr(ReadHeaderTimeoutSec, 30);
  }

  std::chrono::milliseconds reverseProxySettings::readHeaderTotal() const
  {
    // The total is raised to the wait for the next bytes when it would be shorter: with
    // ReadHeaderTimeoutSec at 90 and ReadHeaderTotalSec unset, the result is 90 s, not 60 s.
    return std::max(secondsOr(ReadHeaderTotalSec, 60), readHeaderTimeout());
  }

  std::chrono::milliseconds reverseProxySettings::idleTimeout() const { return secondsOr(IdleTimeoutSec, 120); }

  std::chrono::milliseconds reverseProxySettings::bodyReadTimeout() const { return secondsOr(BodyReadTimeoutSec, 60); }
  uint64_t reverseProxySettings::bodyMinBytesPerSec() const
  {
    // Tested before the cast below, which would make a negative number huge. The stored and
    // returned zeros differ in meaning: a stored 0 yields 240, a stored -1 yields 0.
    if (BodyMinBytesPerSec < 0)
      return 0;
    return BodyMinBytesPerSec == 0 ? 240 : uint64_t(std::min<int64_t>(BodyMinBytesPerSec, int64_t(1) << 40));
  }
  std::chrono::milliseconds reverseProxySettings::bodyMinRateGrace() const
  {
    return secondsOr(BodyMinRateGraceSec, 30);
  }
  std::optional<std::chrono::milliseconds> reverseProxySettings::bodyWithoutTokenTotal() const
  {
    // Has to come before secondsOr, which would turn a negative value into the 60 s fallback.
    if (BodyWithoutTokenTotalSec < 0)
      return std::nullopt;
    return secondsOr(BodyWithoutTokenTotalSec, 60);
  }
  int64_t reverseProxySettings::maxRoomsPerConnection() const
  {
    return MaxRoomsPerConnection > 0 ? MaxRoomsPerConnection : 32;
  }
  int64_t reverseProxySettings::sessionMaxEntries() const { return SessionMaxEntries > 0 ? SessionMaxEntries : 100000; }

  std::expected<reverseProxySettings, std::string> parseCSettings(std::string_view text)
  {
    if (!restapi_frontend::jsonDepthWithin(text, settingsMaxDepth))
      return std::unexpected(interop::format("the settings nest deeper than %v levels", settingsMaxDepth));
    nlohmann::json json;
    try
    {
      // Malformed text, including an empty one, makes parse throw; the catch turns that into the
      // returned error.
      json = nlohmann::json::parse(text);
    }
    catch (const std::exception& error)
    {
      return std::unexpected(std::string(error.what()));
    }
    // Without this test an array would be walked with its indexes as keys, match no field and pass
    // as a record of defaults.
    if (!json.is_object())
      return std::unexpected(std::string("the settings are not a JSON object"));

    // Starts from the defaults, not from the published record, so a member missing from the text
    // comes back as its default.
    reverseProxySettings settings;
    // Members come in sorted key order, not text order, and a later one overwrites an earlier one.
    // For {"port": 1, "Port": 2}, "Port" sorts first, so the field ends as 1.
    for (const auto& [key, value] : json.items())
    {
      if (value.is_null())
        continue;
      const auto field = std::find_if(std::begin(settingsFields), std::end(settingsFields),
                                      [&](const SettingsField& f) { return settingsSameKey(f.member, key); });
      // Unknown members are skipped before their type is looked at, so their values can have any
      // type.
      if (field == std::end(settingsFields))
        continue;
      // The first bad member ends the parse, and the partly filled record is dropped with it.
      if (auto set = setSettingsField(settings, *field, key, value); !set)
        return std::unexpected(set.error());
    }
    return settings;
  }

  SettingsPtr settingsSnapshot()
  {
    // The returned pointer shares ownership, so a snapshot keeps its record alive after
    // publishSettings replaces or clears it.
    std::lock_guard lock(gSettingsMutex);
    return gSettings;
  }

  std::string redirectHost()
  {
    // Returns a copy made under the lock; a reference could be overwritten by updateSettings once
    // the lock is released.
    std::lock_guard lock(gSettingsMutex);
    return gSettings ? gSettings->RedirectHost : std::string();
  }

  void publishSettings(SettingsPtr settings)
  {
    // The published record is a private copy, so that RedirectHost can be
    // replaced in it under the lock while snapshots read the other fields.
    std::lock_guard lock(gSettingsMutex);
    // Earlier snapshots keep pointing to the previous record, which later updates no longer touch.
    gSettings = settings ? std::make_shared<reverseProxySettings>(*settings) : nullptr;
  }

  void updateSettings(std::string_view text)
  {
    std::lock_guard lock(gSettingsMutex);
    if (!gSettings)
      return;
    // Parsing happens with the lock held, so the record checked above cannot be cleared or
    // replaced before RedirectHost is written. Readers of the settings wait meanwhile.
    auto parsed = parseCSettings(text);
    if (!parsed)
    {
      proxyLogger().logError("Can't parse settings. Error: %v", parsed.error());
      return;
    }
    // The whole text must be valid even though one field is used: a mistyped Port also blocks a
    // new RedirectHost. A text that omits RedirectHost parses it as empty and so clears the
    // current one.
    if (parsed->RedirectHost != gSettings->RedirectHost)
    {
      proxyLogger().logInfo("UpdateReverseProxySettings RedirectHost: %v", parsed->RedirectHost);
      // Written into the shared record, so the snapshots' other fields stay untouched and
      // redirectHost sees the new name at its next call.
      gSettings->RedirectHost = parsed->RedirectHost;
    }
  }
}
