// SignInLoad.hpp - password sign-ins kept going beside another benchmark's
// work: a user with a cost-12 password in the server's user table, and a
// fixed number of sign-ins in flight, each replaced as soon as it ends; and
// the anchor of their rate in the same run, raw crypt_rn at cost 12 on as
// many threads of the caller's priority as the server's password executor
// has.
#pragma once

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <crypt.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace TandelBench
{
  class SignInLoad
  {
  public:
    static constexpr const char* email = "signin-load@example.com";
    static constexpr const char* password = "Correct horse 1";

    /// Makes the user through the user manager (a member of "All Users"
    /// with its node in the folder tree), its password hashed at the
    /// server's cost, 12 by default; false when that fails. Runs the calling
    /// thread's event loop (the server's) meanwhile.
    static bool addUser(Tandel::TandelServer& server)
    {
      Tandel::UserManager* users = server.userManager();
      if (!users)
        return false;
      Tandel::ServerDocumentPassword record;
      record.setPassword(QString::fromLatin1(password));
      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Sign-in load");
      fields.email = QString::fromLatin1(email);
      fields.passwordHash = record;
      fields.needEmailConfirmation = false;
      fields.approved = true;
      auto made = users->createUser(fields);
      QElapsedTimer clock;
      clock.start();
      while (!made.isReady() && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      return made.isReady() && made.hasValue();
    }

    /// Keeps `atOnce` sign-ins in flight from the calling thread's event
    /// loop (the server's) until `stop`; none for 0. A sign-in that ends
    /// starts the next through that loop, so the loop does no work of its own
    /// for the load between sign-ins.
    SignInLoad(Tandel::TandelServer& server, int atOnce) : m_auth(server.authHandler()), m_atOnce(atOnce)
    {
      m_clock.start();
      if (!m_auth || m_atOnce <= 0)
        return;
      topUp();
    }

    ~SignInLoad() { stop(); }

    SignInLoad(const SignInLoad&) = delete;
    SignInLoad& operator=(const SignInLoad&) = delete;

    /// Starts no more sign-ins and runs the loop until the running ones
    /// ended (at most two minutes), sleeping while it has no events.
    void stop()
    {
      if (m_stopped)
        return;
      m_stopped = true;
      if (m_running > 0)
      {
        QEventLoop loop;
        m_drained = &loop;
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        loop.exec();
        m_drained = nullptr;
      }
      m_seconds = double(m_clock.nsecsElapsed()) / 1e9;
    }

    /// The threads of the server's password executor.
    static int passwordThreads(Tandel::TandelServer& server)
    {
      const auto executor = std::dynamic_pointer_cast<Tandel::PasswordExecutor>(server.passwordExecutor());
      return executor ? executor->threadCount() : Tandel::PasswordExecutor::defaultThreadCount();
    }

    /// Hashes per second of raw crypt_rn at cost 12 with the sign-in's
    /// password on `threads` threads (the server's password executor's
    /// count, `PasswordExecutor::threadCount`), each hashing `perThread`
    /// times: what the sign-ins' hashing threads could do at most at the
    /// moment. Call it right after `stop`.
    static double rawHashesPerSecond(int threads, int perThread = 3)
    {
      std::atomic<bool> go{false};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t)
      {
        workers.emplace_back([&go, perThread] {
          auto data = std::make_unique<crypt_data>();
          while (!go.load())
            std::this_thread::yield();
          for (int i = 0; i < perThread; ++i)
          {
            std::memset(data.get(), 0, sizeof(crypt_data));
            crypt_rn(password, "$2b$12$Qw7nRt2LpX9vKd4sHy6uFe", data.get(), int(sizeof(crypt_data)));
          }
        });
      }
      QElapsedTimer clock;
      clock.start();
      go = true;
      for (std::thread& worker : workers)
        worker.join();
      const double seconds = double(clock.nsecsElapsed()) / 1e9;
      return seconds > 0 ? double(threads * perThread) / seconds : 0.0;
    }

    /// Sign-ins that succeeded, failed, and succeeded per second until `stop`.
    [[nodiscard]] int64_t succeeded() const { return m_succeeded; }
    [[nodiscard]] int64_t failed() const { return m_failed; }
    [[nodiscard]] double perSecond() const { return m_seconds > 0 ? double(m_succeeded) / m_seconds : 0.0; }

  private:
    void topUp()
    {
      while (!m_stopped && m_running < m_atOnce)
      {
        ++m_running;
        // The sign-in's result arrives on this thread (the server's main
        // thread); the next one starts from the loop, not from inside the
        // continuation, so that a sign-in that fails at once does not recurse.
        (void)m_auth->loginWithPassword(QString::fromLatin1(email), QString::fromLatin1(password), "127.0.0.1", {})
          .thenTry([this](Async::Try<Tandel::UserAndPlainToken>&& result) {
            --m_running;
            if (result.hasValue())
              ++m_succeeded;
            else
              ++m_failed;
            if (!m_stopped)
              QTimer::singleShot(0, &m_context, [this] { topUp(); });
            else if (m_running == 0 && m_drained)
              m_drained->quit();
          });
      }
    }

    Tandel::AuthHandler* m_auth;
    const int m_atOnce;
    // The receiver of the queued top-ups: none runs once the load is gone.
    QObject m_context;
    QElapsedTimer m_clock;
    int m_running = 0;
    bool m_stopped = false;
    // The loop of `stop`, while it waits for the last sign-ins.
    QEventLoop* m_drained = nullptr;
    int64_t m_succeeded = 0;
    int64_t m_failed = 0;
    double m_seconds = 0.0;
  };
} // namespace TandelBench
