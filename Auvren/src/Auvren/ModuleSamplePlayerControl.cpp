// The application's side of the sample player: notes and their controls
// sent to the player through the audio network, the panner's channel for a
// location, and the ambient background of a folder's files.
#include <Auvren/ModuleSamplePlayer.hpp>

#include <Auvren/AudioFileHandler.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModulePanner.hpp>

#include <Auvren/AudioLogPrivate.hpp>
#include <Auvren/SamplePlayerPrivate.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/io/Directory.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/sync/Guard.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <sndfile.h>

#include <algorithm>

namespace Auvren
{
  namespace
  {
    using SamplePlayerPrivate::Rate;
    // Guards s_converter, which all players in the process share. It is held only to assign or
    // copy the string, never while the program runs.
    Torvik::Mutex s_converterLock;
    QString s_converter;
  }

  // Locking the weak reference keeps the network alive for the length of the send. With no network
  // the message is dropped silently, so a NoteInfo returned by sendNote does not prove that a
  // voice was started.
  void ModuleSamplePlayer::sendToNetwork(Torvik::BinaryData& data)
  {
    if (auto network = DSPNetwork::weakInstance().lock())
      network->send(data);
  }

  // Common path of playSample and playSampleAtLocation. The message is an address, the file name,
  // then name and value pairs closed by "end". Each caller passes either targetChannel or location
  // and null for the other, and the null one is left out of the message. caller serves only the
  // error text.
  ModuleSamplePlayer::NoteInfo ModuleSamplePlayer::sendNote(const char* suffix, const QByteArray& fileName, float gain,
                                                            float relativePitch, const int* targetChannel,
                                                            const Geomi::Vector2T<float>* location, int sampleChannel,
                                                            bool loop, Torvik::TimeStamp playbackTime, float playhead,
                                                            const char* caller)
  {
    SF_INFO info{};
    // The file is probed before an id is taken, so one that cannot be loaded uses up no id, leaves
    // no entry in m_notes and sends nothing. The sample rate found here is needed for relpitch
    // below.
    if (!AudioFileHandler::getInfo(fileName.constData(), &info))
    {
      Torvik::Trace::error("ModuleSamplePlayer::%s # failed to load '%s'", caller, fileName.constData());
      return {};
    }
    NoteInfo note;
    {
      // Taking the id and entering the note happen under one lock, so concurrent callers get
      // different ids. The entry exists before the message goes out, and the lock is released
      // before the network is called.
      Torvik::Guard guard(m_mutex);
      note.init(m_nextNoteId++);
      m_notes[note.noteId()] = note;
    }
    Torvik::BinaryData data;
    data.writeString(id() + suffix);
    data.writeString(fileName);
    data.writeString("gain");
    data.writeFloat32(gain);
    data.writeString("relpitch");
    // Scales the pitch by the file's rate against Rate, so that 1 means the file's natural speed.
    // A 48000 Hz file at pitch 1 sends 48000 / 44100, about 1.088; a 22050 Hz file at pitch 2
    // sends 1.
    data.writeFloat32(float(double(info.samplerate) * double(relativePitch) / Rate));
    data.writeString("loop");
    data.writeInt32(loop ? 1 : 0);
    data.writeString("samplechannel");
    data.writeInt32(sampleChannel);
    if (targetChannel)
    {
      data.writeString("targetchannel");
      data.writeInt32(*targetChannel);
    }
    if (location)
    {
      data.writeString("location");
      data.writeVector2Float32(*location);
    }
    data.writeString("time");
    data.writeTimeStamp(playbackTime);
    data.writeString("note-id");
    data.writeInt64(note.noteId());
    // The start position goes out only with notes that have no location; the 0 that
    // playSampleAtLocation passes is never sent.
    if (!location)
    {
      data.writeString("playhead-seconds");
      data.writeFloat32(playhead);
    }
    data.writeString("end");
    sendToNetwork(data);
    return note;
  }

  ModuleSamplePlayer::NoteInfo ModuleSamplePlayer::playSample(const NoteParameters& p)
  {
    const int target = p.targetChannel();
    return sendNote("/playsample", p.fileName(), p.gain(), p.relativePitch(), &target, nullptr, p.sampleChannel(),
                    p.loop(), p.playbackTime(), p.samplePlayhead(), "playSample");
  }

  ModuleSamplePlayer::NoteInfo ModuleSamplePlayer::playSample(const QByteArray& fileName, float gain,
                                                              float relativePitch, int targetChannel, int sampleChannel,
                                                              bool loop, Torvik::TimeStamp playbackTime)
  {
    NoteParameters p(fileName);
    p.setGain(gain);
    p.setRelativePitch(relativePitch);
    p.setTargetChannel(targetChannel);
    p.setSampleChannel(sampleChannel);
    p.setLoop(loop);
    p.setPlaybackTime(playbackTime);
    return playSample(p);
  }

  ModuleSamplePlayer::NoteInfo ModuleSamplePlayer::playSampleAtLocation(const QByteArray& fileName, float gain,
                                                                        float relativePitch,
                                                                        Geomi::Vector2T<float> location,
                                                                        int sampleChannel, bool loop,
                                                                        Torvik::TimeStamp playbackTime)
  {
    return sendNote("/playsample-at-location", fileName, gain, relativePitch, nullptr, &location, sampleChannel, loop,
                    playbackTime, 0, "playSampleAtLocation");
  }

  void ModuleSamplePlayer::stopSample(const NoteInfo& note) { stopSample(note.noteId()); }

  // Takes a bare id and so has no status to check, unlike the setters below: a stop is sent for
  // any positive id, whether or not the note still plays.
  void ModuleSamplePlayer::stopSample(int noteId)
  {
    if (noteId <= 0)
    {
      Torvik::Trace::error("ModuleSamplePlayer::stopSample # Invalid note id %d (value should be greater than zero)",
                           noteId);
      return;
    }
    Torvik::BinaryData data;
    data.writeString(id() + "/stop-sample");
    data.writeString("note-id");
    data.writeInt64(noteId);
    data.writeString("end");
    sendToNetwork(data);
  }

  namespace
  {
    // Writes only the address, so it must be the first thing put into data; the caller adds the
    // pairs and "end". For note 7 the address is the player's id followed by "/voice/7/control".
    void writeControl(Torvik::BinaryData& data, const QByteArray& id, int noteId)
    {
      data.writeString(id + "/voice/" + QByteArray::number(noteId) + "/control");
    }
  }

  // The message addresses a voice by its note id, so a note whose status is not Playing is ignored
  // without an error. The other three setters keep the same rule.
  void ModuleSamplePlayer::setSampleGain(const NoteInfo& note, float gain, float interpolationTime)
  {
    if (note.status() != Playing)
      return;
    Torvik::BinaryData data;
    writeControl(data, id(), note.noteId());
    data.writeString("gain");
    data.writeFloat32(gain);
    data.writeString("interpolation-time");
    data.writeFloat32(interpolationTime);
    data.writeString("end");
    sendToNetwork(data);
  }

  void ModuleSamplePlayer::setSampleRelativePitch(const NoteInfo& note, float pitch, float interpolationTime)
  {
    if (note.status() != Playing)
      return;
    Torvik::BinaryData data;
    writeControl(data, id(), note.noteId());
    data.writeString("relative-pitch");
    data.writeFloat32(pitch);
    data.writeString("interpolation-time");
    data.writeFloat32(interpolationTime);
    data.writeString("end");
    sendToNetwork(data);
  }

  void ModuleSamplePlayer::setSamplePlayHead(const NoteInfo& note, float seconds, float interpolationTime)
  {
    if (note.status() != Playing)
      return;
    Torvik::BinaryData data;
    writeControl(data, id(), note.noteId());
    data.writeString("playhead-seconds");
    data.writeFloat32(seconds);
    data.writeString("interpolation-time");
    data.writeFloat32(interpolationTime);
    data.writeString("end");
    sendToNetwork(data);
  }

  // The flag travels as 1 or 0, as in sendNote, and without an interpolation-time, there being
  // nothing between the two values.
  void ModuleSamplePlayer::setSampleLooping(const NoteInfo& note, bool loop)
  {
    if (note.status() != Playing)
      return;
    Torvik::BinaryData data;
    writeControl(data, id(), note.noteId());
    data.writeString("loop");
    data.writeInt32(loop ? 1 : 0);
    data.writeString("end");
    sendToNetwork(data);
  }

  // Falls back to channel 0 when there is no network, no "panner" item, or an item whose module is
  // of another type. Only the log tells these apart: the last is reported at ERROR, the first two
  // at DEBUG.
  int ModuleSamplePlayer::locationToChannel(Geomi::Vector2T<float> location) const
  {
    auto network = DSPNetwork::weakInstance().lock();
    auto item = network ? network->findItem("panner") : nullptr;
    if (!item)
    {
      audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::locationToChannel # Failed to find a panner");
      return 0;
    }
    auto panner = std::dynamic_pointer_cast<ModulePanner>(item->module());
    if (!panner)
    {
      audioLog(Torvik::Trace::ERROR, "ModuleSamplePlayer::locationToChannel # Failed to cast a panner");
      return 0;
    }
    return panner->locationToChannel(location);
  }

  void ModuleSamplePlayer::setMp3Converter(const QString& program)
  {
    Torvik::Guard guard(s_converterLock);
    s_converter = program;
  }

  void ModuleSamplePlayer::createAmbientBackground(const QString& folder, float gain, int voicesPerFile,
                                                   float delaySeconds)
  {
    // Works on a copy so that the lock is not held during conversions, which can take long. A
    // converter set meanwhile applies from the next call.
    QString converter;
    {
      Torvik::Guard guard(s_converterLock);
      converter = s_converter;
    }
    Torvik::Directory dir(folder, Torvik::Directory::Files, Torvik::Directory::SortByName);
    int count = 0;
    for (int i = 0; i < dir.count(); ++i)
    {
      QString path = dir.fileNameWithPath(i);
      if (Torvik::FileUtils::suffixLowerCase(path) == QLatin1String("mp3"))
      {
        // Replaces the last three characters, which the suffix test has shown to be mp3 in upper
        // or lower case: "b.mp3" gives "b.wav" and "B.MP3" gives "B.wav".
        const QString wav = path.left(path.size() - 3) + QStringLiteral("wav");
        // The twin lies in the same folder and has its own turn in this loop, so playing the mp3
        // too would double the sound.
        if (Torvik::FileUtils::fileReadable(wav))
          continue;
        // Only an absolute path is run, so the program is never looked up through the search path.
        // Otherwise the mp3 itself goes on to getInfo and plays if that can read it.
        if (!converter.isEmpty() && QFileInfo(converter).isAbsolute())
        {
          // The arguments reach the program as a list with no shell in between, so spaces in a
          // file name need no quoting. The joined text is for the log only.
          const QStringList arguments{path, QStringLiteral("-o"), QStringLiteral("wave:") + wav};
          const QString text = converter + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
          Torvik::Trace::info("Performing mp3 -> wav conversion with [%s]", text.toUtf8().constData());
          // execute blocks until the program ends and returns a negative value if it crashed or
          // could not start, so one test covers these and a nonzero exit code. path moves to the
          // wav even then; if no file was made, getInfo fails and the loop goes on.
          if (QProcess::execute(converter, arguments) != 0)
            Torvik::Trace::error("ModuleSamplePlayer::createAmbientBackground # '%s' failed",
                                 text.toUtf8().constData());
          path = wav;
        }
      }
      ++count;
      SF_INFO info{};
      if (!AudioFileHandler::getInfo(path.toUtf8().constData(), &info))
      {
        audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::createAmbientBackground # failed to load '%s'",
                 path.toUtf8().constData());
        continue;
      }
      // Taken per file and after any conversion, so the time spent converting does not eat into
      // the delay. The voices of one file share this start and stay together.
      const Torvik::TimeStamp start =
        Torvik::TimeStamp::currentTime() + Torvik::TimeStamp(int64_t(double(delaySeconds) * 16777216.0));
      // At least 1, because it is the divisor for the target channel below.
      const uint64_t channels = std::max<uint64_t>(m_channels.load(), 1);
      // A negative voicesPerFile becomes 0 before the unsigned cast could turn it into a huge
      // count. The upper limit keeps a file from getting two voices on one channel.
      const int k = int(std::min<uint64_t>(channels, uint64_t(std::max(voicesPerFile, 0))));
      // Targets start at the file's index in the listing and wrap around. With 2 channels, 4
      // voices asked for and a stereo file at index 1, k is 2: voice 0 plays file channel 0 on
      // target 1, voice 1 plays file channel 1 on target 0. A mono file gives its channel 0 to
      // each voice.
      for (int j = 0; j < k; ++j)
        playSample(path.toUtf8(), gain, 1.0f, int((uint64_t(i) + uint64_t(j)) % channels),
                   j % std::max(info.channels, 1), true, start);
    }
    audioLog(Torvik::Trace::DEBUG, "ModuleSamplePlayer::createAmbientBackground # %d samples", count);
  }
}
