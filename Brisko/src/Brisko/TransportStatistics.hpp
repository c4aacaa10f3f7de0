// Brisko/TransportStatistics.hpp - the running totals of one transport.
#pragma once

#include <cstdint>

namespace Brisko
{
  /// A plain value type, all zero when constructed. Written on the transport's
  /// thread; readers on other threads get values without synchronisation.
  struct TransportStatistics
  {
    /// Data frames written (first sends and resends) and acknowledgement
    /// frames; ping frames are not counted.
    uint64_t packetsSent = 0;
    /// Bytes of those frames, headers included.
    uint64_t bytesSent = 0;
    /// Frames of every kind read completely.
    uint64_t packetsReceived = 0;
    /// Every byte read after the handshake, headers included.
    uint64_t bytesReceived = 0;
    /// Bytes in frames sent and not yet acknowledged, over all streams; set at
    /// the end of each write round.
    int32_t unacknowledgedBytes = 0;
    /// Seconds, the latest ping round trip.
    float pingRoundTrip = 0.0f;
    /// Seconds, smoothed over the replies.
    float smoothedPingRoundTrip = 0.0f;
  };
}
