/*
 * Builds test media with the ffmpeg program on demand and drives decoders over them. `media` looks
 * a name up in a process-wide map and calls `make` for a new one, which picks the recipe and runs
 * ffmpeg or writes the bytes itself. A test then passes the path in the options to `start`, waits
 * with `waitOldest` for a frame of the generation it expects, and can walk on from that frame with
 * `queued`.
 */
#include "ScreelTestMedia.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <mutex>

namespace ScreelTest
{
  namespace
  {
    // The luma counts frames and wraps at 256: in a 12 s file of 360 frames, frame 300 has luma
    // 44. A frame number read from a picture is therefore unique only within 256 frames.
    const QString kIdentity = QStringLiteral("color=s=64x64:r=30,geq=lum='mod(N,256)':cb=128:cr=128");

    bool runFfmpeg(const QStringList& arguments)
    {
      QProcess process;
      process.setProcessChannelMode(QProcess::MergedChannels);
      process.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + arguments);
      // False also when the program could not be started; the wait blocks the calling test for up
      // to 60 s per run.
      if (!process.waitForFinished(60000) || process.exitCode() != 0)
      {
        ADD_FAILURE() << "ffmpeg " << arguments.join(' ').toStdString() << ": " << process.readAll().toStdString();
        return false;
      }
      return true;
    }

    // Input and encoder arguments without an output: the caller appends the container options, if
    // needed, and then the path, which must come last. Quantiser 0 makes x264 lossless, so the
    // luma numbers survive encoding exactly.
    QStringList identity(double seconds)
    {
      return {"-f",      "lavfi", "-i", kIdentity, "-t", QString::number(seconds), "-pix_fmt", "yuv420p", "-c:v",
              "libx264", "-qp",   "0",  "-g",      "60"};
    }

    bool make(const QString& name, const QString& path, const QString& folder)
    {
      if (name == "identity12.mp4")
        return runFfmpeg(identity(12) + QStringList{path});
      if (name == "identity10.mp4")
        return runFfmpeg(identity(10) + QStringList{path});
      if (name == "identity.ts")
        return runFfmpeg(identity(12) + QStringList{"-f", "mpegts", path});
      // MPEG-TS can be joined byte by byte. Each part has 90 frames counted from 0, so the luma
      // falls from 89 back to 0 at the joint.
      if (name == "joined.ts")
      {
        const QString a = folder + "/part-a.ts";
        const QString b = folder + "/part-b.ts";
        if (!runFfmpeg(identity(3) + QStringList{"-f", "mpegts", a}) ||
            !runFfmpeg(identity(3) + QStringList{"-f", "mpegts", b}))
          return false;
        QFile out(path);
        QFile first(a);
        QFile second(b);
        if (!out.open(QIODevice::WriteOnly) || !first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
          return false;
        return out.write(first.readAll()) > 0 && out.write(second.readAll()) > 0;
      }
      // The white frames (N = 0, 30, 60, 90) and the 5 ms clicks both start at 0, 1, 2 and 3 s, so
      // picture and sound can be matched against each other.
      if (name == "av.mkv")
        return runFfmpeg({"-f",       "lavfi",
                          "-i",       "color=c=black:s=64x64:r=30,geq=lum='if(eq(mod(N,30),0),235,16)':cb=128:cr=128",
                          "-f",       "lavfi",
                          "-i",       "aevalsrc='if(lt(mod(t,1),0.005),0.8,0)':s=44100",
                          "-t",       "4",
                          "-pix_fmt", "yuv420p",
                          "-c:v",     "libx264",
                          "-qp",      "0",
                          "-g",       "30",
                          "-c:a",     "pcm_s16le",
                          path});
      if (name == "av.ts")
        return runFfmpeg(
          {"-f", "lavfi", "-i",       kIdentity, "-f",   "lavfi",   "-i",  "sine=f=440:sample_rate=44100",
           "-t", "6",     "-pix_fmt", "yuv420p", "-c:v", "libx264", "-qp", "0",
           "-g", "60",    "-c:a",     "mp2",     "-f",   "mpegts",  path});
      if (name == "audio.wav")
        return runFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=44100", "-c:a", "pcm_s16le", path});
      // Each channel holds its own constant level, 0.1 to 0.6, so a swapped or mixed channel shows
      // in the sample values.
      if (name == "surround.wav")
        return runFfmpeg(
          {"-f", "lavfi", "-i", "aevalsrc=0.1|0.2|0.3|0.4|0.5|0.6:c=5.1:s=48000:d=1", "-c:a", "pcm_s16le", path});
      if (name == "rgb.mkv")
        return runFfmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=1", "-pix_fmt", "rgb24", "-c:v", "ffv1", path});
      if (name == "raw.h264")
        return runFfmpeg(identity(2) + QStringList{"-f", "h264", path});
      // Without faststart the MP4 index (moov) is written after the media data, so keeping the
      // first third loses it. The nested `media` call reuses the cached whole file.
      if (name == "truncated.mp4")
      {
        const QString whole = media("identity12.mp4");
        QFile in(whole);
        QFile out(path);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
          return false;
        return out.write(in.read(in.size() / 3)) > 0;
      }
      if (name == "cut-mdat.mp4")
      {
        // The header (moov first) whole, the media data cut after 16 bytes:
        // the file opens but holds no frame.
        const QString whole = folder + "/faststart.mp4";
        if (!runFfmpeg(identity(1) + QStringList{"-movflags", "+faststart", whole}))
          return false;
        QFile in(whole);
        if (!in.open(QIODevice::ReadOnly))
          return false;
        const QByteArray bytes = in.readAll();
        // Finds the box type, which follows a 4-byte size field; hence the test for at least 4,
        // which also rejects -1 for not found. With the type at 1000, the first 1020 bytes are
        // kept: 4 for the type and 16 of data.
        const int mdat = bytes.indexOf("mdat");
        QFile out(path);
        return mdat >= 4 && out.open(QIODevice::WriteOnly) && out.write(bytes.left(mdat + 4 + 16)) > 0;
      }
      if (name == "hostile-rate.wav")
      {
        // 16-bit mono PCM at 1,044,389,632 Hz: 44 bytes of header and 800
        // samples, 1,644 bytes in all.
        const auto le = [](uint32_t v, int bytes) {
          // Lowest byte first, as RIFF wants it: 1600 in 4 bytes gives 40 06 00 00 in hex.
          QByteArray out;
          for (int i = 0; i < bytes; ++i)
            out.append(char(v >> (8 * i)));
          return out;
        };
        const auto le32 = [&](uint32_t v) { return le(v, 4); };
        const auto le16 = [&](uint16_t v) { return le(v, 2); };
        const uint32_t rate = 1044389632;
        const QByteArray samples(1600, '\x10');
        // The RIFF size leaves out the first 8 bytes: 36 + 1600 = 1636 for a file of 1644. The
        // byte rate, twice the sample rate, is 2,088,779,264 and still fits 32 unsigned bits.
        const QByteArray wav = "RIFF" + le32(uint32_t(36 + samples.size())) + "WAVEfmt " + le32(16) + le16(1) +
                               le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" +
                               le32(uint32_t(samples.size())) + samples;
        QFile out(path);
        return wav.size() == 1644 && out.open(QIODevice::WriteOnly) && out.write(wav) == wav.size();
      }
      ADD_FAILURE() << "no recipe for " << name.toStdString();
      return false;
    }
  }

  QString media(const QString& name)
  {
    // Recursive because `make` calls `media` again for "truncated.mp4" while this thread holds the
    // lock. The lock spans the whole recipe, so two threads cannot build the same file at once.
    static std::recursive_mutex mutex;
    static QTemporaryDir* folder = new QTemporaryDir();
    static QMap<QString, QString> made;
    std::lock_guard lock(mutex);
    if (made.contains(name))
      return made.value(name);
    const QString path = folder->filePath(name);
    // A failure is stored as an empty path, so later calls for that name return empty at once
    // without another attempt.
    const QString result = make(name, path, folder->path()) ? path : QString();
    made.insert(name, result);
    return result;
  }

  // -1 marks a frame without a first plane and cannot be mistaken for a luma of 0 to 255.
  int lumaAt0(const Screel::VideoFrame& frame) { return frame.data[0] ? int(frame.data[0][0]) : -1; }

  std::shared_ptr<Screel::FfmpegDecoder> start(const Screel::AVDecoder::Options& options)
  {
    // Null when `create` yields another back end; nothing is run then, so callers should check the
    // result before using it.
    auto decoder = std::dynamic_pointer_cast<Screel::FfmpegDecoder>(Screel::AVDecoder::create(options));
    if (decoder)
      decoder->run();
    return decoder;
  }

  Screel::AVDecoder::Options videoOptions(const QString& source)
  {
    Screel::AVDecoder::Options options;
    options.source = source;
    options.audioEnabled = false;
    return options;
  }

  std::shared_ptr<Screel::VideoFrame> waitOldest(Screel::FfmpegDecoder& decoder, int generation, int timeoutMs)
  {
    std::shared_ptr<Screel::VideoFrame> found;
    TestSupport::waitUntil(
      [&] {
        Screel::AVDecoder::ErrorFlags errors;
        // Checked before peeking, so that frames from before a seek are not taken for the new
        // ones. The match is exact: waiting for a generation the clock has already passed times
        // out and returns null.
        if (decoder.sync()->generation() != generation)
          return false;
        found = decoder.playFrame(Torvik::TimeStamp::currentTime(), errors, Screel::AVDecoder::PLAY_FLAG_PEEK);
        return bool(found);
      },
      timeoutMs);
    return found;
  }

  std::vector<std::shared_ptr<Screel::VideoFrame>> queued(Screel::FfmpegDecoder& decoder,
                                                          std::shared_ptr<Screel::VideoFrame> first)
  {
    std::vector<std::shared_ptr<Screel::VideoFrame>> list;
    auto current = first;
    while (current)
    {
      list.push_back(current);
      auto next = decoder.peekFrame(current, 1);
      // Stops at the end of the queue, whether `peekFrame` answers with null or with the same
      // frame again, which would otherwise loop forever. A null `first` gives an empty list.
      if (!next || next == current)
        break;
      current = next;
    }
    return list;
  }

  Torvik::TimeStamp seconds(double s)
  {
    // Multiplied as double so that parts of a second count; the cast then cuts off what is below
    // one fraction.
    return Torvik::TimeStamp(int64_t(s * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND)));
  }
}
