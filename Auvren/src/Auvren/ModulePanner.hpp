// Auvren/ModulePanner.hpp - places sources in the plane and spreads them over channels.
//
// Every module routed through the panner is a source: its outputs are the
// panner's inputs, one source after another. Applications place a source at
// one or more locations ("setsourcelocation"); for each output channel the
// panner works out a gain per source channel (radial over loudspeakers,
// screen rectangles, stereo rectangles, or pass-through) and mixes through
// linear gain ramps of exactly 2000 samples, so moving a source never clicks.
#pragma once

#include <Auvren/Module.hpp>

#include <Geomi/Vector2T.hpp>

#include <Torvik/Mutex.hpp>

#include <map>
#include <memory>
#include <vector>

namespace Auvren
{
  /// A screen area with a left and a right channel, faded out over its border.
  class SoundRectangle
  {
  public:
    SoundRectangle() = default;
    SoundRectangle(Geomi::Vector2T<int> location, Geomi::Vector2T<int> size, float stereoPan, int fadeWidth,
                   int leftChannel, int rightChannel);

    Geomi::Vector2T<int> location() const { return m_location; }
    Geomi::Vector2T<int> size() const { return m_size; }
    float stereoPan() const { return m_stereoPan; }
    int fade() const { return m_fade; }
    int leftChannel() const { return m_left; }
    int rightChannel() const { return m_right; }
    void setLocation(Geomi::Vector2T<int> location) { m_location = location; }
    void setSize(Geomi::Vector2T<int> size) { m_size = size; }
    void setStereoPan(float pan) { m_stereoPan = pan; }
    void setFadeWidth(int width) { m_fade = width; }
    void setChannels(int left, int right)
    {
      m_left = left;
      m_right = right;
    }

  private:
    Geomi::Vector2T<int> m_location{0, 0};
    Geomi::Vector2T<int> m_size{1920, 1080};
    float m_stereoPan = 0.3f;
    int m_fade = 100;
    int m_left = 0;
    int m_right = 1;
  };

  class ModulePanner : public Module
  {
  public:
    enum Mode
    {
      ModeRadial = 0,
      ModeRectangles = 1,
      ModeStereoRectangles = 2,
      ModePassthrough = 3,
    };

    /// One mix path from a source channel to an output channel. Idle when it
    /// has no ramp left and its gain is below 0.0001; never removed, reused.
    struct Pipe
    {
      float step = 0;
      float gain = 0;
      float target = 0;
      int remaining = 0;
      unsigned sourceChannel = 0;
      unsigned outputChannel = 0;
    };

    struct Source
    {
      std::map<QByteArray, std::pair<Geomi::Vector2T<float>, float>> locations;
      QByteArray id;
      int generation = 0;
      unsigned channels = 0;
      int firstInput = 0;
      std::vector<Pipe> pipes;
    };

    explicit ModulePanner(Mode mode = ModeRadial);
    ~ModulePanner() override;

    // Layout, before the panner runs.
    void addSoundRectangle(std::unique_ptr<SoundRectangle> rectangle);
    void addLoudSpeaker(Geomi::Vector2T<float> location);
    void makeFullHDStereo();
    void setCaptureRadius(float radius);
    float captureRadius() const { return m_maxRadius; }
    void setMode(Mode mode) { m_mode = mode; }
    void setPassthroughChannelCount(unsigned channels) { m_channels = int(channels); }
    /// Replaces the layout from an archive element named like the node
    /// ("pan2d"): children "max-radius", "mode", "speakers" (one child per
    /// loudspeaker with a "location" of two numbers) and "rectangles" (one
    /// child per rectangle with "location", "size", "stereo-pan",
    /// "fade-width", "left-channel", "right-channel"); missing values keep
    /// their defaults. Advances the generation and recomputes the channels.
    bool deserialize(const Attrix::ArchiveElement& element) override;

    Mode mode() const { return m_mode; }
    int channels() const { return m_channels; }
    const std::vector<Geomi::Vector2T<float>>& speakers() const { return m_speakers; }
    size_t rectangleCount() const { return m_rectangles.size(); }
    /// A copy taken under the mutex.
    std::vector<Source> sources() const;

    // Called by the network on the audio thread.
    void addSource(const QByteArray& id, unsigned channels);
    void removeSource(const QByteArray& id);

    bool prepare(int& channelsIn, int& channelsOut) override;
    void process(float** in, float** out, int frames, const CallbackTime& time) override;
    /// "fullhdstereo", "setsourcelocation", "clearsourcelocation".
    void eventProcess(const QByteArray& address, Torvik::BinaryData& data) override;

    /// Gain of source channel `j` (of `c`) on output `i` at `location`.
    virtual float computeGain(unsigned j, unsigned i, unsigned c, Geomi::Vector2T<float> location) const;
    /// The output channel nearest to a location.
    int locationToChannel(Geomi::Vector2T<float> location) const;

    void setSourceLocation(const QByteArray& moduleId, const QByteArray& locationId, Geomi::Vector2T<float> location,
                           float gain);
    void clearSourceLocation(const QByteArray& moduleId, const QByteArray& locationId);

  private:
    float computeGainRadial(unsigned i, Geomi::Vector2T<float> location) const;
    float computeGainRectangle(unsigned j, unsigned i, unsigned c, Geomi::Vector2T<float> location) const;
    void syncSource(Source& source);
    void updateChannelCount();

    mutable Torvik::Mutex m_mutex;
    std::vector<Geomi::Vector2T<float>> m_speakers;
    float m_maxRadius = 1500;
    std::vector<std::unique_ptr<SoundRectangle>> m_rectangles;
    Mode m_mode;
    std::vector<Source> m_sources;
    int m_channels = 0;
    int m_generation = 0;
  };
}
