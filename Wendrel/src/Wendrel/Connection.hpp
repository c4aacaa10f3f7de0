// Wendrel/Connection.hpp - something batches of bundles can be sent through.
#pragma once

#include <Wendrel/Bundle.hpp>

#include <vector>

namespace Wendrel
{
  class Connection
  {
  public:
    virtual ~Connection() = default;
    virtual void send(const std::vector<Bundle>& bundles) = 0;
  };
}
