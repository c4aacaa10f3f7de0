// BinaryStream.hpp - the abstract byte stream of sockets and tagged data.
//
// A BinaryStream moves raw bytes. The TCP and UDP sockets implement it, and
// BinaryData sends and receives whole length-prefixed frames through it, so
// code written against this interface works over any of them.
#pragma once

namespace Torvik
{
  /// An interface without state: construction, copying and assignment carry
  /// nothing. The virtual slots, in this order, are the destructor, read,
  /// write, isPendingInput, isHungUp, close and isOpen.
  class BinaryStream
  {
  public:
    BinaryStream() = default;
    BinaryStream(const BinaryStream&) = default;
    BinaryStream& operator=(const BinaryStream&) = default;
    virtual ~BinaryStream();

    /// Reads up to `bytes` bytes into `buffer`. With `waitfull` the call waits
    /// until all of them arrived (or the stream ended); without it, it returns
    /// what is available. Returns the number of bytes read, or -1 when the
    /// stream cannot be read at all (closed, bad count).
    virtual int read(void* buffer, int bytes, bool waitfull) = 0;

    /// Writes `bytes` bytes from `buffer`. Returns the number written, which
    /// is below `bytes` when the stream stopped early, or -1 on a closed
    /// stream or a bad count.
    virtual int write(const void* buffer, int bytes) = 0;

    /// Whether input is ready to be read within `waitMicroSeconds`.
    virtual bool isPendingInput(unsigned waitMicroSeconds);

    /// Whether the peer has gone away.
    virtual bool isHungUp() const;

    /// Closes the stream; false when there was nothing to close.
    virtual bool close();

    /// Whether the stream can be read and written.
    virtual bool isOpen() const;
  };
} // namespace Torvik
