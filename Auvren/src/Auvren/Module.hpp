// Auvren/Module.hpp - the contract of every audio module of the DSP network.
#pragma once

#include <Attrix/Node.hpp>

#include <QtCore/QByteArray>

namespace Auvren
{
  struct CallbackTime;

  /// A processing unit of the network. Every operation the network calls
  /// (`prepare`, `process`, `eventProcess`, `stop`) runs on the audio thread.
  class Module : public Attrix::Node
  {
  public:
    Module();
    ~Module() override;

    /// The name by which the network and control messages address the module.
    const QByteArray& id() const { return m_id; }
    void setId(const QByteArray& id) { m_id = id; }

    /// Control message for `address`: reads exactly its own arguments. The
    /// base reads nothing.
    void eventProcess(const QByteArray& address, Torvik::BinaryData& data) override;

    /// Called at every compile with both counts set to the resolved inputs;
    /// sets `channelsOut` and must leave `channelsIn` alone. The base keeps both.
    virtual bool prepare(int& channelsIn, int& channelsOut);
    /// One block: `in` holds channelsIn pointers (entries may be null), `out`
    /// channelsOut pointers to 1024-sample buffers; writes `frames` samples
    /// into each output, since the network never clears a buffer.
    virtual void process(float** in, float** out, int frames, const CallbackTime& time) = 0;
    /// Once, after the last `process`, when the module leaves the network.
    virtual bool stop();

  private:
    QByteArray m_id;
  };
}
