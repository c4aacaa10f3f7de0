#include <reverse_proxy/RoomManager.hpp>

#include <reverse_proxy/ClassifyEvent.hpp>
#include <reverse_proxy/NdjsonBridge.hpp>

#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace reverse_proxy
{
  struct roomManager::room
  {
    std::string canvasID;
    std::set<std::shared_ptr<wsClientSink>> clients;
    std::shared_ptr<ndjsonBridge> bridge;
  };

  roomManager::roomManager(std::string apiBase) : m_apiBase(std::move(apiBase)) {}

  roomManager::~roomManager() = default;

  boost::asio::awaitable<std::optional<std::string>>
  roomManager::join(std::string canvasID, std::shared_ptr<wsClientSink> client, std::string token)
  {
    std::shared_ptr<ndjsonBridge> bridge;
    {
      std::lock_guard lock(m_mutex);
      const RoomKey key(canvasID, token);
      if (auto found = m_rooms.find(key); found != m_rooms.end())
      {
        found->second->clients.insert(std::move(client));
        co_return std::nullopt;
      }
      auto made = std::make_shared<room>();
      made->canvasID = canvasID;
      made->clients.insert(std::move(client));
      // The bridge's callbacks name this room itself, not its key: a late
      // value of a closed subscription never reaches a newer room of the
      // same canvas and token.
      std::weak_ptr<roomManager> manager = weak_from_this();
      std::weak_ptr<room> self = made;
      ndjsonBridgeEvents events;
      events.onMessage = [manager, self](const nlohmann::json& value) {
        auto m = manager.lock();
        auto r = self.lock();
        if (m && r)
          m->upstreamTo(r, value);
      };
      events.onError = [manager, self, canvasID](const std::string& error) {
        auto m = manager.lock();
        auto r = self.lock();
        if (m && r)
          m->broadcastTo(r, {{"canvasId", canvasID}, {"message", error}, {"type", "error"}});
      };
      made->bridge = std::make_shared<ndjsonBridge>(m_apiBase, canvasID, token, std::move(events));
      bridge = made->bridge;
      m_rooms.emplace(key, std::move(made));
    }
    co_return co_await bridge->connect();
  }

  void roomManager::leave(const std::string& canvasID, const std::shared_ptr<wsClientSink>& client,
                          const std::string& token)
  {
    std::shared_ptr<ndjsonBridge> closing;
    {
      std::lock_guard lock(m_mutex);
      auto found = m_rooms.find(RoomKey(canvasID, token));
      if (found == m_rooms.end())
        return;
      found->second->clients.erase(client);
      if (!found->second->clients.empty())
        return;
      closing = std::move(found->second->bridge);
      m_rooms.erase(found);
    }
    if (closing)
      closing->close();
  }

  void roomManager::broadcast(const RoomKey& key, const nlohmann::json& event)
  {
    std::shared_ptr<room> target;
    {
      std::lock_guard lock(m_mutex);
      if (auto found = m_rooms.find(key); found != m_rooms.end())
        target = found->second;
    }
    if (target)
      broadcastTo(target, event);
  }

  void roomManager::onUpstream(const RoomKey& key, const nlohmann::json& value)
  {
    std::shared_ptr<room> target;
    {
      std::lock_guard lock(m_mutex);
      if (auto found = m_rooms.find(key); found != m_rooms.end())
        target = found->second;
    }
    if (target)
      upstreamTo(target, value);
  }

  size_t roomManager::roomCount() const
  {
    std::lock_guard lock(m_mutex);
    return m_rooms.size();
  }

  bool roomManager::roomAccepted(const std::string& canvasID, const std::string& token) const
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_rooms.find(RoomKey(canvasID, token));
    return found != m_rooms.end() && found->second->bridge && found->second->bridge->accepted();
  }

  void roomManager::broadcastTo(const std::shared_ptr<room>& target, const nlohmann::json& event)
  {
    std::vector<std::shared_ptr<wsClientSink>> clients;
    {
      std::lock_guard lock(m_mutex);
      clients.assign(target->clients.begin(), target->clients.end());
    }
    for (const auto& client : clients)
      client->send(event);
  }

  void roomManager::upstreamTo(const std::shared_ptr<room>& target, const nlohmann::json& value)
  {
    if (!value.is_array())
    {
      broadcastTo(target, classifyEvent(target->canvasID, value));
      return;
    }
    for (const auto& item : value)
      broadcastTo(target, classifyEvent(target->canvasID, item));
  }
}
