// Wendrel/BundleReader.hpp - the reading cursor of the attribute-sync
// protocol: a BundleReaderCore over a Bundle that starts behind the header.
#pragma once

#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleReaderCore.hpp>

namespace Wendrel
{
  class BundleReader : public BundleReaderCore
  {
  public:
    /// Reads the payload of `bundle` (offset 16); the bundle must outlive the
    /// reader.
    explicit BundleReader(const Bundle& bundle) : BundleReaderCore(bundle, Bundle::HEADER_SIZE), m_bundle(&bundle) {}
    BundleReader(Bundle&&) = delete;

    const Bundle& bundle() const { return *m_bundle; }

  private:
    const Bundle* m_bundle;
  };
}
