// Torvik/formats/ChunkConfig.hpp - reading and writing chunk configuration files.
//
// The file form: a chunk is a name, "{", a body and "}"; a body holds values
// (name = value, the value quoted in double quotes or a run without blanks
// and braces) and further chunks. A name is a run without blanks, "=" and
// braces, or any text in double quotes with each double quote in it doubled
// (the writer quotes the names that need it). Comments run from "/*" to "*/"
// and may stand anywhere except inside a quoted value or name. The first item
// of a file must be a chunk; values at the outermost level are parsed and
// dropped. Names and values are written as UTF-8; read back, each that is
// not well-formed UTF-8 is taken as Latin-1 (a file another program wrote).
#pragma once

#include <Torvik/formats/ChunkT.hpp>

class QString;

namespace Torvik
{
  // A whole file is a ChunkT<ChunkT<Variant>>: its entries are the top-level chunks.

  /// The deepest nesting of chunks that a text may have; a text nested deeper
  /// is refused with its file name and line.
  inline constexpr int CHUNK_NESTING_LIMIT = 1000;

  /// Reads and parses the file. When it cannot be opened a message goes to
  /// standard error and the result is false; parse errors are logged with
  /// the file name and line. On failure `config` is unchanged.
  bool readConfig(ChunkT<ChunkT<Variant>>* config, const char* filename);
  /// Parses `size` bytes (names and values as UTF-8, else Latin-1); `filename`
  /// names the text in messages. On success every top-level chunk is handed
  /// to `config->set` in name order; on failure `config` is unchanged.
  bool readConfig(ChunkT<ChunkT<Variant>>* config, const char* data, size_t size, const QString& filename);
  /// Writes the configuration to a temporary file beside `filename`, checking
  /// every write, and then renames it over the file. True when the new file
  /// is in place; on any failure (a full disk, a file-size limit) false, with
  /// the old file left whole and no temporary file behind. Values are quoted
  /// and never escaped, so a value holding a double quote or a line break
  /// does not read back. Each documentation text is written once per call.
  bool writeConfig(const ChunkT<ChunkT<Variant>>* config, const char* filename);
} // namespace Torvik
