// Torvik/log/CallStack.cpp - call stacks through the C library's backtrace and
// libdw's symbol and line lookup, with dladdr for what libdw cannot name.
#include <Torvik/log/CallStack.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace
{
  const Dwfl_Callbacks s_callbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    nullptr,
  };

  // The symbol session of this process. libdw's lookups on one session are not
  // safe from several threads at once, so every lookup holds `mutex`. The
  // object is never destroyed: a stack may be printed during process exit.
  struct Symbols
  {
    Torvik::Mutex mutex;
    Dwfl* dwfl = nullptr;
  };

  Symbols& symbols()
  {
    static Symbols* s = new Symbols;
    return *s;
  }

  // (Re)reads the modules mapped into this process. Called under the mutex.
  void reportModules(Dwfl* dwfl)
  {
    dwfl_report_begin_add(dwfl);
    dwfl_linux_proc_report(dwfl, getpid());
    dwfl_report_end(dwfl, nullptr, nullptr);
  }

  QString demangled(const char* name)
  {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString result = QString::fromUtf8(status == 0 && readable ? readable : name);
    std::free(readable);
    return result;
  }

  struct FrameInfo
  {
    QString symbol = QStringLiteral("<nosym>");
    QString file = QStringLiteral("<unknown>");
    int line = 0;
  };
}

namespace Torvik
{
  CallStack::CallStack()
  {
    // backtrace is safe from any thread; only the lookup needs the mutex.
    void* frames[MaxFrames];
    m_count = backtrace(frames, MaxFrames);
    for (int i = 0; i < m_count; ++i)
      m_frames[i] = reinterpret_cast<uintptr_t>(frames[i]);
  }

  CallStack::CallStack(const CallStack& other) : m_count(other.m_count)
  {
    std::copy(other.m_frames, other.m_frames + MaxFrames, m_frames);
    if (other.m_lines)
      m_lines = std::make_unique<QStringList>(*other.m_lines);
  }

  CallStack& CallStack::operator=(const CallStack& other)
  {
    if (this == &other)
      return *this;
    m_count = other.m_count;
    std::copy(other.m_frames, other.m_frames + MaxFrames, m_frames);
    m_lines = other.m_lines ? std::make_unique<QStringList>(*other.m_lines) : nullptr;
    return *this;
  }

  CallStack::~CallStack() = default;

  QStringList CallStack::toStringList() const
  {
    if (m_lines)
      return *m_lines;

    // Messages are logged after the mutex is released: a filter that takes a
    // call stack of its own must not find the mutex held.
    std::vector<QByteArray> debugMessages;
    {
      Symbols& s = symbols();
      Guard guard(s.mutex);
      if (m_lines)
        return *m_lines;

      if (!s.dwfl)
      {
        s.dwfl = dwfl_begin(&s_callbacks);
        if (s.dwfl)
          reportModules(s.dwfl);
      }

      QStringList lines;
      bool reported = false;
      for (int i = 0; i < m_count; ++i)
      {
        // Every captured address is a return address; the call itself is the
        // byte before it (a call at the very end of a function would
        // otherwise be attributed to the next function).
        const uint64_t address = m_frames[i] - 1;
        FrameInfo info;

        Dwfl_Module* module = s.dwfl ? dwfl_addrmodule(s.dwfl, address) : nullptr;
        if (!module && s.dwfl && !reported)
        {
          // A library loaded after the last report: read the mappings again.
          reported = true;
          reportModules(s.dwfl);
          module = dwfl_addrmodule(s.dwfl, address);
        }

        const char* name = module ? dwfl_module_addrname(module, address) : nullptr;
        if (!name)
        {
          Dl_info dl{};
          if (dladdr(reinterpret_cast<void*>(address), &dl) && dl.dli_sname)
            name = dl.dli_sname;
        }
        if (name)
        {
          info.symbol = demangled(name);
        }
        else
        {
          debugMessages.push_back(QByteArray("Unable to get symbol information: err ") +
                                  QByteArray::number(dwfl_errno()) + '\n');
        }

        if (module)
        {
          Dwfl_Line* line = dwfl_module_getsrc(module, address);
          int lineNumber = 0;
          const char* file = line ? dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr) : nullptr;
          if (file)
          {
            info.file = QString::fromUtf8(file);
            info.line = lineNumber;
          }
          else
          {
            debugMessages.push_back(QByteArray("Unable to get symbol line information: err ") +
                                    QByteArray::number(dwfl_errno()) + '\n');
          }
        }

        lines << QStringLiteral("#%1 %3 at %4:%2")
                   .arg(QStringLiteral("%1").arg(i, -2), QString::number(info.line), info.symbol, info.file);
      }
      m_lines = std::make_unique<QStringList>(lines);
    }

    for (const QByteArray& message : debugMessages)
      Trace::debug("%s", message.constData());
    return *m_lines;
  }

  void CallStack::print() const
  {
    for (const QString& line : toStringList())
      Trace::error("%s", line.toUtf8().constData());
  }
}
