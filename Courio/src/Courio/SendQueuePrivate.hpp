// Courio/SendQueuePrivate.hpp - not part of the library's interface.
//
// The send queue of one Email::Sender: jobs in a FIFO list under one mutex,
// and one worker thread that takes them in order and runs one SMTP
// conversation per job.
#pragma once

#include <Courio/Sender.hpp>

#include <Async/Promise.hpp>
#include <Torvik/thread/QThreadWrapper.hpp>

#include <condition_variable>
#include <list>
#include <mutex>

namespace Email
{
  /// One queued send; destroying it unfulfilled breaks its promise.
  struct SendJob
  {
    Message message;
    Sender::SMTPSettings settings;
    Async::Promise<Sender::SendStatus> promise;
  };

  class SendImplementation;

  class WorkerThread : public Torvik::QThreadWrapper
  {
    Q_OBJECT

  public:
    explicit WorkerThread(SendImplementation& implementation);
    ~WorkerThread() override;

    /// Clears the running flag; the caller holds the queue's mutex and wakes
    /// the worker itself.
    void stop();

  protected:
    void runImpl() override;

  private slots:
    void smtpError(SmtpClient::SmtpError error);

  private:
    void sendMessage(SendJob& job);

    SendImplementation& m_implementation;
    // Guarded by the queue's mutex: written by the owner's thread at
    // shutdown, read by the worker before it takes a job.
    bool m_running = true;
    // The outcome of the job in progress; touched only on the worker thread.
    Sender::SendStatus m_status;

    friend class SendImplementation;
  };

  class SendImplementation
  {
  public:
    /// Starts the worker.
    SendImplementation();
    /// Stops and joins the worker (a send in progress runs to its end), then
    /// drops the jobs still queued, so that their futures fail with
    /// BrokenPromise.
    ~SendImplementation();
    SendImplementation(const SendImplementation&) = delete;
    SendImplementation& operator=(const SendImplementation&) = delete;

    Async::Future<Sender::SendStatus> send(Message&& message, Sender::SMTPSettings settings);

  private:
    std::mutex m_mutex;
    std::list<SendJob> m_jobs;
    std::condition_variable m_condition;
    WorkerThread m_worker;

    friend class WorkerThread;
  };

  class Sender::D
  {
  public:
    explicit D(Sender& sender) : q(sender) {}

    Async::Future<SendStatus> queueMessage(Message&& message)
    {
      return implementation.send(std::move(message), q.settings());
    }

    Sender& q;
    SendImplementation implementation;
  };
} // namespace Email
