// Callory/core/EntryPoints.hpp - the static entry points behind the front
// end's two process-wide C records: the REST callback table, whose context
// member names the running REST object, and the log table. Every request
// entry point copies its C arguments and calls the object's operation of the
// same name; none lets an exception out to the front end.
#pragma once

#include <interop/NetworkFrontend.h>

#include <Async/Function.hpp>

#include <cstdint>
#include <string>

namespace Torvik::Trace
{
  class TextReadChecks;
}

namespace Callory
{
  class Callory;

  struct CalloryEntryPoints
  {
    /// The callback table handed to the front end; its entry points are
    /// filled statically, its context is the object `setContext` named.
    static const GoCalloryIntf& callbacks();
    static const GoClientLoggerIntf& logger();
    /// Names the object that the entry points serve (called by `start`).
    static void setContext(Callory* callory);
    /// Forgets `callory` if it is the current context (called by its
    /// destructor); later calls are answered as "not running".
    static void clearContext(const Callory* callory);

    /// Runs `work` on the object named by `context` for the request
    /// `requestId` (0: no answer is possible) of the entry point `entry`.
    /// Without an object the request is answered 1 at once; an exception
    /// that `work` lets out is logged and answered once, on the main thread,
    /// with its status (`sendErrorStatus`).
    static void guarded(void* context, int32_t requestId, const char* entry, Async::Function<void(Callory&)> work);
    /// A write (a change, creation or deletion) is answered once stored: its
    /// id is registered before the work starts. False when the request was
    /// refused since too many answers wait for their store (answered here).
    static bool admitWrite(void* context, int32_t requestId, const char* entry);

    static void unsubscribeThunk(void* callory, int32_t requestId);
    static void getServerInfoThunk(void* callory, int32_t requestId);
    static void getDocumentThunk(void* callory, const GoRequest* request, bool subscribe, const GoDocumentLocator* doc,
                                 const char* query);
    static void getDocumentListThunk(void* callory, const GoRequest* request, bool subscribe, GoDocumentType type,
                                     const char* query);
    static void setDocumentThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                 const char* params, const char* query);
    static void createDocumentThunk(void* callory, const GoRequest* request, GoDocumentType type, const char* params,
                                    const char* query);
    static void deleteDocumentThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                    const char* query);
    static void getElementThunk(void* callory, const GoRequest* request, bool subscribe,
                                const GoElementLocator* element, const char* query);
    static void getElementListThunk(void* callory, const GoRequest* request, bool subscribe,
                                    const GoDocumentLocator* document, GoElementType type, const char* query);
    static void getAssetThunk(void* callory, const GoRequest* request, const GoElementLocator* element,
                              const char* query);
    static void setElementThunk(void* callory, const GoRequest* request, const GoElementLocator* element,
                                const char* params, const char* query);
    static void createElementThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                   GoElementType type, const char* params, const char* query);
    static void deleteElementThunk(void* callory, const GoRequest* request, const GoElementLocator* element,
                                   const char* query);
    static void loginThunk(void* callory, const GoRequest* request, const char* params);
    static void samlLoginThunk(void* callory, const GoRequest* request, const char* params);
    static void logoutThunk(void* callory, const GoRequest* request, const char* params);
    static void getMipmapInfoThunk(void* callory, const GoRequest* request, const char* publicHashHex, uint32_t page,
                                   const char* canvasId);
    static void getMipmapLevelThunk(void* callory, const GoRequest* request, const char* publicHashHex, uint32_t page,
                                    uint32_t level, const char* canvasId);
    static void getAssetByHashThunk(void* callory, const GoRequest* request, const char* publicHashHex,
                                    const char* canvasId);

    static void checkUploadThunk(void* callory, const GoRequest* request, const GoDocumentLocator* doc,
                                 GoElementType type, const char* query);

    static void listeningThunk(void* callory, uint16_t port);
    /// The front end's last error logged inside a try, taken (emptied).
    static std::string takeTriedError();
    static void logDebug(const char* message);
    static void logInfo(const char* message);
    static void logWarning(const char* message);
    static void logError(const char* message);
    /// The level check of the log table (SetClientLoggerLevelCheck): 1 when
    /// a line of the front end's `level` (0 debug to 3 error, as the
    /// severities number them) under the module of `checks` would be read
    /// by a filter, else 0. Levels outside that range are kept.
    static int32_t isLogged(int32_t level, const Torvik::Trace::TextReadChecks& checks);
    /// isLogged for the module "RestapiFrontend", which the log functions use.
    static int32_t isFrontendLevelLogged(int32_t level);
  };
} // namespace Callory
