// Callory/core/DocumentListModel.hpp - the base of every REST model of a list
// of documents (the canvases or display clients a user sees, users, groups).
// Every operation that takes a Request answers that request itself.
#pragma once

#include <Callory/core/DocumentModel.hpp>

namespace Callory
{
  class DocumentListModel : public GarbageCollectable
  {
  public:
    virtual void setActingUser(const Tandel::User& user) = 0;
    [[nodiscard]] virtual const Tandel::User& actingUser() const = 0;
    [[nodiscard]] virtual bool hasSubscribers() const = 0;
    [[nodiscard]] virtual bool hasSubscriber(int requestId) const = 0;
    [[nodiscard]] virtual bool hasUploadingAssets() const = 0;
    [[nodiscard]] virtual std::set<int> subscribers() const = 0;
    virtual void getDocumentList(const Request& request, const VariantMap& query) = 0;
    virtual void subscribeDocumentList(const Request& request, const VariantMap& query) = 0;
    virtual void unsubscribe(int requestId) = 0;
    virtual bool getDocument(const Request& request, const QString& documentId, const VariantMap& query) = 0;
    virtual void subscribeDocument(const Request& request, const QString& documentId, const VariantMap& query) = 0;
    virtual void createDocument(const Request& request, const VariantMap& parameters) = 0;
    virtual void setDocument(const Request& request, const QString& documentId, const VariantMap& parameters) = 0;
    virtual void deleteDocument(const Request& request, const QString& documentId, const VariantMap& query) = 0;
  };
} // namespace Callory
