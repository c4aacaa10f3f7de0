/*
 * Writes and reads sound files through libsndfile for the tests, and sets up a temporary home
 * directory whose ALSA configuration sends playback to raw files and takes capture from one.
 * Samples are interleaved floats, with channel c of frame f at f * channels + c.
 * AlsaFiles::instance changes HOME for the whole process, so it has to run before ALSA first reads
 * its configuration.
 */
#include "AuvrenTestSupport.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sndfile.h>

#include <cstdlib>

namespace AuvrenTest
{
  bool writeToneFile(const QString& path, int format, int channels, int sampleRate, int frames)
  {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
    if (!file)
      return false;
    std::vector<float> data(size_t(frames) * size_t(channels));
    for (int f = 0; f < frames; ++f)
      for (int c = 0; c < channels; ++c)
        data[size_t(f) * size_t(channels) + size_t(c)] = 0.5f * tone(c, uint64_t(f));
    const sf_count_t written = sf_writef_float(file, data.data(), frames);
    sf_close(file);
    return written == frames;
  }

  std::vector<float> readSoundFile(const QString& path, int* channels, int* sampleRate)
  {
    // libsndfile expects format to be zero when it opens a file for reading, hence the braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_READ, &info);
    if (!file)
      return {};
    std::vector<float> data(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, data.data(), info.frames);
    // Cuts the buffer to the frames really read: 4000 of 4410 stereo frames leave 8000 samples,
    // and a negative result leaves none.
    data.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
    sf_close(file);
    if (channels)
      *channels = info.channels;
    if (sampleRate)
      *sampleRate = info.samplerate;
    return data;
  }

  const AlsaFiles& AlsaFiles::instance()
  {
    static AlsaFiles files = [] {
      // Static so that the directory outlives this lambda; a plain local would delete it,
      // configuration included, on return.
      static QTemporaryDir dir;
      AlsaFiles f;
      f.home = dir.path();
      QFile config(f.home + "/.asoundrc");
      config.open(QIODevice::WriteOnly);
      config.write(QStringLiteral("pcm.auvren_out { type file; slave.pcm \"null\"; file \"%1\"; format \"raw\" }\n"
                                  "pcm.auvren_second { type file; slave.pcm \"null\"; file \"%3\"; format \"raw\" }\n"
                                  "pcm.auvren_in { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"%2\"; "
                                  "format \"raw\" }\n")
                     .arg(f.outRaw(), f.inRaw(), f.home + "/second.raw")
                     .toUtf8());
      config.close();
      ::setenv("HOME", f.home.toUtf8().constData(), 1);
      return f;
    }();
    return files;
  }
}
