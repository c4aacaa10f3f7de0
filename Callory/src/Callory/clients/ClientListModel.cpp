// Callory/clients/ClientListModel.cpp - the connected clients list.
#include <Callory/base/StableOrder.hpp>
#include <Callory/clients/ClientListModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/clients/ClientEntry.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Fabrel/documents/ClientState.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <map>
#include <vector>

namespace Callory
{
  namespace ClientListDetail
  {
    /// One client-state document as the list shows it.
    struct ClientRecord
    {
      QByteArray documentId;
      ClientEntry entry;
    };
    using Records = std::vector<ClientRecord>;

    /// The client-state documents that are not archived and whose names
    /// read, in the document list's order.
    Records collectClientRecords(const Tandel::Documents& documents)
    {
      Records out;
      for (const std::shared_ptr<Tandel::DocumentInfo>& info :
           documents.documentsByType(Fabrel::ClientState::documentType()))
      {
        if (!info || info->documentState() == Tandel::DocumentStateArchived)
          continue;
        if (std::optional<ClientEntry> entry = readClientEntry(*info))
          out.push_back({info->documentId(), std::move(*entry)});
      }
      return out;
    }

    bool containsRecord(const Records& records, const ClientEntry& entry)
    {
      return std::any_of(records.begin(), records.end(),
                         [&](const ClientRecord& r) { return r.entry.sameClientRecord(entry); });
    }

    /// Ordered by client id (records of one client in list order), without
    /// a second copy of an equal record.
    Records clientCollection(const Records& list)
    {
      Records sorted = list;
      stableOrder(sorted, [](const ClientRecord& a, const ClientRecord& b) { return a.entry.id < b.entry.id; });
      Records out;
      for (ClientRecord& record : sorted)
        if (!containsRecord(out, record.entry))
          out.push_back(std::move(record));
      return out;
    }

    QJsonArray clientArray(const Records& records)
    {
      QJsonArray array;
      for (const ClientRecord& record : records)
        array.append(clientJson(record.entry));
      return array;
    }

    /// One change of the list: a record that left (`left`, state "deleted")
    /// or one that arrived.
    struct Change
    {
      ClientEntry entry;
      bool left = false;
    };

    /// The records of `before` missing from `now` (marked "deleted"), then
    /// those of `now` missing from `before`, per client id in id order.
    std::vector<Change> listChanges(const Records& before, const Records& now)
    {
      std::vector<Change> changes;
      for (const ClientRecord& record : before)
        if (!containsRecord(now, record.entry))
        {
          Change change{record.entry, true};
          change.entry.state = QStringLiteral("deleted");
          changes.push_back(std::move(change));
        }
      for (const ClientRecord& record : now)
        if (!containsRecord(before, record.entry))
          changes.push_back({record.entry, false});
      stableOrder(changes, [](const Change& a, const Change& b) {
        if (a.entry.id != b.entry.id)
          return a.entry.id < b.entry.id;
        return a.left && !b.left;
      });
      return changes;
    }

    const ClientRecord* firstRecordOf(const Records& records, const QString& clientId)
    {
      const auto found =
        std::find_if(records.begin(), records.end(), [&](const ClientRecord& r) { return r.entry.id == clientId; });
      return found == records.end() ? nullptr : &*found;
    }

    /// The name and state listeners of one followed document.
    struct Watch
    {
      std::weak_ptr<Tandel::DocumentInfo> info;
      uint32_t nameListener = 0;
      uint32_t stateListener = 0;
    };
  } // namespace ClientListDetail


  bool hasLiveClientState(const Tandel::Documents& documents, const QString& clientId)
  {
    for (const ClientListDetail::ClientRecord& record : ClientListDetail::collectClientRecords(documents))
      if (record.entry.id == clientId)
        return true;
    return false;
  }

  class ClientListModel::D
  {
  public:
    D(Callory& c, std::shared_ptr<ConnectionOwner> o, const Tandel::User& u)
      : client(c), connectionOwner(std::move(o)), actingUser(u)
    {
      connection = connectionOwner ? connectionOwner->connection() : nullptr;
      documents = connection ? connection->documents() : nullptr;
    }

    Callory& client;
    std::shared_ptr<ConnectionOwner> connectionOwner;
    Tandel::User actingUser;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::Documents> documents;
    std::set<int> listSubscribers;
    /// The collection as the subscribers last saw it; empty while nobody subscribes.
    ClientListDetail::Records clients;
    /// Request id to client id, ordered by request id.
    std::map<int, QString> clientSubscribers;
    bool listening = false;
    /// Held weakly by the document entries' listeners: they do nothing once
    /// listening stopped or the model is gone.
    std::shared_ptr<int> listenToken;
    std::map<QByteArray, ClientListDetail::Watch> watches;

    [[nodiscard]] ClientListDetail::Records currentRecords() const
    {
      return documents ? ClientListDetail::collectClientRecords(*documents) : ClientListDetail::Records();
    }
  };

  ClientListModel::ClientListModel(Callory& client, std::shared_ptr<ConnectionOwner> owner,
                                   const Tandel::User& actingUser)
    : m_d(std::make_unique<D>(client, std::move(owner), actingUser))
  {
  }

  ClientListModel::~ClientListModel() { unsubscribeList(); }

  void ClientListModel::setActingUser(const Tandel::User& user) { m_d->actingUser = user; }

  const Tandel::User& ClientListModel::actingUser() const { return m_d->actingUser; }

  bool ClientListModel::hasSubscribers() const
  {
    return !m_d->listSubscribers.empty() || !m_d->clientSubscribers.empty();
  }

  bool ClientListModel::hasSubscriber(int requestId) const
  {
    return m_d->listSubscribers.contains(requestId) || m_d->clientSubscribers.contains(requestId);
  }

  bool ClientListModel::hasUploadingAssets() const { return false; }

  std::set<int> ClientListModel::subscribers() const
  {
    std::set<int> out = m_d->listSubscribers;
    for (const auto& [requestId, clientId] : m_d->clientSubscribers)
      out.insert(requestId);
    return out;
  }

  void ClientListModel::getDocumentList(const Request& request, const VariantMap&)
  {
    m_d->client.sendJson(request.requestId,
                         ClientListDetail::clientArray(ClientListDetail::clientCollection(m_d->currentRecords())));
  }

  void ClientListModel::subscribeDocumentList(const Request& request, const VariantMap&)
  {
    ClientListDetail::Records collection = ClientListDetail::clientCollection(m_d->currentRecords());
    m_d->client.sendUniqueJson(request.requestId, ClientListDetail::clientArray(collection));
    m_d->clients = std::move(collection);
    if (!hasSubscribers())
      subscribeList();
    m_d->listSubscribers.insert(request.requestId);
  }

  bool ClientListModel::getDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const ClientListDetail::Records records = m_d->currentRecords();
    const ClientListDetail::ClientRecord* found = ClientListDetail::firstRecordOf(records, documentId);
    if (!found)
    {
      m_d->client.sendErrorStatus(request.requestId, ERR_CODE_NOT_FOUND,
                                  QStringLiteral("Client %1 was not found").arg(documentId));
      return false;
    }
    m_d->client.sendJson(request.requestId, clientJson(found->entry));
    return true;
  }

  void ClientListModel::subscribeDocument(const Request& request, const QString& documentId, const VariantMap&)
  {
    const ClientListDetail::Records records = m_d->currentRecords();
    const ClientListDetail::ClientRecord* found = ClientListDetail::firstRecordOf(records, documentId);
    if (!found)
    {
      m_d->client.sendErrorStatus(request.requestId, ERR_CODE_NOT_FOUND,
                                  QStringLiteral("Client %1 was not found").arg(documentId));
      return;
    }
    m_d->client.sendUniqueJson(request.requestId, clientJson(found->entry));
    if (!hasSubscribers())
      subscribeList();
    m_d->clientSubscribers.insert_or_assign(request.requestId, documentId);
  }

  void ClientListModel::unsubscribe(int requestId)
  {
    if (m_d->listSubscribers.erase(requestId) == 0)
      m_d->clientSubscribers.erase(requestId);
    if (!hasSubscribers())
      unsubscribeList();
  }

  void ClientListModel::createDocument(const Request& request, const VariantMap&)
  {
    m_d->client.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                QStringLiteral("Creation of client state documents is not allowed"));
  }

  void ClientListModel::setDocument(const Request& request, const QString&, const VariantMap&)
  {
    m_d->client.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                QStringLiteral("Patching client state documents is not allowed"));
  }

  void ClientListModel::deleteDocument(const Request& request, const QString&, const VariantMap&)
  {
    m_d->client.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                QStringLiteral("Deleting client state documents is not allowed"));
  }

  void ClientListModel::subscribeList()
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "ClientListModel # subscribeList");
    if (m_d->listening || !m_d->documents)
      return;
    m_d->listening = true;
    m_d->listenToken = std::make_shared<int>(0);
    m_d->documents->eventAddListenerBd("document-added", this, [this](Torvik::BinaryData& payload) {
      QByteArray documentId;
      if (payload.readString(documentId))
        onDocumentAdded(documentId);
    });
    for (const std::shared_ptr<Tandel::DocumentInfo>& info :
         m_d->documents->documentsByType(Fabrel::ClientState::documentType()))
      if (info && info->documentState() != Tandel::DocumentStateArchived)
        watchDocument(info);
  }

  void ClientListModel::unsubscribeList()
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "ClientListModel # unsubscribeList");
    if (m_d->documents)
      m_d->documents->eventRemoveListener(static_cast<Attrix::Node*>(this));
    while (!m_d->watches.empty())
      unwatchDocument(m_d->watches.begin()->first);
    m_d->listenToken.reset();
    m_d->listening = false;
    m_d->clients.clear();
  }

  void ClientListModel::watchDocument(const std::shared_ptr<Tandel::DocumentInfo>& info)
  {
    const QByteArray documentId = info->documentId();
    if (m_d->watches.contains(documentId))
      return;
    const auto changed = [this, documentId] {
      if (!m_d->documents)
        return;
      if (const std::shared_ptr<Tandel::DocumentInfo> found = m_d->documents->findDocumentInfoById(documentId))
        onClientStateChanged(found);
    };
    ClientListDetail::Watch watch;
    watch.info = info;
    const std::weak_ptr<void> token = m_d->listenToken;
    watch.nameListener = info->onNameChanged.addListener(token, [changed](const QString&) { changed(); });
    watch.stateListener = info->onStateChanged.addListener(token, [changed](Tandel::DocumentState) { changed(); });
    m_d->watches.emplace(documentId, std::move(watch));
  }

  void ClientListModel::unwatchDocument(const QByteArray& documentId)
  {
    const auto found = m_d->watches.find(documentId);
    if (found == m_d->watches.end())
      return;
    if (const std::shared_ptr<Tandel::DocumentInfo> info = found->second.info.lock())
    {
      info->onNameChanged.removeListener(found->second.nameListener);
      info->onStateChanged.removeListener(found->second.stateListener);
    }
    m_d->watches.erase(found);
  }

  void ClientListModel::onDocumentAdded(const QByteArray& documentId)
  {
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG, "ClientListModel::onDocumentAdded # DocID: %s",
                         documentId.constData());
    const std::shared_ptr<Tandel::DocumentInfo> info =
      m_d->documents ? m_d->documents->findDocumentInfoById(documentId) : nullptr;
    if (!info || info->documentType() != Fabrel::ClientState::documentType())
      return;
    onClientStateChanged(info);
    if (m_d->listening && info->documentState() != Tandel::DocumentStateArchived)
      watchDocument(info);
  }

  void ClientListModel::onClientStateChanged(const std::shared_ptr<Tandel::DocumentInfo>& info)
  {
    if (info->documentState() == Tandel::DocumentStateArchived)
      unwatchDocument(info->documentId());
    ClientListDetail::Records current = ClientListDetail::clientCollection(m_d->currentRecords());
    const std::vector<ClientListDetail::Change> changes = ClientListDetail::listChanges(m_d->clients, current);
    m_d->clients = std::move(current);
    if (changes.empty())
      return;
    if (!m_d->listSubscribers.empty())
    {
      QJsonArray array;
      for (const ClientListDetail::Change& change : changes)
        array.append(clientJson(change.entry));
      for (const int requestId : m_d->listSubscribers)
        m_d->client.sendUniqueJson(requestId, array);
    }
    // A subscriber of one client hears of it while it has a live record,
    // and is told it is gone only when none is left: a client whose
    // document was renamed (a new version) is present all along.
    for (const auto& [requestId, clientId] : m_d->clientSubscribers)
    {
      const auto concerns = [&](const ClientListDetail::Change& change) { return change.entry.id == clientId; };
      const auto first = std::find_if(changes.begin(), changes.end(), concerns);
      if (first == changes.end())
        continue;
      if (const ClientListDetail::ClientRecord* live = ClientListDetail::firstRecordOf(m_d->clients, clientId))
      {
        const auto arrived = std::find_if(changes.begin(), changes.end(),
                                          [&](const ClientListDetail::Change& c) { return concerns(c) && !c.left; });
        m_d->client.sendJson(requestId, clientJson(arrived != changes.end() ? arrived->entry : live->entry));
        continue;
      }
      m_d->client.sendJson(requestId, clientJson(first->entry));
      m_d->client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Client %1 gone").arg(clientId));
    }
  }
} // namespace Callory
