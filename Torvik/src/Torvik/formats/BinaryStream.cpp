// BinaryStream.cpp - default behaviour of the byte stream interface.
#include <Torvik/formats/BinaryStream.hpp>

namespace Torvik
{
  // Defined here so that the vtable is emitted in this one object file.
  BinaryStream::~BinaryStream() = default;

  bool BinaryStream::isPendingInput(unsigned) { return false; }

  bool BinaryStream::isHungUp() const { return false; }

  bool BinaryStream::close() { return true; }

  bool BinaryStream::isOpen() const { return true; }
} // namespace Torvik
