// Callory/requests/Login.cpp - password, token and SAML logins and logout.
// Not offered yet: each answers code 2 "Not implemented" from the main thread.
#include <Callory/core/CalloryPrivate.hpp>

#include <Async/Executor.hpp>

#include <Torvik/log/Trace.hpp>

namespace Callory
{
  namespace
  {
    const char* const loginModule = "Callory";

    /// Code 2 "Not implemented", from the main thread, unless the object is
    /// gone by then.
    void answerNotImplementedLater(Callory& callory, std::weak_ptr<int> alive, int requestId)
    {
      callory.mainThreadExecutor()->add([&callory, alive = std::move(alive), requestId] {
        if (!alive.expired())
          callory.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
      });
    }
  } // namespace

  void Callory::login(Request request, QString)
  {
    Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "Callory::login # requestId: %d", request.requestId);
    answerNotImplementedLater(*this, m_d->listenerToken, request.requestId);
  }

  void Callory::samlLogin(Request request, QString)
  {
    Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "Callory::samlLogin # requestId: %d", request.requestId);
    answerNotImplementedLater(*this, m_d->listenerToken, request.requestId);
  }

  void Callory::logout(Request request, QString)
  {
    Torvik::Trace::trace(loginModule, Torvik::Trace::DEBUG, "Callory::logout # requestId: %d", request.requestId);
    answerNotImplementedLater(*this, m_d->listenerToken, request.requestId);
  }
} // namespace Callory
