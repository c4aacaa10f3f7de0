// Auvren/DSPNetwork.hpp - the process-wide graph of audio modules.
//
// Modules are queued from any thread (`addModule`), taken in by the audio
// thread at the start of a cycle, compiled into one processing order over
// shared mono buffers of 1024 samples, run once per block of 128 frames and
// removed at the end of the cycle in which they were marked done. Every
// module that is not the collector is routed to the output collector, or
// through the panner when one is in the network. Control messages queued by
// `send` are delivered on the audio thread at the start of the next cycle.
//
// Locks: the items lock is held by the audio thread for a whole cycle and is
// taken before the new-items lock; the audio thread only tries the new-items
// lock, so no control thread can stall a cycle beyond its own short section.
#pragma once

#include <Auvren/CallbackTime.hpp>

#include <QtCore/QByteArray>

#include <cstdio>
#include <memory>
#include <vector>

namespace Torvik
{
  class BinaryData;
}

namespace Auvren
{
  class AudioLoop;
  class Module;
  class ModuleOutCollect;
  class ModulePanner;
  class ModuleSamplePlayer;
  class OutputTap;
  class OutputTapDispatcher;

  class DSPNetwork
  {
  public:
    /// One resolved input of an item: the source module and its output channel.
    struct Connection
    {
      Connection() = default;
      Connection(const QByteArray& id, int channel) : moduleId(id), channel(channel) {}
      bool operator==(const Connection& other) const { return moduleId == other.moduleId && channel == other.channel; }
      void setModuleId(const QByteArray& id) { moduleId = id; }
      QByteArray moduleId;
      int channel = 0;
    };

    /// A declared connection, kept on the consuming item and turned into an
    /// input when it is compiled. Do not put these on the panner's or the
    /// collector's item: those are compiled again and again.
    struct NewConnection
    {
      QByteArray sourceId;
      QByteArray targetId;
      int sourceChannel = 0;
      int furtherChannel = 0;
    };

    /// One node of the graph with its routing wishes.
    class Item
    {
    public:
      Item();
      Item(const Item&);
      Item& operator=(const Item&);
      ~Item();

      std::shared_ptr<Module>& module() { return m_module; }
      /// Takes ownership of a plain pointer.
      void setModule(Module* module);
      void setModule(std::shared_ptr<Module> module);
      void resetModule() { m_module.reset(); }
      void addConnection(const NewConnection& connection) { m_connections.push_back(connection); }
      /// -1 spreads the outputs over all collector channels; T puts output c on T + c.
      void setTargetChannel(int channel) { m_targetChannel = channel; }
      int targetChannel() const { return m_targetChannel; }
      void setUsePanner(bool use) { m_usePanner = use; }
      bool usePanner() const { return m_usePanner; }
      bool isCompiled() const { return m_compiled; }
      bool isDone() const { return m_done; }

      std::vector<Connection> m_inputs;
      std::vector<float*> m_ins;
      std::vector<float*> m_outs;

    private:
      friend class DSPNetwork;
      void process(int frames, const CallbackTime& time);
      void eraseInputs(const QByteArray& id);
      void removeInputsFrom(const QByteArray& id);
      int findInInput(const float* p) const;
      int findInOutput(const float* p) const;

      std::shared_ptr<Module> m_module;
      std::vector<NewConnection> m_connections;
      bool m_compiled = false;
      bool m_done = false;
      bool m_usePanner = true;
      int m_targetChannel = -1;
    };

    /// 2 asks for a back end this system does not have; any other value is PortAudio.
    enum AudioLoopBackend
    {
      PortAudioBackend = 0,
      PulseAudioBackend = 2,
    };

    DSPNetwork();
    virtual ~DSPNetwork();
    DSPNetwork(const DSPNetwork&) = delete;
    DSPNetwork& operator=(const DSPNetwork&) = delete;

    /// The current network, created on first use; it lives while someone holds it.
    static std::shared_ptr<DSPNetwork> instance();
    /// Never creates.
    static std::weak_ptr<DSPNetwork> weakInstance();

    /// Queues an item; any thread. Nothing happens before the next cycle.
    void addModule(std::shared_ptr<Item> item);
    /// Asks the current network, if any, to drop the module: a pending one
    /// at once, a compiled one at the end of the next cycle.
    static void markDone(const std::shared_ptr<Module>& module);

    /// Creates and starts the PortAudio loop; false while one runs.
    bool start(AudioLoopBackend backend = PortAudioBackend);
    /// Installs a loop that never runs on its own, with `channels` output
    /// channels: the test points the collector at a buffer and calls `doCycle`.
    bool startForTesting(int channels);
    bool isRunning() const;
    int sampleRate() const;
    AudioLoop* audioLoop() const;

    std::shared_ptr<ModuleOutCollect> collect() const;
    std::shared_ptr<ModulePanner> panner() const;
    bool hasPanner() const;
    size_t itemCount() const;
    /// The item is shared with the audio thread, which moves its module out
    /// when it removes it: read an item's module only through `placement`
    /// or `findModule`.
    std::shared_ptr<Item> findItem(const QByteArray& id) const;
    std::shared_ptr<Module> findModule(const QByteArray& id) const;

    /// Where a module is in this network, read under the network's locks.
    struct Placement
    {
      enum State
      {
        Absent,
        /// Queued, not compiled yet.
        Pending,
        /// In the compiled graph (possibly marked done).
        Compiled,
      };
      State state = Absent;
      /// The routing wishes of its item.
      bool usePanner = true;
      int targetChannel = -1;
      /// The outputs it was compiled with (0 while pending).
      int outputs = 0;
    };
    /// Any thread.
    Placement placement(const std::shared_ptr<Module>& module) const;

    OutputTapDispatcher& outputTaps();
    void addOutputTap(std::shared_ptr<OutputTap> tap);
    void removeOutputTap(const std::shared_ptr<OutputTap>& tap);

    /// One processing cycle; called by the output loop (or a test) only.
    void doCycle(int frames, const CallbackTime& time);

    /// Queues a batch of control messages (all bytes of `data`); any thread.
    void send(Torvik::BinaryData& data);
    /// Queues the graph dump: a null `file` or standard output writes the
    /// dump to standard output, any other file to the log. The message
    /// carries no pointer, so no sender can make the audio thread write
    /// through one.
    void dumpInfo(FILE* file = nullptr);
    /// The network's sample player, created and queued on first use; empty before `start`.
    std::shared_ptr<ModuleSamplePlayer> samplePlayer();

    /// Any thread: writes the log lines queued on the audio thread and
    /// releases the modules removed there, on the calling thread.
    void flushAudioThreadWork();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
