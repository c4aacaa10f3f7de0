// Pdf/UploadReaderWorker.hpp - the request loop of an upload reader process
// (the program zorv-upload-reader): measures and decodes uploaded images
// and measures and renders pages of uploaded PDFs, one request at a time,
// for the server's `UploadReaderPool`.
//
// The process limits itself before its first request: its address space to
// what it had mapped after start-up plus the memory limit, and before each
// request its processor time to what it had used plus the request's seconds.
// A file that needs more ends the process (an allocation that fails ends it
// with status 3, the processor limit with SIGXCPU); the pool tells the
// request's file its limit and starts a new reader for the next one.
#pragma once

#include <cstdint>

namespace Pdf
{
  class UploadReaderWorker
  {
  public:
    /// Limits the process and serves requests on `socket` until the server
    /// closes it. Returns the process's exit status. `memoryBytes` 0 sets
    /// no address-space limit.
    static int run(int socket, uint64_t memoryBytes);
  };
}
