// restapi_frontend/Main.cpp - the library's C exports, the HTTP front end's
// settings and its lifecycle.
//
// One front end runs per loaded library: StartHttpFrontend holds its
// caller's thread for the whole run, and the other exports reach the run
// through `gci` (its dispatcher) and `gStop` (its stop signal), both under
// gStateMutex. The settings record is replaced whole under gSettingsMutex.
#include <interop/NetworkFrontend.h>

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/JsonText.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/routes/Mux.hpp>
#include <restapi_frontend/server/HttpServer.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// Settings text passes through parseCSettings into a constant record that replaceSettings
// publishes and currentSettings hands out. A start claims gci and gStop together, serves until the
// signal is raised by a stop call or a server failure, then ends the server before the dispatcher
// and clears gci last. Data and status calls go to the dispatcher in gci and are dropped when it
// is empty. The exports that work on a run catch what is thrown, because no exception may cross
// into a C caller.
#define ZORV_EXPORT extern "C" __attribute__((visibility("default")))

namespace restapi_frontend
{
  namespace
  {
    // Deeper JSON is refused before the reader sees it.
    constexpr int MaxSettingsDepth = 32;

    // Guards only the pointer below; the record behind it is constant and is read without the
    // lock.
    std::mutex gSettingsMutex;
    // Starts as a default record, so a reader before the first start gets defaults rather than
    // null.
    std::shared_ptr<const RestapiFrontendSettings> gSettings = std::make_shared<const RestapiFrontendSettings>();

    // Makes "port" and "PORT" name the same setting as "Port".
    bool sameKey(std::string_view a, std::string_view b)
    {
      // The sizes are compared first because std::equal reads as many characters of b as a has.
      // The casts keep negative char values away from std::tolower, where they are undefined.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }


    // The key is shown as the caller spelled it, not as the setting is named here.
    std::string typeError(std::string_view key, std::string_view wanted)
    {
      return interop::format("member %q must be %v", key, wanted);
    }
  }

  // Builds the record from defaults, so a member absent from an update returns to its default
  // instead of keeping its running value. Unknown members are skipped; the first member of a wrong
  // type ends the parse with an error, and an empty text is an error too. "Port" and "port" are
  // two JSON members: they are visited in sorted order, so the lower-case one is applied last and
  // wins.
  std::expected<RestapiFrontendSettings, std::string> parseCSettings(std::string_view text)
  {
    if (!jsonDepthWithin(text, MaxSettingsDepth))
      return std::unexpected(interop::format("the settings nest deeper than %v levels", MaxSettingsDepth));
    nlohmann::json json;
    try
    {
      // Malformed text throws here; the handler turns that into the returned error text.
      json = nlohmann::json::parse(text);
    }
    catch (const std::exception& error)
    {
      return std::unexpected(std::string(error.what()));
    }
    // A text such as [1] or 5 is valid JSON but has no named members.
    if (!json.is_object())
      return std::unexpected(std::string("the settings are not a JSON object"));

    RestapiFrontendSettings settings;
    // Leaves the field as it was when the value is not a string; the caller then names the key in
    // the error.
    auto text_ = [](const nlohmann::json& value, std::string& field) {
      if (!value.is_string())
        return false;
      field = value.get<std::string>();
      return true;
    };
    for (const auto& [key, value] : json.items())
    {
      if (sameKey(key, "Host"))
      {
        if (!text_(value, settings.BindAddress))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "Port"))
      {
        // 80.0 and "80" are refused, being no JSON integers. An unsigned value too big for int64_t
        // turns negative in the conversion and fails the first bound, so the cast to 16 bits below
        // loses nothing. Port 0 is allowed.
        if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 65535)
          return std::unexpected(typeError(key, "a port number from 0 to 65535"));
        settings.Port = uint16_t(value.get<int64_t>());
      }
      else if (sameKey(key, "KeepAlive"))
      {
        // The keep-alive timer needs a positive period.
        if (!value.is_number_integer() || value.get<int64_t>() <= 0)
          return std::unexpected(typeError(key, "a positive number of seconds"));
        settings.KeepAlive = value.get<int64_t>();
      }
      else if (sameKey(key, "TrustedProxyNetworks"))
      {
        // Each entry is checked before the list is touched, so the get calls below can't throw on
        // a wrong type.
        if (!value.is_array() ||
            !std::all_of(value.begin(), value.end(), [](const nlohmann::json& entry) { return entry.is_string(); }))
          return std::unexpected(typeError(key, "a list of texts"));
        // The given list replaces the default one whole; an empty array leaves no networks.
        settings.TrustedProxyNetworks.clear();
        for (const auto& entry : value)
          settings.TrustedProxyNetworks.push_back(entry.get<std::string>());
      }
      else if (sameKey(key, "SamlEnabled"))
      {
        if (!value.is_boolean())
          return std::unexpected(typeError(key, "true or false"));
        settings.SamlEnabled = value.get<bool>();
      }
      else if (sameKey(key, "IdpEntityID"))
      {
        if (!text_(value, settings.IdpEntityID))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "IdpCertSHA256Fingerprint"))
      {
        if (!text_(value, settings.IdpCertSHA256Fingerprint))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "AcsURL"))
      {
        if (!text_(value, settings.AcsURL))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "SpEntityID"))
      {
        if (!text_(value, settings.SpEntityID))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "ProxyCredential"))
      {
        if (!text_(value, settings.ProxyCredential))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "IdpCertPEM"))
      {
        if (!text_(value, settings.IdpCertPEM))
          return std::unexpected(typeError(key, "a text"));
      }
      else if (sameKey(key, "MaxBodyBytes") || sameKey(key, "MaxUploadBytes") ||
               sameKey(key, "MaxBodyBytesWithoutToken"))
      {
        // The parser stores integers without a minus sign as unsigned, so 0 and 1048576 pass while
        // -1 and 1.5 are refused.
        if (!value.is_number_unsigned())
          return std::unexpected(typeError(key, "a number of bytes"));
        // The last field is the fallback for whatever the condition above lets in, so a further
        // name added there needs its own case here.
        uint64_t& bound = sameKey(key, "MaxBodyBytes")     ? settings.MaxBodyBytes
                          : sameKey(key, "MaxUploadBytes") ? settings.MaxUploadBytes
                                                           : settings.MaxBodyBytesWithoutToken;
        bound = value.get<uint64_t>();
      }
    }
    return settings;
  }

  // The caller shares ownership: the record it holds stays whole and unchanged while an update
  // publishes another. To see the update it has to call again.
  std::shared_ptr<const RestapiFrontendSettings> currentSettings()
  {
    std::lock_guard lock(gSettingsMutex);
    return gSettings;
  }

  // Swaps only the pointer; the old record lives until its last holder lets it go.
  void replaceSettings(std::shared_ptr<const RestapiFrontendSettings> settings)
  {
    std::lock_guard lock(gSettingsMutex);
    gSettings = std::move(settings);
  }

  namespace
  {
    // The stop signal of one run: raised once by StopHttpFrontend or by a
    // failed server, taken by the run.
    struct StopSignal
    {
      std::mutex mutex;
      std::condition_variable raised;
      // Stays true once set; each run makes its own StopSignal.
      bool isRaised = false;

      // A raise before wait() is not lost, because the flag keeps it. That happens when listening
      // fails, and when a stop arrives while the run is still starting. Raising twice does no
      // harm.
      void raise()
      {
        std::lock_guard lock(mutex);
        isRaised = true;
        raised.notify_all();
      }

      void wait()
      {
        std::unique_lock lock(mutex);
        // The predicate returns at once for an earlier raise and ignores spurious wake-ups.
        raised.wait(lock, [this] { return isRaised; });
      }
    };

    std::mutex gStateMutex;
    // Set from the claim in startHttpFrontend until its end, so it also covers a run that is
    // starting or shutting down; a second start is refused for all that time.
    std::shared_ptr<interop::ClientIntf> gci;
    // Emptied as soon as a stop is taken, earlier than gci. While it is set, gci is set too.
    std::shared_ptr<StopSignal> gStop;

    // Returns a shared copy, so the dispatcher outlives the caller's use of it even if the run
    // ends meanwhile, and the lock is not held during that use. Null when there is no run.
    std::shared_ptr<interop::ClientIntf> runningClientIntf()
    {
      std::lock_guard lock(gStateMutex);
      return gci;
    }

    // A std::string must not be built from null; the empty text it becomes here is then refused by
    // parseCSettings.
    std::string cText(const char* text) { return text ? std::string(text) : std::string(); }

    // Logs of the PEM certificate only whether one is set, and nothing at all when SAML is off.
    void dumpSAML(const interop::ClientLogger& logger, const RestapiFrontendSettings& settings)
    {
      if (!settings.SamlEnabled)
        return;
      logger.logInfo("SAML IdpEntityID: %v", settings.IdpEntityID);
      logger.logInfo("SAML IdpCertSHA256Fingerprint: %v", settings.IdpCertSHA256Fingerprint);
      logger.logInfo("SAML AcsURL: %v", settings.AcsURL);
      logger.logInfo("SAML SpEntityID: %v", settings.SpEntityID);
      logger.logInfo("SAML IdpCertPEM configured: %v", !settings.IdpCertPEM.empty());
    }

    /// Whether the upload folder `name` belongs to no running front end: a
    /// folder of this process (no upload is in progress before the start)
    /// or of a process that is gone; a folder whose name carries no process
    /// id when a day old.
    bool isLeftBehind(const std::string& name, const struct stat& info)
    {
      // The caller has checked the prefix; a shorter name would make substr throw. For
      // "zorv-restapi-frontend-4711-ab" the rest is "4711-ab" and the dash is at 4.
      const std::string_view rest = std::string_view(name).substr(std::string_view("zorv-restapi-frontend-").size());
      const size_t dash = rest.find('-');
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + std::min(dash, rest.size()), pid);
      // The digits must reach exactly to the dash: "12x-ab" carries no id and falls to the age
      // rule. Signal 0 only asks whether the process exists; a failure other than ESRCH, such as
      // EPERM for another user's process, means it does, so the folder stays. The id must be
      // positive because kill gives 0 and negative values other meanings.
      if (dash != std::string_view::npos && error == std::errc() && end == rest.data() + dash && pid > 0)
        return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
      const auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
      return std::chrono::system_clock::now() - modified >= std::chrono::hours(24);
    }

    // Upload folders ("zorv-restapi-frontend-*") and named body files (the
    // fallback where the temporary folder has no unnamed files) that an
    // earlier run left behind in the temporary folder: a killed process, or
    // uploads never taken over. Only our own real folders and files are
    // removed; links are removed as links, never followed. One line tells
    // how many went.
    void removeStaleUploadFolders(const interop::ClientLogger& logger)
    {
      namespace fs = std::filesystem;
      // An empty TMPDIR counts as unset.
      const char* tmp = std::getenv("TMPDIR");
      const fs::path folder = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
      std::error_code error;
      int removed = 0;
      // Errors are taken as codes, so a folder that can't be opened or read on ends the scan
      // without failing the start.
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("zorv-restapi-frontend-"))
          continue;
        struct stat info = {};
        // lstat describes a link itself, so a link directly in the temporary folder fails the type
        // test and stays. The owner test matters because that folder is usually shared between
        // users.
        if (::lstat(it->path().c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) ||
            info.st_uid != ::geteuid())
          continue;
        if (!isLeftBehind(name, info))
          continue;
        // Kept apart from the loop's own error, so one failed removal doesn't end the scan.
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
        if (removeError)
          logger.logWarning("StartHttpFrontend # can't remove the old upload folder %v: %v", it->path().string(),
                            removeError.message());
        else
          ++removed;
      }
      if (removed > 0)
        logger.logInfo("StartHttpFrontend # Removed %v upload file(s) left by an earlier run in %v", removed,
                       folder.string());
    }

    // Returns 0 after a requested stop, 1 when a run exists, 2 when the settings are refused and 3
    // when the server fails. With 1 or 2 neither the settings nor the run in place is changed.
    int32_t startHttpFrontend(const GoClientLoggerIntf* loggerIntf, const GoCalloryIntf* intf, const char* csettings)
    {
      const interop::ClientLogger logger(loggerIntf);
      auto clientIntf = std::make_shared<interop::ClientIntf>(loggerIntf, intf);
      auto stop = std::make_shared<StopSignal>();
      std::shared_ptr<const RestapiFrontendSettings> settings;
      {
        // Held from the check of gci to its assignment, so two starts at once can't both pass.
        std::lock_guard lock(gStateMutex);
        if (gci)
        {
          logger.logError("HttpFrontend already started");
          return 1;
        }
        auto parsed = parseCSettings(cText(csettings));
        if (!parsed)
        {
          logger.logError("Can't parse settings. Error: %v", parsed.error());
          return 2;
        }
        settings = std::make_shared<const RestapiFrontendSettings>(std::move(*parsed));
        // Takes gSettingsMutex inside gStateMutex. Code holding gSettingsMutex must not take
        // gStateMutex, or two threads could block each other.
        replaceSettings(settings);
        gci = clientIntf;
        gStop = stop;
      }

      logger.logInfo("StartHttpFrontend %v:%v [keep alive: %v]", settings->BindAddress, settings->Port,
                     settings->KeepAlive);
      dumpSAML(logger, *settings);
      // Must run before the server exists: isLeftBehind counts this process's own folders as
      // stale, so a later call would delete uploads in progress.
      removeStaleUploadFolders(logger);

      int32_t result = 0;
      std::mutex resultMutex;
      // Sets the result before raising the signal, so the woken run returns 3.
      auto failed = [&](const std::string& message) {
        logger.logError("ListenAndServe failed. Error: %v", message);
        {
          std::lock_guard lock(resultMutex);
          result = 3;
        }
        stop->raise();
      };

      {
        // Declared before the server, whose handler refers to it, and so destroyed after it.
        const Mux mux(logger);
        HttpServer server(*clientIntf, logger, [&mux](const Request& request) { return mux.route(request); });
        // A failure raises the signal at once, so the wait below returns immediately and the run
        // ends by the usual path.
        if (auto listening = server.listen(settings->BindAddress, settings->Port); !listening)
          failed(listening.error());
        else
        {
          logger.logInfo("StartHttpFrontend # listening on %v:%v", settings->BindAddress, server.port());
          server.start(failed);
          // Reports the server's own port, since with a configured Port of 0 the system chooses
          // one.
          clientIntf->listening(server.port());
        }

        stop->wait();
        {
          // After a server failure no stop call has taken the signal; clearing it makes a late
          // StopHttpFrontend return without effect.
          std::lock_guard lock(gStateMutex);
          gStop.reset();
        }
        logger.logInfo("Received stop signal");
        // gci is still set here, so answers from the REST side can still reach the dispatcher
        // during the shutdown.
        if (!server.shutdown(std::chrono::seconds(5)))
          std::fprintf(stderr, "HttpFrontend: the server did not shut down within 5 s; its streams were closed\n");
        logger.logInfo("Server shutdown successful");
      }

      // Comes after the block that destroys the server, which holds a reference to this
      // dispatcher.
      clientIntf->stop();
      logger.logInfo("API shutdown successful");
      {
        // From here on a new start is accepted.
        std::lock_guard lock(gStateMutex);
        gci.reset();
      }
      std::lock_guard lock(resultMutex);
      return result;
    }

    // Only signals: it returns without waiting for the run, whose end is the return of
    // StartHttpFrontend.
    void stopHttpFrontend()
    {
      std::shared_ptr<StopSignal> stop;
      std::shared_ptr<interop::ClientIntf> intf;
      {
        std::lock_guard lock(gStateMutex);
        // Taking the signal out under the lock lets just one of several stop calls raise it.
        stop = std::move(gStop);
        gStop.reset();
        intf = gci;
      }
      if (!stop)
        return;
      intf->logger().logInfo("Signaling http server & API to stop");
      // Raised after gStateMutex is released, as the woken run needs that lock next.
      stop->raise();
    }

    // Without a run the text is ignored and not kept for a later start. A refused text leaves the
    // current settings in force.
    void updateHttpFrontendSettings(const char* csettings)
    {
      const auto intf = runningClientIntf();
      if (!intf)
        return;
      const interop::ClientLogger& logger = intf->logger();
      auto parsed = parseCSettings(cText(csettings));
      if (!parsed)
      {
        logger.logError("Can't parse settings. Error: %v", parsed.error());
        return;
      }
      logger.logInfo("UpdateHttpFrontendSettings");
      dumpSAML(logger, *parsed);
      replaceSettings(std::make_shared<const RestapiFrontendSettings>(std::move(*parsed)));
    }

    // Reports an exception that reached an export; the log table of the
    // running front end, if any, else standard error.
    void reportException(const char* where)
    {
      // To be called from a catch handler only: the bare throw below raises the current exception
      // again to read its text, and without one it would terminate the process.
      std::string what = "unknown exception";
      try
      {
        throw;
      }
      catch (const std::exception& error)
      {
        what = error.what();
      }
      catch (...)
      {
      }
      if (const auto intf = runningClientIntf())
        intf->logger().logError("%v # failed: %v", where, what);
      else
        std::fprintf(stderr, "%s # failed: %s\n", where, what.c_str());
    }
  }
}

using namespace restapi_frontend;

ZORV_EXPORT void SetClientLoggerLevelCheck(const void* logger, int32_t (*check)(int32_t level))
{
  interop::setLevelCheck(logger, check);
}

ZORV_EXPORT int32_t StartHttpFrontend(void* logger, void* intf, const char* csettings)
{
  try
  {
    return startHttpFrontend(static_cast<const GoClientLoggerIntf*>(logger), static_cast<const GoCalloryIntf*>(intf),
                             csettings);
  }
  catch (...)
  {
    // Comes before the lock below because it takes gStateMutex itself, and before gci is cleared
    // so that the message can reach the run's log.
    reportException("StartHttpFrontend");
    // The run is over: a later start is accepted.
    std::lock_guard lock(gStateMutex);
    gci.reset();
    gStop.reset();
    return 3;
  }
}

ZORV_EXPORT void StopHttpFrontend(void)
{
  try
  {
    stopHttpFrontend();
  }
  catch (...)
  {
    reportException("StopHttpFrontend");
  }
}

ZORV_EXPORT void UpdateHttpFrontendSettings(const char* csettings)
{
  try
  {
    updateHttpFrontendSettings(csettings);
  }
  catch (...)
  {
    reportException("UpdateHttpFrontendSettings");
  }
}

// The data ends at its first zero byte, as its length is not passed; null is handed on as an empty
// view.
ZORV_EXPORT void HttpFrontendReceiveData(int32_t requestId, const char* data)
{
  try
  {
    if (const auto intf = runningClientIntf())
      intf->receiveData(requestId, data ? std::string_view(data) : std::string_view());
  }
  catch (...)
  {
    reportException("HttpFrontendReceiveData");
  }
}

// Like the data export, it drops the answer when there is no run and turns a null message into an
// empty one.
ZORV_EXPORT void HttpFrontendReceiveStatus(int32_t requestId, int32_t code, const char* message)
{
  try
  {
    if (const auto intf = runningClientIntf())
      intf->receiveStatus(requestId, code, message ? std::string_view(message) : std::string_view());
  }
  catch (...)
  {
    reportException("HttpFrontendReceiveStatus");
  }
}
