// Callory/core/DocumentModel.hpp - the base of every REST model of one
// document (an open canvas, the folder tree, a client's state, a group's
// members, a user's API tokens, the audit log, the server configuration),
// whose elements are addressed by element class and id. Every operation that
// takes a Request answers that request itself (Callory's answer functions).
#pragma once

#include <Callory/core/GarbageCollectable.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <set>
#include <typeindex>

namespace Tandel
{
  struct User;
}

namespace Callory
{
  struct Request;

  using VariantMap = QMap<QString, QVariant>;

  class DocumentModel : public GarbageCollectable
  {
  public:
    virtual void setActingUser(const Tandel::User& user) = 0;
    [[nodiscard]] virtual const Tandel::User& actingUser() const = 0;
    [[nodiscard]] virtual QString docId() const = 0;
    [[nodiscard]] virtual QByteArray docType() const = 0;
    [[nodiscard]] virtual bool hasUploadingAssets() const = 0;
    [[nodiscard]] virtual bool hasBeenArchived() const = 0;
    [[nodiscard]] virtual bool hasSubscribers() const = 0;
    [[nodiscard]] virtual bool hasSubscriber(int requestId) const = 0;
    [[nodiscard]] virtual std::set<int> subscribers() const = 0;
    virtual void getElementList(const Request& request, const std::type_index& elementType,
                                const VariantMap& query) = 0;
    virtual void subscribeElementList(const Request& request, const std::type_index& elementType,
                                      const VariantMap& query) = 0;
    virtual void unsubscribe(int requestId) = 0;
    virtual bool getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                            const VariantMap& query) = 0;
    virtual void subscribeElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                                  const VariantMap& query) = 0;
    virtual void getAsset(const Request& request, const std::type_index& elementType, const QString& elementId) = 0;
    virtual void createElement(const Request& request, const std::type_index& elementType,
                               const VariantMap& parameters) = 0;
    virtual void setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                            const VariantMap& parameters) = 0;
    virtual void deleteElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                               const VariantMap& query) = 0;
  };
} // namespace Callory
