// Torvik/sync/ThreadNamesPosix.cpp - the registry of thread names on Linux.
//
// Linux layer: ids are the kernel's thread ids (gettid). The kernel keeps only
// 15 bytes of a thread's name and gives every thread one (inherited from its
// creator), so it cannot tell whether a thread was named at all. The full
// names are therefore kept in a registry of our own, which is what the name
// functions read. A thread's entry is removed when the thread exits, so a
// reused id never shows a stale name.
#include <Torvik/sync/ThreadNames.hpp>

#include <QtCore/QByteArray>

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace
{
  struct NameRegistry
  {
    std::mutex mutex;
    std::unordered_map<uintptr_t, QByteArray> names;
  };

  // Never destroyed: threads may still look names up (or exit and remove
  // their entry) while the process runs its exit handlers.
  NameRegistry& nameRegistry()
  {
    static NameRegistry* s_registry = new NameRegistry();
    return *s_registry;
  }

  uintptr_t currentId()
  {
    thread_local const uintptr_t s_id = (uintptr_t)::gettid();
    return s_id;
  }

  /// Removes the calling thread's registry entry when the thread exits.
  struct RegistryEntryOwner
  {
    ~RegistryEntryOwner()
    {
      NameRegistry& names = nameRegistry();
      std::lock_guard lock(names.mutex);
      names.names.erase(currentId());
    }
  };

  QByteArray registeredName(uintptr_t id)
  {
    NameRegistry& names = nameRegistry();
    std::lock_guard lock(names.mutex);
    const auto it = names.names.find(id);
    return it == names.names.end() ? QByteArray() : it->second;
  }

  QByteArray numberedName(uintptr_t id) { return "#" + QByteArray::number((qulonglong)id); }

  // Recorded before any program code runs.
  struct MainThreadRecorder
  {
    MainThreadRecorder() { Torvik::ThreadChecks::mainThreadId = (void*)currentId(); }
  };
}

namespace Torvik
{
  namespace ThreadChecks
  {
    void* mainThreadId = nullptr;
  }

  __attribute__((init_priority(101))) static MainThreadRecorder s_mainThreadRecorder;

  void* ThreadNames::currentId() { return (void*)::currentId(); }

  void ThreadNames::setCurrent(const QByteArray& utf8)
  {
    thread_local RegistryEntryOwner s_entryOwner;
    NameRegistry& names = nameRegistry();
    std::lock_guard lock(names.mutex);
    if (utf8.isEmpty())
      names.names.erase(::currentId());
    else
      names.names[::currentId()] = utf8;
  }

  QByteArray ThreadNames::current()
  {
    const uintptr_t id = ::currentId();
    QByteArray name = registeredName(id);
    if (!name.isEmpty())
      return name;
    if ((void*)id == ThreadChecks::mainThreadId)
      return QByteArrayLiteral("Main thread");
    return numberedName(id);
  }

  QByteArray ThreadNames::name(void* threadId)
  {
    if (threadId == ThreadChecks::mainThreadId)
      return QByteArrayLiteral("Main thread");
    const auto id = (uintptr_t)threadId;
    QByteArray name = registeredName(id);
    if (!name.isEmpty())
      return name;
    return numberedName(id);
  }
}
