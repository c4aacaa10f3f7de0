// Pdf/PDFStructureCheck.cpp - the page tree walk of a PDF file before the
// engine sees it. C++17 in the clang build: include nothing here that needs
// a later standard.
#include <Pdf/PDFStructureCheck.hpp>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <exception>
#include <set>
#include <utility>
#include <vector>

namespace Pdf
{
  namespace
  {
    PDFStructureCheck::Result refused(std::string reason)
    {
      return PDFStructureCheck::Result{PDFStructureCheck::Verdict::Refused, std::move(reason)};
    }

    std::string objectName(const QPDFObjGen& id)
    {
      return std::to_string(id.getObj()) + " " + std::to_string(id.getGen());
    }
  }

  PDFStructureCheck::Result PDFStructureCheck::check(const char* data, size_t size)
  {
    return check(data, size, Limits());
  }

  PDFStructureCheck::Result PDFStructureCheck::check(const char* data, size_t size, const Limits& limits)
  {
    try
    {
      QPDF pdf;
      // The parser's warnings about repaired damage would go to stderr.
      pdf.setSuppressWarnings(true);
      pdf.processMemoryFile("document", data, size);
      QPDFObjectHandle root = pdf.getRoot().getKey("/Pages");
      if (!root.isDictionary())
      {
        return Result{Verdict::Unreadable, "the document has no page tree"};
      }

      // Depth-first without recursion. An interior node (one with /Kids)
      // met a second time closes a cycle or shares a subtree, which the
      // engine may walk without end: refused. A page listed twice costs only
      // its entry, which the node bound counts.
      struct Entry
      {
        QPDFObjectHandle node;
        int depth;
      };
      std::vector<Entry> pending{Entry{root, 1}};
      std::set<QPDFObjGen> interiorSeen;
      int64_t walked = 0;
      int64_t pages = 0;
      while (!pending.empty())
      {
        Entry entry = std::move(pending.back());
        pending.pop_back();
        if (!entry.node.isDictionary())
        {
          continue; // the engine skips entries that are not dictionaries
        }
        QPDFObjectHandle kids = entry.node.getKey("/Kids");
        if (!kids.isArray())
        {
          ++pages;
          continue;
        }
        if (entry.node.isIndirect() && !interiorSeen.insert(entry.node.getObjGen()).second)
        {
          return refused("its page tree reaches node " + objectName(entry.node.getObjGen()) + " twice");
        }
        if (entry.depth >= limits.maxDepth)
        {
          return refused("its page tree is deeper than " + std::to_string(limits.maxDepth) + " levels");
        }
        const int count = kids.getArrayNItems();
        walked += count;
        if (walked > limits.maxNodes)
        {
          return refused("its page tree has more than " + std::to_string(limits.maxNodes) + " entries");
        }
        for (int i = 0; i < count; ++i)
        {
          pending.push_back(Entry{kids.getArrayItem(i), entry.depth + 1});
        }
      }

      // The engine fails to load a tree that holds fewer pages than its root
      // counts (from 1 to 0xFFFFF; it recounts other values, but no writer
      // produces a count above the pages it wrote).
      QPDFObjectHandle count = root.getKey("/Count");
      if (count.isInteger() && count.getIntValue() > pages)
      {
        return refused("its page tree counts " + std::to_string(count.getIntValue()) + " pages but holds " +
                       std::to_string(pages));
      }
      return Result{Verdict::Accepted, std::string()};
    }
    catch (const std::exception& e)
    {
      return Result{Verdict::Unreadable, e.what()};
    }
  }
}
