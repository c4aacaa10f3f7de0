/*
 * Mixes the channels of each source onto the output channels through pipes, each holding one
 * source-channel/output pair and its gain. Registering a source fixes its slice of the input
 * array; placing it, clearing a location or changing a location's gain leads to `syncSource`,
 * which asks `computeGain` for every pair and gives the affected pipes a new ramp target.
 * `process` then advances those ramps sample by sample while it mixes. Layout changes recompute
 * the channel count, and some also advance `m_generation`, so that a repeated placement is worked
 * out again. The attribute templates here archive the layout and restore it.
 */
#include <Auvren/ModulePanner.hpp>

#include <Auvren/AudioLogPrivate.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/sync/Guard.hpp>

#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Auvren
{
  namespace
  {
    constexpr int RampSamples = 2000;

    struct KeyPoint
    {
      float x;
      float value;
    };

    /// Key points in the order given; one that goes back in x sorts the list
    /// by x and then by value.
    class Profile
    {
    public:
      // Holds four points at most, with no bounds check. A negative fade width, for example, makes
      // x go backwards and triggers the sort; points with equal x then end up with the lower value
      // first.
      void add(float x, float value)
      {
        const bool back = m_count > 0 && x < m_points[m_count - 1].x;
        m_points[m_count++] = {x, value};
        if (back)
          std::sort(m_points, m_points + m_count, [](const KeyPoint& a, const KeyPoint& b) {
            return a.x < b.x || (a.x == b.x && a.value < b.value);
          });
      }
      // Needs at least one point. Outside the range the first or last value holds; between points
      // it interpolates linearly. With (0, 1) and (1920, 0.7), q = 960 gives t = 0.5 and 0.85.
      float at(float q) const
      {
        int k = 0;
        while (k < m_count && m_points[k].x < q)
          ++k;
        if (k == m_count)
          return m_points[m_count - 1].value;
        if (k == 0)
          return m_points[0].value;
        const KeyPoint& a = m_points[k - 1];
        const KeyPoint& b = m_points[k];
        // The divisor cannot be zero: the search stopped at b with b.x >= q, after passing a with
        // a.x < q. Two points at the same x therefore act as a step.
        const float t = (q - a.x) / (b.x - a.x);
        return (1 - t) * a.value + t * b.value;
      }

    private:
      KeyPoint m_points[4];
      int m_count = 0;
    };
  }

  namespace
  {
    /// Two numbers separated by blanks or a comma; false unless both read.
    bool readPair(const QString& text, double& x, double& y)
    {
      // `replace` edits in place, hence the copy. Skipping empty parts lets "12, 34" through,
      // which becomes two blanks between the numbers.
      const QStringList parts =
        QString(text).replace(QLatin1Char(','), QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (parts.size() != 2)
        return false;
      bool okX = false;
      bool okY = false;
      x = parts[0].toDouble(&okX);
      y = parts[1].toDouble(&okY);
      // On failure x and y may already be overwritten, so callers use them only when this returns
      // true.
      return okX && okY;
    }

    template <typename V>
    constexpr bool isIntVector = std::is_integral_v<decltype(V::x)>;
  }

  template <typename V>
  QByteArray AttributeVector2<V>::type() const
  {
    return isIntVector<V> ? QByteArray("vector2:int") : QByteArray("vector2:float");
  }

  template <typename V>
  Attrix::ArchiveElement AttributeVector2<V>::serialize(Attrix::Archive& archive) const
  {
    // As the layered attributes: the user value when the archive takes
    // that layer, else the default when it takes the default layer.
    const bool user = m_user && (archive.options() & (1u << USER));
    // A null element means there is nothing to write for the layers the archive asked for. A set
    // user value is passed over in favour of the default when only the default layer is taken.
    if (!user && !(archive.options() & (1u << DEFAULT)))
      return Attrix::ArchiveElement();
    const V& value = user ? m_value : m_default;
    Attrix::ArchiveElement element = archive.createElement(QString::fromLatin1(name()));
    if (element.isNull())
      return element;
    element.set(QStringLiteral("%1 %2").arg(value.x).arg(value.y));
    element.add(QStringLiteral("type"), QString::fromLatin1(type()));
    return element;
  }

  template <typename V>
  bool AttributeVector2<V>::deserialize(const Attrix::ArchiveElement& element)
  {
    double x = 0;
    double y = 0;
    if (!readPair(element.get(), x, y))
      return false;
    using N = decltype(V::x);
    // Goes through `setValue`, so a loaded value counts as a user value even when it equals the
    // default. The integer variant drops the fraction: "3.7 4" becomes 3 and 4.
    setValue(V(N(x), N(y)));
    return true;
  }

  // The member templates are defined in this source file, so every vector type used elsewhere has
  // to be instantiated here or it will not link.
  template class AttributeVector2<Geomi::Vector2T<int>>;
  template class AttributeVector2<Geomi::Vector2T<float>>;

  template <typename Ptr>
  QByteArray AttributeNodeVector<Ptr>::type() const
  {
    if (!m_typeName.isEmpty())
      return m_typeName;
    return std::is_same_v<Ptr, SoundRectangle*> ? QByteArray("SoundRectangle*")
                                                : QByteArray("std::shared_ptr<ModulePanner::LoudSpeaker>");
  }

  template <typename Ptr>
  Attrix::ArchiveElement AttributeNodeVector<Ptr>::serialize(Attrix::Archive& archive) const
  {
    Attrix::ArchiveElement element = archive.createElement(QString::fromLatin1(name()));
    if (element.isNull())
      return element;
    // Null entries are left out, so a list restored from the archive can be shorter than the one
    // saved.
    for (const Ptr& node : m_nodes)
    {
      if (!node)
        continue;
      Attrix::ArchiveElement child = node->serialize(archive);
      if (!child.isNull())
        element.add(child);
    }
    element.add(QStringLiteral("type"), QString::fromLatin1(type()));
    return element;
  }

  template <typename Ptr>
  bool AttributeNodeVector<Ptr>::deserialize(const Attrix::ArchiveElement& element)
  {
    bool ok = true;
    // Appends to the nodes already there; a caller that wants a replacement empties the list
    // first, as `ModulePanner::deserialize` does.
    for (auto it = element.children(); it; ++it)
    {
      Ptr node = m_make();
      const QString name = node->name();
      // The restore stands before `&& ok` so that it still runs for the remaining children after
      // one has failed.
      ok = node->deserialize(*it) && ok;
      // The node keeps its own name, whatever the element was called.
      node->setName(name.toUtf8());
      m_nodes.push_back(std::move(node));
    }
    // One notification for the whole list, sent even if a child failed or there were none.
    emitChange();
    return ok;
  }

  template class AttributeNodeVector<std::shared_ptr<ModulePanner::LoudSpeaker>>;
  template class AttributeNodeVector<SoundRectangle*>;

  SoundRectangle::SoundRectangle() : SoundRectangle(0) {}

  SoundRectangle::SoundRectangle(Geomi::Vector2T<int> location, Geomi::Vector2T<int> size, float stereoPan,
                                 int fadeWidth, int leftChannel, int rightChannel)
    : SoundRectangle(0)
  {
    // Given start values are the user's.
    setLocation(location);
    setSize(size);
    setStereoPan(stereoPan);
    setFadeWidth(fadeWidth);
    setChannels(leftChannel, rightChannel);
  }

  // The unnamed int only selects this constructor; both public ones delegate to it, so the
  // defaults stand in one place.
  SoundRectangle::SoundRectangle(int)
    : Attrix::Node(nullptr, "SoundRectangle"),
      m_location(this, "location", Geomi::Vector2T<int>{0, 0}),
      m_size(this, "size", Geomi::Vector2T<int>{1920, 1080}),
      m_stereoPan(this, "stereo-pan", 0.3f),
      m_fade(this, "fade-width", 100),
      m_left(this, "left-channel", 0),
      m_right(this, "right-channel", 1)
  {
  }

  SoundRectangle::~SoundRectangle() = default;

  Geomi::RectT<int> SoundRectangle::rect() const { return Geomi::RectT<int>(location(), location() + size()); }

  ModulePanner::LoudSpeaker::LoudSpeaker() : LoudSpeaker(Geomi::Vector2T<float>{1111111, 0}) {}

  ModulePanner::LoudSpeaker::LoudSpeaker(Geomi::Vector2T<float> location)
    : Attrix::Node(nullptr, "speaker"), m_location(this, "location", Geomi::Vector2T<float>{1111111, 0})
  {
    // Passing exactly the default point leaves the attribute unset, so it is not archived as a
    // user value.
    if (!(location == Geomi::Vector2T<float>{1111111, 0}))
      m_location.setValue(location);
  }

  ModulePanner::LoudSpeaker::~LoudSpeaker() = default;

  // The channel count stays 0 until the layout is filled in or a pass-through count is set. Both
  // lambdas capture nothing, which lets them convert to the plain function pointer the attributes
  // store.
  ModulePanner::ModulePanner(Mode mode)
    : m_speakers(
        this, "speakers", [] { return std::make_shared<LoudSpeaker>(); }, "vector:LoudSpeaker"),
      m_maxRadius(this, "max-radius", 1500.0f),
      m_rectangles(this, "rectangles", []() -> SoundRectangle* { return new SoundRectangle(); }),
      m_mode(this, "mode", int(mode))
  {
    setName("pan2d");
  }

  ModulePanner::~ModulePanner() { dropRectangles(); }

  // The attribute holds plain pointers and never deletes them; the panner owns the rectangles.
  // Listeners are not told here.
  void ModulePanner::dropRectangles()
  {
    for (SoundRectangle* rectangle : m_rectangles.value())
      delete rectangle;
    m_rectangles.value().clear();
  }

  void ModulePanner::addSoundRectangle(std::unique_ptr<SoundRectangle> rectangle)
  {
    if (!rectangle)
      return;
    // Ownership passes from the unique pointer to the panner, which deletes the rectangle in
    // `dropRectangles`.
    m_rectangles.value().push_back(rectangle.release());
    m_rectangles.emitChange();
    updateChannelCount();
  }

  void ModulePanner::addLoudSpeaker(Geomi::Vector2T<float> location)
  {
    m_speakers.value().push_back(std::make_shared<LoudSpeaker>(location));
    m_speakers.emitChange();
    updateChannelCount();
  }

  // With a radius of 1200, a source at the centre (960, 540) is 960 from both speakers and gets 2
  // * (1 - 0.8) = 0.4 on each.
  void ModulePanner::makeFullHDStereo()
  {
    m_speakers.value().clear();
    m_speakers.value().push_back(std::make_shared<LoudSpeaker>(Geomi::Vector2T<float>{0, 540}));
    m_speakers.value().push_back(std::make_shared<LoudSpeaker>(Geomi::Vector2T<float>{1920, 540}));
    m_speakers.emitChange();
    m_maxRadius = 1200.0f;
    // Makes the next `setSourceLocation` recompute even for an unchanged position. Sources already
    // placed keep their gains until they are next placed or cleared.
    ++m_generation;
    updateChannelCount();
  }

  void ModulePanner::setCaptureRadius(float radius)
  {
    m_maxRadius = radius;
    ++m_generation;
  }

  bool ModulePanner::deserialize(const Attrix::ArchiveElement& element)
  {
    if (element.isNull())
      return false;
    // Both lists must be emptied first, because restoring a node list appends to it.
    dropRectangles();
    m_speakers.value().clear();
    // The module keeps its current name: the base restore may replace it with the archived one, so
    // it is put back afterwards.
    const QByteArray name = this->name();
    const bool ok = Module::deserialize(element);
    setName(name);
    ++m_generation;
    updateChannelCount();
    return ok;
  }

  std::vector<ModulePanner::Source> ModulePanner::sources() const
  {
    // The same mutex is held wherever sources, locations or pipes are added or removed, so the
    // copy never meets a container that is being resized.
    Torvik::Guard guard(m_mutex);
    return m_sources;
  }

  // Radial mode has one output per loudspeaker; the rectangle modes have the highest channel used
  // plus one, so pairs (0, 1) and (2, 5) give 6. `setMode` does not call this, so choose the mode
  // before adding the layout.
  void ModulePanner::updateChannelCount()
  {
    switch (mode())
    {
    case ModeRadial:
      m_channels = int(m_speakers.value().size());
      return;
    case ModeRectangles:
    case ModeStereoRectangles:
      m_channels = 0;
      for (const SoundRectangle* r : m_rectangles.value())
        m_channels = std::max(m_channels, std::max(r->leftChannel(), r->rightChannel()) + 1);
      return;
    // Keeps the count given to `setPassthroughChannelCount`.
    case ModePassthrough:
      return;
    }
    m_channels = 0;
  }

  void ModulePanner::addSource(const QByteArray& id, unsigned channels)
  {
    Source source;
    source.id = id;
    source.channels = channels;
    // Inputs are laid out in order of registration without gaps: sources with 2, 1 and 2 channels
    // start at 0, 2 and 3. `process` indexes `in` by this, so the caller must pass its inputs in
    // the same order.
    source.firstInput = m_sources.empty() ? 0 : m_sources.back().firstInput + int(m_sources.back().channels);
    // Room for one pipe per pair, so that placing the source does not grow the list.
    source.pipes.reserve(size_t(channels) * size_t(std::max(m_channels, 1)));
    Torvik::Guard guard(m_mutex);
    m_sources.push_back(std::move(source));
  }

  void ModulePanner::removeSource(const QByteArray& id)
  {
    Torvik::Guard guard(m_mutex);
    for (size_t i = 0; i < m_sources.size(); ++i)
    {
      if (m_sources[i].id != id)
        continue;
      const int removed = int(m_sources[i].channels);
      m_sources.erase(m_sources.begin() + long(i));
      audioLog(Torvik::Trace::DEBUG, "ModulePanner::removeSource # Removed source %s, now %lu", id.constData(),
               (unsigned long)m_sources.size());
      // After the erase, index i is the source that followed. Removing the middle one of 2, 1 and
      // 2 channels moves the last from input 3 to 2. The removed source's pipes go at once,
      // without a fade.
      for (size_t k = i; k < m_sources.size(); ++k)
        m_sources[k].firstInput -= removed;
      return;
    }
    audioLog(Torvik::Trace::ERROR, "ModulePanner::removeSource # No such source: \"%s\"", id.constData());
  }

  bool ModulePanner::prepare(int&, int& channelsOut)
  {
    channelsOut = m_channels;
    return true;
  }

  void ModulePanner::process(float** in, float** out, int frames, const CallbackTime&)
  {
    // Pipes add to the outputs, so these must start at zero; this also yields silence when no pipe
    // is active.
    for (int c = 0; c < m_channels; ++c)
      std::fill(out[c], out[c] + frames, 0.0f);
    for (auto& source : m_sources)
    {
      for (auto& pipe : source.pipes)
      {
        if (pipe.remaining == 0 && pipe.gain < 0.0001f)
          continue;
        // A pipe can outlive a layout with more channels. While it is skipped, here or for a
        // missing input, its ramp stands still and later resumes where it stopped.
        if (int(pipe.outputChannel) >= m_channels || !in)
          continue;
        const float* input = in[source.firstInput + int(pipe.sourceChannel)];
        if (!input)
          continue;
        float* output = out[pipe.outputChannel];
        int t = 0;
        // Ramps carry over between blocks: with 512 frames, 2000 remaining samples become 1488,
        // 976 and 464, and the fourth block finishes the ramp and mixes 48 samples at the constant
        // gain.
        for (; t < frames && pipe.remaining > 0; ++t)
        {
          output[t] += pipe.gain * input[t];
          // The last step assigns the target itself, so rounding errors summed over the additions
          // do not remain in the gain. From 0 to 1 the ramp's samples use 0, 0.0005 and so on up
          // to about 0.9995, then 1.
          if (--pipe.remaining == 0)
            pipe.gain = pipe.target;
          else
            pipe.gain += pipe.step;
        }
        const float gain = pipe.gain;
        for (; t < frames; ++t)
          output[t] += gain * input[t];
      }
    }
  }

  float ModulePanner::computeGainRadial(unsigned i, Geomi::Vector2T<float> p) const
  {
    const auto& speakers = m_speakers.value();
    if (i >= speakers.size() || !speakers[i])
      return 0;
    const Geomi::Vector2T<float> s = speakers[i]->location();
    const float d = std::hypot(p.x - s.x, p.y - s.y);
    // Full gain up to half the radius, falling to 0 at the radius: with 1500, distance 750 gives 1
    // and 1125 gives 0.5. Farther out the result is negative; `syncSource` takes the maximum with
    // 0.
    return std::min(1.0f, 2.0f * (1.0f - d / m_maxRadius.value()));
  }

  float ModulePanner::computeGainRectangle(unsigned j, unsigned i, unsigned c, Geomi::Vector2T<float> p) const
  {
    float result = 0;
    const bool plain = mode() == ModeRectangles;
    for (const SoundRectangle* r : m_rectangles.value())
    {
      const unsigned left = unsigned(r->leftChannel());
      const unsigned right = unsigned(r->rightChannel());
      bool counts = false;
      if (plain)
        counts = i == left || i == right;
      else
        counts = (j == 0 && i == left) || (j == 1 && i == right) || (j == 0 && c == 1 && i == right);
      if (!counts)
        continue;
      const float f = float(r->fade());
      const float w = float(r->size().x);
      const float h = float(r->size().y);
      const float s = r->stereoPan();
      Profile vertical;
      vertical.add(-f, 0);
      vertical.add(0, 1);
      vertical.add(h, 1);
      vertical.add(h + f, 0);
      Profile horizontal;
      horizontal.add(-f, 0);
      // With one shared channel there is nothing to pan, so the level is flat across the width.
      if (left == right)
      {
        horizontal.add(0, 1);
        horizontal.add(w, 1);
      }
      else if (i == left)
      {
        horizontal.add(0, 1);
        // Each side is at full level on its own edge and drops by the stereo pan towards the
        // other: with 0.3, the left channel goes from 1 to 0.7.
        horizontal.add(w, 1 - s);
      }
      else
      {
        horizontal.add(0, 1 - s);
        horizontal.add(w, 1);
      }
      horizontal.add(w + f, 0);
      // The profiles are relative to the rectangle's corner, and their product fades corners
      // twice. For 1920 x 1080 at the origin with fade 100, (1970, 1130) gives 0.5 * 0.5 = 0.25 on
      // the right channel.
      const float gain = horizontal.at(p.x - float(r->location().x)) * vertical.at(p.y - float(r->location().y));
      // The strongest rectangle wins rather than the sum, so overlapping areas do not raise the
      // level.
      result = std::max(result, gain);
    }
    return result;
  }

  float ModulePanner::computeGain(unsigned j, unsigned i, unsigned c, Geomi::Vector2T<float> location) const
  {
    switch (mode())
    {
    case ModeRadial:
      return computeGainRadial(i, location);
    case ModeRectangles:
    case ModeStereoRectangles:
      return computeGainRectangle(j, i, c, location);
    case ModePassthrough:
      // Ignores the position, but a source still needs at least one location, since `syncSource`
      // takes gains only from its locations.
      return j == i ? 1.0f : 0.0f;
    }
    return 0;
  }

  // Brings every pipe of the source in line with its locations and the current layout. Expects the
  // locations to be updated already.
  void ModulePanner::syncSource(Source& source)
  {
    // Starts from the gain reached so far, even in the middle of a ramp, so a new target causes no
    // jump. It also marks the pipe busy for 2000 samples, which stops the next pair in the same
    // pass from claiming its slot.
    auto ramp = [](Pipe& pipe, float target) {
      pipe.target = target;
      pipe.step = float((double(target) - double(pipe.gain)) / RampSamples);
      pipe.remaining = RampSamples;
    };
    for (unsigned i = 0; i < unsigned(m_channels); ++i)
    {
      for (unsigned j = 0; j < source.channels; ++j)
      {
        // Several locations combine by maximum, each weighted with its own gain. With no locations
        // this stays 0 and the pair fades out.
        float a = 0;
        for (const auto& [id, entry] : source.locations)
          a = std::max(a, computeGain(j, i, source.channels, entry.first) * entry.second);
        if (a <= 1e-7f)
        {
          for (auto& pipe : source.pipes)
          {
            // The target test leaves a pipe that is already fading to zero alone; otherwise each
            // call would start its fade again.
            if (pipe.sourceChannel == j && pipe.outputChannel == i && pipe.target >= 0.0001f)
            {
              ramp(pipe, 0);
              audioLog(Torvik::Trace::DEBUG, "ModulePanner::syncSource # Silencing %u", i);
            }
          }
          continue;
        }
        bool matched = false;
        // A pipe that already serves this pair is preferred even while it fades out, so the sound
        // returns from its present level and the pair never gets a second pipe.
        for (size_t k = 0; k < source.pipes.size() && !matched; ++k)
        {
          Pipe& pipe = source.pipes[k];
          if (pipe.sourceChannel == j && pipe.outputChannel == i)
          {
            audioLog(Torvik::Trace::DEBUG, "ModulePanner::syncSource # Adjusting %u", unsigned(k));
            ramp(pipe, a);
            matched = true;
          }
        }
        if (matched)
          continue;
        // Only a pipe that has finished its ramp near zero may change its channels; redirecting
        // one that is still audible would cut off its sound.
        size_t k = 0;
        while (k < source.pipes.size() && !(source.pipes[k].remaining == 0 && source.pipes[k].gain < 0.0001f))
          ++k;
        if (k == source.pipes.size())
        {
          Torvik::Guard guard(m_mutex);
          source.pipes.push_back(Pipe{});
          audioLog(Torvik::Trace::DEBUG, "ModulePanner::syncSource # pipes resize to %d", int(source.pipes.size()));
        }
        Pipe& pipe = source.pipes[k];
        audioLog(Torvik::Trace::DEBUG, "ModulePanner::syncSource # Starting %u towards %u", unsigned(k), i);
        pipe.sourceChannel = j;
        pipe.outputChannel = i;
        ramp(pipe, a);
      }
    }
  }

  void ModulePanner::setSourceLocation(const QByteArray& moduleId, const QByteArray& locationId,
                                       Geomi::Vector2T<float> location, float gain)
  {
    Source* source = nullptr;
    for (auto& s : m_sources)
      if (s.id == moduleId)
        source = &s;
    if (!source)
    {
      audioLog(Torvik::Trace::ERROR, "ModulePanner::setSourceLocation # module id \"%s\" is not known",
               moduleId.constData());
      return;
    }
    auto it = source->locations.find(locationId);
    constexpr float epsilon = 1.0f / 8388608.0f;
    // Repeats must not reach `syncSource`: it would restart the ramp each time, and a message
    // arriving every 512 samples would keep the gain from ever reaching its target. A changed
    // generation lets the same position through.
    if (it != source->locations.end() && source->generation == m_generation &&
        std::fabs(it->second.first.x - location.x) <= epsilon &&
        std::fabs(it->second.first.y - location.y) <= epsilon && it->second.second == gain)
      return;
    {
      Torvik::Guard guard(m_mutex);
      // Adds the location or overwrites the one with the same id; the source's other locations
      // stay in effect.
      source->locations[locationId] = {location, gain};
    }
    source->generation = m_generation;
    syncSource(*source);
  }

  // Once the last location is gone, the source's pipes ramp to silence but stay in the list for
  // reuse. Unknown ids are ignored.
  void ModulePanner::clearSourceLocation(const QByteArray& moduleId, const QByteArray& locationId)
  {
    for (auto& source : m_sources)
    {
      if (source.id != moduleId)
        continue;
      auto it = source.locations.find(locationId);
      if (it == source.locations.end())
        return;
      {
        Torvik::Guard guard(m_mutex);
        source.locations.erase(it);
      }
      source.generation = m_generation;
      syncSource(source);
      return;
    }
  }

  int ModulePanner::locationToChannel(Geomi::Vector2T<float> p) const
  {
    if (mode() != ModeRadial)
    {
      if (m_rectangles.value().empty())
        return 0;
      const SoundRectangle* best = nullptr;
      float bestDistance = 0;
      for (const SoundRectangle* r : m_rectangles.value())
      {
        const float x0 = float(r->location().x), w = float(r->size().x);
        const float y0 = float(r->location().y), h = float(r->size().y);
        // Zero inside the rectangle's span, otherwise the distance to the nearer edge. The larger
        // of the two axes counts: (2000, 1200) against 1920 x 1080 at the origin gives max(80,
        // 120) = 120. On a tie the earlier rectangle stays.
        const float dx = p.x < x0 ? x0 - p.x : (p.x > x0 + w ? p.x - (x0 + w) : 0);
        const float dy = p.y < y0 ? y0 - p.y : (p.y > y0 + h ? p.y - (y0 + h) : 0);
        const float d = std::max(dx, dy);
        if (!best || d < bestDistance)
        {
          best = r;
          bestDistance = d;
        }
      }
      const float x0 = float(best->location().x);
      // The rectangle's middle belongs to the right channel: for x from 0 to 1920, 959 gives left
      // and 960 gives right.
      return p.x < (x0 + (x0 + float(best->size().x))) / 2 ? best->leftChannel() : best->rightChannel();
    }
    int bestIndex = 0;
    float bestDistance = 0;
    bool any = false;
    const auto& speakers = m_speakers.value();
    for (size_t i = 0; i < speakers.size(); ++i)
    {
      if (!speakers[i])
        continue;
      const Geomi::Vector2T<float> s = speakers[i]->location();
      const float d = std::hypot(p.x - s.x, p.y - s.y);
      if (!any || d < bestDistance)
      {
        bestIndex = int(i);
        bestDistance = d;
        any = true;
      }
    }
    // The index counts null entries too, so it matches the output channel that `computeGainRadial`
    // uses for that speaker; it is 0 when there are no speakers.
    return bestIndex;
  }

  void ModulePanner::eventProcess(const QByteArray& address, Torvik::BinaryData& data)
  {
    audioLog(Torvik::Trace::DEBUG, "ModulePanner::control # %s", address.constData());
    if (address == "fullhdstereo")
    {
      makeFullHDStereo();
      return;
    }
    if (address == "setsourcelocation")
    {
      QByteArray moduleId;
      QByteArray locationId;
      // The message carries module id, location id, position and gain, in that order. Position and
      // gain must both be read before anything is applied, so a message cut short there moves
      // nothing.
      data.readString(moduleId);
      data.readString(locationId);
      bool locationOk = false;
      bool gainOk = false;
      const auto location = data.readVector2Float32(&locationOk);
      const float gain = data.readFloat32(&gainOk);
      if (!locationOk || !gainOk)
      {
        audioLog(Torvik::Trace::ERROR, "ModulePanner::control # %s # Could not read source location",
                 moduleId.constData());
        return;
      }
      setSourceLocation(moduleId, locationId, location, gain);
      return;
    }
    if (address == "clearsourcelocation")
    {
      QByteArray moduleId;
      QByteArray locationId;
      data.readString(moduleId);
      if (!data.readString(locationId))
      {
        audioLog(Torvik::Trace::ERROR, "ModulePanner::control # %s # Could not parse command clearsourcelocation",
                 moduleId.constData());
        return;
      }
      clearSourceLocation(moduleId, locationId);
      return;
    }
    audioLog(Torvik::Trace::ERROR, "ModulePanner::control # Unknown command %s", address.constData());
  }
}
