/*
 * Plays sound files held in memory through a fixed pool of voices and mixes them into the output
 * channels. Control messages reach eventProcess, where startNote claims a free voice and either
 * binds it to a sample in the table or queues the file with the background loader. Each call of
 * process first takes over finished loads, then lets the active voices add themselves to the
 * output and drops those that have ended. A voice's state links these steps: 0 is idle, 1 waits
 * for a sample, 2 plays. The loader's mutex guards its slots, the player's own mutex the note map.
 */
#include <Auvren/ModuleSamplePlayer.hpp>

#include <Auvren/AudioFileHandler.hpp>
#include <Auvren/DSPNetwork.hpp>

#include <Auvren/AudioLogPrivate.hpp>
#include <Auvren/SamplePlayerPrivate.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>


#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace Auvren
{
  namespace
  {
    using SamplePlayerPrivate::Rate;
    constexpr size_t VoiceCount = 256;
    constexpr size_t SampleSlots = 2048;
    // Number of different files that can be on their way at once; each can have up to
    // WaitingPerSlot voices waiting for it.
    constexpr int LoadSlots = 256;
    constexpr int WaitingPerSlot = 64;

    // A value that moves linearly to a target, one advance per rendered sample. From 1,
    // setTarget(0, 4) gives a step of -0.25 and the values 0.75, 0.5, 0.25 and 0. A new target
    // starts from the current value, so changing course in the middle of a ramp causes no jump.
    struct Ramped
    {
      double step = 0;
      double value = 1;
      double target = 1;
      uint32_t remaining = 0;

      void setTarget(double t, int n)
      {
        target = t;
        // A length of zero or less jumps to the target at once, which also avoids dividing by
        // zero.
        if (n > 0)
        {
          step = (t - value) / n;
          remaining = uint32_t(n);
        }
        else
        {
          value = t;
          step = 0;
          remaining = 0;
        }
      }
      void set(double v)
      {
        value = target = v;
        step = 0;
        remaining = 0;
      }
      void advance()
      {
        if (remaining > 0)
        {
          // The last step assigns the target itself, so rounding errors summed over the ramp do
          // not remain. The unit-pitch path in synthesize compares the value with exactly 1.0 and
          // depends on this.
          if (--remaining == 0)
            value = target;
          else
            value += step;
        }
      }
    };
  }

  // One decoded file, with the channels of each frame stored side by side. The name is the key
  // findSample compares: the given name for preloaded samples, the path itself for files loaded on
  // demand.
  struct ModuleSamplePlayer::Sample
  {
    SF_INFO info{};
    std::vector<float> data;
    QByteArray name;

    int frames() const { return int(info.frames); }
    int channels() const { return std::max(info.channels, 1); }

    bool load(const QString& path, const QByteArray& sampleName)
    {
      if (!Torvik::FileUtils::fileReadable(path))
        return false;
      name = sampleName;
      // libsndfile expects the format field to be zero when a file is opened for reading.
      std::memset(&info, 0, sizeof(info));
      auto* file = static_cast<SNDFILE*>(AudioFileHandler::open(path.toStdString(), SFM_READ, &info));
      if (!file)
        return false;
      // Filled with zeros first, so if reading stops early the remaining frames are silence and
      // the data still matches info.frames.
      data.assign(size_t(info.frames) * size_t(std::max(info.channels, 1)), 0.0f);
      sf_count_t done = 0;
      while (done < info.frames)
      {
        const sf_count_t want = std::min<sf_count_t>(1000, info.frames - done);
        // sf_readf_float counts frames, not single values, so the write offset is multiplied by
        // the channel count: in a stereo file frame 1000 starts at index 2000.
        const sf_count_t got = sf_readf_float(file, data.data() + done * info.channels, want);
        if (got <= 0)
          break;
        done += got;
      }
      sf_close(file);
      audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::Sample::load # %s from %s %d frames %d channels",
               path.toUtf8().constData(), name.constData(), int(info.frames), info.channels);
      return true;
    }
  };

  struct ModuleSamplePlayer::SampleVoice
  {
    // 0 is idle or ended, 1 waits for the loader, 2 plays. State 2 requires a sample, since
    // synthesize dereferences it without a check.
    int state = 0;
    Ramped gain;
    Ramped pitch;
    // Read position in frames, with a fraction when the pitch is not 1. playHead holds its whole
    // part, and code that moves one must move the other.
    double position = 0;
    int noteId = 0;
    // Samples left until a pending seek or stop takes effect; values below 1 mean that nothing is
    // pending.
    int countdown = -1;
    // Channel of the sample to read; -1 averages all channels.
    int sampleChannel = 0;
    int targetChannel = 0;
    bool loop = false;
    std::shared_ptr<Sample> sample;
    uint32_t playHead = 0;
    uint32_t seekTarget = 0;
    int fadeInLength = 0;
    // The gain asked for, kept apart from the ramp because a seek fades the ramp to 0 and needs to
    // know where to return.
    float nominalGain = 1;
    bool seekPending = false;
    Torvik::TimeStamp startTime = 0;
    std::shared_ptr<NoteInfoInternal> record;
    bool stopping = false;

    // Restores the defaults but leaves state and sample alone; startNote sets both itself.
    void reset()
    {
      gain.set(1);
      pitch.set(1);
      position = 0;
      playHead = 0;
      noteId = 0;
      sampleChannel = 0;
      targetChannel = 0;
      loop = false;
      startTime = 0;
      countdown = -1;
      nominalGain = 1;
      seekPending = false;
      stopping = false;
      record.reset();
    }

    void updateRecord()
    {
      if (record)
        record->playHeadSeconds = float(position / Rate);
    }

    /// Renders one cycle; false when the voice ends.
    bool synthesize(float** out, int n, uint64_t channels, Torvik::TimeStamp now)
    {
      // The start time is compared once per cycle, so a note begins at a cycle boundary. Until
      // then the playhead, the ramps and the countdown stand still.
      if (now < startTime)
        return true;
      if (state != 2)
        return state == 1;
      // Checked in each cycle because a "channels" message can lower the count while the voice
      // plays, and targetChannel indexes out directly below.
      if (targetChannel < 0 || uint64_t(targetChannel) >= channels)
      {
        audioLog(Torvik::Trace::ERROR,
                 "ModuleSamplePlayer::SampleVoice::synthesize # channel count exceeded for %s %d >= %ld",
                 sample ? sample->name.constData() : "", targetChannel, long(channels));
        state = 0;
        return false;
      }
      float* o = out[targetChannel];
      const int frames = sample->frames();
      const int c = sample->channels();
      // A mono sample has just channel 0, so whatever sampleChannel says is ignored for it.
      const int ch = c == 1 ? 0 : sampleChannel;
      const float inv = 1.0f / float(c);
      // Value of frame f in the chosen channel, or the sum of all channels when ch is -1. The
      // callers turn the sum into an average with inv: 0.2 and 0.6 give 0.8, then 0.4.
      auto value = [&](int f) -> double {
        const float* frame = sample->data.data() + size_t(f) * size_t(c);
        if (ch >= 0)
          return frame[ch];
        float sum = 0;
        for (int k = 0; k < c; ++k)
          sum += frame[k];
        return sum;
      };
      bool ended = false;
      // Frames that can still be copied at unit pitch. With 1000 frames, a playhead of 900 and n =
      // 256, k is 100 and the voice reaches its end in this cycle. A playhead set beyond the end
      // gives 0 instead of a negative count.
      int k = std::min(std::max(frames - int(playHead), 0), n);
      if (k == 0)
      {
        ended = true;
      }
      else if (pitch.value == 1.0 && pitch.remaining == 0)
      {
        // Unit pitch reads whole frames from playHead without interpolation; position is set back
        // to the whole number afterwards.
        for (int t = 0; t < k; ++t)
        {
          float v = float(value(int(playHead) + t));
          if (ch < 0)
            v *= inv;
          o[t] += v * float(gain.value);
          gain.advance();
        }
        playHead += uint32_t(k);
        position = playHead;
        ended = k != n;
      }
      else
      {
        // Interpolation reads frame i + 1 as well, so position must stay below frames - 1. At
        // position 2.25 the result is 0.75 of frame 2 plus 0.25 of frame 3.
        for (int t = 0; t < n && position < double(frames - 1); ++t)
        {
          const int i = int(position);
          const double u = position - i;
          float v = float((1 - u) * value(i) + u * value(i + 1));
          if (ch < 0)
            v *= inv;
          o[t] += v * float(gain.value);
          position += pitch.value;
          gain.advance();
          pitch.advance();
        }
        playHead = uint32_t(std::max(position, 0.0));
        ended = !(position < double(frames - 1));
      }
      // Handled after rendering, so the fade that goes with the countdown has already been
      // written. A countdown of 882 with cycles of 256 samples goes to 626, 370 and 114, then runs
      // out in the fourth cycle.
      if (countdown < 1 || countdown > n)
      {
        countdown -= n;
      }
      else if (seekPending)
      {
        // Second half of a seek: the fade-out is done, so the jump happens at low level and the
        // gain climbs from 0 back to nominalGain. Clearing ended keeps the voice alive if the old
        // position reached the sample's end in this same cycle.
        seekPending = false;
        playHead = seekTarget;
        position = seekTarget;
        gain.value = 0;
        gain.setTarget(nominalGain, fadeInLength);
        countdown = -1;
        ended = false;
      }
      else
      {
        countdown = -1;
        ended = true;
      }
      if (ended)
      {
        // A looping voice starts again from frame 0 in the next cycle, unless it is being stopped.
        // The sample is released here, so no voice in state 0 comes out of this branch still
        // holding it.
        if (!loop || stopping)
        {
          sample.reset();
          state = 0;
          return false;
        }
        playHead = 0;
        position = 0;
      }
      updateRecord();
      return true;
    }
  };

  // Reads files on its own thread. Voices are passed around as plain pointers that this thread
  // never dereferences; changing a voice is left to the callback given to takeLoaded.
  class ModuleSamplePlayer::BGLoader : public Torvik::Thread
  {
  public:
    // A slot goes from Free to Waiting in addLoadable, to Loaded in childLoop and back to Free in
    // takeLoaded. Each change is made with m_mutex held.
    enum SlotState
    {
      Free,
      Waiting,
      Loaded,
    };
    struct Slot
    {
      SlotState state = Free;
      QByteArray fileName;
      std::array<SampleVoice*, WaitingPerSlot> voices{};
      std::shared_ptr<Sample> result;
      bool ok = false;
    };

    explicit BGLoader(ModuleSamplePlayer&) : Torvik::Thread(QStringLiteral("SamplePlayerBGLoader")) { run(); }
    ~BGLoader() override
    {
      {
        // childLoop tests m_running between passes over the slots, so files still waiting in the
        // pass under way are read before the thread ends.
        Torvik::Guard guard(m_mutex);
        m_running = false;
      }
      m_condition.wakeAll(m_mutex);
      waitEnd(0);
    }

    /// Audio thread: false when the voice could not be queued (it then ends).
    bool addLoadable(const char* name, SampleVoice* voice)
    {
      audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::BGLoader::addLoadable # %s %p", name, (void*)voice);
      Torvik::Guard guard(m_mutex);
      // A load of the same file that is on its way, or done but not yet
      // handed over at the start of a cycle, takes the voice too: the file is
      // read once.
      for (auto& slot : m_slots)
      {
        if ((slot.state == Waiting || slot.state == Loaded) && slot.fileName == name)
        {
          for (auto& entry : slot.voices)
            if (!entry)
            {
              entry = voice;
              return true;
            }
          // All entries of this file's slot are taken. The voice is refused rather than given a
          // second slot, so a file occupies one slot at a time.
          return false;
        }
      }
      for (auto& slot : m_slots)
      {
        if (slot.state != Free)
          continue;
        slot.voices.fill(nullptr);
        slot.voices[0] = voice;
        slot.fileName = name;
        slot.state = Waiting;
        slot.result.reset();
        m_condition.wakeAll();
        return true;
      }
      return false;
    }

    /// Audio thread, start of a cycle: hands finished loads to their voices.
    template <typename F>
    void takeLoaded(F&& deliver)
    {
      // Does not wait for the lock: if the loader or another caller holds it, the finished loads
      // stay in their slots until the next cycle.
      if (!m_mutex.tryLock())
        return;
      for (auto& slot : m_slots)
      {
        if (slot.state != Loaded)
          continue;
        // Runs with the mutex held, so the callback must be short and must not call addLoadable or
        // forget, which take the same mutex.
        deliver(slot);
        slot.result.reset();
        slot.voices.fill(nullptr);
        slot.state = Free;
      }
      m_mutex.unlock();
    }

    /// Drops a voice from every waiting list (it was stopped or reused).
    void forget(SampleVoice* voice)
    {
      Torvik::Guard guard(m_mutex);
      for (auto& slot : m_slots)
        for (auto& entry : slot.voices)
          if (entry == voice)
            entry = nullptr;
    }

    int loads() const { return m_loads.load(); }

    void childLoop() override
    {
      Torvik::Guard guard(m_mutex);
      while (m_running)
      {
        audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::BGLoader::childLoop # once");
        bool found = false;
        for (auto& slot : m_slots)
        {
          if (slot.state != Waiting)
            continue;
          found = true;
          audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::BGLoader::childLoop # Something");
          // A copy, because the name is used while the mutex is released.
          const QByteArray name = slot.fileName;
          // Released during the slow file read so that addLoadable and forget are not held up by
          // it. The slot stays in state Waiting meanwhile, which keeps it from being emptied or
          // reused, yet further voices may still join it.
          m_mutex.unlock();
          auto sample = std::make_shared<Sample>();
          const bool ok = sample->load(QString::fromUtf8(name), name);
          // Counts attempts, so files that failed to load are included.
          ++m_loads;
          m_mutex.lock();
          slot.ok = ok;
          slot.result = ok ? sample : nullptr;
          if (!ok)
            Torvik::Trace::error("ModuleSamplePlayer::BGLoader::childLoop # Could not load \"%s\"", name.constData());
          slot.state = Loaded;
        }
        // Sleeps after a full pass that found nothing. A pass that loaded something is repeated,
        // since a request may have entered an already visited slot while the mutex was released.
        if (!found && m_running)
          m_condition.wait(m_mutex, 4294967295u);
      }
    }

  private:
    Torvik::Condition m_condition;
    Torvik::Mutex m_mutex{false};
    std::array<Slot, LoadSlots> m_slots;
    bool m_running = true;
    std::atomic<int> m_loads{0};
  };

  void ModuleSamplePlayer::NoteInfo::init(int noteId)
  {
    // An existing record is kept, so copies of the handle go on sharing it.
    if (!m_record)
      m_record = std::make_shared<NoteInfoInternal>();
    m_record->noteId = noteId;
    m_record->status = Playing;
  }

  // m_active gets its full size here and m_activeCount marks the used part, so starting a note
  // does not grow the list.
  ModuleSamplePlayer::ModuleSamplePlayer() : m_samples(SampleSlots), m_active(VoiceCount, nullptr)
  {
    for (size_t i = 0; i < VoiceCount; ++i)
      m_voices.push_back(std::make_unique<SampleVoice>());
    m_loader = std::make_unique<BGLoader>(*this);
  }

  ModuleSamplePlayer::~ModuleSamplePlayer() { m_loader.reset(); }

  int ModuleSamplePlayer::waitingVoiceCount() const
  {
    int count = 0;
    for (size_t i = 0; i < m_activeCount; ++i)
      count += m_active[i]->state == 1 ? 1 : 0;
    return count;
  }

  int ModuleSamplePlayer::loadCount() const { return m_loader->loads(); }

  bool ModuleSamplePlayer::prepare(int& channelsIn, int& channelsOut)
  {
    channelsIn = 0;
    channelsOut = int(m_channels);
    return true;
  }

  int ModuleSamplePlayer::findFreeVoice() const
  {
    // State 0 alone is not enough: a voice that failed or was refused stays in the active list
    // until process drops it. Reusing it earlier would list it twice.
    for (size_t i = 0; i < m_voices.size(); ++i)
      if (m_voices[i]->state == 0 && std::find(m_active.begin(), m_active.begin() + long(m_activeCount),
                                               m_voices[i].get()) == m_active.begin() + long(m_activeCount))
        return int(i);
    return -1;
  }

  int ModuleSamplePlayer::findSample(const char* name) const
  {
    for (size_t i = 0; i < m_samples.size(); ++i)
      if (m_samples[i] && m_samples[i]->name == name)
        return int(i);
    return -1;
  }

  ModuleSamplePlayer::SampleVoice* ModuleSamplePlayer::findVoiceForNoteId(int noteId) const
  {
    for (size_t i = 0; i < m_activeCount; ++i)
      if (m_active[i]->noteId == noteId)
        return m_active[i];
    return nullptr;
  }

  // Puts the sample in the first empty slot; false when the table is full.
  bool ModuleSamplePlayer::addSample(std::shared_ptr<Sample> sample)
  {
    for (size_t i = 0; i < m_samples.size(); ++i)
    {
      if (!m_samples[i])
      {
        m_samples[i] = std::move(sample);
        return true;
      }
      audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::addSample # m_samples[%u] = %p", unsigned(i),
               (void*)m_samples[i].get());
    }
    return false;
  }

  // Tests that the file is readable but does not decode it; a file that fails to decode is left
  // out later by loadSamples.
  bool ModuleSamplePlayer::addSample(const QString& path, const QByteArray& name)
  {
    if (!Torvik::FileUtils::fileReadable(path))
      return false;
    m_preload.emplace_back(path, name);
    return true;
  }

  void ModuleSamplePlayer::loadSamples()
  {
    // The preloaded samples come first; the table keeps at least 2048 slots
    // so that loads on demand still find room.
    std::vector<std::shared_ptr<Sample>> table;
    for (const auto& [path, name] : m_preload)
    {
      auto sample = std::make_shared<Sample>();
      if (sample->load(path, name))
        table.push_back(sample);
    }
    // The extra slots come on top of the preloaded ones: 3 preloaded samples give a table of 2051.
    table.resize(std::max(table.size() + SampleSlots, SampleSlots));
    // Samples loaded on demand before this call leave the table, but voices playing them keep them
    // alive through their shared pointers.
    m_samples = std::move(table);
  }

  void ModuleSamplePlayer::takeLoadedSamples()
  {
    m_loader->takeLoaded([this](BGLoader::Slot& slot) {
      // A sample that finds no room in the table counts as a failed load, so the voices waiting
      // for it end below.
      if (slot.ok && !addSample(slot.result))
      {
        audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::BGLoader::childLoop # Could not add \"%s\"",
                 slot.fileName.constData());
        slot.ok = false;
      }
      else if (slot.ok)
      {
        audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::BGLoader::childLoop # Loaded \"%s\"",
                 slot.fileName.constData());
      }
      for (SampleVoice* voice : slot.voices)
      {
        if (!voice)
          continue;
        if (voice->state != 1)
        {
          audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::setSample # Wrong state %p %d", (void*)voice,
                   voice->state);
          continue;
        }
        // A sample channel beyond the delivered sample's channels would read
        // outside it: the voice ends instead.
        const bool badChannel =
          slot.ok && slot.result->channels() > 1 && voice->sampleChannel >= slot.result->channels();
        if (!slot.ok || badChannel)
        {
          if (badChannel)
            audioLog(Torvik::Trace::ERROR,
                     "ModuleSamplePlayer::eventProcess # Refused sample channel %d or pitch for %s",
                     voice->sampleChannel, slot.fileName.constData());
          // The voice is just marked here; synthesize then returns false for it and process drops
          // it in the same cycle.
          voice->state = 0;
          continue;
        }
        audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::BGLoader::childLoop # Delivering \"%s\" to %p",
                 slot.fileName.constData(), (void*)voice);
        voice->sample = slot.result;
        voice->state = 2;
        // The length was unknown when the note started without its sample, so the record receives
        // it now.
        if (voice->record)
          voice->record->sampleLengthSeconds = float(slot.result->frames()) / Rate;
      }
    });
  }

  void ModuleSamplePlayer::process(float**, float** out, int frames, const CallbackTime&)
  {
    const int64_t fixed = m_testTime.load();
    const Torvik::TimeStamp now = fixed != 0 ? Torvik::TimeStamp(fixed) : Torvik::TimeStamp::currentTime();
    m_time.store(now.value());
    // Comes before the output check, so finished loads are handed over even in a call that has
    // nothing to render.
    takeLoadedSamples();
    if (!out || frames <= 0)
      return;
    // Read once, so that clearing, mixing and scaling use the same count even if it changes
    // meanwhile.
    const uint64_t channels = m_channels.load();
    // Voices add to the output, so it must start at zero.
    for (uint64_t c = 0; c < channels; ++c)
      std::fill(out[c], out[c] + frames, 0.0f);
    // dropVoice moves the following voices down by one, so the index advances just when the voice
    // stays; otherwise the next voice would be skipped.
    for (size_t i = 0; i < m_activeCount;)
    {
      if (m_active[i]->synthesize(out, frames, channels, now))
        ++i;
      else
        dropVoice(i);
    }
    const float master = m_masterGain.load();
    for (uint64_t c = 0; c < channels; ++c)
      for (int k = 0; k < frames; ++k)
        out[c][k] *= master;
  }

  void ModuleSamplePlayer::dropVoice(size_t index)
  {
    SampleVoice* voice = m_active[index];
    --m_activeCount;
    // A waiting voice may still be listed in a load slot. Without forget, the finished load could
    // be delivered to it after it had been reused for another note.
    if (voice->state == 1)
      m_loader->forget(voice);
    voice->state = 0;
    voice->sample.reset();
    // Closes the gap and keeps the order: dropping index 1 of three voices moves the third to
    // index 1 and clears the last entry.
    for (size_t k = index; k < m_activeCount; ++k)
      m_active[k] = m_active[k + 1];
    m_active[m_activeCount] = nullptr;
    if (voice->record)
    {
      {
        Torvik::Guard guard(m_mutex);
        // Handles given out share the record, so they can still read NotPlaying after the map
        // entry is gone.
        m_notes.erase(voice->noteId);
      }
      voice->record->status = NotPlaying;
    }
    voice->record.reset();
  }

  bool ModuleSamplePlayer::stop()
  {
    {
      Torvik::Guard guard(m_mutex);
      for (auto& [id, note] : m_notes)
        if (note.m_record)
          note.m_record->status = NotPlaying;
      m_notes.clear();
    }
    // Dropping from the end means no entries have to be moved.
    while (m_activeCount > 0)
      dropVoice(m_activeCount - 1);
    return true;
  }

  void ModuleSamplePlayer::startNote(Torvik::BinaryData& data)
  {
    const int index = findFreeVoice();
    if (index < 0)
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # Out of polyphony");
      return;
    }
    char name[256];
    if (!data.readString(name, sizeof(name)))
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # Could not get sample name ");
      return;
    }
    SampleVoice& voice = *m_voices[size_t(index)];
    // There is room because findFreeVoice returned a voice outside the list, so fewer than
    // VoiceCount are active. From here on a failure just leaves state 0 and process removes the
    // voice.
    m_active[m_activeCount] = &voice;
    std::shared_ptr<Sample> sample;
    if (const int slot = findSample(name); slot >= 0)
      sample = m_samples[size_t(slot)];
    else
      audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::eventProcess # No sample \"%s\"", name);
    voice.reset();
    voice.sample = sample;
    ++m_activeCount;
    char key[64];
    if (!data.readString(key, sizeof(key)))
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::init # Invalid beginning");
      voice.state = 0;
      return;
    }
    bool refused = false;
    while (key[0] != '\0' && std::strcmp(key, "end") != 0)
    {
      bool ok = true;
      bool known = true;
      if (!std::strcmp(key, "gain"))
      {
        voice.gain.set(data.readFloat32(&ok));
      }
      else if (!std::strcmp(key, "relpitch"))
      {
        const float pitch = data.readFloat32(&ok);
        voice.pitch.set(ok ? pitch : 0);
        // A negative pitch would read before the sample's start.
        refused = refused || pitch < 0;
      }
      else if (!std::strcmp(key, "samplechannel"))
      {
        voice.sampleChannel = data.readInt32(&ok);
      }
      else if (!std::strcmp(key, "targetchannel"))
      {
        voice.targetChannel = data.readInt32(&ok);
      }
      else if (!std::strcmp(key, "location"))
      {
        const auto location = data.readVector2Float32(&ok);
        if (ok)
          voice.targetChannel = locationToChannel(location);
      }
      else if (!std::strcmp(key, "loop"))
      {
        voice.loop = data.readInt32(&ok) != 0;
      }
      else if (!std::strcmp(key, "time"))
      {
        voice.startTime = data.readTimeStamp(&ok);
      }
      else if (!std::strcmp(key, "note-id"))
      {
        voice.noteId = int(data.readInt64(&ok));
      }
      else if (!std::strcmp(key, "playhead-seconds"))
      {
        const float seconds = data.readFloat32(&ok);
        voice.playHead = uint32_t(std::max(0.0f, seconds) * Rate);
        // Taken from the whole-frame playhead so that both start equal; 1.5 s gives frame 66150.
        voice.position = voice.playHead;
      }
      else
      {
        known = false;
      }
      if (!known)
      {
        audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::init # Invalid parameter \"%s\"", key);
        // The size of an unknown parameter's value is not known, so nothing after it can be read.
        // The note still starts with the values read so far.
        break;
      }
      if (ok)
        audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::SampleVoice::init # got %s", key);
      else
        audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::init # Error parsing value for %s", key);
      if (!data.readString(key, sizeof(key)))
      {
        audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::init # Error reading parameter");
        break;
      }
    }
    // A sample channel outside -1 ... channels - 1 (checked again when the
    // sample arrives) or a negative pitch would read outside the sample.
    if (voice.sampleChannel < -1)
      refused = true;
    // Mono samples are exempt because synthesize reads channel 0 for them. For a stereo sample -1,
    // 0 and 1 pass, 2 is refused.
    if (sample && sample->channels() > 1 && voice.sampleChannel >= sample->channels())
      refused = true;
    if (refused)
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # Refused sample channel %d or pitch for %s",
               voice.sampleChannel, name);
      voice.state = 0;
      if (voice.noteId > 0)
      {
        Torvik::Guard guard(m_mutex);
        auto it = m_notes.find(voice.noteId);
        if (it != m_notes.end())
        {
          if (it->second.m_record)
            it->second.m_record->status = NotPlaying;
          m_notes.erase(it);
        }
      }
      // Without its id the refused voice can no longer be found by control or stop messages while
      // it waits to be dropped.
      voice.noteId = 0;
      return;
    }
    if (voice.noteId > 0)
    {
      Torvik::Guard guard(m_mutex);
      // An entry that already exists is joined, so handles holding its record follow this voice;
      // otherwise a new record is made.
      NoteInfo& note = m_notes[voice.noteId];
      if (!note.m_record)
        note.init(voice.noteId);
      voice.record = note.m_record;
    }
    if (sample)
    {
      voice.state = 2;
    }
    else
    {
      // Set before queuing because takeLoadedSamples delivers to voices in state 1 and passes over
      // others.
      voice.state = 1;
      if (!m_loader->addLoadable(name, &voice))
        voice.state = 0;
    }
    if (voice.record)
    {
      voice.record->playHeadSeconds = float(voice.position / Rate);
      if (sample)
        voice.record->sampleLengthSeconds = float(sample->frames()) / Rate;
    }
    voice.nominalGain = float(voice.gain.value);
    audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::eventProcess # Started sample %s (%d/%ld)", name, index,
             long(m_activeCount));
  }

  void ModuleSamplePlayer::controlSample(int noteId, Torvik::BinaryData& data)
  {
    SampleVoice* voice = findVoiceForNoteId(noteId);
    char key[64];
    if (!voice)
    {
      // No such voice: the message is read up to "end" without effect. The position check stops
      // the loop when a read no longer moves forward.
      while (data.pos() < data.total())
      {
        const uint32_t before = data.pos();
        if (data.readString(key, sizeof(key)) && !std::strcmp(key, "end"))
          return;
        if (data.pos() == before)
          return;
      }
      return;
    }
    if (!data.readString(key, sizeof(key)))
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::processMessage # Invalid beginning");
      return;
    }
    // Negative means not given, so a negative value in the message changes nothing either. All
    // values are collected before any is applied, so a message that breaks off leaves the voice as
    // it was.
    float gain = -1, pitch = -1, time = -1, playhead = -1;
    int loop = -1;
    while (std::strcmp(key, "end") != 0)
    {
      bool ok = false;
      if (!std::strcmp(key, "gain"))
        gain = data.readFloat32(&ok);
      else if (!std::strcmp(key, "relative-pitch"))
        pitch = data.readFloat32(&ok);
      else if (!std::strcmp(key, "interpolation-time"))
        time = data.readFloat32(&ok);
      else if (!std::strcmp(key, "loop"))
        loop = data.readInt32(&ok) != 0 ? 1 : 0;
      else if (!std::strcmp(key, "playhead-seconds"))
        playhead = data.readFloat32(&ok);
      if (!ok || !data.readString(key, sizeof(key)))
      {
        audioLog(Torvik::Trace::ERROR,
                 "ModuleSamplePlayer::SampleVoice::processMessage # Control # Invalid parameter \"%s\"", key);
        return;
      }
    }
    // The default of 0.01 s gives ramps of 441 samples.
    if (time < 0)
      time = 0.01f;
    const int N = int(std::lround(double(time) * Rate));
    if (gain >= 0)
    {
      voice->gain.setTarget(gain, N);
      voice->nominalGain = gain;
    }
    if (pitch >= 0)
      voice->pitch.setTarget(pitch, N);
    if (loop >= 0)
      voice->loop = loop != 0;
    // A seek splits the time into a fade-out and a fade-in: N = 441 gives 220 samples each. It
    // comes after the gain change because it replaces that ramp; the new gain is reached through
    // nominalGain once the jump is made.
    if (playhead >= 0)
    {
      voice->seekTarget = uint32_t(playhead * float(Rate));
      voice->seekPending = true;
      voice->fadeInLength = N / 2;
      voice->gain.setTarget(0, N / 2);
      voice->countdown = N / 2;
    }
  }

  void ModuleSamplePlayer::stopSampleInternal(Torvik::BinaryData& data)
  {
    char key[64];
    if (!data.readString(key, sizeof(key)))
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::SampleVoice::stopSampleInternal # Invalid beginning");
      return;
    }
    int noteId = 0;
    float fade = 0.02f;
    // An unknown key ends the parsing, and the stop goes ahead with the values read up to then.
    while (std::strcmp(key, "end") != 0)
    {
      if (!std::strcmp(key, "note-id"))
        noteId = data.readInt32();
      else if (!std::strcmp(key, "fade-time"))
        fade = data.readFloat32();
      else
        break;
      if (!data.readString(key, sizeof(key)))
        break;
    }
    // Voices started without an id carry 0, so ids of 0 and below are not looked up.
    SampleVoice* voice = noteId > 0 ? findVoiceForNoteId(noteId) : nullptr;
    if (!voice)
      return;
    // Rounded, not truncated: 0.02 s as a float times 44100 lies just below
    // 882, and the fade must be the 882 samples the time names.
    const int F = int(std::lround(double(fade) * Rate));
    voice->gain.setTarget(0, F);
    // Keeps a looping voice from starting over if its sample runs out during the fade.
    voice->stopping = true;
    voice->countdown = F;
  }

  void ModuleSamplePlayer::eventProcess(const QByteArray& address, Torvik::BinaryData& data)
  {
    if (address == "playsample" || address == "playsample-at-location")
    {
      startNote(data);
      return;
    }
    if (address == "stop-sample")
    {
      stopSampleInternal(data);
      return;
    }
    if (address == "channels")
    {
      bool ok = false;
      const int channels = data.readInt32(&ok);
      // An unreadable or non-positive count becomes 0; voices that are playing then fail the
      // channel check in synthesize and end.
      m_channels = uint64_t(ok && channels > 0 ? channels : 0);
      if (!ok)
        audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # When processing \"%s\"",
                 address.constData());
      return;
    }
    if (address.startsWith("voice/"))
    {
      // The id starts after the six characters of "voice/". In "voice/12/control" the next slash
      // is at index 8, so the id is "12" and the command is the rest after it.
      const int slash = address.indexOf('/', 6);
      if (slash < 0)
      {
        audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # Bad voice command %s", address.constData());
        return;
      }
      bool ok = false;
      const int noteId = address.mid(6, slash - 6).toInt(&ok);
      // Id 0 is refused because it would match a voice that was started without an id.
      if (!ok || noteId == 0 || address.mid(slash + 1) != "control")
        return;
      controlSample(noteId, data);
      return;
    }
    audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # Unknown message \"%s\"", address.constData());
  }
}
