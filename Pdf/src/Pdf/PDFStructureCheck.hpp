// Pdf/PDFStructureCheck.hpp - the check of a PDF file's page tree before the
// PDF engine is given the file.
//
// The engine walks the page tree without bounds: a tree whose /Kids lead
// back to a node above, or a chain of some thousand /Pages nodes, makes it
// spin for good inside a call that cannot be interrupted, with the global PDF
// lock held. The check reads the file with an independent parser (libqpdf,
// which resolves the cross-reference streams and object streams the engine
// reads) and walks the tree itself, iteratively and within bounds, before any
// engine call. A file it cannot read, or whose tree is cyclic, deeper or
// larger than the bounds, or counts more pages than it holds (which the
// engine fails to load), never reaches the engine.
//
// This header compiles as C++17: the clang build compiles the check's source
// in that mode (libqpdf's headers need it there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Pdf
{
  class PDFStructureCheck
  {
  public:
    enum class Verdict
    {
      /// The tree is within the bounds; the engine may be given the file.
      Accepted,
      /// The bytes cannot be read as a PDF document.
      Unreadable,
      /// A readable document whose page tree is refused.
      Refused,
    };

    struct Limits
    {
      /// Most levels from the root node to a page (the root is level 1).
      int maxDepth = 256;
      /// Most page tree entries (interior nodes and pages) walked.
      int64_t maxNodes = int64_t(1) << 20;
    };

    struct Result
    {
      Verdict verdict = Verdict::Unreadable;
      /// Why the file is unreadable or refused; empty when accepted.
      std::string reason;
    };

    /// Checks the document in `data` (not copied, read only during the call).
    static Result check(const char* data, size_t size);
    static Result check(const char* data, size_t size, const Limits& limits);
  };
}
