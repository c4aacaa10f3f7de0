/*
 * Works out the attribute limits that apply to a document by going from the document to its server
 * and on to that server's settings. A null document or a missing server ends the walk early with
 * the wire's own bounds. Nothing is cached here, so each call reads the settings again.
 */
#include <Tandel/ServerActionAttributeLimits.hpp>

#include <Tandel/EngineMessagesAttribute.hpp>
#include <Tandel/ServerDocument.hpp>
#include <Tandel/Settings.hpp>
#include <Tandel/StorageServer.hpp>

#include <QtCore/QVariant>

namespace Tandel
{
  const QString AttributeValueLimits::MaxValueSizeKey = QStringLiteral("sync/max-attribute-value-size");
  const QString AttributeValueLimits::MaxVectorCountKey = QStringLiteral("sync/max-vector-element-count");

  namespace
  {
    uint32_t bounded(const Settings& settings, const QString& key, uint32_t upperBound)
    {
      bool ok = false;
      const qulonglong value = settings.value(key, QVariant()).toULongLong(&ok);
      // With an upper bound of 100000000, "5000" gives 5000, while "0", "abc" and "100000001" give
      // 100000000. The check also keeps the cast to 32 bits lossless.
      if (!ok || value == 0 || value > upperBound)
        return upperBound;
      return uint32_t(value);
    }
  }

  AttributeValueLimits AttributeValueLimits::defaults()
  {
    return {AttributeMessageLimits::MAX_VALUE, AttributeMessageLimits::MAX_VECTOR_COUNT};
  }

  AttributeValueLimits AttributeValueLimits::fromSettings(const Settings& settings)
  {
    return {bounded(settings, MaxValueSizeKey, AttributeMessageLimits::MAX_VALUE),
            bounded(settings, MaxVectorCountKey, AttributeMessageLimits::MAX_VECTOR_COUNT)};
  }

  AttributeValueLimits AttributeValueLimits::of(const ServerDocument* document)
  {
    if (!document)
      return defaults();
    const std::shared_ptr<StorageServer> server = document->server();
    if (!server)
      return defaults();
    return fromSettings(server->settings());
  }
} // namespace Tandel
