// The minidump writer shared by the handler program and the crashing thread.
//
// Everything here is allocation-free and uses only async-signal-safe system
// calls, because the same code runs inside a signal handler when the handler
// program may not read the process. Working memory comes from DumpScratch,
// allocated once beforehand.
#include <Torvik/crash/CrashHandlerPrivate.hpp>

#include <algorithm>
#include <cerrno>
#include <cpuid.h>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace Torvik::CrashHandler::detail
{
  namespace
  {
    constexpr uint32_t StreamThreadList = 3;
    constexpr uint32_t StreamModuleList = 4;
    constexpr uint32_t StreamMemoryList = 5;
    constexpr uint32_t StreamException = 6;
    constexpr uint32_t StreamSystemInfo = 7;
    constexpr uint32_t StreamLinuxMaps = 0x47670009;
    // Has to equal the number of entries in both `types` and `streams` in writeMinidump: the six
    // streams above plus the annotation stream. It also fixes the size of the directory that is
    // reserved at the start of the file.
    constexpr uint32_t StreamCount = 7;

    constexpr int MaxMappings = 8192;
    constexpr int MaxModules = 1024;
    constexpr int MaxThreads = 512;
    // Upper bound for the memory list: one stack per thread, one entry per range slot, and two
    // more for the annotation dictionary and the range bag.
    constexpr int MaxMemory = MaxThreads + RangeCount + 2;
    constexpr size_t MapsCapacity = 2u << 20;
    // Stacks and registered ranges are cut at these limits, which keeps a single huge mapping or a
    // damaged size field from swelling the dump.
    constexpr uint64_t MaxStackBytes = 512u << 10;
    constexpr uint64_t MaxRangeBytes = 16u << 20;

    // An address range of the process, half-open: `start` belongs to it, `end` does not.
    struct Mapping
    {
      uint64_t start;
      uint64_t end;
    };
    struct Module
    {
      uint64_t start;
      uint64_t end;
      // The path is not copied. This is an offset into DumpScratch::maps, so the maps text must
      // stay untouched until the module names have been written.
      uint32_t nameOffset;
      uint32_t nameLength;
      // Zero means that no build id was found. Longer ids are cut to the size of the array below.
      uint32_t buildIdLength;
      uint8_t buildId[64];
    };
    // Ties an address range of the process to the place in the file where its bytes were written.
    // `rva` is a file offset, as everywhere in this format.
    struct MemoryDescriptor
    {
      uint64_t start;
      uint32_t size;
      uint32_t rva;
    };
  }

  // All large working buffers of one dump. They are too big for a signal stack and may not come
  // from malloc inside a handler. One dump uses the whole block, so two dumps must not share it at
  // the same time.
  struct DumpScratch
  {
    char maps[MapsCapacity];
    size_t mapsLength;
    Mapping mappings[MaxMappings];
    int mappingCount;
    Module modules[MaxModules];
    int moduleCount;
    MemoryDescriptor memory[MaxMemory];
    int memoryCount;
    // Indexed by thread, unlike `memory`. A thread without a readable stack range keeps an entry
    // of size 0 here, but gets none in `memory`.
    MemoryDescriptor stacks[MaxThreads];
    // File offsets noted while the variable-length data is written, and used later when the
    // fixed-size list entries that refer to it are built.
    uint32_t contextRva[MaxThreads];
    uint32_t nameRva[MaxModules];
    uint32_t cvRva[MaxModules];
    uint32_t cvSize[MaxModules];
    AnnotationDictionary dictionary;
    RangeBag bag;
    // Bounce buffer of copyMemory: process memory passes through it in pieces of at most 64 KiB on
    // its way to the file.
    uint8_t copy[64 * 1024];
  };

  size_t scratchSize() { return sizeof(DumpScratch); }

  DumpScratch* allocateScratch()
  {
    // Anonymous pages arrive zero-filled and take up memory only once touched, so the generous
    // limits cost little until a dump is written. On failure the result is null, which
    // writeMinidump answers with false.
    void* area = ::mmap(nullptr, sizeof(DumpScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : static_cast<DumpScratch*>(area);
  }

  // Returns the number of bytes read from the front of the range, which may be less than `length`.
  // Callers must compare the count, because a short read is the only sign of an unreadable
  // address.
  size_t readProcessMemory(pid_t pid, int memFd, uint64_t address, void* buffer, size_t length)
  {
    size_t done = 0;
    while (done < length)
    {
      iovec local{static_cast<char*>(buffer) + done, length - done};
      iovec remote{reinterpret_cast<void*>(address + done), length - done};
      ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      // When the system call is forbidden or not available, the same bytes are read through
      // `memFd`, where the file offset is the process address. A negative `memFd` turns this
      // fallback off. Other errors, such as an unmapped address, do not lead here.
      if (n < 0 && (errno == EPERM || errno == ENOSYS) && memFd >= 0)
        n = ::pread(memFd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(address + done));
      if (n < 0 && errno == EINTR)
        continue;
      // Keeps what was read so far. The loop retries after a partial read, so this point is
      // reached when the very next byte cannot be read.
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  namespace
  {
    // Sequential output with a sticky error, written with pwrite so that the
    // header can be filled in last.
    struct DumpOut
    {
      int fd;
      uint32_t pos;
      // Once false, write() does nothing more and `pos` stands still. The callers therefore need
      // no check after each write; writeMinidump looks at the flag at the end.
      bool ok;

      // Writes at a fixed offset without moving `pos`, which is how counts, string lengths and the
      // header are patched after the data behind them. It loops because pwrite may accept only
      // part of the data.
      bool writeAt(uint32_t offset, const void* data, size_t length)
      {
        const char* bytes = static_cast<const char*>(data);
        while (length > 0)
        {
          const ssize_t n = ::pwrite(fd, bytes, length, offset);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
          {
            ok = false;
            return false;
          }
          bytes += n;
          offset += static_cast<uint32_t>(n);
          length -= static_cast<size_t>(n);
        }
        return true;
      }

      // Appends at `pos` and returns the offset where the data starts, ready to be stored as an
      // rva. After an error it still returns an offset, but nothing is behind it.
      uint32_t write(const void* data, size_t length)
      {
        const uint32_t at = pos;
        if (ok && writeAt(pos, data, length))
          pos += static_cast<uint32_t>(length);
        return at;
      }

      void align(uint32_t to)
      {
        static const char zeros[16] = {};
        // Padding up to the next multiple of `to`: at pos 13 with to 8 it is (8 - 5) % 8 = 3,
        // giving 16. The outer modulo turns a full step into 0 when pos is already aligned. `to`
        // must not exceed 16, the size of `zeros`.
        const uint32_t pad = (to - pos % to) % to;
        if (pad)
          write(zeros, pad);
      }

      template <typename T>
      uint32_t value(T v)
      {
        return write(&v, sizeof(v));
      }
    };

    struct Location
    {
      uint32_t size;
      uint32_t rva;
    };

    // The fixed-layout records are built as byte arrays with explicit offsets, so that compiler
    // padding cannot shift a field. memcpy allows unaligned targets and stores in the
    // little-endian order of x86-64.
    void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
    void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
    void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
    uint64_t get64(const uint8_t* p)
    {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }

    // Offsets inside the x86-64 minidump context.
    constexpr size_t CtxFlags = 48, CtxMxCsr = 52, CtxSegCs = 56, CtxSegDs = 58, CtxSegEs = 60, CtxSegFs = 62,
                     CtxSegGs = 64, CtxSegSs = 66, CtxEFlags = 68, CtxRax = 120, CtxRip = 248, CtxFloat = 256;
    // Register order of the context from Rax: rax rcx rdx rbx rsp rbp rsi rdi r8..r15.
    enum
    {
      Rax,
      Rcx,
      Rdx,
      Rbx,
      Rsp,
      Rbp,
      Rsi,
      Rdi,
      R8,
      R9,
      R10,
      R11,
      R12,
      R13,
      R14,
      R15
    };
    constexpr uint32_t ContextFlagsFull = 0x00100000 | 0x1 | 0x2 | 0x8;

    // Each register takes 8 bytes from CtxRax on, in the order of the enum above: Rsp is index 4
    // and lands at 120 + 32 = 152, and index 16 would be CtxRip at 248.
    void putRegister(uint8_t* out, int index, uint64_t v) { put64(out + CtxRax + 8 * index, v); }

    // The text comes from the maps buffer and has no terminating NUL, so the length is checked
    // before any byte is compared.
    bool dumpStartsWith(const char* text, size_t length, const char* prefix)
    {
      const size_t n = std::strlen(prefix);
      return length >= n && std::memcmp(text, prefix, n) == 0;
    }

    // Reads hex digits and leaves `p` on the first other character: for "1a-" it returns 0x1a with
    // `p` on the dash. Without any digit it returns 0 and `p` does not move.
    uint64_t parseHex(const char*& p, const char* end)
    {
      uint64_t v = 0;
      while (p < end)
      {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
          digit = c - '0';
        else if (c >= 'a' && c <= 'f')
          digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          digit = c - 'A' + 10;
        else
          break;
        v = (v << 4) | static_cast<uint64_t>(digit);
        ++p;
      }
      return v;
    }

    // Moves to the start of the next field. If `p` already stands on a space, as it does after
    // parseHex, only the spaces are skipped, so a single call is right in both cases.
    void skipField(const char*& p, const char* end)
    {
      while (p < end && *p != ' ')
        ++p;
      while (p < end && *p == ' ')
        ++p;
    }

    // Fills s->maps with the raw text, which is both parsed and later stored as a stream of its
    // own. The path is built by hand because snprintf is not async-signal-safe.
    bool readMaps(pid_t pid, DumpScratch* s)
    {
      char path[64] = "/proc/self/maps";
      if (pid != ::getpid())
      {
        // "/proc/<pid>/maps" without snprintf.
        char digits[16];
        int n = 0;
        // Collects the digits from last to first, and the loop further down emits them reversed:
        // 123 is stored as '3', '2', '1'. The test for n == 0 makes sure of at least one digit.
        for (unsigned v = static_cast<unsigned>(pid); v > 0 || n == 0; v /= 10)
          digits[n++] = static_cast<char>('0' + v % 10);
        // Overwrites the preset path from its start. The final NUL matters for short process ids:
        // "/proc/7/maps" is shorter than "/proc/self/maps" and would otherwise keep its tail.
        char* q = path;
        for (const char* t = "/proc/"; *t; ++t)
          *q++ = *t;
        while (n > 0)
          *q++ = digits[--n];
        for (const char* t = "/maps"; *t; ++t)
          *q++ = *t;
        *q = 0;
      }
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      // Reset before the open can fail, so that a reused scratch block does not present the text
      // of an earlier dump.
      s->mapsLength = 0;
      if (fd < 0)
        return false;
      // The kernel hands out this file in small portions, so one read is not enough. Text beyond
      // MapsCapacity is dropped.
      while (s->mapsLength < MapsCapacity)
      {
        const ssize_t n = ::read(fd, s->maps + s->mapsLength, MapsCapacity - s->mapsLength);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        s->mapsLength += static_cast<size_t>(n);
      }
      ::close(fd);
      return s->mapsLength > 0;
    }

    // Takes the id from the loaded image in process memory and not from the file on disk, which
    // may have been replaced since. Every early return leaves the length at 0, and the module is
    // then listed without an id.
    void readBuildId(const DumpInput& in, Module& module)
    {
      Elf64_Ehdr header;
      module.buildIdLength = 0;
      if (readProcessMemory(in.pid, in.memFd, module.start, &header, sizeof(header)) != sizeof(header))
        return;
      if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return;
      // Bounds e_phnum by the array below and insists on the known entry size, since the header
      // comes from memory that may be damaged.
      if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 64)
        return;
      Elf64_Phdr phdrs[64];
      const size_t phdrBytes = sizeof(Elf64_Phdr) * header.e_phnum;
      if (readProcessMemory(in.pid, in.memFd, module.start + header.e_phoff, phdrs, phdrBytes) != phdrBytes)
        return;
      // The lowest load address, rounded down to its page, is the link-time address that
      // corresponds to module.start.
      uint64_t lowest = UINT64_MAX;
      for (int i = 0; i < header.e_phnum; ++i)
      {
        if (phdrs[i].p_type == PT_LOAD)
          lowest = std::min(lowest, phdrs[i].p_vaddr & ~uint64_t(0xfff));
      }
      if (lowest == UINT64_MAX)
        return;
      // Difference between run-time and link-time addresses. A fixed executable linked and loaded
      // at 0x400000 gives 0; a shared library linked at 0 gives its load address. Adding p_vaddr
      // then yields the address of a segment in the process.
      const uint64_t bias = module.start - lowest;
      for (int i = 0; i < header.e_phnum; ++i)
      {
        if (phdrs[i].p_type != PT_NOTE)
          continue;
        uint8_t notes[1024];
        const size_t want = std::min<uint64_t>(phdrs[i].p_memsz, sizeof(notes));
        const size_t got = readProcessMemory(in.pid, in.memFd, bias + phdrs[i].p_vaddr, notes, want);
        size_t at = 0;
        // Walks the notes: a 12-byte header, then name and descriptor, each padded to 4 bytes. For
        // "GNU" with a 20-byte id at offset 0, nameAt is 12, descAt is 16 and next is 36.
        while (at + 12 <= got)
        {
          uint32_t nameSize, descSize, type;
          std::memcpy(&nameSize, notes + at, 4);
          std::memcpy(&descSize, notes + at + 4, 4);
          std::memcpy(&type, notes + at + 8, 4);
          const size_t nameAt = at + 12;
          const size_t descAt = nameAt + ((nameSize + 3u) & ~3u);
          const size_t next = descAt + ((descSize + 3u) & ~3u);
          // A note that does not lie fully within the bytes read ends the walk of this segment;
          // the next note segment is still tried.
          if (next > got || next <= at)
            break;
          if (type == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(notes + nameAt, "GNU", 4) == 0 && descSize > 0)
          {
            module.buildIdLength = std::min<uint32_t>(descSize, sizeof(module.buildId));
            std::memcpy(module.buildId, notes + descAt, module.buildIdLength);
            return;
          }
          at = next;
        }
      }
    }

    // Parses the maps text into mappings and file-backed modules.
    void parseMaps(const DumpInput& in, DumpScratch* s)
    {
      s->mappingCount = 0;
      s->moduleCount = 0;
      const char* text = s->maps;
      const char* end = text + s->mapsLength;
      const char* line = text;
      while (line < end)
      {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd)
          lineEnd = end;
        // A line reads "start-end perms offset device inode path". The calls below consume these
        // fields strictly in order, so each one depends on where the previous one left `p`.
        const char* p = line;
        const uint64_t start = parseHex(p, lineEnd);
        if (p < lineEnd && *p == '-')
          ++p;
        const uint64_t stop = parseHex(p, lineEnd);
        skipField(p, lineEnd);
        const char* perms = p;
        skipField(p, lineEnd);
        const uint64_t offset = parseHex(p, lineEnd);
        skipField(p, lineEnd);
        skipField(p, lineEnd);
        const char* inodeText = p;
        // The inode is printed in decimal, so this is not its real number. Only the comparison
        // with zero matters, and zero marks a mapping without a file.
        const uint64_t inode = parseHex(inodeText, lineEnd);
        skipField(p, lineEnd);
        const char* name = p;
        // The name runs to the end of the line, so paths with spaces stay whole, as does a "
        // (deleted)" suffix.
        const size_t nameLength = static_cast<size_t>(lineEnd - name);
        if (s->mappingCount < MaxMappings && stop > start)
          s->mappings[s->mappingCount++] = Mapping{start, stop};

        // Leaves out anonymous memory, bracketed names such as [stack], and device mappings, none
        // of which is a loaded module.
        const bool fileBacked =
          inode != 0 && nameLength > 0 && name[0] == '/' && !dumpStartsWith(name, nameLength, "/dev/");
        if (fileBacked && perms < lineEnd)
        {
          // The maps are sorted by address, so the segments of one file follow each other and
          // comparing with the latest module is enough.
          Module* last = s->moduleCount > 0 ? &s->modules[s->moduleCount - 1] : nullptr;
          const bool samePath =
            last && last->nameLength == nameLength && std::memcmp(s->maps + last->nameOffset, name, nameLength) == 0;
          // Later segments widen the module: offset 0 at 1000-3000 opens it, and offset 2000 of
          // the same path at 3000-8000 moves its end to 8000.
          if (samePath && offset != 0)
          {
            last->end = std::max(last->end, stop);
          }
          else if (offset == 0 && s->moduleCount < MaxModules)
          {
            Module& module = s->modules[s->moduleCount++];
            module.start = start;
            module.end = stop;
            module.nameOffset = static_cast<uint32_t>(name - text);
            module.nameLength = static_cast<uint32_t>(nameLength);
            module.buildIdLength = 0;
          }
        }
        line = lineEnd + 1;
      }
      for (int i = 0; i < s->moduleCount; ++i)
        readBuildId(in, s->modules[i]);
    }

    // Returns null for an address in no known mapping, which covers every address when the maps
    // could not be read.
    const Mapping* mappingOf(const DumpScratch* s, uint64_t address)
    {
      for (int i = 0; i < s->mappingCount; ++i)
      {
        if (address >= s->mappings[i].start && address < s->mappings[i].end)
          return &s->mappings[i];
      }
      return nullptr;
    }

    // Copies the process memory [start, start + size) into the output; bytes
    // that cannot be read are written as zeros.
    uint32_t copyMemory(DumpOut& out, const DumpInput& in, DumpScratch* s, uint64_t start, uint64_t size)
    {
      out.align(8);
      const uint32_t rva = out.pos;
      uint64_t done = 0;
      while (done < size && out.ok)
      {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, sizeof(s->copy)));
        const size_t got = readProcessMemory(in.pid, in.memFd, start + done, s->copy, chunk);
        // After a short read the rest of this chunk becomes zeros and the next chunk starts a new
        // read at its own address. The output keeps its full size, so offsets within the range
        // still match process addresses.
        if (got < chunk)
          std::memset(s->copy + got, 0, chunk - got);
        out.write(s->copy, chunk);
        done += chunk;
      }
      return rva;
    }

    // A MINIDUMP_STRING of UTF-8 text: its byte length, UTF-16 code units, NUL.
    uint32_t writeString(DumpOut& out, const char* text, size_t length)
    {
      out.align(4);
      // Reserves the length field. The number of UTF-16 units is known only after conversion, so
      // it is patched at the end.
      const uint32_t rva = out.value<uint32_t>(0);
      uint32_t units = 0;
      uint16_t buffer[256];
      int used = 0;
      // Units are gathered in a small stack buffer and written in blocks, which avoids a system
      // call per character and sets no limit on the string length.
      auto flush = [&]() {
        out.write(buffer, sizeof(uint16_t) * static_cast<size_t>(used));
        used = 0;
      };
      auto emitUnit = [&](uint16_t unit) {
        if (used == 256)
          flush();
        buffer[used++] = unit;
        ++units;
      };
      for (size_t i = 0; i < length;)
      {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code = c;
        size_t extra = 0;
        // The lead byte tells how many continuation bytes follow, and the mask keeps its payload
        // bits. Anything below 0xc0 is taken as a single unit.
        if (c >= 0xf0)
        {
          code = c & 0x07;
          extra = 3;
        }
        else if (c >= 0xe0)
        {
          code = c & 0x0f;
          extra = 2;
        }
        else if (c >= 0xc0)
        {
          code = c & 0x1f;
          extra = 1;
        }
        // A sequence cut off by the end of the text becomes one replacement character, and reading
        // past `length` is avoided.
        if (extra && i + extra >= length)
        {
          emitUnit(0xfffd);
          break;
        }
        for (size_t k = 1; k <= extra; ++k)
          code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += 1 + extra;
        // Code points beyond 16 bits need a surrogate pair. U+1F600 less 0x10000 is 0xf600, whose
        // upper bits 0x3d give 0xd83d and lower bits 0x200 give 0xde00.
        if (code >= 0x10000)
        {
          code -= 0x10000;
          emitUnit(static_cast<uint16_t>(0xd800 + (code >> 10)));
          emitUnit(static_cast<uint16_t>(0xdc00 + (code & 0x3ff)));
        }
        else
        {
          emitUnit(static_cast<uint16_t>(code));
        }
      }
      emitUnit(0);
      flush();
      // The stored length counts bytes and excludes the NUL: "abc" makes 4 units and stores 6.
      const uint32_t bytes = (units - 1) * 2;
      out.writeAt(rva, &bytes, 4);
      return rva;
    }

    // Stops at the first non-digit, so a release such as "6.8.0-45-generic" gives 6, 8 and 0 with
    // the dots skipped in between. A missing part yields 0.
    uint32_t parseNumber(const char*& p)
    {
      uint32_t v = 0;
      while (*p >= '0' && *p <= '9')
        v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      return v;
    }

    Location writeSystemInfo(DumpOut& out)
    {
      utsname names{};
      ::uname(&names);
      char csd[sizeof(names.release) + sizeof(names.version) + sizeof(names.machine) + 4];
      size_t n = 0;
      const char* parts[] = {names.release, " ", names.version, " ", names.machine};
      for (const char* part : parts)
      {
        for (const char* c = part; *c && n + 1 < sizeof(csd); ++c)
          csd[n++] = *c;
      }
      // The string is written before the record that refers to it, because the record must hold
      // its offset.
      const uint32_t csdRva = writeString(out, csd, n);

      const char* p = names.release;
      const uint32_t major = parseNumber(p);
      p += *p == '.';
      const uint32_t minor = parseNumber(p);
      p += *p == '.';
      const uint32_t build = parseNumber(p);

      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      // Counts the processors the calling process may run on, and stays at 1 if the affinity
      // cannot be read.
      int processors = 1;
      if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0)
        processors = std::max(1, CPU_COUNT(&cpus));

      uint8_t info[56] = {};
      unsigned a = 0, b = 0, c = 0, d = 0;
      __get_cpuid(0, &a, &b, &c, &d);
      // CPUID leaf 0 returns the vendor text in the order ebx, edx, ecx, hence the swapped last
      // two.
      put32(info + 32, b);
      put32(info + 36, d);
      put32(info + 40, c);
      unsigned version = 0, features = 0;
      if (__get_cpuid(1, &a, &b, &c, &d))
      {
        version = a;
        features = d;
      }
      put32(info + 44, version);
      put32(info + 48, features);
      // The extended family is added only when the base family is 0xf: version 0x00a20f10 gives
      // 0xf + 0xa = 0x19. The model joins its two halves, here 2 and 1 to 0x21, and the stepping 0
      // completes the revision 0x2100.
      const unsigned family = ((version >> 8) & 0xf) + (((version >> 8) & 0xf) == 0xf ? ((version >> 20) & 0xff) : 0);
      const unsigned model = ((version >> 4) & 0xf) | (((version >> 16) & 0xf) << 4);
      put16(info + 0, 9); // x86-64
      put16(info + 2, static_cast<uint16_t>(family));
      put16(info + 4, static_cast<uint16_t>((model << 8) | (version & 0xf)));
      info[6] = static_cast<uint8_t>(std::min(processors, 255));
      info[7] = 0;
      put32(info + 8, major);
      put32(info + 12, minor);
      put32(info + 16, build);
      put32(info + 20, 0x8201); // Linux
      put32(info + 24, csdRva);
      out.align(8);
      const uint32_t rva = out.write(info, sizeof(info));
      return {sizeof(info), rva};
    }
  }

  // Needs a seekable descriptor, since the header is written at offset 0 last. Missing maps or
  // unreadable memory only make the dump poorer; false means bad arguments or a failed write or
  // fsync.
  bool writeMinidump(int fd, const DumpInput& in, DumpScratch* s)
  {
    if (!s || fd < 0 || in.threadCount <= 0)
      return false;
    // Threads beyond the limit are left out, which keeps the per-thread arrays in the scratch
    // block within bounds.
    const int threadCount = std::min(in.threadCount, MaxThreads);
    DumpOut out{fd, 0, true};
    // Header and directory first as zeros; filled in at the end.
    uint8_t head[32 + 12 * StreamCount] = {};
    out.write(head, sizeof(head));
    Location streams[StreamCount] = {};
    // Position i here describes streams[i] below. The two must be changed together, or a directory
    // entry would carry the wrong type.
    const uint32_t types[StreamCount] = {StreamSystemInfo, StreamThreadList, StreamException,     StreamModuleList,
                                         StreamMemoryList, StreamLinuxMaps,  AnnotationStreamType};

    streams[0] = writeSystemInfo(out);

    // The result is not needed: on failure the text is empty, parseMaps finds nothing, and the
    // dump goes on without modules and stacks. This must precede the thread loop, which looks up
    // stack mappings.
    readMaps(in.pid, s);
    parseMaps(in, s);

    // Thread contexts and stacks.
    s->memoryCount = 0;
    for (int i = 0; i < threadCount; ++i)
    {
      const DumpThread& thread = in.threads[i];
      out.align(16);
      s->contextRva[i] = out.write(thread.context, ContextSize);
      // Starts 128 bytes lower because x86-64 leaf functions may keep data in this red zone below
      // the stack pointer. For 0x7ffc1238 this gives 0x7ffc11b8, rounded down to 0x7ffc11b0.
      uint64_t start = thread.stackPointer >= 128 ? thread.stackPointer - 128 : 0;
      start &= ~uint64_t(15);
      uint64_t stop = start;
      // Looks up the stack pointer itself and clamps the range to that mapping, so neither the red
      // zone nor the size limit reaches into a neighbour. Without a mapping the range stays empty.
      if (const Mapping* mapping = mappingOf(s, thread.stackPointer))
      {
        start = std::max(start, mapping->start);
        stop = std::min(mapping->end, start + MaxStackBytes);
      }
      const uint32_t rva = stop > start ? copyMemory(out, in, s, start, stop - start) : out.pos;
      s->stacks[i] = MemoryDescriptor{start, static_cast<uint32_t>(stop - start), rva};
      if (stop > start)
        s->memory[s->memoryCount++] = s->stacks[i];
    }

    // Thread list.
    out.align(8);
    // The stream begins with its entry count, and the size taken after the loop includes it: 3
    // threads give 4 + 3 * 48 = 148 bytes.
    streams[1].rva = out.value<uint32_t>(static_cast<uint32_t>(threadCount));
    for (int i = 0; i < threadCount; ++i)
    {
      uint8_t entry[48] = {};
      put32(entry + 0, in.threads[i].tid);
      put64(entry + 24, s->stacks[i].start);
      put32(entry + 32, s->stacks[i].size);
      put32(entry + 36, s->stacks[i].rva);
      put32(entry + 40, ContextSize);
      put32(entry + 44, s->contextRva[i]);
      out.write(entry, sizeof(entry));
    }
    streams[1].size = out.pos - streams[1].rva;

    // Exception: the signal of the requesting thread (0 for a dump without crash).
    {
      // Keeps the index among the threads written above, so -1 selects the first thread. The
      // exception then shares that thread's context record instead of storing a second copy.
      const int index = std::clamp(in.requestingThread, 0, threadCount - 1);
      uint8_t exception[168] = {};
      put32(exception + 0, in.threads[index].tid);
      put32(exception + 8, static_cast<uint32_t>(in.signo));
      put32(exception + 12, static_cast<uint32_t>(in.code));
      put64(exception + 24, in.faultAddress);
      put32(exception + 160, ContextSize);
      put32(exception + 164, s->contextRva[index]);
      out.align(8);
      streams[2] = {sizeof(exception), out.write(exception, sizeof(exception))};
    }

    // Module list: names and build-id records first, then the list.
    uint32_t* nameRva = s->nameRva;
    uint32_t* cvRva = s->cvRva;
    uint32_t* cvSize = s->cvSize;
    for (int i = 0; i < s->moduleCount; ++i)
    {
      const Module& module = s->modules[i];
      nameRva[i] = writeString(out, s->maps + module.nameOffset, module.nameLength);
      out.align(4);
      cvRva[i] = out.value<uint32_t>(0x4270454c); // "LEpB": an ELF build id follows
      out.write(module.buildId, module.buildIdLength);
      // The size covers the 4-byte signature too: a 20-byte id gives 24, a module without an id
      // gives 4.
      cvSize[i] = 4 + module.buildIdLength;
    }
    out.align(8);
    streams[3].rva = out.value<uint32_t>(static_cast<uint32_t>(s->moduleCount));
    for (int i = 0; i < s->moduleCount; ++i)
    {
      const Module& module = s->modules[i];
      uint8_t entry[108] = {};
      put64(entry + 0, module.start);
      put32(entry + 8, static_cast<uint32_t>(module.end - module.start));
      put32(entry + 20, nameRva[i]);
      put32(entry + 76, cvSize[i]);
      put32(entry + 80, cvRva[i]);
      out.write(entry, sizeof(entry));
    }
    streams[3].size = out.pos - streams[3].rva;

    // The annotation dictionary, the range bag and every registered range.
    std::memset(&s->dictionary, 0, sizeof(s->dictionary));
    // With both blocks zeroed, whatever cannot be read below looks like empty keys and unused
    // slots, and nothing from an earlier dump can show through.
    std::memset(&s->bag, 0, sizeof(s->bag));
    if (in.dictionaryAddress)
    {
      // Read twice on purpose: this copy is decoded here, while copyMemory stores the raw bytes
      // under their original address for the memory list.
      readProcessMemory(in.pid, in.memFd, in.dictionaryAddress, &s->dictionary, sizeof(s->dictionary));
      const uint32_t rva = copyMemory(out, in, s, in.dictionaryAddress, sizeof(AnnotationDictionary));
      s->memory[s->memoryCount++] = MemoryDescriptor{in.dictionaryAddress, sizeof(AnnotationDictionary), rva};
    }
    if (in.bagAddress)
    {
      readProcessMemory(in.pid, in.memFd, in.bagAddress, &s->bag, sizeof(s->bag));
      const uint32_t rva = copyMemory(out, in, s, in.bagAddress, sizeof(RangeBag));
      s->memory[s->memoryCount++] = MemoryDescriptor{in.bagAddress, sizeof(RangeBag), rva};
      for (const RangeSlot& slot : s->bag.rangeSlots)
      {
        // Skips unused slots and stops adding once the list is full.
        if (slot.address == 0 || slot.size == 0 || s->memoryCount >= MaxMemory)
          continue;
        const uint64_t size = std::min(slot.size, MaxRangeBytes);
        const uint32_t at = copyMemory(out, in, s, slot.address, size);
        s->memory[s->memoryCount++] = MemoryDescriptor{slot.address, static_cast<uint32_t>(size), at};
      }
    }
    out.align(8);
    // Written only after all memory has been copied, because each entry needs its final file
    // offset. Stacks are merely referenced again here; their bytes exist once in the file.
    streams[4].rva = out.value<uint32_t>(static_cast<uint32_t>(s->memoryCount));
    for (int i = 0; i < s->memoryCount; ++i)
    {
      uint8_t entry[16];
      put64(entry + 0, s->memory[i].start);
      put32(entry + 8, s->memory[i].size);
      put32(entry + 12, s->memory[i].rva);
      out.write(entry, sizeof(entry));
    }
    streams[4].size = out.pos - streams[4].rva;

    // The maps text as read.
    streams[5] = {static_cast<uint32_t>(s->mapsLength), out.write(s->maps, s->mapsLength)};

    // Annotations.
    out.align(4);
    streams[6].rva = out.value<uint32_t>(0);
    // The count covers the caller's ready-made records as well as the dictionary entries appended
    // after them.
    uint32_t annotationCount = in.processAnnotationCount;
    if (in.processAnnotations)
      out.write(in.processAnnotations, in.processAnnotationsLength);
    for (const AnnotationEntry& entry : s->dictionary.entries)
    {
      if (entry.key[0] == 0)
        continue;
      // The bounded length copes with a field that lost its terminating NUL, which can happen when
      // the process crashed while writing it.
      const uint32_t keyLength = static_cast<uint32_t>(strnlen(entry.key, AnnotationFieldSize - 1));
      const uint32_t valueLength = static_cast<uint32_t>(strnlen(entry.value, AnnotationFieldSize - 1));
      // Each record is length, key, length, value, with neither NUL nor padding: "ver" and "1.2"
      // take 4 + 3 + 4 + 3 = 14 bytes. Fields after the first record may thus be unaligned.
      out.value(keyLength);
      out.write(entry.key, keyLength);
      out.value(valueLength);
      out.write(entry.value, valueLength);
      ++annotationCount;
    }
    out.writeAt(streams[6].rva, &annotationCount, 4);
    streams[6].size = out.pos - streams[6].rva;

    // Header and directory.
    put32(head + 0, 0x504d444d); // "MDMP"
    put32(head + 4, 0xa793);
    put32(head + 8, StreamCount);
    put32(head + 12, 32);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    put32(head + 20, static_cast<uint32_t>(now.tv_sec));
    for (uint32_t i = 0; i < StreamCount; ++i)
    {
      // Directory entries of 12 bytes start right after the 32-byte header, so entry 2 occupies
      // offsets 56, 60 and 64.
      put32(head + 32 + 12 * i, types[i]);
      put32(head + 36 + 12 * i, streams[i].size);
      put32(head + 40 + 12 * i, streams[i].rva);
    }
    // Coming last, this leaves zeros in place of the signature if the writer dies midway, so a
    // half-written dump is not mistaken for a complete one.
    out.writeAt(0, head, sizeof(head));
    // Success is reported only once the data has been flushed to storage, as the process or the
    // machine may not last much longer.
    return out.ok && ::fsync(fd) == 0;
  }

  // For the thread that runs the signal handler: converts the context the kernel passed to it.
  // `out` must hold ContextSize bytes, and fields without a source stay zero.
  void contextFromUcontext(const void* context, uint8_t* out)
  {
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    std::memset(out, 0, ContextSize);
    put32(out + CtxFlags, ContextFlagsFull);
    putRegister(out, Rax, static_cast<uint64_t>(g[REG_RAX]));
    putRegister(out, Rcx, static_cast<uint64_t>(g[REG_RCX]));
    putRegister(out, Rdx, static_cast<uint64_t>(g[REG_RDX]));
    putRegister(out, Rbx, static_cast<uint64_t>(g[REG_RBX]));
    putRegister(out, Rsp, static_cast<uint64_t>(g[REG_RSP]));
    putRegister(out, Rbp, static_cast<uint64_t>(g[REG_RBP]));
    putRegister(out, Rsi, static_cast<uint64_t>(g[REG_RSI]));
    putRegister(out, Rdi, static_cast<uint64_t>(g[REG_RDI]));
    putRegister(out, R8, static_cast<uint64_t>(g[REG_R8]));
    putRegister(out, R9, static_cast<uint64_t>(g[REG_R9]));
    putRegister(out, R10, static_cast<uint64_t>(g[REG_R10]));
    putRegister(out, R11, static_cast<uint64_t>(g[REG_R11]));
    putRegister(out, R12, static_cast<uint64_t>(g[REG_R12]));
    putRegister(out, R13, static_cast<uint64_t>(g[REG_R13]));
    putRegister(out, R14, static_cast<uint64_t>(g[REG_R14]));
    putRegister(out, R15, static_cast<uint64_t>(g[REG_R15]));
    put64(out + CtxRip, static_cast<uint64_t>(g[REG_RIP]));
    put32(out + CtxEFlags, static_cast<uint32_t>(g[REG_EFL]));
    // The kernel packs several selectors into one value, 16 bits each: cs lowest, then gs, then
    // fs.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    put16(out + CtxSegCs, static_cast<uint16_t>(segments & 0xffff));
    put16(out + CtxSegGs, static_cast<uint16_t>((segments >> 16) & 0xffff));
    put16(out + CtxSegFs, static_cast<uint16_t>((segments >> 32) & 0xffff));
    // The pointer may be null, and the floating-point area then stays zero. The 512 bytes are the
    // FXSAVE image, which the dump context stores in the same layout; mxcsr is kept a second time
    // in its own field.
    if (uc->uc_mcontext.fpregs)
    {
      std::memcpy(out + CtxFloat, uc->uc_mcontext.fpregs, 512);
      put32(out + CtxMxCsr, uc->uc_mcontext.fpregs->mxcsr);
    }
  }

  // Counterpart of contextFromUcontext for a thread inspected from outside. It yields the same
  // layout, so writeMinidump need not know the source. Registers are copied by name because ptrace
  // orders them differently.
  void contextFromPtrace(const void* registers, const void* fpRegisters, uint8_t* out)
  {
    const auto* r = static_cast<const user_regs_struct*>(registers);
    std::memset(out, 0, ContextSize);
    put32(out + CtxFlags, ContextFlagsFull);
    putRegister(out, Rax, r->rax);
    putRegister(out, Rcx, r->rcx);
    putRegister(out, Rdx, r->rdx);
    putRegister(out, Rbx, r->rbx);
    putRegister(out, Rsp, r->rsp);
    putRegister(out, Rbp, r->rbp);
    putRegister(out, Rsi, r->rsi);
    putRegister(out, Rdi, r->rdi);
    putRegister(out, R8, r->r8);
    putRegister(out, R9, r->r9);
    putRegister(out, R10, r->r10);
    putRegister(out, R11, r->r11);
    putRegister(out, R12, r->r12);
    putRegister(out, R13, r->r13);
    putRegister(out, R14, r->r14);
    putRegister(out, R15, r->r15);
    put64(out + CtxRip, r->rip);
    put32(out + CtxEFlags, static_cast<uint32_t>(r->eflags));
    put16(out + CtxSegCs, static_cast<uint16_t>(r->cs));
    put16(out + CtxSegDs, static_cast<uint16_t>(r->ds));
    put16(out + CtxSegEs, static_cast<uint16_t>(r->es));
    put16(out + CtxSegFs, static_cast<uint16_t>(r->fs));
    put16(out + CtxSegGs, static_cast<uint16_t>(r->gs));
    put16(out + CtxSegSs, static_cast<uint16_t>(r->ss));
    // A null `fpRegisters` is allowed and leaves the floating-point area zero.
    if (fpRegisters)
    {
      const auto* fp = static_cast<const user_fpregs_struct*>(fpRegisters);
      std::memcpy(out + CtxFloat, fp, 512);
      put32(out + CtxMxCsr, fp->mxcsr);
    }
  }

  // Reads back the slot filled by putRegister with Rsp, at 120 + 8 * 4 = 152, so it works on the
  // result of either conversion above.
  uint64_t contextStackPointer(const uint8_t* context) { return get64(context + CtxRax + 8 * Rsp); }

  // Writes 36 characters and a NUL, so `out` needs room for 37 bytes.
  void makeUuid(char* out)
  {
    uint8_t bytes[16] = {};
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (fd >= 0 && got < sizeof(bytes))
    {
      const ssize_t n = ::read(fd, bytes + got, sizeof(bytes) - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0)
      ::close(fd);
    if (got < sizeof(bytes))
    {
      // No random source: time and process id still make the name unique here.
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      // Replaces all 16 bytes, including any random ones already read. The process id is shifted
      // above the bits that the seconds occupy, so the two do not blur each other.
      uint64_t mix[2] = {static_cast<uint64_t>(now.tv_sec) ^ (static_cast<uint64_t>(::getpid()) << 40),
                         static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(::gettid())};
      std::memcpy(bytes, mix, sizeof(bytes));
    }
    // Marks the result as a version 4 UUID with the standard variant: byte 6 keeps its low half,
    // so 0xab becomes 0x4b, and byte 8 keeps its low six bits, so 0xff becomes 0xbf.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    int at = 0;
    for (int i = 0; i < 16; ++i)
    {
      // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10)
        out[at++] = '-';
      out[at++] = hex[bytes[i] >> 4];
      out[at++] = hex[bytes[i] & 0xf];
    }
    out[at] = 0;
  }
}
