// Callory/admin/UsersModelPending.cpp - TEMPORARY: placeholder definitions of
// the users model's account-creation and reset flows, each answering code 2
// "Not implemented" until their real sources (UsersModelAccounts.cpp,
// UsersModelReset.cpp) define them. The owner of those sources deletes this
// file when they land.
#include <Callory/admin/UsersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/ExceptionWrapper.hpp>

namespace Callory
{
  namespace
  {
    // Serves both as the status text sent to clients and as the message of the exception in
    // finishUserCreation.
    const QString usersPendingText = QStringLiteral("Not implemented");
  } // namespace

  // The parameters are unnamed because none is read: even a request without its required fields
  // gets this same answer.
  void UsersModel::createUser(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  void UsersModel::registerUser(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  void UsersModel::confirmEmail(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  // Sends the request's answer itself, so a caller must not send another.
  void UsersModel::createNewUser(const Request& request, const Tandel::UserFields&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  void UsersModel::updateUnconfirmedUser(const Request& request, int32_t, Tandel::UserFields)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  // Sends nothing, unlike its neighbours: the failure travels in the returned future, and whoever
  // chains on it has to answer the request.
  Async::Future<Async::Unit> UsersModel::finishUserCreation(const Request&, const Tandel::User&)
  {
    return Async::makeFuture<Async::Unit>(RestapiError(usersPendingText, ERR_CODE_NOT_IMPLEMENTED));
  }

  // Must always throw: the mail steps call it as the whole body of a thenError handler that
  // promises an Async::Unit, so a normal return would run off that handler's end. The sender's own
  // error is dropped here, and changeEmail, for example, then answers code 1 with this fixed text.
  void UsersModel::maskEmailSenderException(const Async::ExceptionWrapper&)
  {
    throw RestapiError(QStringLiteral("Failed to send email"), ERR_CODE_INTERNAL_SERVER_ERROR);
  }

  void UsersModel::createResetToken(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  void UsersModel::validateResetToken(int requestId, const VariantMap&)
  {
    m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  void UsersModel::reset(const Request& request, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  // setDocument comes here before its refuseWithoutAccounts test and returns straight after, so
  // this is the request's only answer.
  void UsersModel::changeEmail(const Request& request, int32_t, const VariantMap&)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }

  // Dispatched by setDocument as changeEmail is, ahead of the account test.
  void UsersModel::forcePasswordReset(const Request& request, int32_t)
  {
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, usersPendingText);
  }
} // namespace Callory
