#include <Auvren/ModulePanner.hpp>

#include "AudioLogPrivate.hpp"

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>

#include <Torvik/BinaryData.hpp>
#include <Torvik/Guard.hpp>

#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>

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
      void add(float x, float value)
      {
        const bool back = m_count > 0 && x < m_points[m_count - 1].x;
        m_points[m_count++] = {x, value};
        if (back)
          std::sort(m_points, m_points + m_count, [](const KeyPoint& a, const KeyPoint& b) {
            return a.x < b.x || (a.x == b.x && a.value < b.value);
          });
      }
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
        const float t = (q - a.x) / (b.x - a.x);
        return (1 - t) * a.value + t * b.value;
      }

    private:
      KeyPoint m_points[4];
      int m_count = 0;
    };
  }

  SoundRectangle::SoundRectangle(Geomi::Vector2T<int> location, Geomi::Vector2T<int> size, float stereoPan,
                                 int fadeWidth, int leftChannel, int rightChannel)
    : m_location(location), m_size(size), m_stereoPan(stereoPan), m_fade(fadeWidth), m_left(leftChannel),
      m_right(rightChannel)
  {}

  ModulePanner::ModulePanner(Mode mode) : m_mode(mode)
  {
    setName("pan2d");
  }

  ModulePanner::~ModulePanner() = default;

  void ModulePanner::addSoundRectangle(std::unique_ptr<SoundRectangle> rectangle)
  {
    m_rectangles.push_back(std::move(rectangle));
    updateChannelCount();
  }

  void ModulePanner::addLoudSpeaker(Geomi::Vector2T<float> location)
  {
    m_speakers.push_back(location);
    updateChannelCount();
  }

  void ModulePanner::makeFullHDStereo()
  {
    m_speakers.clear();
    m_speakers.push_back({0, 540});
    m_speakers.push_back({1920, 540});
    m_maxRadius = 1200;
    ++m_generation;
    updateChannelCount();
  }

  void ModulePanner::setCaptureRadius(float radius)
  {
    m_maxRadius = radius;
    ++m_generation;
  }

  namespace
  {
    /// Two numbers separated by blanks or a comma; false unless both read.
    bool readPair(const QString& text, float& x, float& y)
    {
      const QStringList parts = QString(text).replace(QLatin1Char(','), QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (parts.size() != 2)
        return false;
      bool okX = false;
      bool okY = false;
      x = parts[0].toFloat(&okX);
      y = parts[1].toFloat(&okY);
      return okX && okY;
    }
  }

  bool ModulePanner::deserialize(const Attrix::ArchiveElement& element)
  {
    if (element.isNull())
      return false;
    m_rectangles.clear();
    m_speakers.clear();
    bool ok = true;
    for (auto it = element.children(); it; ++it) {
      const Attrix::ArchiveElement child = *it;
      const QString name = child.name();
      if (name == QLatin1String("max-radius")) {
        bool read = false;
        const float radius = child.get().trimmed().toFloat(&read);
        if (read)
          m_maxRadius = radius;
        ok = ok && read;
      } else if (name == QLatin1String("mode")) {
        bool read = false;
        const int mode = child.get().trimmed().toInt(&read);
        if (read)
          m_mode = Mode(mode);
        ok = ok && read;
      } else if (name == QLatin1String("speakers")) {
        for (auto speaker = child.children(); speaker; ++speaker) {
          // An unset location lies far away, not at the origin.
          Geomi::Vector2T<float> location{1111111, 0};
          for (auto field = (*speaker).children(); field; ++field)
            if ((*field).name() == QLatin1String("location"))
              ok = readPair((*field).get(), location.x, location.y) && ok;
          m_speakers.push_back(location);
        }
      } else if (name == QLatin1String("rectangles")) {
        for (auto rect = child.children(); rect; ++rect) {
          auto r = std::make_unique<SoundRectangle>();
          for (auto field = (*rect).children(); field; ++field) {
            const QString key = (*field).name();
            const QString text = (*field).get().trimmed();
            float x = 0, y = 0;
            if (key == QLatin1String("location") && readPair(text, x, y))
              r->setLocation({int(x), int(y)});
            else if (key == QLatin1String("size") && readPair(text, x, y))
              r->setSize({int(x), int(y)});
            else if (key == QLatin1String("stereo-pan"))
              r->setStereoPan(text.toFloat());
            else if (key == QLatin1String("fade-width"))
              r->setFadeWidth(text.toInt());
            else if (key == QLatin1String("left-channel"))
              r->setChannels(text.toInt(), r->rightChannel());
            else if (key == QLatin1String("right-channel"))
              r->setChannels(r->leftChannel(), text.toInt());
          }
          m_rectangles.push_back(std::move(r));
        }
      }
    }
    ++m_generation;
    updateChannelCount();
    return ok;
  }

  std::vector<ModulePanner::Source> ModulePanner::sources() const
  {
    Torvik::Guard guard(m_mutex);
    return m_sources;
  }

  void ModulePanner::updateChannelCount()
  {
    switch (m_mode) {
    case ModeRadial:
      m_channels = int(m_speakers.size());
      return;
    case ModeRectangles:
    case ModeStereoRectangles:
      m_channels = 0;
      for (const auto& r : m_rectangles)
        m_channels = std::max(m_channels, std::max(r->leftChannel(), r->rightChannel()) + 1);
      return;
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
    source.firstInput = m_sources.empty() ? 0 : m_sources.back().firstInput + int(m_sources.back().channels);
    // Room for one pipe per pair, so that placing the source does not grow the list.
    source.pipes.reserve(size_t(channels) * size_t(std::max(m_channels, 1)));
    Torvik::Guard guard(m_mutex);
    m_sources.push_back(std::move(source));
  }

  void ModulePanner::removeSource(const QByteArray& id)
  {
    Torvik::Guard guard(m_mutex);
    for (size_t i = 0; i < m_sources.size(); ++i) {
      if (m_sources[i].id != id)
        continue;
      const int removed = int(m_sources[i].channels);
      m_sources.erase(m_sources.begin() + long(i));
      audioLog(Torvik::Trace::DEBUG, "ModulePanner::removeSource # Removed source %s, now %lu", id.constData(),
               (unsigned long)m_sources.size());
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
    for (int c = 0; c < m_channels; ++c)
      std::fill(out[c], out[c] + frames, 0.0f);
    for (auto& source : m_sources) {
      for (auto& pipe : source.pipes) {
        if (pipe.remaining == 0 && pipe.gain < 0.0001f)
          continue;
        if (int(pipe.outputChannel) >= m_channels || !in)
          continue;
        const float* input = in[source.firstInput + int(pipe.sourceChannel)];
        if (!input)
          continue;
        float* output = out[pipe.outputChannel];
        int t = 0;
        for (; t < frames && pipe.remaining > 0; ++t) {
          output[t] += pipe.gain * input[t];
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
    if (i >= m_speakers.size())
      return 0;
    const auto& s = m_speakers[i];
    const float d = std::hypot(p.x - s.x, p.y - s.y);
    return std::min(1.0f, 2.0f * (1.0f - d / m_maxRadius));
  }

  float ModulePanner::computeGainRectangle(unsigned j, unsigned i, unsigned c, Geomi::Vector2T<float> p) const
  {
    float result = 0;
    for (const auto& r : m_rectangles) {
      const unsigned left = unsigned(r->leftChannel());
      const unsigned right = unsigned(r->rightChannel());
      bool counts = false;
      if (m_mode == ModeRectangles)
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
      if (left == right) {
        horizontal.add(0, 1);
        horizontal.add(w, 1);
      } else if (i == left) {
        horizontal.add(0, 1);
        horizontal.add(w, 1 - s);
      } else {
        horizontal.add(0, 1 - s);
        horizontal.add(w, 1);
      }
      horizontal.add(w + f, 0);
      const float gain = horizontal.at(p.x - float(r->location().x)) * vertical.at(p.y - float(r->location().y));
      result = std::max(result, gain);
    }
    return result;
  }

  float ModulePanner::computeGain(unsigned j, unsigned i, unsigned c, Geomi::Vector2T<float> location) const
  {
    switch (m_mode) {
    case ModeRadial:
      return computeGainRadial(i, location);
    case ModeRectangles:
    case ModeStereoRectangles:
      return computeGainRectangle(j, i, c, location);
    case ModePassthrough:
      return j == i ? 1.0f : 0.0f;
    }
    return 0;
  }

  void ModulePanner::syncSource(Source& source)
  {
    auto ramp = [](Pipe& pipe, float target) {
      pipe.target = target;
      pipe.step = float((double(target) - double(pipe.gain)) / RampSamples);
      pipe.remaining = RampSamples;
    };
    for (unsigned i = 0; i < unsigned(m_channels); ++i) {
      for (unsigned j = 0; j < source.channels; ++j) {
        float a = 0;
        for (const auto& [id, entry] : source.locations)
          a = std::max(a, computeGain(j, i, source.channels, entry.first) * entry.second);
        if (a <= 1e-7f) {
          for (auto& pipe : source.pipes) {
            if (pipe.sourceChannel == j && pipe.outputChannel == i && pipe.target >= 0.0001f) {
              ramp(pipe, 0);
              audioLog(Torvik::Trace::DEBUG, "ModulePanner::syncSource # Silencing %u", i);
            }
          }
          continue;
        }
        bool matched = false;
        for (size_t k = 0; k < source.pipes.size() && !matched; ++k) {
          Pipe& pipe = source.pipes[k];
          if (pipe.sourceChannel == j && pipe.outputChannel == i) {
            audioLog(Torvik::Trace::DEBUG, "ModulePanner::syncSource # Adjusting %u", unsigned(k));
            ramp(pipe, a);
            matched = true;
          }
        }
        if (matched)
          continue;
        size_t k = 0;
        while (k < source.pipes.size() && !(source.pipes[k].remaining == 0 && source.pipes[k].gain < 0.0001f))
          ++k;
        if (k == source.pipes.size()) {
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
    if (!source) {
      audioLog(Torvik::Trace::ERROR, "ModulePanner::setSourceLocation # module id \"%s\" is not known",
               moduleId.constData());
      return;
    }
    auto it = source->locations.find(locationId);
    constexpr float epsilon = 1.0f / 8388608.0f;
    if (it != source->locations.end() && source->generation == m_generation
        && std::fabs(it->second.first.x - location.x) <= epsilon && std::fabs(it->second.first.y - location.y) <= epsilon
        && it->second.second == gain)
      return;
    {
      Torvik::Guard guard(m_mutex);
      source->locations[locationId] = {location, gain};
    }
    source->generation = m_generation;
    syncSource(*source);
  }

  void ModulePanner::clearSourceLocation(const QByteArray& moduleId, const QByteArray& locationId)
  {
    for (auto& source : m_sources) {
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
    if (m_mode != ModeRadial) {
      if (m_rectangles.empty())
        return 0;
      const SoundRectangle* best = nullptr;
      float bestDistance = 0;
      for (const auto& r : m_rectangles) {
        const float x0 = float(r->location().x), w = float(r->size().x);
        const float y0 = float(r->location().y), h = float(r->size().y);
        const float dx = p.x < x0 ? x0 - p.x : (p.x > x0 + w ? p.x - (x0 + w) : 0);
        const float dy = p.y < y0 ? y0 - p.y : (p.y > y0 + h ? p.y - (y0 + h) : 0);
        const float d = std::max(dx, dy);
        if (!best || d < bestDistance) {
          best = r.get();
          bestDistance = d;
        }
      }
      const float x0 = float(best->location().x);
      return p.x < (x0 + (x0 + float(best->size().x))) / 2 ? best->leftChannel() : best->rightChannel();
    }
    int bestIndex = 0;
    float bestDistance = 0;
    bool any = false;
    for (size_t i = 0; i < m_speakers.size(); ++i) {
      const float d = std::hypot(p.x - m_speakers[i].x, p.y - m_speakers[i].y);
      if (!any || d < bestDistance) {
        bestIndex = int(i);
        bestDistance = d;
        any = true;
      }
    }
    return bestIndex;
  }

  void ModulePanner::eventProcess(const QByteArray& address, Torvik::BinaryData& data)
  {
    audioLog(Torvik::Trace::DEBUG, "ModulePanner::control # %s", address.constData());
    if (address == "fullhdstereo") {
      makeFullHDStereo();
      return;
    }
    if (address == "setsourcelocation") {
      QByteArray moduleId;
      QByteArray locationId;
      data.readString(moduleId);
      data.readString(locationId);
      bool locationOk = false;
      bool gainOk = false;
      const auto location = data.readVector2Float32(&locationOk);
      const float gain = data.readFloat32(&gainOk);
      if (!locationOk || !gainOk) {
        audioLog(Torvik::Trace::ERROR, "ModulePanner::control # %s # Could not read source location",
                 moduleId.constData());
        return;
      }
      setSourceLocation(moduleId, locationId, location, gain);
      return;
    }
    if (address == "clearsourcelocation") {
      QByteArray moduleId;
      QByteArray locationId;
      data.readString(moduleId);
      if (!data.readString(locationId)) {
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
