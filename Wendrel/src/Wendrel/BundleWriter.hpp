// Wendrel/BundleWriter.hpp - the writer of the attribute-sync protocol: a
// BundleWriterCore over a Bundle whose first 16 bytes are the header, which
// the sender fills in (`writeDataAt`) once the payload is written.
#pragma once

#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleWriterCore.hpp>

namespace Wendrel
{
  class BundleWriter : public BundleWriterCore
  {
  public:
    explicit BundleWriter(Bundle& bundle) : BundleWriterCore(bundle) {}
  };
}
