// Wendrel/SessionSettings.hpp - the process-wide settings of attribute-sync
// sessions: the peer key, the protocol's time constants and the limits on
// what a peer may announce.
//
// The peer key is 10 bytes that both ends hold alike and never send; it is
// kept in the secret store under "wendrel/peer-key" (hex) and falls back to a
// fixed default. Every value may be changed at any time from any thread; a
// session reads it when it needs it, so tests shorten the times to run in
// seconds.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>

namespace Torvik
{
  class SecretStore;
}

namespace Wendrel::SessionSettings
{
  /// The key of the secret store entry that holds the peer key.
  inline constexpr const char* PEER_KEY_SECRET = "wendrel/peer-key";
  /// The user name that both roles send and accept.
  inline constexpr const char* LOGIN_WORD = "wlink";

  QByteArray peerKey();
  /// Takes exactly 10 bytes; other lengths are refused (false).
  bool setPeerKey(const QByteArray& key);
  /// Reads the key from the store; keeps the current one when the store has
  /// none or a malformed one. Waits for the store.
  bool loadPeerKey(Torvik::SecretStore& store);

  /// Seconds between the starts of two connection attempts (3).
  double retrySeconds();
  void setRetrySeconds(double seconds);
  /// Idle seconds after which the writer pings (5).
  double pingIdleSeconds();
  void setPingIdleSeconds(double seconds);
  /// Ping time-out of new connections (10).
  double pingTimeoutSeconds();
  void setPingTimeoutSeconds(double seconds);
  /// The whole handshake must end within this (10).
  double handshakeTimeoutSeconds();
  void setHandshakeTimeoutSeconds(double seconds);
  /// Longest text line accepted (65536 bytes, its end not counted).
  int maxLineBytes();
  void setMaxLineBytes(int bytes);
  /// Largest bundle, header included (64 MiB).
  int64_t maxBundleBytes();
  void setMaxBundleBytes(int64_t bytes);
  /// Most bundles in one batch (65536).
  int maxBatchCount();
  void setMaxBatchCount(int count);
  /// Largest binary map body, and most entries of a map (16 MiB, 65536).
  int64_t maxMapBytes();
  void setMaxMapBytes(int64_t bytes);
  int maxMapEntries();
  void setMaxMapEntries(int entries);

  /// Seconds between two bind attempts of a listening server (5).
  double serverRetrySeconds();
  void setServerRetrySeconds(double seconds);
  /// Largest payload a peer may announce for a sliced event (64 MiB), and
  /// most sliced events of one source that may be open at once (64).
  int64_t maxSlicedEventBytes();
  void setMaxSlicedEventBytes(int64_t bytes);
  int maxOpenSlicedEvents();
  void setMaxOpenSlicedEvents(int count);
  /// Most downloads one asset base tracks at once (4096); further
  /// announcements are refused.
  int maxDownloads();
  void setMaxDownloads(int count);
  /// Pause of a file upload while its connection is down (0.5 s).
  double uploadRetrySeconds();
  void setUploadRetrySeconds(double seconds);
}
