// reverse_proxy/core/Settings.hpp - the reverse proxy's settings record and the
// process-wide snapshot of it.
//
// parseCSettings builds a record from the settings JSON text of
// StartReverseProxy and UpdateReverseProxySettings: each member sets the
// field of the same name, matched without regard to letter case (the member
// "Host" sets BindAddress); unknown members are ignored; null leaves a field
// at its default; a value of the wrong type makes the whole text invalid.
//
// A published record never changes, except RedirectHost, which
// UpdateReverseProxySettings may replace during a run: read it only through
// redirectHost(), under the settings lock. Every other field is read from a
// snapshot without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  struct reverseProxySettings
  {
    /// "Host": the address of the public port and the redirect port.
    std::string BindAddress = "0.0.0.0";
    /// The public port; 0 binds a port the system chooses.
    uint64_t Port = 4242;
    /// Host name of HTTPS redirects when the request names none; the only
    /// field an update may change (read it through redirectHost()).
    std::string RedirectHost;
    /// TLS is required on the public port.
    bool SSLEnabled = false;
    bool HTTPRedirectEnabled = false;
    uint64_t HTTPRedirectPort = 0;
    /// PEM files of the certificate, its key and the optional chain.
    std::string SslCertFile;
    std::string SslKeyFile;
    std::string SslChainFile;
    /// The engine's native port.
    std::string TessaryServerHost = "127.0.0.1";
    uint64_t TessaryServerPort = 5801;
    /// The REST front end.
    std::string RestapiHost = "127.0.0.1";
    uint64_t RestapiPort = 8090;
    /// The dashboard backend, used when StaticPath is empty.
    std::string DashboardURL = "http://127.0.0.1:5805";
    /// Folder of the built-in web client; when set, the web client is
    /// served from it and the auth gateway and the websocket bridge run.
    std::string StaticPath;
    /// Secret of the gateway's sessions; empty means a random one per run.
    std::string SessionSecret;
    /// Base URL of the REST API for the gateway; empty means derived
    /// (authApiBaseURL).
    std::string ApiBaseURL;
    std::string ExternalURL;
    std::string TessaryMediaURL;
    bool SamlEnabled = false;
    std::string IdpTargetURL;
    std::string SpEntityID;
    std::string AcsURL;
    /// Seconds to wait for a backend's response head: 0 means 120 s, a
    /// negative value no limit.
    int64_t BackendResponseHeaderTimeoutSec = 0;
    /// Seconds for a whole proxied request without body or stream: 0 means
    /// 300 s, a negative value no limit.
    int64_t BackendRequestTimeoutSec = 0;
    /// Proxied requests in flight at which a warning is logged; 0 or
    /// negative means 200.
    int64_t InflightWarnThreshold = 0;

    /// Seconds a new connection of the public port (and a TLS connection
    /// after its handshake) has to send its first 8 bytes; 0 or negative
    /// means 5 s.
    int64_t PeekTimeoutSec = 0;
    /// Seconds a TLS connection of the public port has to finish its
    /// handshake; 0 or negative means 10 s.
    int64_t HandshakeTimeoutSec = 0;
    /// Connections of the public port that may wait for their first bytes
    /// at once; a new one beyond that sheds the one that waited longest. 0
    /// or negative means 4,096.
    int64_t MaxPeekWaiting = 0;
    /// Connections of one client address that may wait for their first
    /// bytes at once; a new one beyond that is closed at once. 0 or negative
    /// means 64.
    int64_t MaxPeekWaitingPerAddress = 0;
    /// Connections of the public port that one client address may hold; a
    /// new one beyond that is closed at once. 0 or negative means 512 (a
    /// small office behind one address: browsers, display clients,
    /// websockets).
    int64_t MaxConnectionsPerAddress = 0;
    /// New connections one client address may open per second, with a
    /// burst of four seconds' worth; one beyond that is closed at once. 0 or
    /// negative means 512 (a script that opens a connection per request
    /// stays below it; the held and waiting bounds stop a flood).
    int64_t NewConnectionsPerAddressPerSec = 0;
    /// Descriptors of the process kept free for the server's own files,
    /// database and backends: a new connection of the public port that
    /// would reach into them first closes the idle keep-alive connections
    /// that idled longest, then the waiters for first bytes, and is closed
    /// at once only when there is neither. 0 or negative means a tenth of
    /// the descriptor limit (at least 16, at most half of it).
    int64_t DescriptorReserve = 0;
    /// Seconds the public HTTP server waits for the next bytes of a request
    /// head; 0 or negative means 30 s.
    int64_t ReadHeaderTimeoutSec = 0;
    /// Seconds a whole request head may take from its first byte, however
    /// steadily its bytes come; 0 or negative means 60 s (never below the
    /// wait for the next bytes).
    int64_t ReadHeaderTotalSec = 0;
    /// Seconds a kept HTTP connection may wait for its next request; 0 or
    /// negative means 120 s.
    int64_t IdleTimeoutSec = 0;
    /// Seconds the public HTTP server waits for the next bytes of a request
    /// body; 0 or negative means 60 s.
    int64_t BodyReadTimeoutSec = 0;
    /// Bytes a second a request body must average over the last
    /// BodyMinRateGraceSec of waiting for it, once that long has passed; 0
    /// means 240, negative no minimum. Below it the request is answered 408.
    int64_t BodyMinBytesPerSec = 0;
    /// Seconds of a body's first wait without a test of its rate, and the
    /// window the rate is averaged over; 0 or negative means 30 s.
    int64_t BodyMinRateGraceSec = 0;
    /// Seconds the whole body of a request without a token (no
    /// "Private-Token" or "Authorization" header, no "TessarySession"
    /// cookie) may take; 0 means 60 s, negative no bound. Beyond it: 408.
    int64_t BodyWithoutTokenTotalSec = 0;
    /// Canvas rooms one websocket of "/ws" may have joined at once; a join
    /// beyond that is refused. 0 or negative means 32.
    int64_t MaxRoomsPerConnection = 0;
    /// Records the gateway's session store may hold; a new anonymous
    /// session beyond it is refused (503). 0 or negative means 100,000.
    int64_t SessionMaxEntries = 0;

    /// ApiBaseURL when set, else "http://RestapiHost:RestapiPort" (with
    /// 127.0.0.1 for an empty host).
    [[nodiscard]] std::string authApiBaseURL() const;
    [[nodiscard]] std::chrono::milliseconds peekTimeout() const;
    [[nodiscard]] std::chrono::milliseconds handshakeTimeout() const;
    [[nodiscard]] int64_t maxPeekWaiting() const;
    [[nodiscard]] int64_t maxPeekWaitingPerAddress() const;
    [[nodiscard]] int64_t maxConnectionsPerAddress() const;
    [[nodiscard]] int64_t newConnectionsPerAddressPerSec() const;
    /// DescriptorReserve as admission takes it (0: a tenth of the limit).
    [[nodiscard]] int64_t descriptorReserve() const;
    [[nodiscard]] std::chrono::milliseconds readHeaderTimeout() const;
    [[nodiscard]] std::chrono::milliseconds readHeaderTotal() const;
    [[nodiscard]] std::chrono::milliseconds idleTimeout() const;
    [[nodiscard]] std::chrono::milliseconds bodyReadTimeout() const;
    /// 0: no minimum.
    [[nodiscard]] uint64_t bodyMinBytesPerSec() const;
    [[nodiscard]] std::chrono::milliseconds bodyMinRateGrace() const;
    /// nullopt: no bound.
    [[nodiscard]] std::optional<std::chrono::milliseconds> bodyWithoutTokenTotal() const;
    [[nodiscard]] int64_t maxRoomsPerConnection() const;
    [[nodiscard]] int64_t sessionMaxEntries() const;
  };

  using SettingsPtr = std::shared_ptr<const reverseProxySettings>;

  /// A new record: the defaults overwritten by the members of `text`, or the
  /// reason the text is refused. An empty text is refused.
  [[nodiscard]] std::expected<reverseProxySettings, std::string> parseCSettings(std::string_view text);

  /// The published record (gSettings), or null outside a run.
  [[nodiscard]] SettingsPtr settingsSnapshot();
  /// RedirectHost of the published record, read under the settings lock;
  /// empty outside a run.
  [[nodiscard]] std::string redirectHost();

  /// Publishes `settings` as gSettings (null clears it).
  void publishSettings(SettingsPtr settings);
  /// UpdateReverseProxySettings: outside a run nothing happens; an invalid
  /// text is logged and changes nothing; otherwise only a changed
  /// RedirectHost is taken over (and logged).
  void updateSettings(std::string_view text);
}
