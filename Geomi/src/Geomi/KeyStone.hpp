#pragma once

#include <Geomi/LensCorrection.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <string_view>
#include <vector>

namespace Geomi
{
  /// Maps the image of a camera looking at a display surface onto display
  /// pixels. The four marked corners (camera pixels) map to the unit-square
  /// corners (0, 0), (1, 0), (1, 1), (0, 1) in that order; the camera's lens
  /// distortion is corrected first. Per camera row the limits give the run of
  /// pixels that fall inside the marked area.
  ///
  /// Every setter that changes corners, lens, camera or display geometry runs
  /// the recalculations at once; generation() counts them.
  class KeyStone
  {
  public:
    /// Corners (0, 0), (639, 0), (639, 479), (0, 479) of a 640 by 480 camera,
    /// a 1920 by 1080 display at (0, 0).
    KeyStone();
    KeyStone(const KeyStone&) = default;
    KeyStone& operator=(const KeyStone&) = default;
    virtual ~KeyStone();

    /// Reads eight numbers x0 y0 x1 y1 x2 y2 x3 y3 separated by white space
    /// (a missing or unreadable number reads as 0), then as the other overload.
    void setVertices(std::string_view text, int camW, int camH, int dpyW, int dpyH, int dpyX, int dpyY);
    /// Marks the four corners (each coordinate clamped to the last camera
    /// column or row) and stores camera and display geometry.
    void setVertices(const Vector2f* corners, int camW, int camH, int dpyW, int dpyH, int dpyX, int dpyY);
    void setOutputGeometry(unsigned w, unsigned h, int x, int y);
    /// Moves the marked corner closest to p onto p.
    void moveCorner(const Vector2f& p);
    /// Swaps marked corners 0 and 1, 2 and 3.
    void flipHorizontal();
    /// Swaps marked corners 0 and 3, 1 and 2.
    void flipVertical();
    /// n quarter turns: the corners move one place and the display size is
    /// swapped per step. Limits and display centre are not refreshed.
    void rotate(int n);
    void setLensParam(int index, float value);
    void setOutputExtension(const Matrix3f& m);
    /// Margins in camera pixels for the right, left, top and bottom edge.
    void setExtraBorders(const Vector4f& borders);
    /// Adds delta to border index (0..3), clamped to [0, 100]; nothing is
    /// recalculated.
    void addExtra(int index, float delta);
    /// Display-pixel offset (x, y) at the display centre, fading to zero over
    /// the radius z.
    void setCenterShift(const Vector3f& shift);
    void setUseCenterShift(bool use);
    /// Overwrites one lens-corrected unit-less vertex until the next
    /// recalculation.
    void setVertex(int index, float x, float y);
    /// Adds an output correction so that what is shown at measured[k] is shown
    /// at target[k] afterwards (display pixels, four points each). With a
    /// centre point, the centre shift is calibrated too. Prints its results to
    /// standard output.
    void calibrateOutput(const Vector2f* target, const Vector2f* measured, const Vector2f* center = nullptr);

    void calculateMatrix();
    void updateLimits();
    void updated() { ++m_generation; }

    /// Camera pixel to display pixel, with lens and centre-shift correction.
    Vector2f project(const Vector2f& p) const;
    /// Camera pixel to unit-square coordinates, with lens correction.
    Vector2f project01(const Vector2f& p) const;
    /// Display pixel back to a lens-corrected camera pixel.
    Vector2f projectInverse(const Vector2f& q) const;
    /// The projective map of the unit square onto the quadrilateral p[0..3].
    static Matrix3f projectionMatrix(const Vector2f* p);

    /// Index of the marked corner nearest to p; the lower index wins a tie.
    int closestCorner(const Vector2f& p) const;
    void getCornerOrdering(int* order) const;
    Vector2f topLeft() const;
    Vector2f topRight() const;
    Vector2f bottomRight() const;
    Vector2f bottomLeft() const;
    /// Marked corner index (0..3, clamped).
    Vector2f original(int index) const;
    Vector2f originalCenter() const;
    /// The lens-corrected corners divided by the camera size.
    Vector2f vertex(int index) const;

    const LensCorrection& lensCorrection() const { return m_lens; }
    LensCorrection& lensCorrection() { return m_lens; }
    const std::vector<Vector2i>& limits() const { return m_limits; }
    const std::vector<Vector2i>& extraLimits() const { return m_extraLimits; }
    Vector4f extraBorders() const;
    int containedPixelCount() const { return m_containedPixelCount; }
    int generation() const { return m_generation; }
    const Rectf& boundsROI() const { return m_boundsROI; }
    const Matrix3f& outputExtension() const { return m_outputExtension; }
    const Matrix3f& cameraToUnit() const { return m_cameraToUnit; }
    const Matrix3f& cameraToDisplay() const { return m_cameraToDisplay; }
    Vector3f centerShift() const { return Vector3f(m_shiftOffset.x, m_shiftOffset.y, m_shiftSpan); }
    bool useCenterShift() const { return m_useCenterShift; }
    Rectf outputBounds() const;
    Vector2i dpySize() const { return Vector2i(m_displayWidth, m_displayHeight); }
    Vector2i dpyOffset() const { return Vector2i(m_displayX, m_displayY); }
    int dpyWidth() const { return m_displayWidth; }
    int dpyHeight() const { return m_displayHeight; }
    int dpyX() const { return m_displayX; }
    int dpyY() const { return m_displayY; }
    Vector2f displayCenter() const { return m_displayCenter; }

  private:
    /// Fills rows with the first inside column and run length per camera row
    /// for the unit-square bounds [lo, hi]; returns the inside pixels visited.
    int scanRows(std::vector<Vector2i>& rows, const Vector2f& lo, const Vector2f& hi);
    Matrix3f displayMatrix() const;
    void refreshDisplayCenter();
    void recalculate();
    Vector2f markedAt(const Vector2f& cameraCorner) const;

    LensCorrection m_lens;
    Vector2f m_vertices[4];
    Vector2f m_markedCorners[4];
    Matrix3f m_cameraToUnit;
    Matrix3f m_cameraToDisplay;
    Matrix3f m_outputExtension;
    Vector2f m_shiftOffset{0.0f, 0.0f};
    float m_shiftSpan = 10.0f;
    bool m_useCenterShift = true;
    int m_cameraWidth = 640;
    int m_cameraHeight = 480;
    int m_displayWidth = 1920;
    int m_displayHeight = 1080;
    Vector2f m_displayCenter{960.0f, 540.0f};
    int m_displayX = 0;
    int m_displayY = 0;
    /// Right, left, top, bottom.
    float m_extraBorders[4]{0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<Vector2i> m_limits;
    std::vector<Vector2i> m_extraLimits;
    int m_containedPixelCount = 307200;
    int m_generation = 0;
    Rectf m_boundsROI;
  };
}
