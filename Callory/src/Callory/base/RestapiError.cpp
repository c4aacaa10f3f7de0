// Callory/base/RestapiError.cpp - the codes of the refusals whose reason
// comes as text from the engine.
#include <Callory/base/RestapiError.hpp>

#include <Tandel/assets/AssetStorage.hpp>

namespace Callory
{
  RestapiError RestapiError::uploadNotStored(const QString& reason)
  {
    GoErrorCodeEnum code = ERR_CODE_INTERNAL_SERVER_ERROR;
    switch (Tandel::AssetStorage::refusalOf(reason))
    {
    case Tandel::AssetStorage::Refusal::TooLarge:
      code = ERR_CODE_PAYLOAD_TOO_LARGE;
      break;
    case Tandel::AssetStorage::Refusal::NoSpace:
      code = ERR_CODE_INSUFFICIENT_STORAGE;
      break;
    case Tandel::AssetStorage::Refusal::Other:
      break;
    }
    return RestapiError(QStringLiteral("The upload could not be stored: %1").arg(reason), code);
  }

  GoErrorCodeEnum RestapiError::readerRefusalCode(const QString& reason)
  {
    // The readers' texts: a limit ends a reader ("... than the server
    // allows ...") or the header names more pixels than allowed; content of
    // no format they read is "Not supported" or fails to decode.
    for (const char* limit : {"than the server allows", "is larger than the limit of"})
      if (reason.contains(QLatin1String(limit)))
        return ERR_CODE_PAYLOAD_TOO_LARGE;
    for (const char* unreadable : {"Not supported", "Failed to decode"})
      if (reason.contains(QLatin1String(unreadable)))
        return ERR_CODE_UNPROCESSABLE_CONTENT;
    return ERR_CODE_INTERNAL_SERVER_ERROR;
  }
} // namespace Callory
