/*
 * Keeps one shared session that pairs a function table with its initialisation status, guarded by
 * a mutex. The session is built on first use, and its once flag lets NvAPI_Initialize run a single
 * time for it. Setting another table swaps in a fresh session, so the next status request
 * initialises again, while holders of the former table keep it alive.
 */
#include <Glimra/display/NvApi.hpp>

#include <cstring>
#include <mutex>

namespace Glimra::NvApi
{
  namespace
  {
    // The table in use with its one-time initialisation status.
    struct NvApiSession
    {
      std::shared_ptr<const Table> table;
      std::once_flag once;
      Status status = NVAPI_LIBRARY_NOT_FOUND;
    };

    std::mutex s_nvApiMutex;
    std::shared_ptr<NvApiSession> s_nvApiSession;

    std::shared_ptr<NvApiSession> nvApiSession()
    {
      std::lock_guard lock(s_nvApiMutex);
      if (!s_nvApiSession)
      {
        s_nvApiSession = std::make_shared<NvApiSession>();
        s_nvApiSession->table = platformTable();
      }
      return s_nvApiSession;
    }
  } // namespace

  std::shared_ptr<const Table> current() { return nvApiSession()->table; }

  void setCurrent(std::shared_ptr<const Table> table)
  {
    auto session = std::make_shared<NvApiSession>();
    session->table = table ? std::move(table) : platformTable();
    std::lock_guard lock(s_nvApiMutex);
    s_nvApiSession = std::move(session);
  }

  Status initializeStatus(std::shared_ptr<const Table>* table)
  {
    const std::shared_ptr<NvApiSession> session = nvApiSession();
    // Concurrent callers wait here until the first has stored the status, so none reads it too
    // early.
    std::call_once(session->once, [&] { session->status = call(session->table->NvAPI_Initialize); });
    if (table)
      *table = session->table;
    return session->status;
  }

  QString errorText(const Table& table, const char* name, Status status)
  {
    ShortString text = {};
    if (call(table.NvAPI_GetErrorMessage, status, text) != NVAPI_OK)
      text[0] = 0;
    // Ends the text even if the call filled the whole buffer, since fromUtf8 reads up to the first
    // zero.
    text[sizeof(ShortString) - 1] = 0;
    return QStringLiteral("%1 failed: %2 (%3)").arg(QLatin1String(name), QString::fromUtf8(text)).arg(status);
  }
} // namespace Glimra::NvApi
