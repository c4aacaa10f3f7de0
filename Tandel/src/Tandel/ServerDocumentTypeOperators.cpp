// Tandel/ServerDocumentTypeOperators.cpp - document operator factories per type.
#include <Tandel/ServerDocumentTypeOperators.hpp>

#include <Tandel/ServerDocument.hpp>
#include <Tandel/ServerDocumentOperator.hpp>

#include <QtCore/QMap>

#include <mutex>
#include <vector>

namespace Tandel
{
  namespace
  {
    // Collects factories by document type under one mutex, and later builds and attaches a fresh
    // set of operators for a given document. Factories run in registration order, and those
    // registered after a document was served do not reach it.
    struct Registry
    {
      std::mutex mutex;
      QMap<QByteArray, std::vector<ServerDocumentTypeOperators::Factory>> factories;
    };

    Registry& registry()
    {
      // Built on first use, so registrations made during static initialisation find it ready.
      static Registry instance;
      return instance;
    }
  } // namespace

  void ServerDocumentTypeOperators::registerFactory(const QByteArray& documentType, Factory factory)
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[documentType].push_back(std::move(factory));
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
      // The mutex is held and is not recursive: a factory must not call back into this registry.
      // One that returns null adds no operator.
      for (const Factory& factory : it.value())
      {
        if (auto op = factory())
          made.push_back(std::move(op));
      }
    }
    // Attached outside the lock: an operator may look at the registry again.
    for (auto& op : made)
      document.addOperator(std::move(op));
  }
} // namespace Tandel
