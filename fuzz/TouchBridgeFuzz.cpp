// TouchBridgeFuzz.cpp - libFuzzer target over the touch network bridge's
// reader of its clients: one NetBridgeServerConnection (the server side of a
// bridge connection, on its own thread) reads the input as the bytes a client
// sent (length-prefixed messages of packets: handshakes, sample and image
// requests, calibrations, unknown types) and answers into a sink, with two
// samples in its provider's history.
//
// The connection must end by itself once the bytes are used up (the stream
// then reports the peer gone), whatever they held.
#include "FuzzSupport.hpp"

#include "NetBridgeTestProvider.hpp"

#include <Gestra/touch/NetBridgeServerConnection.hpp>

#include <Torvik/formats/BinaryStream.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace
{
  const char* const TARGET = "TouchBridgeFuzz";

  /// The client's bytes, read in the pieces the reader asks for; written
  /// bytes are dropped. The peer counts as gone once every byte was read.
  class InputStream : public Torvik::BinaryStream
  {
  public:
    explicit InputStream(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    int read(void* buffer, int bytes, bool) override
    {
      if (bytes < 0)
        return -1;
      const int n = std::min(bytes, int(m_bytes.size()) - m_at.load());
      std::memcpy(buffer, m_bytes.constData() + m_at.load(), size_t(n));
      m_at += n;
      return n;
    }
    int write(const void*, int bytes) override { return bytes; }
    bool isPendingInput(unsigned) override { return m_at.load() < int(m_bytes.size()); }
    bool isHungUp() const override { return m_at.load() >= int(m_bytes.size()); }
    bool close() override { return true; }
    bool isOpen() const override { return true; }

  private:
    const QByteArray m_bytes;
    std::atomic<int> m_at{0};
  };

  GestraTest::TestSampleProvider* provider = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  provider = new GestraTest::TestSampleProvider();
  for (int i = 0; i < 2; ++i)
  {
    Gestra::SampleData sample;
    sample.dt = 0.01f;
    provider->commit(std::move(sample));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Gestra::NetBridgeServerConnection connection(provider, std::make_unique<InputStream>(ZorvFuzz::bytesOf(data, size)),
                                               nullptr);
  if (!connection.start())
    ZorvFuzz::finding(TARGET, QStringLiteral("the connection did not start"));
  // The thread ends by itself when the bytes are used up; a bounded wait
  // turns one that does not into a finding (libFuzzer's own time-out would
  // name the input too, later).
  if (!connection.waitEnd(20000))
    ZorvFuzz::finding(TARGET, QStringLiteral("the connection still runs 20 s after its input ended"));
  return 0;
}
