// Gestra/touch/SampleProvider.hpp - the read side of a screen's sample history.
//
// Readers run on their own threads: they wait for committed samples and
// hold `mutex()` while they read a sample's contents.
#pragma once

#include <Gestra/touch/Sample.hpp>

#include <Geomi/RectT.hpp>

#include <cstdint>

namespace Torvik
{
  class Mutex;
}

namespace Gestra
{
  class Screen;

  class SampleProvider
  {
  public:
    virtual ~SampleProvider();
    /// The newest sample stored in the history (not necessarily committed); -1 before the first.
    virtual int64_t pendingSampleNumber() const = 0;
    /// Waits at most `timeoutMs` until the committed number reaches `number`; true when it did.
    virtual bool waitForSample(int64_t number, uint32_t timeoutMs) = 0;
    /// The newest committed sample; -1 before the first.
    virtual int64_t latestSampleNumber() const = 0;
    /// The stored sample of that number, or a null handle when it is not (or no longer) stored.
    virtual Sample sample(int64_t number) = 0;
    /// The lock under which the history changes.
    virtual Torvik::Mutex& mutex() = 0;
    virtual float framesPerSecond() const = 0;
    virtual Geomi::RectT<float> trackingArea() const = 0;
    /// The screen behind the provider; null by default.
    virtual Screen* screen();
  };
} // namespace Gestra
