// Screel/framework/AVDecoderRegistryPrivate.hpp - not API: the back-end table
// and the live-decoder list, for `AVDecoder::create`, which sits beside the
// FFmpeg back end it falls back to.
#pragma once

#include <Screel/framework/AVDecoder.hpp>

namespace Screel::detail
{
  /// The factory registered under `name` (possibly an empty function), or null.
  const AVDecoder::Factory* findDecoderBackend(const QString& name);
  /// Prunes the dead entries of the live-decoder list (keeping the order of
  /// the others) and appends `decoder`.
  void addLiveDecoder(const std::shared_ptr<AVDecoder>& decoder);
  /// The decoders of the live-decoder list that still exist (tests).
  size_t liveDecoderEntriesForTesting();
}
