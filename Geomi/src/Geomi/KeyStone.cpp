#include <Geomi/KeyStone.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace Geomi
{
  namespace
  {
    /// Reads up to count white-space separated numbers; a missing or
    /// unreadable one reads as 0. from_chars is locale independent.
    void readNumbers(std::string_view text, float* out, int count)
    {
      std::size_t pos = 0;
      for (int i = 0; i < count; ++i)
      {
        out[i] = 0.0f;
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
          ++pos;
        std::size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
          ++end;
        const char* first = text.data() + pos;
        const char* last = text.data() + end;
        if (first != last && *first == '+')
          ++first;
        float v = 0.0f;
        const auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last)
          out[i] = v;
        pos = end;
      }
    }

    float shiftWeight(float distance, float span)
    {
      return std::cos(distance * std::numbers::pi_v<float> / span) * 0.5f + 0.5f;
    }
  }

  KeyStone::KeyStone() { setVertices("0 0  640 0  640 480  0 480", 640, 480, 1920, 1080, 0, 0); }

  KeyStone::~KeyStone() = default;

  void KeyStone::setVertices(std::string_view text, int camW, int camH, int dpyW, int dpyH, int dpyX, int dpyY)
  {
    float v[8];
    readNumbers(text, v, 8);
    const Vector2f corners[4] = {{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}, {v[6], v[7]}};
    setVertices(corners, camW, camH, dpyW, dpyH, dpyX, dpyY);
  }

  void KeyStone::setVertices(const Vector2f* corners, int camW, int camH, int dpyW, int dpyH, int dpyX, int dpyY)
  {
    m_lens.setCameraResolution(camW, camH);
    for (int k = 0; k < 4; ++k)
      m_markedCorners[k] = Vector2f(std::min(corners[k].x, float(camW - 1)), std::min(corners[k].y, float(camH - 1)));
    m_cameraWidth = camW;
    m_cameraHeight = camH;
    m_displayWidth = dpyW;
    m_displayHeight = dpyH;
    m_displayX = dpyX;
    m_displayY = dpyY;
    refreshDisplayCenter();
    recalculate();
  }

  void KeyStone::setOutputGeometry(unsigned w, unsigned h, int x, int y)
  {
    m_displayWidth = int(w);
    m_displayHeight = int(h);
    m_displayX = x;
    m_displayY = y;
    m_displayCenter = Vector2f(float(w) * 0.5f + float(x), float(h) * 0.5f + float(y));
    recalculate();
  }

  void KeyStone::moveCorner(const Vector2f& p)
  {
    m_markedCorners[closestCorner(p)] = p;
    recalculate();
  }

  void KeyStone::flipHorizontal()
  {
    std::swap(m_markedCorners[0], m_markedCorners[1]);
    std::swap(m_markedCorners[2], m_markedCorners[3]);
    recalculate();
  }

  void KeyStone::flipVertical()
  {
    std::swap(m_markedCorners[0], m_markedCorners[3]);
    std::swap(m_markedCorners[1], m_markedCorners[2]);
    recalculate();
  }

  void KeyStone::rotate(int n)
  {
    for (int i = 0; i < n; ++i)
    {
      std::rotate(m_markedCorners, m_markedCorners + 1, m_markedCorners + 4);
      std::swap(m_displayWidth, m_displayHeight);
      calculateMatrix();
    }
  }

  void KeyStone::setLensParam(int index, float value)
  {
    m_lens.setParam(index, value);
    recalculate();
  }

  void KeyStone::setOutputExtension(const Matrix3f& m)
  {
    m_outputExtension = m;
    calculateMatrix();
  }

  void KeyStone::setExtraBorders(const Vector4f& borders)
  {
    m_extraBorders[0] = borders.x;
    m_extraBorders[1] = borders.y;
    m_extraBorders[2] = borders.z;
    m_extraBorders[3] = borders.w;
    updateLimits();
  }

  void KeyStone::addExtra(int index, float delta)
  {
    if (index < 0 || index > 3)
      return;
    m_extraBorders[index] = std::clamp(m_extraBorders[index] + delta, 0.0f, 100.0f);
  }

  void KeyStone::setCenterShift(const Vector3f& shift)
  {
    m_shiftOffset = Vector2f(shift.x, shift.y);
    m_shiftSpan = shift.z;
  }

  void KeyStone::setUseCenterShift(bool use) { m_useCenterShift = use; }

  void KeyStone::setVertex(int index, float x, float y)
  {
    if (index < 0 || index > 3)
      return;
    m_vertices[index] = Vector2f(x, y);
  }

  void KeyStone::calibrateOutput(const Vector2f* target, const Vector2f* measured, const Vector2f* center)
  {
    const Matrix3f m = displayMatrix() * m_outputExtension;
    const Matrix3f n = m.inverse();
    Vector2f a[4];
    Vector2f b[4];
    for (int k = 0; k < 4; ++k)
    {
      a[k] = n.mapProjective(target[k]);
      b[k] = n.mapProjective(measured[k]);
    }
    Vector2f r;
    if (center)
    {
      const float s = (*center - m_displayCenter).length();
      const Vector2f shifted = *center - m_shiftOffset * shiftWeight(s, m_shiftSpan);
      r = n.mapProjective(shifted);
      std::printf("rcnorm = %f %f dpyc = %f %f\n", double(r.x), double(r.y), double(m_displayCenter.x),
                  double(m_displayCenter.y));
    }
    m_outputExtension = m_outputExtension * projectionMatrix(a) * projectionMatrix(b).inverse();
    calculateMatrix();
    if (center)
    {
      const Vector2f q = m_cameraToUnit.inverse().mapProjective(r);
      const Vector2f p = m_cameraToDisplay.mapProjective(q);
      m_shiftOffset = m_displayCenter - p;
      m_shiftSpan = (target[0] - m_displayCenter).length();
      std::printf("KeyStone::calibrateOutput # pc = [%.2f %.2f] offset = [%.2f %.2f] span = %f\n", double(p.x),
                  double(p.y), double(m_shiftOffset.x), double(m_shiftOffset.y), double(m_shiftSpan));
      std::fflush(stdout);
    }
  }

  void KeyStone::calculateMatrix()
  {
    const Vector2f size{float(m_cameraWidth), float(m_cameraHeight)};
    for (int k = 0; k < 4; ++k)
      m_vertices[k] = m_lens.correct(m_markedCorners[k]) / size;
    const Matrix3f s(1.0f / size.x, 0.0f, 0.0f, 0.0f, 1.0f / size.y, 0.0f, 0.0f, 0.0f, 1.0f);
    m_cameraToUnit = projectionMatrix(m_vertices).inverse() * s;
    m_cameraToDisplay = (displayMatrix() * m_outputExtension) * m_cameraToUnit;
    ++m_generation;
  }

  void KeyStone::updateLimits()
  {
    m_containedPixelCount = scanRows(m_limits, Vector2f(0.0f, 0.0f), Vector2f(1.0f, 1.0f));

    const float camW = float(m_cameraWidth);
    const float camH = float(m_cameraHeight);
    const Vector2f tl = markedAt(Vector2f(0.0f, 0.0f));
    const Vector2f tr = markedAt(Vector2f(camW, 0.0f));
    const Vector2f bl = markedAt(Vector2f(0.0f, camH));
    const Vector2f br = markedAt(Vector2f(camW, camH));
    const float w = ((tr.x - tl.x) + (br.x - bl.x)) / 2.0f;
    const float h = ((bl.y - tl.y) + (br.y - tr.y)) / 2.0f;
    const float e[4] = {m_extraBorders[0] / w, m_extraBorders[1] / w, m_extraBorders[2] / h, m_extraBorders[3] / h};

    const int halfW = m_cameraWidth / 2;
    const int halfH = m_cameraHeight / 2;
    const Vector2f mid[4] = {{camW, float(halfH)}, {0.0f, float(halfH)}, {float(halfW), 0.0f}, {float(halfW), camH}};
    Vector2f mapped[4];
    for (int i = 0; i < 4; ++i)
      mapped[i] = m_cameraToUnit.mapProjective(mid[i]);
    Rectf box(mapped[0], mapped[0]);
    for (const Vector2f& p : mapped)
      box.expand(p);

    Vector2f lo(0.0f, 0.0f);
    Vector2f hi(1.0f, 1.0f);
    for (int i = 0; i < 4; ++i)
    {
      const Vector2f& q = mapped[i];
      if (q.y == box.low.y)
        lo.y -= e[i];
      else if (q.y == box.high.y)
        hi.y += e[i];
      else if (q.x == box.low.x)
        lo.x -= e[i];
      else if (q.x == box.high.x)
        hi.x += e[i];
    }
    scanRows(m_extraLimits, lo, hi);
  }

  int KeyStone::scanRows(std::vector<Vector2i>& rows, const Vector2f& lo, const Vector2f& hi)
  {
    const int height = std::max(m_cameraHeight, 0);
    rows.assign(std::size_t(height), Vector2i(0, 0));
    int count = 0;
    for (int y = 0; y < height; ++y)
    {
      int start = -1;
      int length = 0;
      for (int x = 0; x < m_cameraWidth; ++x)
      {
        const Vector2f q = m_cameraToUnit.mapProjective(m_lens.correct(Vector2f(float(x), float(y))));
        const bool inside = lo.x <= q.x && q.x <= hi.x && lo.y <= q.y && q.y <= hi.y;
        if (!inside)
        {
          // Only the first run of a row counts.
          if (start >= 0)
            break;
          continue;
        }
        ++count;
        if (start < 0)
          start = x;
        ++length;
      }
      if (start >= 0)
        rows[std::size_t(y)] = Vector2i(start, length);
    }

    // The box starts as the one point (0, 0), as readers of the limits expect.
    m_boundsROI = Rectf(0.0f, 0.0f, 0.0f, 0.0f);
    for (int y = 0; y < int(m_limits.size()); ++y)
    {
      const Vector2i& run = m_limits[std::size_t(y)];
      if (run.y == 0)
        continue;
      m_boundsROI.expand(Vector2f(float(run.x), float(y)));
      m_boundsROI.expand(Vector2f(float(run.x + run.y), float(y)));
    }
    ++m_generation;
    return count;
  }

  Vector2f KeyStone::project(const Vector2f& p) const
  {
    Vector2f q = m_cameraToDisplay.mapProjective(m_lens.correct(p));
    if (m_useCenterShift)
    {
      const float s = (q - m_displayCenter).length();
      if (s < m_shiftSpan)
        q += m_shiftOffset * shiftWeight(s, m_shiftSpan);
    }
    return q;
  }

  Vector2f KeyStone::project01(const Vector2f& p) const { return m_cameraToUnit.mapProjective(m_lens.correct(p)); }

  Vector2f KeyStone::projectInverse(const Vector2f& q) const { return m_cameraToDisplay.inverse().mapProjective(q); }

  Matrix3f KeyStone::projectionMatrix(const Vector2f* p)
  {
    return Matrix3f::makeProjectionMatrix({p[0], p[1], p[2], p[3]});
  }

  int KeyStone::closestCorner(const Vector2f& p) const
  {
    int best = 0;
    float bestDistance = (m_markedCorners[0] - p).lengthSqr();
    for (int k = 1; k < 4; ++k)
    {
      const float d = (m_markedCorners[k] - p).lengthSqr();
      if (d < bestDistance)
      {
        best = k;
        bestDistance = d;
      }
    }
    return best;
  }

  void KeyStone::getCornerOrdering(int* order) const
  {
    const float w = float(m_cameraWidth);
    const float h = float(m_cameraHeight);
    order[0] = closestCorner(Vector2f(0.0f, 0.0f));
    order[1] = closestCorner(Vector2f(w, 0.0f));
    order[2] = closestCorner(Vector2f(w, h));
    order[3] = closestCorner(Vector2f(0.0f, h));
  }

  Vector2f KeyStone::topLeft() const { return markedAt(Vector2f(0.0f, 0.0f)); }
  Vector2f KeyStone::topRight() const { return markedAt(Vector2f(float(m_cameraWidth), 0.0f)); }
  Vector2f KeyStone::bottomRight() const { return markedAt(Vector2f(float(m_cameraWidth), float(m_cameraHeight))); }
  Vector2f KeyStone::bottomLeft() const { return markedAt(Vector2f(0.0f, float(m_cameraHeight))); }

  Vector2f KeyStone::original(int index) const { return m_markedCorners[std::clamp(index, 0, 3)]; }

  Vector2f KeyStone::originalCenter() const
  {
    return (m_markedCorners[0] + m_markedCorners[1] + m_markedCorners[2] + m_markedCorners[3]) * 0.25f;
  }

  Vector2f KeyStone::vertex(int index) const { return m_vertices[std::clamp(index, 0, 3)]; }

  Vector4f KeyStone::extraBorders() const
  {
    return Vector4f(m_extraBorders[0], m_extraBorders[1], m_extraBorders[2], m_extraBorders[3]);
  }

  Rectf KeyStone::outputBounds() const
  {
    return Rectf(float(m_displayX), float(m_displayY), float(m_displayX + m_displayWidth),
                 float(m_displayY + m_displayHeight));
  }

  Matrix3f KeyStone::displayMatrix() const
  {
    return Matrix3f(float(m_displayWidth), 0.0f, float(m_displayX), 0.0f, float(m_displayHeight), float(m_displayY),
                    0.0f, 0.0f, 1.0f);
  }

  void KeyStone::refreshDisplayCenter()
  {
    m_displayCenter =
      Vector2f(float(m_displayWidth) * 0.5f + float(m_displayX), float(m_displayHeight) * 0.5f + float(m_displayY));
  }

  void KeyStone::recalculate()
  {
    calculateMatrix();
    updateLimits();
  }

  Vector2f KeyStone::markedAt(const Vector2f& cameraCorner) const
  {
    return m_markedCorners[closestCorner(cameraCorner)];
  }
}
