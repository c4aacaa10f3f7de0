// Auvren/ModuleSamplePlayer.hpp - plays short sound files on demand, up to 256 notes.
//
// Notes start with a "playsample" control message (or `playSample`, which
// builds one) and are rendered by voices reading one channel, or the average
// of all channels, of a sample held in memory, with linear interpolation
// when the pitch is not 1. Samples not yet in memory are loaded by a
// background thread; the audio thread takes the loaded samples over at the
// start of a cycle, so a voice never changes its sample while it renders.
// All times inside the player count samples at 44100 Hz.
#pragma once

#include <Auvren/Module.hpp>

#include <Geomi/Vector2T.hpp>

#include <Torvik/sync/Mutex.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QString>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Auvren
{
  class ModuleSamplePlayer : public Module
  {
  public:
    enum NoteStatus
    {
      Playing = 0,
      NotPlaying = 1,
    };

    struct NoteInfoInternal
    {
      std::atomic<int> status{Playing};
      std::atomic<int> noteId{-1};
      std::atomic<float> sampleLengthSeconds{0};
      std::atomic<float> playHeadSeconds{0};
    };

    /// A value handle sharing one note record with the player.
    class NoteInfo
    {
    public:
      NoteInfo() = default;
      int noteId() const { return m_record ? m_record->noteId.load() : -1; }
      int status() const { return m_record ? m_record->status.load() : NotPlaying; }
      bool isPlaying() const { return status() == Playing; }
      float playHeadSeconds() const { return m_record ? m_record->playHeadSeconds.load() : 0.0f; }
      float sampleLengthSeconds() const { return m_record ? m_record->sampleLengthSeconds.load() : 0.0f; }

    private:
      friend class ModuleSamplePlayer;
      void init(int noteId);
      std::shared_ptr<NoteInfoInternal> m_record;
    };

    class NoteParameters
    {
    public:
      NoteParameters() = default;
      NoteParameters(const char* fileName) : m_fileName(fileName) {}
      NoteParameters(const QByteArray& fileName) : m_fileName(fileName) {}
      NoteParameters(const QString& fileName) : m_fileName(fileName.toUtf8()) {}
      NoteParameters(const std::string& fileName) : m_fileName(QByteArray::fromStdString(fileName)) {}

      const QByteArray& fileName() const { return m_fileName; }
      float gain() const { return m_gain; }
      float relativePitch() const { return m_relativePitch; }
      int targetChannel() const { return m_targetChannel; }
      int sampleChannel() const { return m_sampleChannel; }
      bool loop() const { return m_loop; }
      Torvik::TimeStamp playbackTime() const { return m_playbackTime; }
      float samplePlayhead() const { return m_samplePlayhead; }

      void setFileName(const QByteArray& name) { m_fileName = name; }
      void setFileName(const char* name) { m_fileName = name; }
      void setFileName(const QString& name) { m_fileName = name.toUtf8(); }
      void setFileName(const std::string& name) { m_fileName = QByteArray::fromStdString(name); }
      void setGain(float gain) { m_gain = gain; }
      void setRelativePitch(float pitch) { m_relativePitch = pitch; }
      void setTargetChannel(int channel) { m_targetChannel = channel; }
      void setSampleChannel(int channel) { m_sampleChannel = channel; }
      void setLoop(bool loop) { m_loop = loop; }
      void setPlaybackTime(Torvik::TimeStamp time) { m_playbackTime = time; }
      void setSamplePlayhead(float seconds) { m_samplePlayhead = seconds; }

    private:
      QByteArray m_fileName;
      float m_gain = 1.0f;
      float m_relativePitch = 1.0f;
      int m_targetChannel = 0;
      int m_sampleChannel = 0;
      bool m_loop = false;
      Torvik::TimeStamp m_playbackTime = 0;
      float m_samplePlayhead = 0;
    };

    ModuleSamplePlayer();
    ~ModuleSamplePlayer() override;

    bool prepare(int& channelsIn, int& channelsOut) override;
    void process(float** in, float** out, int frames, const CallbackTime& time) override;
    /// "playsample", "playsample-at-location", "stop-sample",
    /// "voice/<id>/control", "channels".
    void eventProcess(const QByteArray& address, Torvik::BinaryData& data) override;
    /// Every note ends; all active voices are dropped.
    bool stop() override;

    // Application calls; any thread. Each sends a message to the network.
    NoteInfo playSample(const NoteParameters& parameters);
    NoteInfo playSample(const QByteArray& fileName, float gain, float relativePitch, int targetChannel,
                        int sampleChannel, bool loop, Torvik::TimeStamp playbackTime);
    NoteInfo playSampleAtLocation(const QByteArray& fileName, float gain, float relativePitch,
                                  Geomi::Vector2T<float> location, int sampleChannel, bool loop,
                                  Torvik::TimeStamp playbackTime);
    void stopSample(const NoteInfo& note);
    void stopSample(int noteId);
    void setSampleGain(const NoteInfo& note, float gain, float interpolationTime);
    void setSampleRelativePitch(const NoteInfo& note, float pitch, float interpolationTime);
    void setSamplePlayHead(const NoteInfo& note, float seconds, float interpolationTime);
    void setSampleLooping(const NoteInfo& note, bool loop);
    void setMasterGain(float gain) { m_masterGain.store(gain); }
    uint64_t channels() const { return m_channels; }
    Torvik::TimeStamp time() const { return Torvik::TimeStamp(m_time.load()); }
    int locationToChannel(Geomi::Vector2T<float> location) const;
    /// Starts looping voices for every sound file of a folder (sorted by
    /// name). An MP3 file with a WAV twin is skipped; one without is
    /// converted first by the program set with `setMp3Converter`, when set.
    void createAmbientBackground(const QString& folder, float gain, int voicesPerFile, float delaySeconds);
    /// An absolute program path run as "<program> <mp3> -o wave:<wav>"; empty (the default) converts nothing.
    static void setMp3Converter(const QString& program);

    /// Queues a sample file to be loaded by `loadSamples`; false when unreadable.
    bool addSample(const QString& path, const QByteArray& name);
    /// Loads the queued samples into the table, keeping free slots for loads on demand.
    void loadSamples();

    /// Active voices being rendered.
    int activeVoiceCount() const { return int(m_activeCount); }
    /// Active voices still waiting for their sample.
    int waitingVoiceCount() const;
    /// Files the loader has read so far.
    int loadCount() const;
    /// Replaces the wall clock read at each cycle (0 returns to the wall clock).
    void setTimeForTesting(Torvik::TimeStamp time) { m_testTime.store(time.value()); }

    struct Sample;
    struct SampleVoice;
    class BGLoader;

  private:
    friend class BGLoader;
    int findFreeVoice() const;
    int findSample(const char* name) const;
    SampleVoice* findVoiceForNoteId(int noteId) const;
    void startNote(Torvik::BinaryData& data);
    void controlSample(int noteId, Torvik::BinaryData& data);
    void stopSampleInternal(Torvik::BinaryData& data);
    void dropVoice(size_t index);
    bool addSample(std::shared_ptr<Sample> sample);
    void takeLoadedSamples();
    NoteInfo sendNote(const char* suffix, const QByteArray& fileName, float gain, float relativePitch,
                      const int* targetChannel, const Geomi::Vector2T<float>* location, int sampleChannel, bool loop,
                      Torvik::TimeStamp playbackTime, float playhead, const char* caller);
    void sendToNetwork(Torvik::BinaryData& data);

    std::vector<std::pair<QString, QByteArray>> m_preload;
    std::vector<std::shared_ptr<Sample>> m_samples;
    std::vector<std::unique_ptr<SampleVoice>> m_voices;
    std::vector<SampleVoice*> m_active;
    std::map<int, NoteInfo> m_notes;
    std::atomic<uint64_t> m_channels{1};
    uint64_t m_activeCount = 0;
    std::atomic<float> m_masterGain{1.0f};
    std::atomic<int64_t> m_time{0};
    std::atomic<int64_t> m_testTime{0};
    std::unique_ptr<BGLoader> m_loader;
    int m_nextNoteId = 1;
    mutable Torvik::Mutex m_mutex;
  };
}
