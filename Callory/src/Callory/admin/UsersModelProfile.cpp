// Callory/admin/UsersModelProfile.cpp - the users model's profile changes
// (setinfo, setpassword, block, unblock, approve) and deletion.
#include <Callory/admin/UsersModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

namespace Callory
{
  void UsersModel::setDocument(const Request& request, const QString& documentId, const VariantMap& parameters)
  {
    const std::optional<int32_t> id = userIdOf(request, documentId);
    if (!id)
      return;
    switch (parseAction(parameters))
    {
    case Action::Unknown:
      m_callory.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Unknown action"));
      return;
    case Action::ChangeEmail:
      return changeEmail(request, *id, parameters);
    case Action::ForcePasswordReset:
      return forcePasswordReset(request, *id);
    default:
      break;
    }
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  void UsersModel::deleteDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    if (!userIdOf(request, documentId))
      return;
    m_callory.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  Async::Future<Tandel::UserFields> UsersModel::toUserFieldsWithPassword(const VariantMap&, int32_t)
  {
    return Async::makeFuture<Tandel::UserFields>(
      RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }

  Async::Future<Tandel::UserFields> UsersModel::toUserFieldsPassword(const VariantMap&, int32_t)
  {
    return Async::makeFuture<Tandel::UserFields>(
      RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }

  Async::Future<Tandel::UserFields> UsersModel::userFieldsApprove()
  {
    Tandel::UserFields fields;
    fields.approved = true;
    return Async::makeFuture(std::move(fields));
  }

  Async::Future<Tandel::UserFields> UsersModel::userFieldsBlock()
  {
    Tandel::UserFields fields;
    fields.blocked = true;
    return Async::makeFuture(std::move(fields));
  }

  Async::Future<Tandel::UserFields> UsersModel::userFieldsUnblock()
  {
    Tandel::UserFields fields;
    fields.blocked = false;
    return Async::makeFuture(std::move(fields));
  }
} // namespace Callory
