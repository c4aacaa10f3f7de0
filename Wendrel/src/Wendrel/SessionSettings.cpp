/*
 * Keeps the settings of attribute-sync sessions as process-wide state that any thread may read or
 * change. The peer key is a byte array behind one mutex; the numbers are independent atomics whose
 * defaults hold until a setter runs. Loading the key from the store passes through the same length
 * check as setting it directly. Nothing is notified of a change, so a new value counts from the
 * next read.
 */
#include <Wendrel/SessionSettings.hpp>

#include <Async/Future.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/secrets/SecretStore.hpp>

#include <atomic>
#include <mutex>

namespace Wendrel::SessionSettings
{
  namespace
  {
    std::mutex s_keyMutex;
    // Hands out a reference to the one stored key, so the caller must hold s_keyMutex for as long
    // as it uses the result.
    QByteArray& key()
    {
      static QByteArray value("Wendrel-10", 10);
      return value;
    }
    std::atomic<double> s_retry{3.0};
    std::atomic<double> s_pingIdle{5.0};
    std::atomic<double> s_pingTimeout{10.0};
    std::atomic<double> s_handshakeTimeout{10.0};
    std::atomic<int> s_maxLine{65536};
    // The product is computed as int and widened afterwards: 64 * 1024 * 1024 = 67108864 fits,
    // whereas 2048 * 1024 * 1024 would overflow before the conversion.
    std::atomic<int64_t> s_maxBundle{64 * 1024 * 1024};
    std::atomic<int> s_maxBatch{65536};
    std::atomic<int64_t> s_maxMap{16 * 1024 * 1024};
    std::atomic<int> s_maxMapEntries{65536};
    std::atomic<double> s_serverRetry{5.0};
    std::atomic<int64_t> s_maxSliced{64 * 1024 * 1024};
    std::atomic<int> s_maxOpenSliced{64};
    std::atomic<double> s_uploadRetry{0.5};
    std::atomic<int> s_maxDownloads{4096};
  }

  QByteArray peerKey()
  {
    // The lock also covers the copy made for the return value, so the caller gets one whole key
    // even while another thread sets a new one.
    std::lock_guard lock(s_keyMutex);
    return key();
  }

  bool setPeerKey(const QByteArray& value)
  {
    if (value.size() != 10)
      return false;
    std::lock_guard lock(s_keyMutex);
    key() = value;
    return true;
  }

  bool loadPeerKey(Torvik::SecretStore& store)
  {
    try
    {
      // Waits for the store; an exception here ends in the handler below and leaves the current
      // key in place.
      const QString text = store.readSecret(QString::fromLatin1(PEER_KEY_SECRET)).get();
      // Two hex digits make one byte, so 20 digits give the 10 bytes that setPeerKey takes.
      // fromHex skips characters that are not hex digits.
      const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
      if (setPeerKey(bytes))
        return true;
      Torvik::Trace::warning("SessionSettings::loadPeerKey # stored peer key is not 10 bytes; keeping the current one");
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::debug("SessionSettings::loadPeerKey # no stored peer key: %s", e.what());
    }
    return false;
  }

  // Setters store the value as given, without a range check. Two settings read in a row may come
  // from different moments, since each is its own atomic.
  double retrySeconds() { return s_retry.load(); }
  void setRetrySeconds(double seconds) { s_retry = seconds; }
  double pingIdleSeconds() { return s_pingIdle.load(); }
  void setPingIdleSeconds(double seconds) { s_pingIdle = seconds; }
  double pingTimeoutSeconds() { return s_pingTimeout.load(); }
  void setPingTimeoutSeconds(double seconds) { s_pingTimeout = seconds; }
  double handshakeTimeoutSeconds() { return s_handshakeTimeout.load(); }
  void setHandshakeTimeoutSeconds(double seconds) { s_handshakeTimeout = seconds; }
  int maxLineBytes() { return s_maxLine.load(); }
  void setMaxLineBytes(int bytes) { s_maxLine = bytes; }
  int64_t maxBundleBytes() { return s_maxBundle.load(); }
  void setMaxBundleBytes(int64_t bytes) { s_maxBundle = bytes; }
  int maxBatchCount() { return s_maxBatch.load(); }
  void setMaxBatchCount(int count) { s_maxBatch = count; }
  int64_t maxMapBytes() { return s_maxMap.load(); }
  void setMaxMapBytes(int64_t bytes) { s_maxMap = bytes; }
  int maxMapEntries() { return s_maxMapEntries.load(); }
  void setMaxMapEntries(int entries) { s_maxMapEntries = entries; }
  double serverRetrySeconds() { return s_serverRetry.load(); }
  void setServerRetrySeconds(double seconds) { s_serverRetry = seconds; }
  int64_t maxSlicedEventBytes() { return s_maxSliced.load(); }
  void setMaxSlicedEventBytes(int64_t bytes) { s_maxSliced = bytes; }
  int maxOpenSlicedEvents() { return s_maxOpenSliced.load(); }
  void setMaxOpenSlicedEvents(int count) { s_maxOpenSliced = count; }
  double uploadRetrySeconds() { return s_uploadRetry.load(); }
  void setUploadRetrySeconds(double seconds) { s_uploadRetry = seconds; }
  int maxDownloads() { return s_maxDownloads.load(); }
  void setMaxDownloads(int count) { s_maxDownloads = count; }
}
