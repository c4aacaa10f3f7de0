// Gestra/touch/SampleConsumer.hpp - the sink of finished samples.
#pragma once

namespace Gestra
{
  class SampleData;

  class SampleConsumer
  {
  public:
    virtual ~SampleConsumer();
    /// Takes over the contents of a finished sample, on the producing
    /// thread; the producer then clears and refills its sample.
    virtual void consumeSample(SampleData&& sample) = 0;
  };
} // namespace Gestra
