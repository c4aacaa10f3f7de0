// Tandel/client/connection/ReconnectionHelper.cpp
#include <Tandel/client/connection/ReconnectionHelper.hpp>

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/ConnectionManagerInternal.hpp>

#include <QtCore/QTimer>
#include <QtNetwork/QSslError>

namespace Tandel
{
  // Replaces a connection that has failed for good without the application having to change the
  // object it holds. A permanent failure of the watched part leads to startAttempt, whose new
  // connection reports to attemptStateChanged; that either plans another round after the retry
  // delay or swaps the attempt into the facade. m_attempt holds the one attempt under way, and
  // m_swapped ends the work after the swap. The helper must be owned by a shared_ptr, since the
  // retry timer reaches it through weak_from_this.
  ReconnectionHelper::ReconnectionHelper(const std::shared_ptr<ClientToServerConnectionInternal>& watched)
    : m_watched(watched), m_manager(watched->managerReference())
  {
    watched->eventAddListener("state-changed", this, [this] { connectionStateChanged(); });
  }

  ReconnectionHelper::~ReconnectionHelper()
  {
    // The listener holds a bare `this`, and the attempt may have other owners, so it is removed
    // before the reference is dropped; a later state change would otherwise call into a destroyed
    // helper.
    if (m_attempt)
    {
      m_attempt->eventRemoveListener(this);
      m_attempt.reset();
    }
  }

  std::shared_ptr<ClientToServerConnection> ReconnectionHelper::attempt() const { return m_attempt; }
  void ReconnectionHelper::setRetryDelayMs(int milliseconds) { m_retryDelayMs = milliseconds; }

  void ReconnectionHelper::connectionStateChanged()
  {
    auto watched = m_watched.lock();
    if (!m_swapped && watched && watched->state() == ConnectionStateFailedPermanent)
      startAttempt();
  }

  void ReconnectionHelper::startAttempt()
  {
    auto watched = m_watched.lock();
    // ProtocolFailure is tested as a bit, so it stops reconnection even when other flags are set
    // with it. As attemptStateChanged copies an attempt's flags to the watched part, a protocol
    // failure of an attempt ends the retries here too.
    if (m_swapped || !watched || (watched->errorFlags().value() & ProtocolFailure) != 0)
      return;
    // The watched part may have lost its manager by now; the reference remembered from
    // construction or an earlier round then takes its place.
    std::shared_ptr<ConnectionManagerInternal> managerInternal = watched->manager();
    if (!managerInternal)
      managerInternal = m_manager.lock();
    if (!managerInternal)
      return;
    m_manager = managerInternal;
    auto manager = managerInternal->connectionManager();
    if (!manager)
      return;
    if (m_attempt)
    {
      // Silenced before close(), so that the old attempt's closing is not taken for the result of
      // a new one.
      m_attempt->eventRemoveListener(this);
      m_attempt->close();
    }
    std::weak_ptr<ClientToServerConnectionInternal> weakWatched = watched;
    // Certificate errors of the attempt go to the handler of the watched connection. With no such
    // handler, or no watched part left, the answer is a refusal.
    auto handler = [weakWatched](std::shared_ptr<ClientToServerConnection>, QList<QSslError> errors,
                                 std::function<void(bool)> reply) {
      auto watched = weakWatched.lock();
      if (watched && watched->tlsErrorHandler())
        watched->tlsErrorHandler()(errors, reply);
      else
        reply(false);
    };
    m_attempt = manager->openConnection(watched->storedServerUrl(), false, watched->credentials(), handler);
    m_attempt->internal()->setConnectionPassword(watched->connectionPassword());
    m_attempt->eventAddListener("state-changed", this, [this] { attemptStateChanged(); });
    // An attempt that failed at once (no scheme) reports its state a moment later.
  }

  void ReconnectionHelper::attemptStateChanged()
  {
    auto watched = m_watched.lock();
    if (!watched || !watched->facade() || !m_attempt)
      return;
    const ConnectionState state = m_attempt->state();
    if (state == ConnectionStateFailedPermanent)
    {
      // The application still looks at the old connection, so the reason of the latest failure is
      // copied there.
      watched->setErrorFlags(m_attempt->latestErrorFlags());
      watched->setErrorText(m_attempt->latestErrorString());
      std::weak_ptr<ReconnectionHelper> weak = weak_from_this();
      // The failed attempt stays in m_attempt until the timer fires: it shows that a retry is
      // still wanted, and startAttempt closes it. With the default delay the next try begins 5000
      // ms after the failure.
      QTimer::singleShot(m_retryDelayMs, [weak] {
        auto self = weak.lock();
        if (self && self->m_attempt)
          self->startAttempt();
      });
    }
    else if (state == ConnectionStateConnected)
    {
      auto attempt = std::move(m_attempt);
      m_attempt.reset();
      attempt->eventRemoveListener(this);
      ClientToServerConnection* facade = watched->facade();
      // Set before the swap and the close, because either can change the old part's state and so
      // call connectionStateChanged, which must not start a new attempt.
      m_swapped = true;
      facade->swap(*attempt);
      // `attempt` now holds the old internal part (and this helper); it is
      // closed and released when this step ends.
      attempt->close();
      // The lambda's copy keeps the old part, and with it this helper, alive until control is back
      // in the event loop; otherwise the helper could be destroyed inside its own method.
      QTimer::singleShot(0, [attempt]() mutable { attempt.reset(); });
    }
  }
} // namespace Tandel
