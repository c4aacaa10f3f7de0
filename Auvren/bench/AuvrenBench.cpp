// Speed of the audio network: mixing 16 one-minute files offline beside
// `sox -m` of the same files, and the CPU time of one block with 256 sample
// voices and 16 panned sources against the real-time budget of a block
// (128 / 44100 s = 2.9 ms).
#include <Auvren/AudioFileHandler.hpp>
#include <Auvren/AudioLoop.hpp>
#include <Auvren/AudioLoopPortAudio.hpp>
#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/Module.hpp>
#include <Auvren/ModuleFilePlay.hpp>
#include <Auvren/ModuleOutCollect.hpp>
#include <Auvren/ModulePanner.hpp>
#include <Auvren/ModuleSamplePlayer.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{
  constexpr int Files = 16;
  constexpr int Seconds = 60;

  /// Sixteen one-minute stereo 16-bit WAV files, written once per run.
  struct MixFiles
  {
    // Each file takes 600 blocks of 4410 frames, 2646000 frames in all. The amplitude of 0.05
    // keeps the sum of all sixteen files at 0.8 or less, so the mix stays below full scale.
    MixFiles()
    {
      for (int i = 0; i < Files; ++i)
      {
        const QString path = dir.path() + QStringLiteral("/in%1.wav").arg(i);
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_WRITE, &info);
        std::vector<float> block(2 * 4410);
        for (int s = 0; s < Seconds * 10; ++s)
        {
          // The phase comes from the frame number in the whole file, s * 4410 + f, so the tone
          // runs on without a jump from block to block. The factor i + 1 gives each file its own
          // pitch, and c shifts the second channel by one radian.
          for (int f = 0; f < 4410; ++f)
            for (int c = 0; c < 2; ++c)
              block[size_t(f) * 2 + size_t(c)] = 0.05f * float(std::sin(0.001 * (i + 1) * double(s * 4410 + f) + c));
          sf_writef_float(file, block.data(), 4410);
        }
        sf_close(file);
        paths << path;
      }
    }
    // Removes the files when it is destroyed, so the paths are valid only as long as this object
    // lives.
    QTemporaryDir dir;
    QStringList paths;
  };

  const MixFiles& mixFiles()
  {
    // Built on the first call and kept until the process ends, so both mixing benchmarks read the
    // same files. They call this before their timed loop, which keeps the writing out of the
    // measured time.
    static MixFiles files;
    return files;
  }

  void BM_MixSixteenFilesOffline(benchmark::State& state)
  {
    const auto& files = mixFiles();
    for (auto _ : state)
    {
      // Declared before the network and the players, so it is destroyed after them. Setting up and
      // tearing down happen inside the loop and count towards the time.
      Auvren::AudioFileHandler handler;
      handler.start();
      auto network = Auvren::DSPNetwork::instance();
      network->startForTesting(2);
      std::vector<float> out(2 * 128);
      network->collect()->setInterleavedBuffer(out.data());
      std::vector<std::shared_ptr<Auvren::ModuleFilePlay>> players;
      for (const QString& path : files.paths)
      {
        auto player = std::make_shared<Auvren::ModuleFilePlay>();
        player->open(path.toUtf8());
        auto item = std::make_shared<Auvren::DSPNetwork::Item>();
        item->setModule(player);
        network->addModule(item);
        players.push_back(player);
      }
      const uint64_t total = uint64_t(Seconds) * 44100;
      uint64_t late = 0;
      // 2646000 frames make 20672 blocks, and the last one holds only 112 frames of audio. That is
      // why the wait below asks for the smaller of 128 and what is left: after 2645888 played
      // frames it waits for 112, as a full block would never arrive.
      for (uint64_t done = 0; done < total; done += 128)
      {
        // Offline the network outruns the disk thread; wait for each block
        // instead of playing silence.
        for (const auto& player : players)
          while (player->bufferedFrames() < int(std::min<uint64_t>(128, total - player->playedFrames())))
            std::this_thread::yield();
        network->doCycle(128, Auvren::CallbackTime{});
      }
      for (const auto& player : players)
      {
        late += player->lateFrames();
        Auvren::DSPNetwork::markDone(player);
      }
      // One more cycle runs after the players are marked done and before the flush, outside the
      // count of mixed blocks.
      network->doCycle(128, Auvren::CallbackTime{});
      network->flushAudioThreadWork();
      state.counters["late_frames"] = double(late);
    }
    state.counters["audio_seconds"] = Seconds;
  }
  // Wall-clock time is measured because the files are read on the handler's own thread, whose work
  // the CPU time of this thread would leave out.
  BENCHMARK(BM_MixSixteenFilesOffline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

  void BM_SoxMixSixteenFiles(benchmark::State& state)
  {
    const auto& files = mixFiles();
    // The shell started by std::system splits this line at the spaces. The result goes into the
    // directory of the inputs and is removed with it.
    const QByteArray command =
      "/usr/bin/sox -m " + files.paths.join(' ').toUtf8() + " " + (files.dir.path() + "/sox.wav").toUtf8();
    for (auto _ : state)
    {
      if (std::system(command.constData()) != 0)
        state.SkipWithError("sox failed");
    }
    state.counters["audio_seconds"] = Seconds;
  }
  // sox runs as a child process, so only wall-clock time shows what it costs.
  BENCHMARK(BM_SoxMixSixteenFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

  /// A mono source of a steady tone, panned.
  class Tone : public Auvren::Module
  {
  public:
    // Asks for one output channel, which is why process() writes to out[0] alone.
    bool prepare(int&, int& out) override
    {
      out = 1;
      return true;
    }
    void process(float**, float** out, int frames, const Auvren::CallbackTime&) override
    {
      // m_frame runs on across blocks, so the tone has no step where two blocks meet. 0.01 radian
      // per frame is about 70 Hz at 44100 Hz.
      for (int k = 0; k < frames; ++k)
        out[0][k] = 0.01f * float(std::sin(0.01 * double(m_frame++)));
    }

  private:
    uint64_t m_frame = 0;
  };

  void BM_BlockWith256VoicesAnd16PannedSources(benchmark::State& state)
  {
    // Has to stay until the end of the function, since the sample is loaded from it only when the
    // first note is played.
    QTemporaryDir dir;
    const QString sample = dir.path() + "/note.wav";
    {
      SF_INFO info{};
      info.channels = 2;
      info.samplerate = 44100;
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      SNDFILE* file = sf_open(sample.toUtf8().constData(), SFM_WRITE, &info);
      // One second of stereo. At an amplitude of 0.001, 256 voices add up to about 0.26 at most
      // before any gain.
      std::vector<float> data(2 * 44100);
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = 0.001f * float(std::sin(0.02 * double(i)));
      sf_writef_float(file, data.data(), 44100);
      sf_close(file);
    }
    auto network = Auvren::DSPNetwork::instance();
    auto panner = std::make_shared<Auvren::ModulePanner>(Auvren::ModulePanner::ModeRadial);
    panner->setId("panner");
    panner->makeFullHDStereo();
    auto pannerItem = std::make_shared<Auvren::DSPNetwork::Item>();
    pannerItem->setModule(panner);
    network->addModule(pannerItem);
    network->startForTesting(2);
    std::vector<float> out(2 * 128);
    network->collect()->setInterleavedBuffer(out.data());
    network->doCycle(128, Auvren::CallbackTime{});
    Torvik::BinaryData placement;
    for (int i = 0; i < 16; ++i)
    {
      auto tone = std::make_shared<Tone>();
      tone->setId("tone" + QByteArray::number(i));
      auto item = std::make_shared<Auvren::DSPNetwork::Item>();
      item->setModule(tone);
      network->addModule(item);
      // The first word of the path is the id given to the panner above, and the source is named by
      // the id of its tone. The x positions run from 0 to 1800 in steps of 120, all at the height
      // 540.
      placement.writeString("panner/setsourcelocation");
      placement.writeString(tone->id());
      placement.writeString("screen");
      placement.writeVector2Float32({float(i * 120), 540.0f});
      placement.writeFloat32(1.0f);
    }
    auto player = network->samplePlayer();
    // Runs a block between adding the tones and sending the placement that refers to them by id.
    network->doCycle(128, Auvren::CallbackTime{});
    network->send(placement);
    // One note first, so the sample is in memory before the others ask for it
    // (at most 64 notes wait for one load).
    auto sendNotes = [&](int first, int count) {
      // Packs all the notes into one message, then runs blocks until no voice waits for its sample
      // any more, so the next call starts with the load finished.
      Torvik::BinaryData notes;
      for (int v = first; v < first + count; ++v)
      {
        notes.writeString("sampleplayer/playsample");
        notes.writeString(sample.toUtf8());
        notes.writeString("relpitch");
        // Pitch, source channel and target channel vary with v so that the voices are not all
        // alike: v = 4 gives 1.3, 0 and 0, and v = 5 gives 1.0, 1 and 1.
        notes.writeFloat32(v % 2 ? 1.0f : 1.3f);
        notes.writeString("samplechannel");
        notes.writeInt32(v % 3 - 1);
        notes.writeString("targetchannel");
        notes.writeInt32(v % 2);
        notes.writeString("loop");
        // The sample lasts one second; without looping, the voices would run out while the blocks
        // are being timed.
        notes.writeInt32(1);
        notes.writeString("end");
      }
      network->send(notes);
      network->doCycle(128, Auvren::CallbackTime{});
      while (player->waitingVoiceCount() > 0)
        network->doCycle(128, Auvren::CallbackTime{});
    };
    sendNotes(0, 1);
    // Far more than 64 notes, so this relies on the call above having loaded the sample.
    sendNotes(1, 255);
    // Only the cycles are timed; loading and placing are finished by now.
    for (auto _ : state)
      network->doCycle(128, Auvren::CallbackTime{});
    // Read back from the modules instead of written as constants, so a run that did not reach 256
    // voices or 16 sources shows it.
    state.counters["voices"] = player->activeVoiceCount();
    state.counters["panned_sources"] = double(panner->sources().size());
    // About 2.9 ms, while the benchmark itself reports in microseconds: compare its time with
    // 2900.
    state.counters["budget_ms"] = 128.0 / 44.1;
    network->flushAudioThreadWork();
  }
  BENCHMARK(BM_BlockWith256VoicesAnd16PannedSources)->Unit(benchmark::kMicrosecond);

  /// Counts the blocks whose callback reported an output underflow.
  class UnderflowCounter : public Tone
  {
  public:
    void process(float** in, float** out, int frames, const Auvren::CallbackTime& time) override
    {
      Tone::process(in, out, frames, time);
      blocks.fetch_add(1);
      if (time.flags & 1)
        underflows.fetch_add(1);
    }
    // Atomic because process() counts in the audio callback while the benchmark reads from its own
    // thread.
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> underflows{0};
  };

  /// The real loop on a JACK server with its dummy driver (128 frames at
  /// 44100 Hz) for AUVREN_UNDERRUN_SECONDS (600 by default): blocks run and
  /// blocks reported as output underflows, and how long stopping the loop
  /// took. Starts the server itself, under a name of this process's own (so
  /// that no other JACK server on the machine is used), with its output in
  /// a file: a pipe that nobody reads while the loop runs fills up and
  /// stops the server in its next write, and with it the stream.
  void BM_UnderrunsOnJackDummy(benchmark::State& state)
  {
    if (!QFileInfo::exists("/usr/bin/jackd"))
    {
      state.SkipWithError("/usr/bin/jackd is not installed");
      return;
    }
    // Without the variable the run lasts 600 seconds. Text that atof cannot read gives 0.
    const char* env = std::getenv("AUVREN_UNDERRUN_SECONDS");
    const double seconds = env ? std::atof(env) : 600.0;
    const QString name = QStringLiteral("auvren-bench-%1").arg(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.toUtf8().constData(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    // Declared before the process object, so the directory with the log is removed only after that
    // object is gone.
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("jackd.log"));
    QProcess jack;
    // Puts stderr into the same log, so the XRun lines counted at the end are found whichever
    // stream they were written to.
    jack.setProcessChannelMode(QProcess::MergedChannels);
    jack.setStandardOutputFile(logPath);
    jack.start("/usr/bin/jackd", {"--no-realtime", "-n", name, "-d", "dummy", "-r", "44100", "-p", "128"});
    if (!jack.waitForStarted(5000))
    {
      state.SkipWithError("jackd did not start");
      return;
    }
    bool ready = false;
    // A started process does not yet answer clients, so jack_lsp is tried up to 100 times with 200
    // ms between tries, about 20 seconds of pauses. The loop ends early if jackd exits.
    for (int i = 0; i < 100 && !ready && jack.state() == QProcess::Running; ++i)
    {
      QProcess list;
      list.start("/usr/bin/jack_lsp", {"-s", name});
      ready = list.waitForFinished(5000) && list.exitCode() == 0;
      if (!ready)
        Torvik::Sleep::sleepMs(200);
    }
    if (!ready)
    {
      state.SkipWithError("jackd did not answer");
      jack.kill();
      jack.waitForFinished(5000);
      return;
    }
    ::setenv("AUVREN_DEVICE", "system", 1);
    for (auto _ : state)
    {
      auto network = Auvren::DSPNetwork::instance();
      // The local pointer keeps the counter alive, so its counts can be read after the loop has
      // stopped.
      auto counter = std::make_shared<UnderflowCounter>();
      counter->setId("counter");
      auto item = std::make_shared<Auvren::DSPNetwork::Item>();
      item->setModule(counter);
      network->addModule(item);
      // Leaves the loop with break, not return, so that the variable is still unset and the server
      // ended below.
      if (!network->start())
      {
        state.SkipWithError("the loop did not start on the JACK device");
        break;
      }
      Torvik::Sleep::sleepSome(seconds);
      // Times the stop alone, apart from the seconds of playing.
      const auto stopFrom = std::chrono::steady_clock::now();
      network->audioLoop()->stop();
      state.counters["stop_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopFrom).count();
      state.counters["unclosed_streams"] = double(Auvren::AudioLoopPortAudio::unclosedStreams());
      state.counters["blocks"] = double(counter->blocks.load());
      // 600 seconds give 206718.75 blocks, to be compared with the number counted.
      state.counters["expected_blocks"] = seconds * 44100.0 / 128.0;
      state.counters["underflows"] = double(counter->underflows.load());
    }
    ::unsetenv("AUVREN_DEVICE");
    // Ended with SIGTERM: a server killed outright keeps its slot in JACK's
    // shared registry.
    jack.terminate();
    if (!jack.waitForFinished(10000))
    {
      jack.kill();
      jack.waitForFinished(5000);
    }
    // Read only after the wait for the server's end, so that its last lines are in the file. If
    // the log cannot be opened, the counter is left out.
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
      state.counters["jackd_xrun_lines"] = double(log.readAll().count("XRun ="));
  }
  BENCHMARK(BM_UnderrunsOnJackDummy)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}
