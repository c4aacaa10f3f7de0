// Callory/requests/Assets.cpp - downloads by public hash and mipmap requests,
// through a canvas the caller may open. Not offered yet: after the token
// check each answers code 2 "Not implemented".
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Tandel/accounts/User.hpp>

namespace Callory
{
  namespace
  {
    using Owner = std::shared_ptr<ConnectionOwner>;
    using Done = Async::Future<Async::Unit>;

    RestapiError assetsNotImplemented()
    {
      return RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED);
    }
  } // namespace

  void Callory::getMipmapInfo(Request request, QByteArray, unsigned, QString canvasId)
  {
    validateToken(std::move(request), DocumentLocator{std::move(canvasId), GCI_CANVAS},
                  [](Owner, const Tandel::UserAndToken&) -> Done { throw assetsNotImplemented(); });
  }

  void Callory::getMipmapLevel(Request request, QByteArray, unsigned, unsigned, QString canvasId)
  {
    validateToken(std::move(request), DocumentLocator{std::move(canvasId), GCI_CANVAS},
                  [](Owner, const Tandel::UserAndToken&) -> Done { throw assetsNotImplemented(); });
  }

  void Callory::getAssetByHash(Request request, QByteArray, QString canvasId)
  {
    validateToken(std::move(request), DocumentLocator{std::move(canvasId), GCI_CANVAS},
                  [](Owner, const Tandel::UserAndToken&) -> Done { throw assetsNotImplemented(); });
  }
} // namespace Callory
