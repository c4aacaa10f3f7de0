/*
 * Feeds a PortAudio input device into a ModuleBufferPlayer, one player buffer for each input
 * channel. open finds the device, sizes the player through D::setChannels and only then opens and
 * starts the stream, because from there on PortAudio calls D::callback on its own thread. D holds
 * what both sides use: the stream and the player. PortAudio is initialised on first need, by
 * sources or open, and released in the destructor.
 */
#include <Auvren/PortAudioSource.hpp>

#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleBufferPlayer.hpp>

#include <Torvik/time/Sleep.hpp>

#include <QtCore/QString>

#include <portaudio.h>

#include <algorithm>

namespace Auvren
{
  struct PortAudioSource::D
  {
    bool initialised = false;
    PaStream* stream = nullptr;
    std::shared_ptr<ModuleBufferPlayer> player;

    bool initialise(std::string* error)
    {
      // PortAudio counts successful Pa_Initialize calls and wants one Pa_Terminate for each, so
      // this object makes at most one. A failed attempt leaves the flag false and can be repeated.
      if (initialised)
        return true;
      const PaError result = Pa_Initialize();
      if (result != paNoError)
      {
        if (error)
          *error = Pa_GetErrorText(result);
        return false;
      }
      initialised = true;
      return true;
    }

    /// The player's buffers are resized before any capture callback can
    /// write them and while the network cannot run the player: a player
    /// already in the network is taken out first and queued again
    /// afterwards, so that it is compiled with its new outputs.
    bool setChannels(int channels)
    {
      auto network = DSPNetwork::weakInstance().lock();
      DSPNetwork::Placement where;
      if (network)
      {
        // The item is the audio thread's too: its module is read only
        // under the network's locks (`placement`).
        where = network->placement(player);
        if (where.state != DSPNetwork::Placement::Absent)
        {
          // A pending player is dropped at once; a compiled one leaves at
          // the end of the next cycle.
          DSPNetwork::markDone(player);
          // Waits at most 400 times 5 ms, about two seconds. A compiled player leaves only if
          // network cycles go on running meanwhile, so the thread that runs them must not be the
          // one waiting here.
          for (int i = 0; i < 400 && network->placement(player).state != DSPNetwork::Placement::Absent; ++i)
            Torvik::Sleep::sleepMs(5);
          if (network->placement(player).state != DSPNetwork::Placement::Absent)
            return false;
        }
      }
      player->setChannelCount(channels);
      if (where.state != DSPNetwork::Placement::Absent)
      {
        // A new item for the same player object, given the panner use and target channel that were
        // read before markDone took the old item out.
        auto item = std::make_shared<DSPNetwork::Item>();
        item->setModule(player);
        item->setUsePanner(where.usePanner);
        item->setTargetChannel(where.targetChannel);
        network->addModule(item);
      }
      return true;
    }

    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user)
    {
      auto* d = static_cast<D*>(user);
      auto* const* planes = static_cast<const float* const*>(input);
      // PortAudio can call without input data; that block is skipped and the stream goes on.
      if (!planes)
        return paContinue;
      // Takes one plane for each buffer, so the number of buffers must match the channelCount the
      // stream was opened with. open passes maxInputChannels to both.
      auto& buffers = d->player->buffers();
      for (size_t i = 0; i < buffers.size(); ++i)
        buffers[i].write(planes[i], int(frames));
      return paContinue;
    }
  };

  PortAudioSource::PortAudioSource(const std::string& name) : m_d(std::make_unique<D>())
  {
    m_d->player = std::make_shared<ModuleBufferPlayer>(name);
  }
  PortAudioSource::PortAudioSource(const QByteArray& name) : PortAudioSource(name.toStdString()) {}
  PortAudioSource::PortAudioSource(const QString& name) : PortAudioSource(name.toStdString()) {}
  PortAudioSource::PortAudioSource(const char* name) : PortAudioSource(std::string(name ? name : "")) {}

  PortAudioSource::~PortAudioSource()
  {
    // The stream has to be closed while PortAudio is still initialised and while the player that
    // the callback writes to still exists.
    close();
    if (m_d->initialised)
      Pa_Terminate();
  }

  std::shared_ptr<ModuleBufferPlayer> PortAudioSource::module() const { return m_d->player; }

  SourceInfo PortAudioSource::parseDeviceName(const QByteArray& name)
  {
    // The whole name must be "<label> (hw:<digits>,<digits>)"; only the last
    // " (hw:" can start such a tail, since the tail holds digits only.
    SourceInfo info;
    info.name = name;
    const int open = name.lastIndexOf(" (hw:");
    if (open < 0 || !name.endsWith(')'))
      return info;
    // Skips the five characters of " (hw:" and drops the closing bracket. For "Mic (hw:1,0)" open
    // is 3 and the size 12, so this is mid(8, 3), which gives "1,0"; the card becomes 1 and the
    // label "Mic".
    const QByteArray tail = name.mid(open + 5, name.size() - open - 6);
    const int comma = tail.indexOf(',');
    const QByteArray card = tail.left(comma);
    const QByteArray device = tail.mid(comma + 1);
    auto digits = [](const QByteArray& text) {
      return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A second comma ends up in device and fails the digit test, so "Mic (hw:1,0,2)" keeps only
    // its name, with card -1 and no label.
    if (comma < 0 || !digits(card) || !digits(device))
      return info;
    bool ok = false;
    const int number = card.toInt(&ok);
    // A card number too large for an int keeps -1.
    if (!ok)
      return info;
    info.card = number;
    info.label = name.left(open);
    return info;
  }

  std::vector<SourceInfo> PortAudioSource::sources(std::string* error)
  {
    std::vector<SourceInfo> list;
    if (!m_d->initialise(error))
      return list;
    const int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i)
      if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i))
        list.push_back(parseDeviceName(QByteArray(info->name)));
    return list;
  }

  QList<SourceInfo> PortAudioSource::sources(QString* error)
  {
    std::string text;
    QList<SourceInfo> list;
    // The std::string pointer selects the other overload. Its text stays empty on success, so
    // error is cleared here, whereas the std::string form leaves the caller's string untouched.
    for (auto& info : sources(&text))
      list.append(info);
    if (error)
      *error = QString::fromStdString(text);
    return list;
  }

  PortAudioSource::OpenResult PortAudioSource::open(const std::string& device, std::string* error)
  {
    if (!m_d->initialise(error))
      return InitialiseFailed;
    const int count = Pa_GetDeviceCount();
    int found = -1;
    const std::string enclosed = "(" + device + ")";
    for (int i = 0; i < count && found < 0; ++i)
    {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // Accepts the full name or the part in brackets, and the first match wins. "hw:1,1" finds
      // "Mic (hw:1,1)" but not "Mic (hw:1,10)", because the closing bracket is part of the search
      // text.
      if (info && (device == info->name || std::string(info->name).find(enclosed) != std::string::npos))
        found = i;
    }
    if (found < 0)
    {
      if (error)
        *error = "Failed to find portaudio stream for device " + device;
      return NoSuchDevice;
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(found);
    if (info->maxInputChannels < 1)
    {
      if (error)
        *error = std::string("Device ") + info->name + " doesn't have any input channels";
      return NoInputChannels;
    }
    if (!m_d->setChannels(info->maxInputChannels))
    {
      if (error)
        *error = std::string("Could not take ") + m_d->player->id().toStdString() + " out of the network";
      return OpenFailed;
    }
    PaStreamParameters input{};
    input.device = found;
    input.channelCount = info->maxInputChannels;
    // paNonInterleaved makes the callback's input an array of channel pointers, which is what the
    // cast in callback expects; without the flag that cast would be wrong.
    input.sampleFormat = paFloat32 | paNonInterleaved;
    input.suggestedLatency = info->defaultLowInputLatency;
    // The block length is left to PortAudio and may change from call to call, so callback goes by
    // its frames argument.
    PaError result = Pa_OpenStream(&m_d->stream, &input, nullptr, 44100, paFramesPerBufferUnspecified, paClipOff,
                                   &D::callback, m_d.get());
    if (result != paNoError)
    {
      if (error)
        *error = std::string("Failed to open ") + info->name + ": " + Pa_GetErrorText(result);
      m_d->stream = nullptr;
      return OpenFailed;
    }
    result = Pa_StartStream(m_d->stream);
    if (result != paNoError)
    {
      if (error)
        *error = std::string("Failed to start stream ") + info->name + ": " + Pa_GetErrorText(result);
      // The stream is open although it did not start, so it has to be released; after a failed
      // Pa_OpenStream there is only the pointer to reset.
      close();
      return StartFailed;
    }
    return Capturing;
  }

  PortAudioSource::OpenResult PortAudioSource::open(const QString& device, QString* error)
  {
    std::string text;
    const OpenResult result = open(device.toStdString(), &text);
    if (error)
      *error = QString::fromStdString(text);
    return result;
  }

  void PortAudioSource::close()
  {
    if (m_d->stream)
    {
      // Closing an active stream also stops it, so no callback touches the player afterwards.
      // Clearing the pointer makes a second close do nothing.
      Pa_CloseStream(m_d->stream);
      m_d->stream = nullptr;
    }
  }
}
