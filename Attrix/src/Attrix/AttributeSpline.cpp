// Attrix/AttributeSpline.cpp - control points, Bezier handles, evaluation and
// the text and archive forms of spline attributes.
#include <Attrix/AttributeSpline.hpp>

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/NumberText.hpp>

#include <QtCore/QString>

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <utility>

namespace Attrix
{
  namespace
  {
    /// A point's x or y within 1/256 of an edge needs no edge point.
    constexpr float edgeTolerance = 1.0f / 256.0f;

    float cubic(float p0, float p1, float p2, float p3, float t)
    {
      const float u = 1.0f - t;
      return u * u * u * p0 + 3.0f * u * u * t * p1 + 3.0f * u * t * t * p2 + t * t * t * p3;
    }

    float cubicDerivative(float p0, float p1, float p2, float p3, float t)
    {
      const float u = 1.0f - t;
      return 3.0f * u * u * (p1 - p0) + 6.0f * u * t * (p2 - p1) + 3.0f * t * t * (p3 - p2);
    }

    /// min(ratio, 1), with a ratio that is not a number counting as 1.
    float limitedRatio(float ratio) { return std::isnan(ratio) ? 1.0f : std::min(ratio, 1.0f); }
  }

  AttributeSpline::AttributeSpline() = default;

  AttributeSpline::AttributeSpline(Node* host, const QByteArray& name) : Attribute(host, name) {}

  AttributeSpline::AttributeSpline(AttributeSpline&& other)
    : Attribute(std::move(other)),
      m_points(std::move(other.m_points)),
      m_intermediatePoints(std::move(other.m_intermediatePoints)),
      m_defaultPoints(std::move(other.m_defaultPoints)),
      m_lastPoints(std::move(other.m_lastPoints)),
      m_changed(other.m_changed)
  {
  }

  AttributeSpline& AttributeSpline::operator=(AttributeSpline&& other)
  {
    if (this == &other)
      return *this;
    Attribute::operator=(std::move(other));
    m_points = std::move(other.m_points);
    m_intermediatePoints = std::move(other.m_intermediatePoints);
    m_defaultPoints = std::move(other.m_defaultPoints);
    m_lastPoints = std::move(other.m_lastPoints);
    m_changed = other.m_changed;
    return *this;
  }

  AttributeSpline::~AttributeSpline() = default;

  bool AttributeSpline::fuzzyEqual(float a, float b)
  {
    return std::min(std::fabs(a), std::fabs(b)) >= 100000.0f * std::fabs(a - b);
  }

  bool AttributeSpline::differ(const Points& a, const Points& b)
  {
    if (a.size() != b.size())
      return true;
    for (size_t i = 0; i < a.size(); ++i)
      if (!fuzzyEqual(a[i].x, b[i].x) || !fuzzyEqual(a[i].y, b[i].y))
        return true;
    return false;
  }

  void AttributeSpline::update(bool force)
  {
    const size_t n = m_points.size();
    m_intermediatePoints.resize(2 * n);
    if (n >= 1)
    {
      m_intermediatePoints[0] = m_intermediatePoints[1] = m_points.front();
      m_intermediatePoints[2 * n - 2] = m_intermediatePoints[2 * n - 1] = m_points.back();
    }
    for (size_t j = 1; j < n; ++j)
    {
      const Geomi::Vector2f prev = m_points[j - 1];
      const Geomi::Vector2f cur = m_points[j];
      const Geomi::Vector2f next = j + 1 < n ? m_points[j + 1] : cur;
      const float t = (next.x - prev.x) * 0.25f;
      const float s = (next.y - prev.y) * 0.25f;
      const float b = limitedRatio((cur.x - prev.x) * 0.5f / t);
      const float a = limitedRatio((next.x - cur.x) * 0.5f / t);
      Geomi::Vector2f& entering = m_intermediatePoints[2 * j];
      Geomi::Vector2f& leaving = m_intermediatePoints[2 * j + 1];
      entering = Geomi::Vector2f(cur.x - b * t, cur.y - b * s);
      leaving = Geomi::Vector2f(cur.x + a * t, cur.y + a * s);
      // Keep the handles' x in order so that every segment stays a function of x.
      const float previousLeaving = m_intermediatePoints[2 * j - 1].x;
      if (previousLeaving > entering.x)
        entering.x = previousLeaving;
      if (entering.x > leaving.x)
        leaving.x = entering.x;
    }
    m_changed = differ(m_points, m_defaultPoints);
    const bool notify = force || differ(m_points, m_lastPoints);
    m_lastPoints = m_points;
    if (notify)
      emitChange();
  }

  int AttributeSpline::insert(float x, float y)
  {
    // After the last point whose x is not greater than x.
    auto it = std::upper_bound(m_points.begin(), m_points.end(), x,
                               [](float value, const Geomi::Vector2f& p) { return value < p.x; });
    const int index = int(it - m_points.begin());
    m_points.insert(it, Geomi::Vector2f(x, y));
    update(true);
    return index;
  }

  void AttributeSpline::removeControlPoint(int index)
  {
    m_points.erase(m_points.begin() + index);
    update(true);
  }

  void AttributeSpline::clear()
  {
    m_points.clear();
    m_intermediatePoints.clear();
    update(true);
  }

  void AttributeSpline::setPoints(const Points& points)
  {
    m_points = points;
    update(false);
  }

  int AttributeSpline::nearestControlPoint(float x, Geomi::Vector2f& point) const
  {
    if (m_points.empty())
      return -1;
    int index = 0;
    if (m_points.size() > 1)
    {
      auto it = std::find_if(m_points.begin(), m_points.end(), [x](const Geomi::Vector2f& p) { return p.x > x; });
      if (it == m_points.end())
      {
        index = int(m_points.size()) - 1;
      }
      else if (it != m_points.begin())
      {
        const float following = it->x - x;
        const float before = x - (it - 1)->x;
        index = int(it - m_points.begin());
        if (following > before)
          --index;
      }
    }
    point = m_points[size_t(index)];
    return index;
  }

  void AttributeSpline::fixEdges()
  {
    if (m_points.empty())
    {
      insert(0.0f, 0.0f);
      insert(1.0f, 1.0f);
      return;
    }
    Geomi::Vector2f nearest;
    nearestControlPoint(0.0f, nearest);
    if (nearest.x != 0.0f && !(std::fabs(nearest.x) <= edgeTolerance))
      insert(0.0f, 0.0f);
    nearestControlPoint(1.0f, nearest);
    if (nearest.x != 1.0f && !(std::fabs(nearest.x - 1.0f) <= edgeTolerance))
      insert(1.0f, 1.0f);
  }

  void AttributeSpline::changeUniform(float delta)
  {
    for (Geomi::Vector2f& p : m_points)
      p.y += delta;
    for (Geomi::Vector2f& p : m_intermediatePoints)
      p.y += delta;
    update(delta == 0.0f);
  }

  bool AttributeSpline::isIdentity() const
  {
    return std::all_of(m_points.begin(), m_points.end(), [](const Geomi::Vector2f& p) { return fuzzyEqual(p.x, p.y); });
  }

  float AttributeSpline::value(float x) const
  {
    if (m_points.size() < 2)
      return x;
    auto it = std::find_if(m_points.begin(), m_points.end(), [x](const Geomi::Vector2f& p) { return p.x > x; });
    if (it == m_points.end())
      return m_points.back().y;
    if (it == m_points.begin())
      return m_points.front().y;
    const size_t k = size_t(it - m_points.begin());
    const Geomi::Vector2f& p0 = m_points[k - 1];
    const Geomi::Vector2f& p1 = m_intermediatePoints[2 * k - 1];
    const Geomi::Vector2f& p2 = m_intermediatePoints[2 * k];
    const Geomi::Vector2f& p3 = m_points[k];

    float t = 0.5f;
    if (!(p3.x - p0.x < 0.00001f))
    {
      t = (x - p0.x) / (p3.x - p0.x);
      for (int i = 0; i < 10; ++i)
      {
        const float err = x - cubic(p0.x, p1.x, p2.x, p3.x, t);
        if (std::fabs(err) < 0.0001f)
          break;
        const float slope = cubicDerivative(p0.x, p1.x, p2.x, p3.x, t);
        // A flat spot gives no direction to move in; keep the best t so far.
        if (slope == 0.0f)
          break;
        t = std::clamp(t + 0.9f * err / slope, 0.0f, 1.0f);
      }
    }
    return cubic(p0.y, p1.y, p2.y, p3.y, t);
  }

  void AttributeSpline::changed() { emitChange(); }

  QByteArray AttributeSpline::serialize() const
  {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream.precision(3);
    for (const Geomi::Vector2f& p : m_points)
      stream << double(p.x) << ' ' << double(p.y) << ' ';
    return QByteArray::fromStdString(stream.str());
  }

  bool AttributeSpline::deserialize(const QByteArray& text)
  {
    clear();
    std::istringstream stream(std::string(text.constData()));
    stream.imbue(std::locale::classic());
    float x = 0.0f;
    float y = 0.0f;
    while (stream >> x >> y)
      m_points.push_back(Geomi::Vector2f(x, y));
    fixEdges();
    update(false);
    return true;
  }

  ArchiveElement AttributeSpline::serialize(Archive& archive) const
  {
    ArchiveElement element =
      archive.createElement(name().isEmpty() ? QStringLiteral("AttributeSpline") : QString::fromLatin1(name()));
    if (element.isNull())
      return element;
    for (const Geomi::Vector2f& p : m_points)
    {
      ArchiveElement child = archive.createElement(QStringLiteral("Vector2T"));
      if (child.isNull())
        continue;
      child.set(QString::fromStdString(Torvik::NumberText::general(p.x) + ' ' + Torvik::NumberText::general(p.y)));
      element.add(child);
    }
    return element;
  }

  bool AttributeSpline::deserialize(const ArchiveElement& element)
  {
    clear();
    for (ArchiveIterator it = element.children(); it; ++it)
    {
      std::istringstream stream((*it).get().toStdString());
      stream.imbue(std::locale::classic());
      float x = 0.0f;
      float y = 0.0f;
      if (!(stream >> x))
        x = 0.0f;
      if (!(stream >> y))
        y = 0.0f;
      m_points.push_back(Geomi::Vector2f(x, y));
    }
    update(true);
    return true;
  }

  QByteArray AttributeSpline::type() const { return QByteArrayLiteral("spline"); }

  void AttributeSpline::copyValueFromLayer(Layer from, Layer to)
  {
    if (from == USER && to == DEFAULT)
    {
      setAsDefaults();
      return;
    }
    if (from == DEFAULT && to == USER)
    {
      m_points = m_defaultPoints;
      m_lastPoints = m_defaultPoints;
      update(false);
      changed();
      m_changed = false;
      return;
    }
    Torvik::Trace::error("ColorSpline::copyValuesFromLayer can only copy values from default layer to user layer.");
  }

  bool AttributeSpline::isChanged() const { return m_changed; }

  void AttributeSpline::setAsDefaults()
  {
    m_defaultPoints = m_points;
    m_lastPoints = m_points;
    update(false);
    m_changed = false;
  }
}
