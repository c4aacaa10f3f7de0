// Callory/requests/DefaultModels.cpp - the server's REST implementation object
// with the real model constructors.
#include <Callory/core/Callory.hpp>
#include <Callory/core/ModelFactories.hpp>

namespace Callory
{
  // Placeholder until built.
  Callory::Callory(Tandel::TandelServer& server, const QString& frontendSettings)
    : Callory(server, frontendSettings, ModelFactories{})
  {}
} // namespace Callory
