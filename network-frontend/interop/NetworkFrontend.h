/* interop/NetworkFrontend.h - the plain C interface of zorv-network-frontend.
 *
 * The twelve exported functions of the library (the HTTP front end of the
 * REST API and the reverse proxy) and the records that the front end and the
 * REST implementation share: the REST callback table, the log table, the
 * request and locator records and their enumerations. Plain C, so that the
 * library and its callers agree on the symbols without C++ name mangling.
 *
 * Texts are NUL-terminated UTF-8; a null text reads as the empty text. The
 * library copies every text it is given during the call and keeps no pointer
 * of the caller beyond it, except the tables given to StartHttpFrontend and
 * StartReverseProxy. Any export may be called from any thread.
 */
#ifndef ZORV_NETWORK_FRONTEND_INTEROP_NETWORKFRONTEND_H
#define ZORV_NETWORK_FRONTEND_INTEROP_NETWORKFRONTEND_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

  /* The documents a request addresses. */
  typedef int32_t GoDocumentType;
  enum
  {
    GCI_CANVAS = 0,
    GCI_CANVAS_PERMISSIONS = 1,
    GCI_CLIENT = 2,
    GCI_QUILLON = 3,
    GCI_PERSONAL_FOLDER = 4,
    GCI_SERVER_INDEX = 5,
    GCI_SERVER_INDEX_PERMISSIONS = 6,
    GCI_USER = 7,
    GCI_GROUP = 8,
    GCI_SERVER_CONFIG = 9,
    GCI_API_TOKENS = 11,
    GCI_AUDIT_LOG = 12
  };

  /* The elements of a document a request addresses. */
  typedef int32_t GoElementType;
  enum
  {
    GCI_ANY_WIDGET = 0,
    GCI_ANCHOR_WIDGET = 1,
    GCI_BROWSER_WIDGET = 2,
    GCI_NOTE_WIDGET = 3,
    GCI_IMAGE_WIDGET = 4,
    GCI_PDF_WIDGET = 5,
    GCI_VIDEO_WIDGET = 6,
    GCI_VIDEO_INPUT_WIDGET = 7,
    GCI_CANVAS_BACKGROUND = 8,
    GCI_CONNECTOR = 9,
    GCI_CLIENT_STATE = 10,
    GCI_WORKSPACE = 11,
    GCI_VIDEO_OUTPUT = 12,
    GCI_VIDEO_INPUT = 13,
    GCI_SERVER_INDEX_FOLDER = 14,
    GCI_GROUP_MEMBER = 15,
    GCI_SERVER_CONFIG_SETTING = 16,
    GCI_API_TOKEN = 17,
    GCI_AUDIT_LOG_EVENT = 18,
    GCI_UPLOAD = 19,
    GCI_IP_VIDEO_WIDGET = 20,
    GCI_RDP_WIDGET = 21,
    GCI_TABLE_WIDGET = 22,
    GCI_TABLE_CELL = 23,
    GCI_ANNOTATION = 24
  };

  /* The status codes of HttpFrontendReceiveStatus; 0 is success. With
   * ERR_CODE_TOO_MANY_REQUESTS the message is the seconds the caller is to
   * wait, in decimal, a space and then the text of the answer. */
  typedef int32_t GoErrorCodeEnum;
  enum
  {
    ERR_CODE_SUCCESS = 0,
    ERR_CODE_INTERNAL_SERVER_ERROR = 1,
    ERR_CODE_NOT_IMPLEMENTED = 2,
    ERR_CODE_NOT_FOUND = 3,
    ERR_CODE_BAD_REQUEST = 4,
    ERR_CODE_CONFLICT = 5,
    ERR_CODE_FORBIDDEN = 6,
    ERR_CODE_UNAUTHORIZED = 7,
    /* The work could not be done now (busy); asking again later may succeed.
     * A message that leads with a decimal number and a space gives the
     * seconds the caller is to wait (Retry-After) before the text. */
    ERR_CODE_SERVICE_UNAVAILABLE = 8,
    /* The caller is to wait: the message is the seconds, a space, the text. */
    ERR_CODE_TOO_MANY_REQUESTS = 9,
    /* What the request sends is over a limit of the server (413). */
    ERR_CODE_PAYLOAD_TOO_LARGE = 10,
    /* What the request sends cannot be read as what it claims to be (422). */
    ERR_CODE_UNPROCESSABLE_CONTENT = 11,
    /* No room on the server's disk for what the request stores (507). */
    ERR_CODE_INSUFFICIENT_STORAGE = 12
  };

  /* One request as a slot sees it. authToken is empty when the request has
   * none, and null for login and saml_login. */
  typedef struct GoRequest
  {
    int32_t requestId;
    const char* remoteAddr;
    const char* authToken;
  } GoRequest;

  typedef struct GoDocumentLocator
  {
    const char* docId;
    GoDocumentType docType;
  } GoDocumentLocator;

  typedef struct GoElementLocator
  {
    GoDocumentLocator document;
    const char* elementId;
    GoElementType elementType;
  } GoElementLocator;

  /* The REST callback table, filled by the REST implementation. Every slot
   * gets `callory` first; the records and texts it gets belong to the front
   * end and are valid only until the slot returns. The field order is
   * binding on both sides. */
  typedef struct GoCalloryIntf
  {
    void* callory;
    void (*unsubscribe)(void* callory, int32_t requestId);
    void (*get_server_info)(void* callory, int32_t requestId);
    void (*get_document)(void* callory, const GoRequest* request, bool subscribe, const GoDocumentLocator* doc,
                         const char* query);
    void (*get_document_list)(void* callory, const GoRequest* request, bool subscribe, GoDocumentType type,
                              const char* query);
    void (*set_document)(void* callory, const GoRequest* request, const GoDocumentLocator* doc, const char* params,
                         const char* query);
    void (*create_document)(void* callory, const GoRequest* request, GoDocumentType type, const char* params,
                            const char* query);
    void (*delete_document)(void* callory, const GoRequest* request, const GoDocumentLocator* doc, const char* query);
    void (*get_element)(void* callory, const GoRequest* request, bool subscribe, const GoElementLocator* element,
                        const char* query);
    void (*get_element_list)(void* callory, const GoRequest* request, bool subscribe, const GoDocumentLocator* document,
                             GoElementType type, const char* query);
    void (*get_asset)(void* callory, const GoRequest* request, const GoElementLocator* element, const char* query);
    void (*set_element)(void* callory, const GoRequest* request, const GoElementLocator* element, const char* params,
                        const char* query);
    void (*create_element)(void* callory, const GoRequest* request, const GoDocumentLocator* doc, GoElementType type,
                           const char* params, const char* query);
    void (*delete_element)(void* callory, const GoRequest* request, const GoElementLocator* element, const char* query);
    void (*login)(void* callory, const GoRequest* request, const char* params);
    void (*saml_login)(void* callory, const GoRequest* request, const char* params);
    void (*logout)(void* callory, const GoRequest* request, const char* params);
    void (*get_mipmap_info)(void* callory, const GoRequest* request, const char* publicHashHex, uint32_t page,
                            const char* canvasId);
    void (*get_mipmap_level)(void* callory, const GoRequest* request, const char* publicHashHex, uint32_t page,
                             uint32_t level, const char* canvasId);
    void (*get_asset_by_hash)(void* callory, const GoRequest* request, const char* publicHashHex, const char* canvasId);
    /* Asked as soon as the head of an upload (a multipart create_element)
     * is read, before any byte of its body is read or stored: whether the
     * caller may upload to that element list of the document. Answered once
     * by status: ERR_CODE_SUCCESS when it may, otherwise the status and text
     * the upload itself would get. The upload checks again when it runs.
     * Null: no early check, the body is read at once. */
    void (*check_upload)(void* callory, const GoRequest* request, const GoDocumentLocator* doc, GoElementType type,
                         const char* query);
    /* Called once per start of the front end, on its thread, when it
     * listens on `port` and accepts connections: before it, a client of the
     * front end's address is refused. A start that fails before it listens
     * makes no call. Null: not told. */
    void (*listening)(void* callory, uint16_t port);
  } GoCalloryIntf;

  /* The log table: four levels, error before warning, no context. */
  typedef struct GoClientLoggerIntf
  {
    void (*log_debug)(const char* message);
    void (*log_info)(const char* message);
    void (*log_error)(const char* message);
    void (*log_warning)(const char* message);
  } GoClientLoggerIntf;

  /* Tells the library how to ask, before it formats a line, whether the
   * host's log keeps lines of `level` (0 debug, 1 info, 2 warning, 3 error)
   * written through the callbacks of the table `logger`: when `check`
   * answers 0 the line is neither formatted nor passed to the table. `check`
   * is called on the library's tasks, several at once; null removes it.
   * Takes effect for the runs started (StartHttpFrontend, StartReverseProxy)
   * with `logger` after the call. */
  void SetClientLoggerLevelCheck(const void* logger, int32_t (*check)(int32_t level));

  /* Runs the HTTP front end until it is stopped: `logger` is a
   * GoClientLoggerIntf*, `intf` a GoCalloryIntf*, `csettings` the settings
   * JSON. Returns 0 when stopped, 1 when one already runs, 2 when the
   * settings do not parse, 3 when listening or serving failed. */
  int32_t StartHttpFrontend(void* logger, void* intf, const char* csettings);
  /* Asks the running front end to stop; returns at once. */
  void StopHttpFrontend(void);
  /* Replaces the settings of the running front end. */
  void UpdateHttpFrontendSettings(const char* csettings);
  /* Delivers one data answer (as a rule a JSON text) for a request id. */
  void HttpFrontendReceiveData(int32_t requestId, const char* data);
  /* Delivers one status answer; `code` is a GoErrorCodeEnum value. */
  void HttpFrontendReceiveStatus(int32_t requestId, int32_t code, const char* message);

  /* Runs the reverse proxy until it is stopped: 0 stopped, 1 already
   * running, 2 settings or TLS configuration unusable, 3 listening failed, 4
   * accepting failed. */
  int32_t StartReverseProxy(void* logger, const char* csettings);
  void StopReverseProxy(void);
  void UpdateReverseProxySettings(const char* csettings);
  /* The real client address of a proxied native connection, found by the
   * proxy-side port of that connection: 1 copied, 0 no such connection, -1
   * buffer too small (then *ipBuffSize is set to the bytes needed). */
  int32_t GetReverseProxyRealIp(int32_t port, char* ipBuff, size_t* ipBuffSize);
  /* Bytes still in flight on the client side of a proxied connection and
   * that socket's ideal send backlog: 1 found, 0 no such connection (the
   * outputs are left alone). */
  int32_t GetReverseProxyOverlappedInfo(int32_t port, int32_t* buffered, uint32_t* isb);
  /* Reloads the proxy's certificates: 1 loaded (also when TLS is off), 0 no
   * proxy running or loading failed. */
  int32_t ReloadReverseProxyTLSConfig(void);
  /* The port the running proxy's public listener accepts on; 0 while it does
   * not listen (not started yet, failed or stopped). */
  int32_t GetReverseProxyPublicPort(void);

#ifdef __cplusplus
}
#endif

#endif
