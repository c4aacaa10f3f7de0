/*
 * Holds a graph of audio modules and runs it block by block. Work comes in through queues and
 * flags: addModule fills pending, send fills incoming, markDone flags an item. Each doCycle
 * compiles queued items into the graph, delivers the messages, processes the items in list order
 * and then takes out the finished ones. New items go to the front of the list, so the collector,
 * queued first, runs last. itemsLock is held through the block and is taken before newItemsLock
 * wherever both are held.
 */
#include <Auvren/DSPNetwork.hpp>

#include <Auvren/AudioLoop.hpp>
#include <Auvren/AudioLoopPortAudio.hpp>
#include <Auvren/Module.hpp>
#include <Auvren/ModuleOutCollect.hpp>
#include <Auvren/ModulePanner.hpp>
#include <Auvren/ModuleSamplePlayer.hpp>
#include <Auvren/OutputTapDispatcher.hpp>

#include <Auvren/AudioLogPrivate.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <typeinfo>

namespace Auvren
{
  namespace
  {
    // Weak, so the network lives only as long as some caller holds the pointer from instance;
    // after that, instance builds a new one and markDone does nothing until then.
    std::weak_ptr<DSPNetwork> s_network;

    QByteArray typeName(const Module* module)
    {
      return module ? QByteArray(typeid(*module).name()) : QByteArray("null");
    }

    bool sameId(const QByteArray& a, const char* b, size_t length)
    {
      return size_t(a.size()) == length && std::memcmp(a.constData(), b, length) == 0;
    }

    /// A loop for offline runs: it never calls the network itself.
    class TestAudioLoop : public AudioLoop
    {
    public:
      bool start(int, int channels) override
      {
        m_channels = uint64_t(channels > 0 ? channels : 0);
        m_running = true;
        return true;
      }
      bool stop() override
      {
        m_running = false;
        return true;
      }
      bool isRunning() const override { return m_running; }
      uint64_t outChannels() const override { return m_channels; }

    private:
      uint64_t m_channels = 0;
      bool m_running = false;
    };
  }

  AudioLoop::~AudioLoop() = default;

  // ---------------------------------------------------------------- Item

  DSPNetwork::Item::Item() = default;
  DSPNetwork::Item::Item(const Item&) = default;
  DSPNetwork::Item& DSPNetwork::Item::operator=(const Item&) = default;
  DSPNetwork::Item::~Item() = default;

  // Takes ownership of the raw pointer: a module already held by a shared_ptr must go through the
  // other overload, or it would be deleted twice.
  void DSPNetwork::Item::setModule(Module* module) { m_module.reset(module); }

  void DSPNetwork::Item::setModule(std::shared_ptr<Module> module) { m_module = std::move(module); }

  void DSPNetwork::Item::process(int frames, const CallbackTime& time)
  {
    m_module->process(m_ins.empty() ? nullptr : m_ins.data(), m_outs.empty() ? nullptr : m_outs.data(), frames, time);
  }

  // m_inputs and m_ins run in parallel, so both lose the same index. m_ins can be shorter, because
  // route appends to m_inputs before compile sizes m_ins. After an erase the index stays put, as
  // the next entry has moved into it.
  void DSPNetwork::Item::eraseInputs(const QByteArray& id)
  {
    for (size_t i = 0; i < m_inputs.size();)
    {
      if (m_inputs[i].moduleId == id)
      {
        m_inputs.erase(m_inputs.begin() + long(i));
        if (i < m_ins.size())
          m_ins.erase(m_ins.begin() + long(i));
      }
      else
      {
        ++i;
      }
    }
  }

  // The connections go too, because compile turns every connection aimed at this module into an
  // input again.
  void DSPNetwork::Item::removeInputsFrom(const QByteArray& id)
  {
    for (auto it = m_connections.begin(); it != m_connections.end();)
      it = it->sourceId == id ? m_connections.erase(it) : it + 1;
    eraseInputs(id);
  }

  int DSPNetwork::Item::findInInput(const float* p) const
  {
    for (size_t i = 0; i < m_ins.size(); ++i)
      if (m_ins[i] == p)
        return int(i);
    return -1;
  }

  int DSPNetwork::Item::findInOutput(const float* p) const
  {
    for (size_t i = 0; i < m_outs.size(); ++i)
      if (m_outs[i] == p)
        return int(i);
    return -1;
  }

  // ---------------------------------------------------------------- D

  class DSPNetwork::D
  {
  public:
    struct Buf
    {
      float* data = nullptr;
      int size = 0;
    };
    using ItemPtr = std::shared_ptr<Item>;

    explicit D(DSPNetwork& owner) : owner(owner) {}

    ItemPtr findItemUnsafe(const QByteArray& id) const
    {
      for (const auto& item : items)
        if (item->m_module && item->m_module->id() == id)
          return item;
      return {};
    }
    int indexOf(const ItemPtr& item) const
    {
      int index = 0;
      for (const auto& it : items)
      {
        if (it == item)
          return index;
        ++index;
      }
      return -1;
    }
    long countBufferBytes() const
    {
      long total = 0;
      for (const auto& buf : buffers)
        total += 4L * buf.size + 16;
      return int32_t(total);
    }
    // A buffer is in use while any listed item reads or writes it. The item being compiled is
    // listed already, so its own inputs and the outputs it was just given count too, and no new
    // output lands on one of its inputs.
    bool bufIsFree(size_t b) const
    {
      const float* p = buffers[b].data;
      for (const auto& item : items)
        if (item->findInInput(p) >= 0 || item->findInOutput(p) >= 0)
          return false;
      return true;
    }
    // The reference holds only until buffers grows again, so take data from it at once. The float
    // arrays themselves stay where they are, and the items rely on that for their raw pointers. A
    // new array starts at zero; a reused one keeps its old samples.
    Buf& findFreeBuf(int position)
    {
      for (size_t b = 0; b < buffers.size(); ++b)
      {
        if (bufIsFree(b))
        {
          audioLog(Torvik::Trace::DEBUG, "DSPNetwork::findFreeBuf # Found %d -> %lu", position, (unsigned long)b);
          return buffers[b];
        }
      }
      Buf buf;
      buf.data = new float[1024]();
      buf.size = 1024;
      buffers.push_back(buf);
      audioLog(Torvik::Trace::DEBUG, "DSPNetwork::findFreeBuf # Created %d -> %lu", position,
               (unsigned long)(buffers.size() - 1));
      return buffers.back();
    }

    // Can run again on an item already in the graph, as route does for the collector and the
    // panner when a source arrives. Input pointers are looked up afresh each time, while outputs
    // already assigned keep their buffers, because other items hold pointers to them.
    bool compile(const ItemPtr& item, int position)
    {
      Module* module = item->m_module.get();
      for (size_t j = 0; j < item->m_connections.size(); ++j)
      {
        const auto& c = item->m_connections[j];
        if (c.targetId == module->id())
        {
          item->m_inputs.emplace_back(c.sourceId, c.sourceChannel);
          audioLog(Torvik::Trace::DEBUG, "Item[%d].m_inputs[%d] = [%s,%d]", position, int(j), c.sourceId.constData(),
                   c.sourceChannel);
        }
      }
      int in = int(item->m_inputs.size());
      // prepare takes both counts by reference and may set the output count, which starts out
      // equal to the input count; a changed input count is reported as fatal.
      int out = in;
      (void)module->prepare(in, out);
      if (in != int(item->m_inputs.size()))
        Torvik::Trace::fatal("DSPNetwork::compile # input size mismatch %d != %d", in, int(item->m_inputs.size()));
      out = std::max(out, 0);
      item->m_ins.assign(size_t(in), nullptr);
      item->m_outs.resize(size_t(out), nullptr);
      for (int i = 0; i < in; ++i)
      {
        const Connection& c = item->m_inputs[size_t(i)];
        ItemPtr source = findItemUnsafe(c.moduleId);
        // Stays null when the source is not in the graph or lacks that channel, so process can
        // receive null entries among its inputs.
        float* p = nullptr;
        if (source && c.channel >= 0 && size_t(c.channel) < source->m_outs.size())
          p = source->m_outs[size_t(c.channel)];
        item->m_ins[size_t(i)] = p;
        audioLog(Torvik::Trace::DEBUG, "Item[%d].m_ins[%d] = %p from %s:%d", position, i, (void*)p,
                 c.moduleId.constData(), c.channel);
      }
      for (int i = 0; i < out; ++i)
      {
        if (item->m_outs[size_t(i)])
          continue;
        item->m_outs[size_t(i)] = findFreeBuf(position).data;
        audioLog(Torvik::Trace::DEBUG, "Item[%d].m_outs[%d] = %p", position, i, (void*)item->m_outs[size_t(i)]);
      }
      item->m_compiled = true;
      audioLog(Torvik::Trace::DEBUG, "DSPNetwork::compile # compiled %p %s", (void*)module,
               typeName(module).constData());
      return true;
    }

    bool compile(const ItemPtr& item)
    {
      const int index = indexOf(item);
      if (index < 0)
      {
        audioLog(Torvik::Trace::ERROR, "DSPNetwork::compile # Failed to find something to compile");
        return false;
      }
      return compile(item, index);
    }

    // Calls the collector directly, on the current thread, with a message laid out as the id, then
    // a and b where given. address must outlive the call, because fromRawData does not copy it.
    void sendCollector(const char* address, const QByteArray& id, const int* a, const int* b)
    {
      scratch.rewind();
      scratch.writeString(id);
      if (a)
        scratch.writeInt32(*a);
      if (b)
        scratch.writeInt32(*b);
      scratch.rewind();
      collector->eventProcess(QByteArray::fromRawData(address, int(std::strlen(address))), scratch);
    }

    // Must run before the item joins items, or the search would find the module itself and rename
    // it. An empty id becomes the module's address; a clash gives the address, then the address
    // with -0001, -0002 and so on until one is free.
    void checkValidId(const ItemPtr& item)
    {
      Module* module = item->m_module.get();
      QByteArray id = module->id();
      int counter = 0;
      char text[64];
      if (id.isEmpty())
      {
        std::snprintf(text, sizeof(text), "%p", (void*)module);
        id = text;
        counter = 1;
      }
      while (findItemUnsafe(id))
      {
        if (counter == 0)
          std::snprintf(text, sizeof(text), "%p", (void*)module);
        else
          std::snprintf(text, sizeof(text), "%p-%.4d", (void*)module, counter);
        id = text;
        ++counter;
      }
      module->setId(id);
    }

    // Connects a freshly compiled item to the panner or else to the collector. It needs m_outs
    // filled, since its size is the number of channels to map.
    void route(const ItemPtr& item)
    {
      Module* module = item->m_module.get();
      if (module == collector.get())
        return;
      const int N = int(item->m_outs.size());
      const QByteArray id = module->id();
      // The panner's own item must be compiled to take a source; a source
      // taken in before it goes to the collector.
      ItemPtr pannerItem = panner ? findItemUnsafe(panner->id()) : ItemPtr();
      if (pannerItem && pannerItem->m_module == panner && item->m_usePanner && module != panner.get())
      {
        for (int c = 0; c < N; ++c)
          pannerItem->m_inputs.emplace_back(id, c);
        panner->addSource(id, unsigned(N));
        compile(pannerItem);
        return;
      }
      ItemPtr collectorItem = findItemUnsafe(collector->id());
      if (!collectorItem)
        Torvik::Trace::fatal("DSPNetwork::checkNewItems # No collector \"%s\"", collector->id().constData());
      const int C = int(collector->channels());
      // Without outputs there is nothing to map, and k % N below would divide by zero.
      if (N <= 0)
        return;
      const int T = item->m_targetChannel;
      // With no target channel the outputs repeat over all collector channels. One output into two
      // channels gives 0, 0; two into four give 0, 1, 0, 1; of four into two, only the first two
      // are used.
      if (T < 0)
      {
        for (int k = 0; k < C; ++k)
        {
          const int s = k % N;
          collectorItem->m_inputs.emplace_back(id, s);
          sendCollector("newmapping", id, &s, &k);
        }
      }
      else
      {
        for (int c = 0; c < N; ++c)
        {
          const int target = T + c;
          collectorItem->m_inputs.emplace_back(id, c);
          sendCollector("newmapping", id, &c, &target);
        }
      }
      compile(collectorItem);
      audioLog(Torvik::Trace::DEBUG, "DSPNetwork::checkNewItems # Compiled out collector");
    }

    // Does not wait for newItemsLock: if another thread holds it, the queue stays as it is until
    // the next block.
    void checkNewItems()
    {
      if (!newItemsLock.tryLock())
        return;
      if (!pending.empty())
      {
        audioLog(Torvik::Trace::DEBUG, "DSPNetwork::checkNewItems # Now %d items, adding %d, buffer memory %ld byes",
                 int(items.size()), int(pending.size()), countBufferBytes());
        while (!pending.empty())
        {
          ItemPtr item = pending.front();
          pending.pop_front();
          audioLog(Torvik::Trace::DEBUG, "DSPNetwork::checkNewItems # Next ");
          // The order matters: the id is settled before the item is listed, the item is listed
          // before compile so that findFreeBuf sees its buffers, and route needs the outputs that
          // compile assigned.
          checkValidId(item);
          items.push_front(item);
          compile(item, 0);
          audioLog(Torvik::Trace::DEBUG, "DSPNetwork::checkNewItems # Added a new module %s",
                   typeName(item->m_module.get()).constData());
          route(item);
        }
      }
      newItemsLock.unlock();
    }

    // Cuts the collector's ties while the item is still listed, so its buffers cannot be reused
    // before the collector has dropped its pointers to them.
    void uncompile(const ItemPtr& item)
    {
      Module* module = item->m_module.get();
      if (module == collector.get() || item->m_outs.empty())
        return;
      const QByteArray id = module->id();
      sendCollector("removemappings", id, nullptr, nullptr);
      if (ItemPtr collectorItem = findItemUnsafe(collector->id()))
      {
        collectorItem->removeInputsFrom(id);
        compile(collectorItem);
      }
      audioLog(Torvik::Trace::DEBUG, "DSPNetwork::uncompile # uncompiled \"%s\"", id.constData());
    }

    // Runs after processing, so an item flagged earlier still plays in this block. doneCount
    // avoids walking the list when nothing is flagged, and stays set if the lock is busy, so that
    // the next block tries again.
    void checkDoneItems(std::vector<std::shared_ptr<Module>>& removed)
    {
      if (!newItemsLock.tryLock())
        return;
      if (doneCount != 0)
      {
        for (auto it = items.begin(); it != items.end();)
        {
          ItemPtr item = *it;
          if (!item->m_done)
          {
            ++it;
            continue;
          }
          const QByteArray id = item->m_module->id();
          if (panner && item->m_module != panner)
          {
            if (ItemPtr pannerItem = findItemUnsafe(panner->id()); pannerItem && pannerItem->m_module == panner)
            {
              pannerItem->eraseInputs(id);
              panner->removeSource(id);
            }
          }
          uncompile(item);
          audioLog(Torvik::Trace::DEBUG, "DSPNetwork::checkDoneItems # Stopped %p (%ld bufferbytes)",
                   (void*)item->m_module.get(), countBufferBytes());
          (void)item->m_module->stop();
          // Moving the module out leaves the item without one and postpones dropping this
          // reference until doCycle has let go of itemsLock.
          removed.push_back(std::move(item->m_module));
          it = items.erase(it);
        }
        doneCount = 0;
      }
      newItemsLock.unlock();
    }

    // Copies the queued batch under controlLock and delivers it after the lock is released, so
    // senders wait only for the copy. end limits reading to this batch: with nothing queued it is
    // 0, and the loop does not run on old bytes in working.
    void checkNewControl()
    {
      uint32_t end = 0;
      {
        Torvik::Guard guard(controlLock);
        working.rewind();
        end = incoming.pos();
        // After a rewind the old total stays until the next send writes: only
        // a batch queued since the last cycle is copied.
        if (end > 0)
          working.append(incoming);
        incoming.rewind();
      }
      working.rewind();
      char target[512];
      while (working.pos() < end)
      {
        const uint32_t before = working.pos();
        if (!working.readString(target, sizeof(target)))
        {
          if (working.pos() == before)
            break; // fewer bytes left than one parameter header
          audioLog(Torvik::Trace::ERROR, "DSPNetwork::checkNewControl # Could not read string at %d",
                   int(working.pos()));
          continue;
        }
        const size_t length = std::strlen(target);
        // Tested before the split below, which would take the leading slash as the end of an empty
        // id.
        if (length == 15 && std::memcmp(target, "/self/dump_info", 15) == 0)
        {
          const int64_t where = working.readInt64();
          doDumpInfo(where == 0);
          continue;
        }
        // "outcollect/newmapping" splits into the id outcollect and the address newmapping;
        // without a slash the whole text is the id and the address is empty.
        const char* slash = static_cast<const char*>(std::memchr(target, '/', length));
        const size_t idLength = slash ? size_t(slash - target) : length;
        deliverControl(target, idLength, slash ? slash + 1 : target + length);
      }
    }

    // The module reads its arguments straight from working, and the loop in checkNewControl looks
    // for the next target wherever the module stopped. eventProcess must therefore read exactly
    // the arguments of its own message.
    void deliverControl(const char* id, size_t idLength, const char* address)
    {
      audioLog(Torvik::Trace::DEBUG, "DSPNetwork::deliverControl # %p %.*s %s %d", (void*)&owner, int(idLength), id,
               address, int(working.total()));
      for (const auto& item : items)
      {
        if (item->m_module && sameId(item->m_module->id(), id, idLength))
        {
          item->m_module->eventProcess(QByteArray(address), working);
          return;
        }
      }
      audioLog(Torvik::Trace::ERROR, "DSPNetwork::deliverControl # No module \"%.*s\"", int(idLength), id);
    }

    void doDumpInfo(bool toStdout)
    {
      auto line = [&](const char* fmt, auto... args) {
        if (toStdout)
          audioStdout(fmt, args...);
        else
          audioLog(Torvik::Trace::INFO, fmt, args...);
      };
      int n = 0;
      for (const auto& item : items)
      {
        Module* module = item->m_module.get();
        line("  DSP ITEM [%d] %s %s %p", n, module->id().constData(), typeName(module).constData(), (void*)module);
        for (size_t i = 0; i < item->m_ins.size(); ++i)
          line("    INPUT PTR [%d] %p", int(i), (void*)item->m_ins[i]);
        for (size_t i = 0; i < item->m_outs.size(); ++i)
          line("    OUTPUT PTR [%d] %p", int(i), (void*)item->m_outs[i]);
        ++n;
      }
    }

    DSPNetwork& owner;
    std::list<ItemPtr> items;
    std::list<ItemPtr> pending;
    // Grows only; the arrays are freed in the network's destructor.
    std::vector<Buf> buffers;
    std::shared_ptr<ModuleOutCollect> collector;
    std::shared_ptr<ModulePanner> panner;
    Torvik::BinaryData scratch;
    Torvik::BinaryData incoming;
    Torvik::BinaryData working;
    Torvik::Mutex controlLock{false};
    std::unique_ptr<AudioLoop> audioLoop;
    OutputTapDispatcher taps;
    std::atomic<int> sampleRate{0};
    // Flagged items not yet taken out; changed only with both itemsLock and newItemsLock held.
    int doneCount = 0;
    mutable Torvik::Mutex newItemsLock{false};
    // Held by doCycle for the whole block, so a thread that keeps it long holds up the audio.
    mutable Torvik::Mutex itemsLock{true};
    Torvik::Mutex startLock{false};
    AudioHousekeeper keeper;
    std::vector<std::shared_ptr<Module>> removed;
  };

  // ---------------------------------------------------------------- DSPNetwork

  DSPNetwork::DSPNetwork() : m_d(std::make_unique<D>(*this))
  {
    m_d->collector = std::make_shared<ModuleOutCollect>(this);
    m_d->collector->setId("outcollect");
    auto item = std::make_shared<Item>();
    item->setModule(m_d->collector);
    // First in the queue means last in items, since later ones are put in front; the collector
    // then runs after the modules that feed it.
    m_d->pending.push_back(item);
    // Room for the usual control batches and removals, so that steady
    // cycles do not allocate.
    m_d->working.ensure(65536);
    m_d->working.rewind();
    m_d->scratch.ensure(1024);
    m_d->scratch.rewind();
    m_d->removed.reserve(64);
  }

  // The loop must stop before the buffers are freed, because its callback runs the modules that
  // use them. drain comes in between, while the network's members still exist.
  DSPNetwork::~DSPNetwork()
  {
    if (m_d->audioLoop)
      m_d->audioLoop->stop();
    m_d->audioLoop.reset();
    m_d->keeper.drain();
    for (auto& buf : m_d->buffers)
      delete[] buf.data;
  }

  std::shared_ptr<DSPNetwork> DSPNetwork::instance()
  {
    if (auto network = s_network.lock())
      return network;
    Torvik::Guard guard(Torvik::s_singletonMutex);
    if (auto network = s_network.lock())
      return network;
    auto network = std::make_shared<DSPNetwork>();
    s_network = network;
    return network;
  }

  std::weak_ptr<DSPNetwork> DSPNetwork::weakInstance() { return s_network; }

  // Only queues the item; the next doCycle that gets newItemsLock compiles and routes it. A panner
  // is noted here at once, but route uses it only when its own item is in the graph.
  void DSPNetwork::addModule(std::shared_ptr<Item> item)
  {
    audioLog(Torvik::Trace::DEBUG, "DSPNetwork::addModule # %p", (void*)this);
    if (!item || !item->module())
      return;
    Torvik::Guard guard(m_d->newItemsLock);
    if (auto panner = std::dynamic_pointer_cast<ModulePanner>(item->module()))
      m_d->panner = panner;
    m_d->pending.push_back(std::move(item));
  }

  // Works only on the network that instance hands out. A module in the graph is flagged and leaves
  // at the end of a block; one still queued is dropped here, before it has played. Taking
  // itemsLock means waiting for a block in progress.
  void DSPNetwork::markDone(const std::shared_ptr<Module>& module)
  {
    auto network = s_network.lock();
    if (!network || !module)
      return;
    D& d = *network->m_d;
    Torvik::Guard items(d.itemsLock);
    Torvik::Guard pending(d.newItemsLock);
    if (auto item = d.findItemUnsafe(module->id()); item && item->m_module == module)
    {
      if (!item->m_done)
      {
        item->m_done = true;
        ++d.doneCount;
      }
      return;
    }
    bool removed = false;
    for (auto it = d.pending.begin(); it != d.pending.end();)
    {
      if ((*it)->m_module == module)
      {
        (*it)->m_module.reset();
        it = d.pending.erase(it);
        removed = true;
      }
      else
      {
        ++it;
      }
    }
    if (!removed)
      Torvik::Trace::error("DSPNetwork::markDone # Failed for \"%s\"", module->id().constData());
  }

  bool DSPNetwork::start(AudioLoopBackend backend)
  {
    Torvik::Guard guard(m_d->startLock);
    audioLog(Torvik::Trace::DEBUG, "DSPNetwork::start # %p", (void*)this);
    if (m_d->audioLoop && m_d->audioLoop->isRunning())
      return false;
    const std::shared_ptr<ModulePanner> pannerModule = panner();
    // Two channels by default, more if the panner has at least three, and AUVREN_OUTCHANNELS
    // overrides both: a panner with 6 and the variable at 8 give 8. Text that does not start with
    // a number gives 0.
    int count = 2;
    if (pannerModule && pannerModule->channels() >= 3)
      count = pannerModule->channels();
    if (const char* env = std::getenv("AUVREN_OUTCHANNELS"))
      count = std::atoi(env);
    if (pannerModule && pannerModule->mode() == ModulePanner::ModePassthrough)
      pannerModule->setPassthroughChannelCount(unsigned(std::max(count, 0)));
    m_d->taps.reserve(count);
    if (backend == PulseAudioBackend)
    {
      Torvik::Trace::error("DSPNetwork::start # PulseAudio backend was requested but it wasn't included in this build");
      return false;
    }
    m_d->audioLoop = std::make_unique<AudioLoopPortAudio>(*this, m_d->collector);
    if (!m_d->audioLoop->start(44100, count))
      return false;
    m_d->sampleRate = 44100;
    return true;
  }

  // The test loop never calls doCycle, so the caller has to run each block. The channel count is
  // taken as given, without regard to the panner or the environment.
  bool DSPNetwork::startForTesting(int channels)
  {
    Torvik::Guard guard(m_d->startLock);
    if (m_d->audioLoop && m_d->audioLoop->isRunning())
      return false;
    m_d->taps.reserve(channels);
    m_d->audioLoop = std::make_unique<TestAudioLoop>();
    m_d->audioLoop->start(44100, channels);
    m_d->sampleRate = 44100;
    return true;
  }

  bool DSPNetwork::isRunning() const { return m_d->audioLoop && m_d->audioLoop->isRunning(); }

  int DSPNetwork::sampleRate() const { return m_d->sampleRate.load(); }

  AudioLoop* DSPNetwork::audioLoop() const { return m_d->audioLoop.get(); }

  std::shared_ptr<ModuleOutCollect> DSPNetwork::collect() const { return m_d->collector; }

  std::shared_ptr<ModulePanner> DSPNetwork::panner() const
  {
    Torvik::Guard guard(m_d->newItemsLock);
    return m_d->panner;
  }

  bool DSPNetwork::hasPanner() const { return panner() != nullptr; }

  size_t DSPNetwork::itemCount() const
  {
    Torvik::Guard guard(m_d->itemsLock);
    return m_d->items.size();
  }

  std::shared_ptr<DSPNetwork::Item> DSPNetwork::findItem(const QByteArray& id) const
  {
    Torvik::Guard guard(m_d->itemsLock);
    return m_d->findItemUnsafe(id);
  }

  std::shared_ptr<Module> DSPNetwork::findModule(const QByteArray& id) const
  {
    {
      Torvik::Guard guard(m_d->itemsLock);
      if (auto item = m_d->findItemUnsafe(id))
        return item->m_module;
    }
    Torvik::Guard guard(m_d->newItemsLock);
    for (const auto& item : m_d->pending)
      if (item->m_module && item->m_module->id() == id)
        return item->m_module;
    return {};
  }

  DSPNetwork::Placement DSPNetwork::placement(const std::shared_ptr<Module>& module) const
  {
    Placement where;
    if (!module)
      return where;
    auto fill = [&](const Item& item, Placement::State state) {
      where.state = state;
      where.usePanner = item.m_usePanner;
      where.targetChannel = item.m_targetChannel;
      where.outputs = int(item.m_outs.size());
    };
    // Both locks at once (in their order), so that an item the audio thread
    // moves from the queue into the graph meanwhile is seen in one of them.
    Torvik::Guard items(m_d->itemsLock);
    Torvik::Guard pending(m_d->newItemsLock);
    for (const auto& item : m_d->items)
    {
      if (item->m_module == module)
      {
        fill(*item, Placement::Compiled);
        return where;
      }
    }
    for (const auto& item : m_d->pending)
    {
      if (item->m_module == module)
      {
        fill(*item, Placement::Pending);
        return where;
      }
    }
    return where;
  }

  OutputTapDispatcher& DSPNetwork::outputTaps() { return m_d->taps; }

  void DSPNetwork::addOutputTap(std::shared_ptr<OutputTap> tap) { m_d->taps.add(std::move(tap)); }

  void DSPNetwork::removeOutputTap(const std::shared_ptr<OutputTap>& tap) { m_d->taps.remove(tap); }

  // Must be called by one thread at a time, as removed is also used outside the lock. frames must
  // fit the 1024 floats of a buffer. New items and messages come first so that they count for this
  // block.
  void DSPNetwork::doCycle(int frames, const CallbackTime& time)
  {
    AudioThreadScope scope(&m_d->keeper);
    {
      Torvik::Guard guard(m_d->itemsLock);
      m_d->checkNewItems();
      m_d->checkNewControl();
      for (const auto& item : m_d->items)
        item->process(frames, time);
      m_d->checkDoneItems(m_d->removed);
    }
    // Destructors of removed modules run on the housekeeping thread.
    for (auto& module : m_d->removed)
      if (module && !m_d->keeper.pushRelease(module))
        module.reset();
    m_d->removed.clear();
  }

  // data can carry several messages, each a target string such as "sampleplayer/channels" followed
  // by its arguments. They wait in incoming until the next doCycle, in the order sent.
  void DSPNetwork::send(Torvik::BinaryData& data)
  {
    audioLog(Torvik::Trace::DEBUG, "DSPNetwork::send # %p", (void*)this);
    Torvik::Guard guard(m_d->controlLock);
    m_d->incoming.append(data);
  }

  // Only queues a request, answered by the next doCycle. file just picks the way out: null or
  // stdout prints to stdout, anything else goes to the log, and file itself is not written to.
  void DSPNetwork::dumpInfo(FILE* file)
  {
    Torvik::Trace::info("DSPNetwork::dumpInfo # %p", (void*)file);
    Torvik::BinaryData data;
    data.writeString("/self/dump_info");
    data.writeInt64(file == nullptr || file == stdout ? 0 : 1);
    send(data);
  }

  // Null before the first start, as the channel count comes from the loop. findModule also
  // searches the queue, so a second call before the next block returns the same player.
  std::shared_ptr<ModuleSamplePlayer> DSPNetwork::samplePlayer()
  {
    if (!m_d->audioLoop)
      return {};
    if (auto module = findModule("sampleplayer"))
      return std::dynamic_pointer_cast<ModuleSamplePlayer>(module);
    auto item = std::make_shared<Item>();
    auto player = std::make_shared<ModuleSamplePlayer>();
    item->setModule(player);
    player->setId("sampleplayer");
    item->setUsePanner(false);
    Torvik::BinaryData data;
    data.writeInt32(int32_t(m_d->audioLoop->outChannels()));
    data.rewind();
    player->eventProcess("channels", data);
    addModule(item);
    return player;
  }

  void DSPNetwork::flushAudioThreadWork() { m_d->keeper.drain(); }
}
