// The ambient background: every sound file of a folder loops on the
// player's channels; an MP3 with a WAV twin is skipped, one without is
// converted first by the configured program.
#include "AuvrenTestSupport.hpp"

#include <Auvren/ModuleSamplePlayer.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sndfile.h>

TEST(ModuleSamplePlayer, AmbientBackgroundPlaysFolder)
{
  TestSupport::LogCapture log;
  QTemporaryDir dir;
  const QString folder = dir.path() + "/ambient";
  QDir().mkpath(folder);
  const QString wav = folder + "/a.wav";
  ASSERT_TRUE(AuvrenTest::writeToneFile(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 4410));
  ASSERT_TRUE(AuvrenTest::writeToneFile(folder + "/a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, 4410));
  ASSERT_TRUE(AuvrenTest::writeToneFile(folder + "/b.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, 4410));
  QFile::copy(wav, dir.path() + "/template.wav");
  // Stands in for the decoder program: writes the template where "wave:" says.
  const QString converter = dir.path() + "/convert.sh";
  {
    QFile script(converter);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1/calls'\ncp '%1/template.wav' \"${3#wave:}\"\n")
                   .arg(dir.path())
                   .toUtf8());
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  AuvrenTest::OfflineNetwork net(2);
  auto player = net.network->samplePlayer();
  ASSERT_TRUE(player);
  EXPECT_EQ(player->channels(), 2u);
  net.cycle();
  Auvren::ModuleSamplePlayer::setMp3Converter(converter);
  player->createAmbientBackground(folder, 0.5f, 4, 0.0f);
  Auvren::ModuleSamplePlayer::setMp3Converter(QString());
  net.cycle();
  // Two files (a.wav and the converted b.wav), two voices each on a two-channel player.
  EXPECT_EQ(player->activeVoiceCount(), 4);
  QFile calls(dir.path() + "/calls");
  ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
  EXPECT_EQ(calls.readAll(), (folder + "/b.mp3 -o wave:" + folder + "/b.wav\n").toUtf8());
  EXPECT_TRUE(QFile::exists(folder + "/b.wav"));
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "Performing mp3 -> wav conversion with [" + converter));
  // A folder that does not exist plays nothing.
  player->createAmbientBackground(dir.path() + "/none", 0.5f, 4, 0.0f);
  net.cycle();
  EXPECT_EQ(player->activeVoiceCount(), 4);
}
