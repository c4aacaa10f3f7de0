// ZorvTessaryServerCommands/Console.hpp - what the one-shot commands ask of
// the terminal: its width for the usage text and an unechoed password.
#pragma once

class QByteArray;

namespace TessaryConnect::Console
{
  /// The width of the terminal on standard output in character cells; 0 when
  /// standard output is no terminal.
  [[nodiscard]] int width();

  /// Prints `prompt` and reads a password from standard input key by key
  /// without echo (on a terminal, which is switched to raw input before the
  /// prompt appears, so that nothing typed after it is echoed or lost, and
  /// put back afterwards): Ctrl+C (3) throws `std::runtime_error` "Cancel";
  /// backspace (8 or 127) removes the last character and prints "\b \b"
  /// (also when nothing is left to remove); a printable character is kept
  /// and a "*" printed; any other character, a NUL or the end of the input
  /// ends it. A line break is printed at the end. The bytes are UTF-8; one
  /// "*" stands for each character.
  [[nodiscard]] QByteArray readPassword(const QByteArray& prompt);
} // namespace TessaryConnect::Console
