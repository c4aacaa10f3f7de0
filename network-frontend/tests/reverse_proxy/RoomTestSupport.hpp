// Helpers of the canvas-room tests: a loopback backend that answers the
// REST API's item stream (a chunked NDJSON answer kept open), and a room
// client that records the events it is sent.
#pragma once

#include <reverse_proxy/websocket/RoomManager.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace RoomTest
{
  /// Answers every request with `status`; a 200 answer is a chunked body
  /// that starts with `firstLine` and then carries whatever push() writes,
  /// until the client closes its side.
  class NdjsonBackend
  {
  public:
    NdjsonBackend();
    ~NdjsonBackend();

    [[nodiscard]] uint16_t port() const { return m_port; }
    [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void setStatus(int status);
    void setFirstLine(std::string line);
    /// Writes `bytes` as one chunk to every open stream.
    void push(const std::string& bytes);

    [[nodiscard]] std::vector<std::string> heads() const;
    /// Streams answered 200 so far, and those the client has not closed.
    [[nodiscard]] size_t streamsServed() const;
    [[nodiscard]] size_t openStreams() const;

  private:
    void acceptLoop();
    void serve(int fd);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    int m_status = 200;
    std::string m_firstLine = "[]\n";
    std::vector<std::string> m_heads;
    std::set<int> m_open;
    std::set<int> m_all;
    size_t m_served = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
  };

  /// A room client that keeps each event as its JSON text.
  class RecordingSink : public reverse_proxy::wsClientSink
  {
  public:
    void send(const nlohmann::json& event) override;
    [[nodiscard]] std::vector<std::string> events() const;
    [[nodiscard]] size_t count() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
  };
}
