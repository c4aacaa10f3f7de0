// Auvren/SamplePlayerPrivate.hpp - what both halves of the sample player
// share: the rate its pitches are counted against.
#pragma once

namespace Auvren::SamplePlayerPrivate
{
  /// The rate a note's relative pitch 1 plays a file at.
  constexpr int Rate = 44100;
}
