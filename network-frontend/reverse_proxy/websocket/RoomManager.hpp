// reverse_proxy/websocket/RoomManager.hpp - canvas rooms: the browser connections that
// follow one canvas under one access token share one streamed subscription
// of the REST API (ndjsonBridge).
//
// The first join of (canvas, token) makes the room and its subscription;
// each streamed value is classified (classifyEvent), array elements one by
// one, and sent to every client of the room; the last leave closes the
// subscription and removes the room. The manager's mutex guards only the
// map and the client sets: no network operation runs under it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace reverse_proxy
{
  class ndjsonBridge;

  /// One event's JSON text, made once per room and shared by the queue of
  /// every member (a room of 1,000 holds one copy, not 1,000). It counts
  /// itself in total() from its making to its end, so that the process's
  /// queued websocket output is known however many queues hold it.
  class wsSharedText
  {
  public:
    explicit wsSharedText(std::string text);
    ~wsSharedText();
    wsSharedText(const wsSharedText&) = delete;
    wsSharedText& operator=(const wsSharedText&) = delete;

    [[nodiscard]] const std::string& text() const { return m_text; }
    /// Bytes of all texts alive, each with wsSharedTextCost for its
    /// keeping.
    [[nodiscard]] static int64_t total();

  private:
    std::string m_text;
  };
  using wsSharedTextPtr = std::shared_ptr<const wsSharedText>;
  inline constexpr int64_t wsSharedTextCost = 64;

  /// The receiving side of a room (a browser connection).
  class wsClientSink
  {
  public:
    virtual ~wsClientSink() = default;
    /// Sends one event object; failures are the sink's own business.
    virtual void send(const nlohmann::json& event) = 0;
    /// Sends one event's text that other members share; `sameBurst` when it
    /// continues the value of the event before it (the items of one
    /// array). The default decodes it and sends the object.
    virtual void sendShared(const wsSharedTextPtr& text, bool sameBurst = false);
  };

  /// Members one room may have, and joins one token may hold over all
  /// rooms: far above a room of 1,000 browsers, well below what a loop of
  /// joins could make.
  inline constexpr size_t kMaxRoomMembers = 5000;
  inline constexpr size_t kMaxJoinsPerToken = 2000;

  class roomManager : public std::enable_shared_from_this<roomManager>
  {
  public:
    /// Canvas id and token of the join.
    using RoomKey = std::pair<std::string, std::string>;

    explicit roomManager(std::string apiBase, size_t maxMembers = kMaxRoomMembers,
                         size_t maxJoinsPerToken = kMaxJoinsPerToken);
    ~roomManager();

    /// Adds `client` to the room of (canvasID, token), making the room and
    /// starting its subscription when it is new. The error text when the
    /// subscription of a new room could not be made or sent (the client
    /// stays in the room until it leaves), or when the room holds
    /// maxMembers or the token maxJoinsPerToken joins (the client is then
    /// not in the room).
    boost::asio::awaitable<std::optional<std::string>> join(std::string canvasID, std::shared_ptr<wsClientSink> client,
                                                            std::string token);
    /// Removes `client` from the room of its join; the last one out closes
    /// the subscription and removes the room.
    void leave(const std::string& canvasID, const std::shared_ptr<wsClientSink>& client, const std::string& token);

  private:
    struct room;

  public:
    /// Sends `event` to every client of the room of `key`, outside the lock.
    /// With `from`, only while that room is still the one of `key`: a late
    /// value of a closed subscription never reaches a newer room of the same
    /// canvas and token.
    void broadcast(const RoomKey& key, const nlohmann::json& event, const room* from = nullptr);
    /// A value of the room's stream, classified (classifyEvent) and
    /// broadcast: an array element by element, in order. `from` as for
    /// broadcast.
    void onUpstream(const RoomKey& key, const nlohmann::json& value, const room* from = nullptr);

    [[nodiscard]] size_t roomCount() const;
    /// Members of the room of (canvasID, token); 0 when there is none.
    [[nodiscard]] size_t memberCount(const std::string& canvasID, const std::string& token) const;
    /// `client` is a member of the room of (canvasID, token).
    [[nodiscard]] bool holds(const std::string& canvasID, const std::string& token,
                             const std::shared_ptr<wsClientSink>& client) const;
    /// The room of (canvasID, token) exists and the REST API answered its
    /// subscription with a 2xx status: the token may read that canvas.
    [[nodiscard]] bool roomAccepted(const std::string& canvasID, const std::string& token) const;

  private:
    /// The room of `key`, when it exists and (with `from`) is that room.
    [[nodiscard]] std::shared_ptr<room> roomOf(const RoomKey& key, const room* from) const;
    /// The clients of `target` now, copied under the lock.
    [[nodiscard]] std::vector<std::shared_ptr<wsClientSink>> clientsOf(const room& target) const;
    /// Sends `event` to `clients`, encoded once.
    static void sendTo(const std::vector<std::shared_ptr<wsClientSink>>& clients, const nlohmann::json& event,
                       bool sameBurst);

    std::string m_apiBase;
    size_t m_maxMembers;
    size_t m_maxJoinsPerToken;
    mutable std::mutex m_mutex;
    std::map<RoomKey, std::shared_ptr<room>> m_rooms;
    /// Joins per token, over all rooms.
    std::map<std::string, size_t> m_joinsPerToken;
  };
}
