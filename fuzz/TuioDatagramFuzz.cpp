// TuioDatagramFuzz.cpp - libFuzzer target over the TUIO tracker's reader of
// UDP datagrams (OSC bundles and messages of the 2D cursor and object
// profiles), as its receive loop calls it, and the samples built from what
// it kept.
//
// The input is a run of datagrams cut at DELIVERY_SEPARATOR, each handled as
// the receive loop handles one (at most 4098 bytes), then a sample is built.
// Every datagram must return (no bundle walk may loop), and every sample
// pairs each finger with its hand.
#include "FuzzSupport.hpp"

#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/TUIOTracker.hpp>

#include <QtCore/QList>

namespace
{
  const char* const TARGET = "TuioDatagramFuzz";
  /// The receive loop's largest datagram.
  constexpr int maxDatagram = 4098;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  ZorvFuzz::initProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Without `init` the tracker has no thread and no socket: the datagrams
  // are handed to it directly, on this thread.
  Gestra::TUIOTracker tracker;
  for (const QByteArray& datagram : ZorvFuzz::deliveries(ZorvFuzz::bytesOf(data, size)))
  {
    if (datagram.size() > maxDatagram)
      continue;
    tracker.processDatagram(datagram.constData(), int(datagram.size()));
    Gestra::SampleData sample;
    sample.dt = 0.01f;
    tracker.createSample(sample);
    if (sample.hands.size() != sample.fingers.size())
      ZorvFuzz::finding(TARGET,
                        QStringLiteral("%1 fingers but %2 hands").arg(sample.fingers.size()).arg(sample.hands.size()));
    for (const Gestra::MarkerData* marker : sample.markers)
      if (!marker)
        ZorvFuzz::finding(TARGET, QStringLiteral("a null marker in a sample"));
  }
  return 0;
}
