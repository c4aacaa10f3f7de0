// The GL state values: every enumerator against the system's GL header, the
// defaults, the stencil face rules and equality.
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/RenderStates.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <GL/glcorearb.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace
{
  // One comparison of the table. Adding an enumerator to the library does not extend the check by
  // itself; it needs a row of its own.
  struct EnumRow
  {
    // Printed when a row fails. The DEPTH_ and STENCIL_ prefixes are needed because both enums
    // have a FUNCTION_NEVER and the like, with the same GL numbers.
    const char* name;
    // A common unsigned type lets enumerators of many different enums share one table. Brace
    // initialisation refuses narrowing, so an enumerator with a negative value would not compile
    // here.
    uint32_t ours;
    uint32_t gl;
  };

  // Each row pairs one of our enumerators with the GL constant it stands for.
  const EnumRow EnumRows[] = {
    {"FACE_FRONT", Glimra::FACE_FRONT, GL_FRONT},
    {"FACE_BACK", Glimra::FACE_BACK, GL_BACK},
    {"FACE_FRONT_AND_BACK", Glimra::FACE_FRONT_AND_BACK, GL_FRONT_AND_BACK},
    {"FACEWINDING_CW", Glimra::FACEWINDING_CW, GL_CW},
    {"FACEWINDING_CCW", Glimra::FACEWINDING_CCW, GL_CCW},
    {"PRIMITIVE_POINT", Glimra::PRIMITIVE_POINT, GL_POINTS},
    {"PRIMITIVE_LINE", Glimra::PRIMITIVE_LINE, GL_LINES},
    {"PRIMITIVE_LINE_LOOP", Glimra::PRIMITIVE_LINE_LOOP, GL_LINE_LOOP},
    {"PRIMITIVE_LINE_STRIP", Glimra::PRIMITIVE_LINE_STRIP, GL_LINE_STRIP},
    {"PRIMITIVE_TRIANGLE", Glimra::PRIMITIVE_TRIANGLE, GL_TRIANGLES},
    {"PRIMITIVE_TRIANGLE_STRIP", Glimra::PRIMITIVE_TRIANGLE_STRIP, GL_TRIANGLE_STRIP},
    {"PRIMITIVE_TRIANGLE_FAN", Glimra::PRIMITIVE_TRIANGLE_FAN, GL_TRIANGLE_FAN},
    {"EQUATION_ADD", Glimra::BlendMode::EQUATION_ADD, GL_FUNC_ADD},
    {"EQUATION_MIN", Glimra::BlendMode::EQUATION_MIN, GL_MIN},
    {"EQUATION_MAX", Glimra::BlendMode::EQUATION_MAX, GL_MAX},
    {"EQUATION_SUBTRACT", Glimra::BlendMode::EQUATION_SUBTRACT, GL_FUNC_SUBTRACT},
    {"EQUATION_REVERSE_SUBTRACT", Glimra::BlendMode::EQUATION_REVERSE_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT},
    {"FUNCTION_ZERO", Glimra::BlendMode::FUNCTION_ZERO, GL_ZERO},
    {"FUNCTION_ONE", Glimra::BlendMode::FUNCTION_ONE, GL_ONE},
    {"FUNCTION_SOURCE_COLOR", Glimra::BlendMode::FUNCTION_SOURCE_COLOR, GL_SRC_COLOR},
    {"FUNCTION_ONE_MINUS_SOURCE_COLOR", Glimra::BlendMode::FUNCTION_ONE_MINUS_SOURCE_COLOR, GL_ONE_MINUS_SRC_COLOR},
    {"FUNCTION_SOURCE_ALPHA", Glimra::BlendMode::FUNCTION_SOURCE_ALPHA, GL_SRC_ALPHA},
    {"FUNCTION_ONE_MINUS_SOURCE_ALPHA", Glimra::BlendMode::FUNCTION_ONE_MINUS_SOURCE_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
    {"FUNCTION_DESTINATION_ALPHA", Glimra::BlendMode::FUNCTION_DESTINATION_ALPHA, GL_DST_ALPHA},
    {"FUNCTION_ONE_MINUS_DESTINATION_ALPHA", Glimra::BlendMode::FUNCTION_ONE_MINUS_DESTINATION_ALPHA,
     GL_ONE_MINUS_DST_ALPHA},
    {"FUNCTION_DESTINATION_COLOR", Glimra::BlendMode::FUNCTION_DESTINATION_COLOR, GL_DST_COLOR},
    {"FUNCTION_ONE_MINUS_DESTINATION_COLOR", Glimra::BlendMode::FUNCTION_ONE_MINUS_DESTINATION_COLOR,
     GL_ONE_MINUS_DST_COLOR},
    {"FUNCTION_SOURCE_ALPHA_SATURATE", Glimra::BlendMode::FUNCTION_SOURCE_ALPHA_SATURATE, GL_SRC_ALPHA_SATURATE},
    {"FUNCTION_CONSTANT_COLOR", Glimra::BlendMode::FUNCTION_CONSTANT_COLOR, GL_CONSTANT_COLOR},
    {"FUNCTION_ONE_MINUS_CONSTANT_COLOR", Glimra::BlendMode::FUNCTION_ONE_MINUS_CONSTANT_COLOR,
     GL_ONE_MINUS_CONSTANT_COLOR},
    {"FUNCTION_CONSTANT_ALPHA", Glimra::BlendMode::FUNCTION_CONSTANT_ALPHA, GL_CONSTANT_ALPHA},
    {"FUNCTION_ONE_MINUS_CONSTANT_ALPHA", Glimra::BlendMode::FUNCTION_ONE_MINUS_CONSTANT_ALPHA,
     GL_ONE_MINUS_CONSTANT_ALPHA},
    {"DEPTH_NEVER", Glimra::DepthMode::FUNCTION_NEVER, GL_NEVER},
    {"DEPTH_LESS", Glimra::DepthMode::FUNCTION_LESS, GL_LESS},
    {"DEPTH_EQUAL", Glimra::DepthMode::FUNCTION_EQUAL, GL_EQUAL},
    {"DEPTH_LESS_EQUAL", Glimra::DepthMode::FUNCTION_LESS_EQUAL, GL_LEQUAL},
    {"DEPTH_GREATER", Glimra::DepthMode::FUNCTION_GREATER, GL_GREATER},
    {"DEPTH_NOT_EQUAL", Glimra::DepthMode::FUNCTION_NOT_EQUAL, GL_NOTEQUAL},
    {"DEPTH_GREATER_EQUAL", Glimra::DepthMode::FUNCTION_GREATER_EQUAL, GL_GEQUAL},
    {"DEPTH_ALWAYS", Glimra::DepthMode::FUNCTION_ALWAYS, GL_ALWAYS},
    {"STENCIL_NEVER", Glimra::StencilMode::FUNCTION_NEVER, GL_NEVER},
    {"STENCIL_LESS", Glimra::StencilMode::FUNCTION_LESS, GL_LESS},
    {"STENCIL_EQUAL", Glimra::StencilMode::FUNCTION_EQUAL, GL_EQUAL},
    {"STENCIL_LESS_EQUAL", Glimra::StencilMode::FUNCTION_LESS_EQUAL, GL_LEQUAL},
    {"STENCIL_GREATER", Glimra::StencilMode::FUNCTION_GREATER, GL_GREATER},
    {"STENCIL_NOT_EQUAL", Glimra::StencilMode::FUNCTION_NOT_EQUAL, GL_NOTEQUAL},
    {"STENCIL_GREATER_EQUAL", Glimra::StencilMode::FUNCTION_GREATER_EQUAL, GL_GEQUAL},
    {"STENCIL_ALWAYS", Glimra::StencilMode::FUNCTION_ALWAYS, GL_ALWAYS},
    {"OPERATION_ZERO", Glimra::StencilMode::OPERATION_ZERO, GL_ZERO},
    {"OPERATION_KEEP", Glimra::StencilMode::OPERATION_KEEP, GL_KEEP},
    {"OPERATION_REPLACE", Glimra::StencilMode::OPERATION_REPLACE, GL_REPLACE},
    {"OPERATION_INCREMENT", Glimra::StencilMode::OPERATION_INCREMENT, GL_INCR},
    {"OPERATION_DECREMENT", Glimra::StencilMode::OPERATION_DECREMENT, GL_DECR},
    {"OPERATION_INVERT", Glimra::StencilMode::OPERATION_INVERT, GL_INVERT},
    {"OPERATION_INCREMENT_WRAP", Glimra::StencilMode::OPERATION_INCREMENT_WRAP, GL_INCR_WRAP},
    {"OPERATION_DECREMENT_WRAP", Glimra::StencilMode::OPERATION_DECREMENT_WRAP, GL_DECR_WRAP},
    {"BUFFER_VERTEX", Glimra::Buffer::BUFFER_VERTEX, GL_ARRAY_BUFFER},
    {"BUFFER_INDEX", Glimra::Buffer::BUFFER_INDEX, GL_ELEMENT_ARRAY_BUFFER},
    {"BUFFER_UNIFORM", Glimra::Buffer::BUFFER_UNIFORM, GL_UNIFORM_BUFFER},
    {"BUFFER_UNPACK", Glimra::Buffer::BUFFER_UNPACK, GL_PIXEL_UNPACK_BUFFER},
    {"USAGE_STREAM_DRAW", Glimra::Buffer::USAGE_STREAM_DRAW, GL_STREAM_DRAW},
    {"USAGE_STREAM_READ", Glimra::Buffer::USAGE_STREAM_READ, GL_STREAM_READ},
    {"USAGE_STREAM_COPY", Glimra::Buffer::USAGE_STREAM_COPY, GL_STREAM_COPY},
    {"USAGE_STATIC_DRAW", Glimra::Buffer::USAGE_STATIC_DRAW, GL_STATIC_DRAW},
    {"USAGE_STATIC_READ", Glimra::Buffer::USAGE_STATIC_READ, GL_STATIC_READ},
    {"USAGE_STATIC_COPY", Glimra::Buffer::USAGE_STATIC_COPY, GL_STATIC_COPY},
    {"USAGE_DYNAMIC_DRAW", Glimra::Buffer::USAGE_DYNAMIC_DRAW, GL_DYNAMIC_DRAW},
    {"USAGE_DYNAMIC_READ", Glimra::Buffer::USAGE_DYNAMIC_READ, GL_DYNAMIC_READ},
    {"USAGE_DYNAMIC_COPY", Glimra::Buffer::USAGE_DYNAMIC_COPY, GL_DYNAMIC_COPY},
    {"MAP_READ", Glimra::Buffer::MAP_READ, GL_MAP_READ_BIT},
    {"MAP_WRITE", Glimra::Buffer::MAP_WRITE, GL_MAP_WRITE_BIT},
    {"MAP_INVALIDATE_RANGE", Glimra::Buffer::MAP_INVALIDATE_RANGE, GL_MAP_INVALIDATE_RANGE_BIT},
    {"MAP_INVALIDATE_BUFFER", Glimra::Buffer::MAP_INVALIDATE_BUFFER, GL_MAP_INVALIDATE_BUFFER_BIT},
    {"MAP_FLUSH_EXPLICIT", Glimra::Buffer::MAP_FLUSH_EXPLICIT, GL_MAP_FLUSH_EXPLICIT_BIT},
    {"MAP_UNSYNCHRONIZED", Glimra::Buffer::MAP_UNSYNCHRONIZED, GL_MAP_UNSYNCHRONIZED_BIT},
    {"ATTACHMENT_COLOR0", Glimra::FrameBuffer::ATTACHMENT_COLOR0, GL_COLOR_ATTACHMENT0},
    {"ATTACHMENT_DEPTH", Glimra::FrameBuffer::ATTACHMENT_DEPTH, GL_DEPTH_ATTACHMENT},
    {"ATTACHMENT_STENCIL", Glimra::FrameBuffer::ATTACHMENT_STENCIL, GL_STENCIL_ATTACHMENT},
    {"ATTACHMENT_DEPTH_STENCIL", Glimra::FrameBuffer::ATTACHMENT_DEPTH_STENCIL, GL_DEPTH_STENCIL_ATTACHMENT},
    {"FORMAT_STENCIL_INDEX", Glimra::FrameBuffer::FORMAT_STENCIL_INDEX, GL_STENCIL_INDEX},
    {"FORMAT_DEPTH_COMPONENT", Glimra::FrameBuffer::FORMAT_DEPTH_COMPONENT, GL_DEPTH_COMPONENT},
    {"FORMAT_RGBA", Glimra::FrameBuffer::FORMAT_RGBA, GL_RGBA},
    {"FORMAT_DEPTH24_STENCIL8", Glimra::FrameBuffer::FORMAT_DEPTH24_STENCIL8, GL_DEPTH24_STENCIL8},
    {"VERTEX_BYTE", Glimra::VertexAttributeType<char>::type, GL_BYTE},
    {"VERTEX_UNSIGNED_BYTE", Glimra::VertexAttributeType<unsigned char>::type, GL_UNSIGNED_BYTE},
    {"VERTEX_SHORT", Glimra::VertexAttributeType<short>::type, GL_SHORT},
    {"VERTEX_UNSIGNED_SHORT", Glimra::VertexAttributeType<unsigned short>::type, GL_UNSIGNED_SHORT},
    {"VERTEX_INT", Glimra::VertexAttributeType<int>::type, GL_INT},
    {"VERTEX_UNSIGNED_INT", Glimra::VertexAttributeType<unsigned int>::type, GL_UNSIGNED_INT},
    {"VERTEX_FLOAT", Glimra::VertexAttributeType<float>::type, GL_FLOAT},
    {"VERTEX_DOUBLE", Glimra::VertexAttributeType<double>::type, GL_DOUBLE},
  };

  // Every enumerator carries the number of its GL constant.
  TEST(RenderStates, EnumeratorsMatchTheGlHeader)
  {
    // EXPECT and not ASSERT, so one run lists every row that differs, each with its name.
    for (const EnumRow& row : EnumRows)
      EXPECT_EQ(row.ours, row.gl) << row.name;
  }

  // Defaults: source-over blending, less-or-equal over 0 ... 1, keep/always
  // stencil rules with a full mask, culling off for back faces.
  TEST(RenderStates, Defaults)
  {
    // Default construction alone has to give usable values; the test sets nothing before it reads.
    const Glimra::BlendMode blend;
    EXPECT_EQ(blend.equation, Glimra::BlendMode::EQUATION_ADD);
    // Source factor one suits colours that are already multiplied by their alpha. A source of 0.25
    // with alpha 0.5 over a destination of 1.0 gives 0.25 + 1.0 * (1 - 0.5) = 0.75. With source
    // alpha as the factor, alpha would be applied twice.
    EXPECT_EQ(blend.sourceFunction, Glimra::BlendMode::FUNCTION_ONE);
    EXPECT_EQ(blend.destinationFunction, Glimra::BlendMode::FUNCTION_ONE_MINUS_SOURCE_ALPHA);
    // The constant colour matters only to the FUNCTION_CONSTANT and FUNCTION_ONE_MINUS_CONSTANT
    // factors, which the default does not use. The first channel is 0 and the alpha is 1.
    EXPECT_EQ(blend.constantColor[0], 0.0f);
    EXPECT_EQ(blend.constantColor[3], 1.0f);

    const Glimra::DepthMode depth;
    // Less-or-equal lets a fragment pass that has exactly the stored depth, so the same geometry
    // can be drawn a second time on top of itself. A plain less would reject the second pass.
    EXPECT_EQ(depth.function, Glimra::DepthMode::FUNCTION_LESS_EQUAL);
    EXPECT_EQ(depth.range.minimum(), 0.0f);
    EXPECT_EQ(depth.range.maximum(), 1.0f);

    const Glimra::StencilMode stencil;
    // Front and back are separate members, so both run through the same checks. A default given to
    // one side only would be found.
    for (const Glimra::StencilMode::Side* side : {&stencil.front, &stencil.back})
    {
      EXPECT_EQ(side->stencilFail, Glimra::StencilMode::OPERATION_KEEP);
      EXPECT_EQ(side->depthFail, Glimra::StencilMode::OPERATION_KEEP);
      EXPECT_EQ(side->pass, Glimra::StencilMode::OPERATION_KEEP);
      // A test that always passes together with three keep operations leaves the stencil buffer as
      // it is. Drawing with the default mode therefore has no stencil effect.
      EXPECT_EQ(side->function, Glimra::StencilMode::FUNCTION_ALWAYS);
      EXPECT_EQ(side->reference, 0);
      // All 32 bits set, so no bit of the reference or of the stored value is left out of the
      // comparison.
      EXPECT_EQ(side->mask, 0xFFFFFFFFu);
    }

    const Glimra::CullMode cull;
    EXPECT_FALSE(cull.enabled);
    // The face is set although culling is off. Switching enabled on is enough to drop back faces.
    EXPECT_EQ(cull.face, Glimra::FACE_BACK);
    // The clear bits are small numbers of the library and differ from GL's own, where the colour
    // bit alone is 0x4000. That is why they have no row in the table above, and why they cannot be
    // handed to glClear unchanged.
    EXPECT_EQ(unsigned(Glimra::CLEARMASK_COLOR | Glimra::CLEARMASK_DEPTH), 3u);
    // Adding stencil raises the value from 3 to 7, so it contributes the bit 4 and overlaps
    // neither of the other two.
    EXPECT_EQ(unsigned(Glimra::CLEARMASK_COLOR | Glimra::CLEARMASK_DEPTH | Glimra::CLEARMASK_STENCIL), 7u);
  }

  // The ready-made blend modes: additive, and subtractive with the reverse
  // subtraction (destination minus source, 0x800B), not the plain one.
  TEST(RenderStates, AdditiveAndSubtractive)
  {
    const Glimra::BlendMode add = Glimra::BlendMode::Additive();
    // Written as numbers and not as enumerators, so the check does not lean on the names it is
    // meant to confirm.
    EXPECT_EQ(add.equation, 0x8006u);
    EXPECT_EQ(add.sourceFunction, 0x302u);
    EXPECT_EQ(add.destinationFunction, 1u);
    const Glimra::BlendMode subtract = Glimra::BlendMode::Subtractive();
    EXPECT_EQ(subtract.equation, 0x800Bu);
    // The two equations differ in the order of the operands. Leaving the factors aside, a source
    // of 0.2 on a destination of 0.7 gives 0.7 - 0.2 = 0.5 here and darkens the picture, while the
    // plain subtraction gives -0.5, which a normalised target clamps to 0.
    EXPECT_NE(subtract.equation, Glimra::BlendMode::EQUATION_SUBTRACT);
    EXPECT_EQ(subtract.sourceFunction, 0x302u);
    EXPECT_EQ(subtract.destinationFunction, 0x303u);
    // The ready-made mode leaves the constant colour's alpha at the same 1.0 as the default mode.
    EXPECT_EQ(subtract.constantColor[3], 1.0f);
  }

  // Which sides each face value changes, for the function and the operations.
  TEST(RenderStates, StencilFaceRules)
  {
    // One case: the face passed to both setters, and for each side whether it is expected to
    // change.
    struct Row
    {
      const char* name;
      Glimra::Face face;
      bool front;
      bool back;
    };
    // The three valid faces and one number outside of them. Face(0x406) names neither side, so the
    // setters must leave both as they were and not fall back to one.
    const Row rows[] = {
      {"front", Glimra::FACE_FRONT, true, false},
      {"back", Glimra::FACE_BACK, false, true},
      {"both", Glimra::FACE_FRONT_AND_BACK, true, true},
      {"other value", Glimra::Face(0x406), false, false},
    };
    // A default side, the expected result wherever a row says false.
    const Glimra::StencilMode::Side untouched;
    for (const Row& row : rows)
    {
      // A new mode for each row. A reused one would still carry the changes of the row before, and
      // the back row would find its front side already altered.
      Glimra::StencilMode mode;
      // Function, reference 5 and mask 0xF0 all differ from the defaults always, 0 and all ones,
      // so a value that was not stored is noticed.
      mode.setFunction(row.face, Glimra::StencilMode::FUNCTION_EQUAL, 5, 0xF0u);
      // The arguments are the operations for stencil failure, depth failure and pass, in that
      // order. Three different ones are used, so that two swapped inside the setter would not go
      // unseen.
      mode.setOperation(row.face, Glimra::StencilMode::OPERATION_INCREMENT, Glimra::StencilMode::OPERATION_DECREMENT,
                        Glimra::StencilMode::OPERATION_INVERT);
      // The expected side is filled field by field, without the setters under test.
      Glimra::StencilMode::Side changed;
      changed.function = Glimra::StencilMode::FUNCTION_EQUAL;
      changed.reference = 5;
      changed.mask = 0xF0u;
      changed.stencilFail = Glimra::StencilMode::OPERATION_INCREMENT;
      changed.depthFail = Glimra::StencilMode::OPERATION_DECREMENT;
      changed.pass = Glimra::StencilMode::OPERATION_INVERT;
      // Whole sides are compared, so this also fails if a setter for one face touches a single
      // field of the other.
      EXPECT_TRUE(mode.front == (row.front ? changed : untouched)) << row.name;
      EXPECT_TRUE(mode.back == (row.back ? changed : untouched)) << row.name;
    }
  }

  // Two defaults are equal; any single field of either side breaks equality.
  TEST(RenderStates, StencilEqual)
  {
    // Two separate temporaries, so equality has to come from the values and not from being the
    // same object.
    EXPECT_TRUE(Glimra::StencilMode().equal(Glimra::StencilMode()));
    using Change = void (*)(Glimra::StencilMode&);
    // Each of the six fields of a side is changed once, three on the front and three on the back,
    // and each to a value other than its default. A field added to Side needs an entry here, or a
    // comparison that skips it would pass. The lambdas capture nothing, which is what lets them
    // convert to plain function pointers.
    const Change changes[] = {
      [](Glimra::StencilMode& m) { m.back.reference = 1; },
      [](Glimra::StencilMode& m) { m.front.mask = 0xFu; },
      [](Glimra::StencilMode& m) { m.back.pass = Glimra::StencilMode::OPERATION_ZERO; },
      [](Glimra::StencilMode& m) { m.front.function = Glimra::StencilMode::FUNCTION_NEVER; },
      [](Glimra::StencilMode& m) { m.back.depthFail = Glimra::StencilMode::OPERATION_REPLACE; },
      [](Glimra::StencilMode& m) { m.front.stencilFail = Glimra::StencilMode::OPERATION_REPLACE; },
    };
    // The changes have no names, so failures are told apart by position, counted from 0: "change
    // 2" is the one to back.pass.
    int index = 0;
    for (Change change : changes)
    {
      // Starts from the defaults again, so exactly one field differs in each round and no earlier
      // change can hide a field that is not compared.
      Glimra::StencilMode mode;
      change(mode);
      EXPECT_FALSE(mode.equal(Glimra::StencilMode())) << "change " << index;
      // equal is a member, so the other direction is asked as well. A comparison that treats its
      // own side and the argument differently could pass one way only.
      EXPECT_FALSE(Glimra::StencilMode().equal(mode)) << "change " << index;
      ++index;
    }
  }
}
