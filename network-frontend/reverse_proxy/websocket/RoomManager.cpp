/*
 * Lets the browser connections that watch one canvas with one token share a single REST
 * subscription. join() creates the room and its bridge for the first member, and later members
 * just enter it. Stream values return through the bridge's callbacks to onUpstream(), are
 * classified, encoded once and passed to each member. When the last member leaves, the room is
 * erased and its bridge closed. m_mutex guards the rooms, their member sets and the join counts,
 * while sending works on copied lists without it.
 */
#include <reverse_proxy/websocket/RoomManager.hpp>

#include <reverse_proxy/websocket/ClassifyEvent.hpp>
#include <reverse_proxy/websocket/NdjsonBridge.hpp>

#include <restapi_frontend/base/JsonText.hpp>

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

namespace reverse_proxy
{
  struct roomManager::room
  {
    // Set before the room enters the map and not changed afterwards, so onUpstream() may read it
    // without the lock.
    std::string canvasID;
    std::set<std::shared_ptr<wsClientSink>> clients;
    std::shared_ptr<ndjsonBridge> bridge;
  };

  namespace
  {
    // Counts each living text once, however many queues hold it; atomic because texts may be
    // created and freed on different threads.
    std::atomic<int64_t> gWsSharedTextBytes{0};
  }

  wsSharedText::wsSharedText(std::string text) : m_text(std::move(text))
  {
    gWsSharedTextBytes += int64_t(m_text.size()) + wsSharedTextCost;
  }

  wsSharedText::~wsSharedText() { gWsSharedTextBytes -= int64_t(m_text.size()) + wsSharedTextCost; }

  int64_t wsSharedText::total() { return gWsSharedTextBytes.load(); }

  // This version decodes the text again for send(); it ignores the burst flag and drops text that
  // does not decode.
  void wsClientSink::sendShared(const wsSharedTextPtr& text, bool)
  {
    const auto value = restapi_frontend::parseJson(text->text());
    if (value)
      send(*value);
  }

  roomManager::roomManager(std::string apiBase, size_t maxMembers, size_t maxJoinsPerToken)
    : m_apiBase(std::move(apiBase)), m_maxMembers(maxMembers), m_maxJoinsPerToken(maxJoinsPerToken)
  {
  }

  roomManager::~roomManager() = default;

  boost::asio::awaitable<std::optional<std::string>>
  roomManager::join(std::string canvasID, std::shared_ptr<wsClientSink> client, std::string token)
  {
    // Kept outside the locked block so that connecting, which suspends, happens without the mutex.
    std::shared_ptr<ndjsonBridge> bridge;
    {
      std::lock_guard lock(m_mutex);
      const RoomKey key(canvasID, token);
      auto found = m_rooms.find(key);
      // A client that joins the same room again passes both limits and is not counted twice,
      // matching leave(), which counts it down once.
      const bool member = found != m_rooms.end() && found->second->clients.contains(client);
      if (!member)
      {
        if (found != m_rooms.end() && found->second->clients.size() >= m_maxMembers)
          co_return std::string("the canvas has as many members as it may have");
        // The count covers the token's present memberships over all canvases. With a limit of 2, a
        // third room is refused until one of the two is left.
        if (m_joinsPerToken[token] >= m_maxJoinsPerToken)
          co_return std::string("the token has joined as often as it may");
        ++m_joinsPerToken[token];
      }
      if (found != m_rooms.end())
      {
        // Later members do not wait for the subscription: success here does not say that the REST
        // API accepted it, which roomAccepted() tells.
        found->second->clients.insert(std::move(client));
        co_return std::nullopt;
      }
      auto made = std::make_shared<room>();
      made->canvasID = canvasID;
      made->clients.insert(std::move(client));
      // The bridge's callbacks name this room besides its key: a late value
      // of a closed subscription never reaches a newer room of the same
      // canvas and token. The room is held while its value is delivered, so
      // that no newer room can take its address meanwhile.
      std::weak_ptr<roomManager> manager = weak_from_this();
      // Weak, because the room owns the bridge and the bridge owns these callbacks; a strong
      // pointer would close a cycle and keep all of them alive.
      std::weak_ptr<room> self = made;
      ndjsonBridgeEvents events;
      events.onMessage = [manager, self, key](const nlohmann::json& value) {
        auto m = manager.lock();
        auto r = self.lock();
        if (m && r)
          m->onUpstream(key, value, r.get());
      };
      events.onError = [manager, self, key, canvasID](const std::string& error) {
        auto m = manager.lock();
        auto r = self.lock();
        if (m && r)
          m->broadcast(key, {{"canvasId", canvasID}, {"message", error}, {"type", "error"}}, r.get());
      };
      // onClose stays unset, so the end of the subscription does not remove the room; it stays
      // until its last member leaves.
      made->bridge = std::make_shared<ndjsonBridge>(m_apiBase, canvasID, token, std::move(events));
      bridge = made->bridge;
      m_rooms.emplace(key, std::move(made));
    }
    // An error from here leaves the room and its member registered, unlike a refusal by the limits
    // above; leave() is what takes them out.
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
      // Counts down only for a client that really was a member. The entry goes at zero, so the map
      // does not keep tokens that are no longer in use.
      if (found->second->clients.erase(client) > 0)
        if (auto joins = m_joinsPerToken.find(token); joins != m_joinsPerToken.end() && --joins->second == 0)
          m_joinsPerToken.erase(joins);
      if (!found->second->clients.empty())
        return;
      // Moved out so that close() can run after the lock is released; callbacks still under way
      // then find no room under the key.
      closing = std::move(found->second->bridge);
      m_rooms.erase(found);
    }
    if (closing)
      closing->close();
  }

  void roomManager::broadcast(const RoomKey& key, const nlohmann::json& event, const room* from)
  {
    if (const std::shared_ptr<room> target = roomOf(key, from))
      sendTo(clientsOf(*target), event, false);
  }

  void roomManager::onUpstream(const RoomKey& key, const nlohmann::json& value, const room* from)
  {
    const std::shared_ptr<room> target = roomOf(key, from);
    if (!target)
      return;
    // One snapshot serves the whole value: someone who joins or leaves midway does not change who
    // receives this burst.
    const std::vector<std::shared_ptr<wsClientSink>> clients = clientsOf(*target);
    if (!value.is_array())
    {
      sendTo(clients, classifyEvent(target->canvasID, value), false);
      return;
    }
    // One burst: the members' queues may send the elements together.
    bool first = true;
    // An array of three items is sent with the flags false, true, true; an empty array sends
    // nothing.
    for (const auto& item : value)
    {
      sendTo(clients, classifyEvent(target->canvasID, item), !first);
      first = false;
    }
  }

  size_t roomManager::roomCount() const
  {
    std::lock_guard lock(m_mutex);
    return m_rooms.size();
  }

  size_t roomManager::memberCount(const std::string& canvasID, const std::string& token) const
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_rooms.find(RoomKey(canvasID, token));
    return found == m_rooms.end() ? 0 : found->second->clients.size();
  }

  bool roomManager::holds(const std::string& canvasID, const std::string& token,
                          const std::shared_ptr<wsClientSink>& client) const
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_rooms.find(RoomKey(canvasID, token));
    return found != m_rooms.end() && found->second->clients.contains(client);
  }

  bool roomManager::roomAccepted(const std::string& canvasID, const std::string& token) const
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_rooms.find(RoomKey(canvasID, token));
    return found != m_rooms.end() && found->second->bridge && found->second->bridge->accepted();
  }

  std::shared_ptr<roomManager::room> roomManager::roomOf(const RoomKey& key, const room* from) const
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_rooms.find(key);
    // The address check turns away callbacks of an earlier room with the same key; a null `from`
    // accepts whichever room is there.
    if (found == m_rooms.end() || (from && found->second.get() != from))
      return nullptr;
    // The returned pointer keeps the room valid for the caller even if leave() erases it right
    // after the unlock.
    return found->second;
  }

  std::vector<std::shared_ptr<wsClientSink>> roomManager::clientsOf(const room& target) const
  {
    std::lock_guard lock(m_mutex);
    // Copied under the lock because join() and leave() change the set; the copied pointers also
    // keep the clients alive during sending.
    return {target.clients.begin(), target.clients.end()};
  }

  void roomManager::sendTo(const std::vector<std::shared_ptr<wsClientSink>>& clients, const nlohmann::json& event,
                           bool sameBurst)
  {
    if (clients.empty())
      return;
    // Encoded once: every member's queue holds the same text.
    auto text = restapi_frontend::encodeJson(event);
    if (!text)
      return;
    // Const, since all members' queues read the same object; it is freed, and its bytes are
    // counted off, when the last holder lets go.
    const auto shared = std::make_shared<const wsSharedText>(std::move(*text));
    for (const auto& client : clients)
      client->sendShared(shared, sameBurst);
  }
}
