// Tandel/documents/ServerDocumentTypeOperators.cpp - document operator factories per type.
#include <Tandel/documents/ServerDocumentTypeOperators.hpp>

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>

#include <QtCore/QMap>

#include <mutex>
#include <vector>

namespace Tandel
{
  namespace
  {
    struct Registry
    {
      std::mutex mutex;
      QMap<QByteArray, std::vector<ServerDocumentTypeOperators::DocumentFactory>> factories;
    };

    // Made on first use (thread-safe), destroyed at exit.
    Registry& registry()
    {
      static Registry instance;
      return instance;
    }
  } // namespace

  void ServerDocumentTypeOperators::addFactory(const QByteArray& documentType, DocumentFactory factory)
  {
    if (!factory)
      return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[documentType].push_back(std::move(factory));
  }

  void ServerDocumentTypeOperators::registerFactory(const QByteArray& documentType, Factory factory)
  {
    if (!factory)
      return;
    addFactory(documentType, [factory = std::move(factory)](ServerDocument&) { return factory(); });
  }

  void ServerDocumentTypeOperators::applyFactories(ServerDocument& document)
  {
    std::vector<std::shared_ptr<ServerDocumentOperator>> made;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mutex);
      const auto it = r.factories.constFind(document.documentType());
      if (it == r.factories.constEnd())
        return;
      for (const DocumentFactory& factory : it.value())
      {
        if (auto op = factory(document))
          made.push_back(std::move(op));
      }
    }
    // Attached outside the lock: an operator's addedToDocument may look at
    // the registry again without deadlocking on the (not recursive) mutex.
    for (auto& op : made)
      document.addOperator(std::move(op));
  }
} // namespace Tandel
