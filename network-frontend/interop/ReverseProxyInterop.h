/* interop/ReverseProxyInterop.h - the reverse proxy's answer to the transport.
 *
 * Plain C, so that the network front-end library and its callers agree on the
 * symbol without C++ name mangling.
 */
#ifndef ZORV_NETWORK_FRONTEND_INTEROP_REVERSEPROXYINTEROP_H
#define ZORV_NETWORK_FRONTEND_INTEROP_REVERSEPROXYINTEROP_H

#ifdef __cplusplus
extern "C"
{
#endif

  /* When the reverse proxy holds a native-client connection registered under
 * `port` (the local port of the proxy's own connection to the engine), pushes
 * out what it can of that connection's pending data and queries the ideal
 * send backlog of its client-side socket. On success writes the bytes still in
 * flight towards the client into *buffered and the ideal backlog into
 * *idealBacklog and returns 1; otherwise returns 0 and writes nothing.
 * Takes the proxy's connection-table lock; callable from any thread. */
  int GetReverseProxyOverlappedInfo(int port, int* buffered, unsigned* idealBacklog);

#ifdef __cplusplus
}
#endif

#endif
