// Glimra/render/RenderStates.hpp - the small values that describe fixed-function GL
// state: blending, the depth and stencil tests, face culling, the front-face
// winding, clear masks and primitive types.
//
// Every enumeration carries the numbers of the matching OpenGL constants, so
// the driver hands them to GL unchanged and no translation table exists. The
// values are kept together in one header because each is a handful of fields
// that the render context and the driver always use as a set.
#pragma once

#include <Geomi/RangeT.hpp>

#include <cstdint>

namespace Glimra
{
  /// The faces a stencil rule or the culling applies to.
  enum Face : uint32_t
  {
    FACE_FRONT = 0x404,
    FACE_BACK = 0x405,
    FACE_FRONT_AND_BACK = 0x408,
  };

  /// Which winding of a triangle counts as its front.
  enum FaceWinding : uint32_t
  {
    FACEWINDING_CW = 0x900,
    FACEWINDING_CCW = 0x901,
  };

  /// Bits of the buffers a clear or blit touches; the driver turns them into
  /// the GL buffer bits.
  enum ClearMask : uint32_t
  {
    CLEARMASK_COLOR = 1,
    CLEARMASK_DEPTH = 2,
    CLEARMASK_STENCIL = 4,
    CLEARMASK_COLOR_DEPTH = 3,
    CLEARMASK_ALL = 7,
  };

  /// The primitive a draw call makes of its vertices.
  enum PrimitiveType : uint32_t
  {
    PRIMITIVE_POINT = 0,
    PRIMITIVE_LINE = 1,
    PRIMITIVE_LINE_LOOP = 2,
    PRIMITIVE_LINE_STRIP = 3,
    PRIMITIVE_TRIANGLE = 4,
    PRIMITIVE_TRIANGLE_STRIP = 5,
    PRIMITIVE_TRIANGLE_FAN = 6,
  };

  /// How a fragment's colour is combined with the frame buffer's. The
  /// default blends premultiplied colours source-over.
  class BlendMode
  {
  public:
    enum Equation : uint32_t
    {
      EQUATION_ADD = 0x8006,
      EQUATION_MIN = 0x8007,
      EQUATION_MAX = 0x8008,
      EQUATION_SUBTRACT = 0x800A,
      EQUATION_REVERSE_SUBTRACT = 0x800B,
    };

    enum Function : uint32_t
    {
      FUNCTION_ZERO = 0,
      FUNCTION_ONE = 1,
      FUNCTION_SOURCE_COLOR = 0x300,
      FUNCTION_ONE_MINUS_SOURCE_COLOR = 0x301,
      FUNCTION_SOURCE_ALPHA = 0x302,
      FUNCTION_ONE_MINUS_SOURCE_ALPHA = 0x303,
      FUNCTION_DESTINATION_ALPHA = 0x304,
      FUNCTION_ONE_MINUS_DESTINATION_ALPHA = 0x305,
      FUNCTION_DESTINATION_COLOR = 0x306,
      FUNCTION_ONE_MINUS_DESTINATION_COLOR = 0x307,
      FUNCTION_SOURCE_ALPHA_SATURATE = 0x308,
      FUNCTION_CONSTANT_COLOR = 0x8001,
      FUNCTION_ONE_MINUS_CONSTANT_COLOR = 0x8002,
      FUNCTION_CONSTANT_ALPHA = 0x8003,
      FUNCTION_ONE_MINUS_CONSTANT_ALPHA = 0x8004,
    };

    BlendMode() = default;
    /// Constant colour (0, 0, 0, 1).
    BlendMode(Equation equation, Function source, Function destination);

    /// Adds the source weighted by its alpha to the destination.
    static BlendMode Additive();
    /// Destination minus the alpha-weighted source (the reverse subtraction).
    static BlendMode Subtractive();

    /// The GL blend colour r, g, b, a.
    float constantColor[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    Equation equation = EQUATION_ADD;
    Function sourceFunction = FUNCTION_ONE;
    Function destinationFunction = FUNCTION_ONE_MINUS_SOURCE_ALPHA;
  };

  /// The depth test: comparison and depth range.
  class DepthMode
  {
  public:
    enum Function : uint32_t
    {
      FUNCTION_NEVER = 0x200,
      FUNCTION_LESS = 0x201,
      FUNCTION_EQUAL = 0x202,
      FUNCTION_LESS_EQUAL = 0x203,
      FUNCTION_GREATER = 0x204,
      FUNCTION_NOT_EQUAL = 0x205,
      FUNCTION_GREATER_EQUAL = 0x206,
      FUNCTION_ALWAYS = 0x207,
    };

    explicit DepthMode(Function function = FUNCTION_LESS_EQUAL,
                       Geomi::RangeT<float> range = Geomi::RangeT<float>(0.0f, 1.0f));

    Function function;
    /// Near and far value of the depth range.
    Geomi::RangeT<float> range;
  };

  /// The stencil test and update, one set of rules for front faces and one
  /// for back faces.
  class StencilMode
  {
  public:
    enum Operation : uint32_t
    {
      OPERATION_ZERO = 0,
      OPERATION_KEEP = 0x1E00,
      OPERATION_REPLACE = 0x1E01,
      OPERATION_INCREMENT = 0x1E02,
      OPERATION_DECREMENT = 0x1E03,
      OPERATION_INVERT = 0x150A,
      OPERATION_INCREMENT_WRAP = 0x8507,
      OPERATION_DECREMENT_WRAP = 0x8508,
    };

    enum Function : uint32_t
    {
      FUNCTION_NEVER = 0x200,
      FUNCTION_LESS = 0x201,
      FUNCTION_EQUAL = 0x202,
      FUNCTION_LESS_EQUAL = 0x203,
      FUNCTION_GREATER = 0x204,
      FUNCTION_NOT_EQUAL = 0x205,
      FUNCTION_GREATER_EQUAL = 0x206,
      FUNCTION_ALWAYS = 0x207,
    };

    /// The rules of one face.
    struct Side
    {
      Operation stencilFail = OPERATION_KEEP;
      Operation depthFail = OPERATION_KEEP;
      Operation pass = OPERATION_KEEP;
      Function function = FUNCTION_ALWAYS;
      int32_t reference = 0;
      uint32_t mask = 0xFFFFFFFFu;

      bool operator==(const Side&) const = default;
    };

    StencilMode() = default;

    /// FACE_FRONT sets the front rules, FACE_BACK the back rules,
    /// FACE_FRONT_AND_BACK both; any other value changes nothing.
    void setFunction(Face face, Function function, int reference, unsigned mask);
    /// The same face rule for the three operations.
    void setOperation(Face face, Operation stencilFail, Operation depthFail, Operation pass);

    /// All twelve fields are equal.
    bool equal(const StencilMode& other) const;

    Side front;
    Side back;
  };

  /// Whether faces are culled and which.
  class CullMode
  {
  public:
    CullMode() = default;
    CullMode(bool enabled, Face face);

    bool enabled = false;
    Face face = FACE_BACK;
  };
}
