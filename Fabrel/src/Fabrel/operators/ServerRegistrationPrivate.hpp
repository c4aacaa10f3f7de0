// Fabrel/operators/ServerRegistrationPrivate.hpp - not API: the operator factories of
// the canvas registration under any document type, so that tests can give
// documents of a type of their own the canvas operators without the
// process-wide once-only registration.
#pragma once

#include <QtCore/QByteArray>

namespace Fabrel::ServerRegistrationPrivate
{
  /// Registers the canvas operator factories for `documentType`, in the
  /// order of `registerTessaryServerOperators`.
  void addCanvasOperatorFactories(const QByteArray& documentType, float autoPinDelay);
} // namespace Fabrel::ServerRegistrationPrivate
