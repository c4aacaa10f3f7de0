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

#include <Attrix/AttributeT.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <map>
#include <memory>
#include <vector>

namespace Auvren
{
  /// A two-component vector attribute ("vector2:float" or "vector2:int"):
  /// archived as the two numbers separated by a blank; a default and a user
  /// value, the user value current once set (an archive writes the layers
  /// its options name, as the layered attributes do).
  template <typename V>
  class AttributeVector2 : public Attrix::Attribute
  {
  public:
    AttributeVector2(Attrix::Node* host, const QByteArray& name, V defaultValue)
      : Attribute(host, name), m_default(defaultValue), m_value(defaultValue)
    {
    }
    const V& value() const { return m_value; }
    /// Stores on the user layer and tells the listeners when it changed.
    void setValue(V value)
    {
      const bool changed = !(value == m_value);
      m_value = value;
      m_user = true;
      if (changed)
        emitChange();
    }
    QByteArray type() const override;
    Attrix::ArchiveElement serialize(Attrix::Archive& archive) const override;
    /// Two numbers, separated by blanks or a comma; false (nothing changed)
    /// for any other text.
    bool deserialize(const Attrix::ArchiveElement& element) override;

  private:
    V m_default;
    V m_value;
    bool m_user = false;
  };

  /// A container attribute of nodes: every node is archived as a child
  /// element, and loading makes one new node per child element, restored
  /// from it. The host decides who owns the nodes (`Ptr` is a shared or a
  /// plain pointer).
  template <typename Ptr>
  class AttributeNodeVector : public Attrix::Attribute
  {
  public:
    using Make = Ptr (*)();
    /// `typeName`: what `type` reports; empty gives the name of the value type.
    AttributeNodeVector(Attrix::Node* host, const QByteArray& name, Make make, const QByteArray& typeName = {})
      : Attribute(host, name), m_make(make), m_typeName(typeName)
    {
    }
    const std::vector<Ptr>& value() const { return m_nodes; }
    /// The array itself, for changes in place; call `emitChange` afterwards.
    std::vector<Ptr>& value() { return m_nodes; }
    QByteArray type() const override;
    Attrix::ArchiveElement serialize(Attrix::Archive& archive) const override;
    /// Appends one node per child element; false when one of them does not
    /// restore (it is kept as far as it read).
    bool deserialize(const Attrix::ArchiveElement& element) override;

  private:
    Make m_make;
    QByteArray m_typeName;
    std::vector<Ptr> m_nodes;
  };

  /// A screen area with a left and a right channel, faded out over its
  /// border; an attribute node named "SoundRectangle".
  class SoundRectangle : public Attrix::Node
  {
  public:
    SoundRectangle();
    /// The given values on the user layer.
    SoundRectangle(Geomi::Vector2T<int> location, Geomi::Vector2T<int> size, float stereoPan, int fadeWidth,
                   int leftChannel, int rightChannel);
    ~SoundRectangle() override;

    Geomi::Vector2T<int> location() const { return m_location.value(); }
    Geomi::Vector2T<int> size() const { return m_size.value(); }
    float stereoPan() const { return m_stereoPan.value(); }
    int fade() const { return m_fade.value(); }
    int leftChannel() const { return m_left.value(); }
    int rightChannel() const { return m_right.value(); }
    /// From the location to the location plus the size.
    Geomi::RectT<int> rect() const;
    void setLocation(Geomi::Vector2T<int> location) { m_location.setValue(location); }
    void setSize(Geomi::Vector2T<int> size) { m_size.setValue(size); }
    void setStereoPan(float pan) { m_stereoPan = pan; }
    void setFadeWidth(int width) { m_fade = width; }
    void setChannels(int left, int right)
    {
      m_left = left;
      m_right = right;
    }

  private:
    /// The defaults of every attribute, nothing on the user layer.
    explicit SoundRectangle(int);

    AttributeVector2<Geomi::Vector2T<int>> m_location;
    AttributeVector2<Geomi::Vector2T<int>> m_size;
    Attrix::AttributeT<float> m_stereoPan;
    Attrix::AttributeT<int> m_fade;
    Attrix::AttributeT<int> m_left;
    Attrix::AttributeT<int> m_right;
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

    /// A loudspeaker of the radial mode: an attribute node named "speaker".
    class LoudSpeaker : public Attrix::Node
    {
    public:
      LoudSpeaker();
      explicit LoudSpeaker(Geomi::Vector2T<float> location);
      ~LoudSpeaker() override;
      Geomi::Vector2T<float> location() const { return m_location.value(); }
      void setLocation(Geomi::Vector2T<float> location) { m_location.setValue(location); }

    private:
      /// An unset location lies far away, not at the origin.
      AttributeVector2<Geomi::Vector2T<float>> m_location;
    };

    explicit ModulePanner(Mode mode = ModeRadial);
    /// Destroys the rectangles it holds.
    ~ModulePanner() override;

    // Layout, before the panner runs.
    void addSoundRectangle(std::unique_ptr<SoundRectangle> rectangle);
    void addLoudSpeaker(Geomi::Vector2T<float> location);
    void makeFullHDStereo();
    void setCaptureRadius(float radius);
    float captureRadius() const { return m_maxRadius.value(); }
    void setMode(Mode mode) { m_mode = int(mode); }
    void setPassthroughChannelCount(unsigned channels) { m_channels = int(channels); }
    /// Replaces the layout from an archive element (as `serialize` writes
    /// it): drops the rectangles and loudspeakers, restores the attributes
    /// "speakers" (one loudspeaker node per child), "max-radius",
    /// "rectangles" (one rectangle node per child) and "mode"; values not
    /// in the element keep their defaults. Advances the generation and
    /// recomputes the channels; the result is the node restore's.
    bool deserialize(const Attrix::ArchiveElement& element) override;

    Mode mode() const { return Mode(m_mode.value()); }
    int channels() const { return m_channels; }
    const std::vector<std::shared_ptr<LoudSpeaker>>& speakers() const { return m_speakers.value(); }
    const std::vector<SoundRectangle*>& rectangles() const { return m_rectangles.value(); }
    size_t rectangleCount() const { return m_rectangles.value().size(); }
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

    void dropRectangles();

    // The attributes, in their order.
    AttributeNodeVector<std::shared_ptr<LoudSpeaker>> m_speakers;
    Attrix::AttributeT<float> m_maxRadius;
    AttributeNodeVector<SoundRectangle*> m_rectangles;
    Attrix::AttributeT<int> m_mode;

    mutable Torvik::Mutex m_mutex;
    std::vector<Source> m_sources;
    int m_channels = 0;
    int m_generation = 0;
  };
}
