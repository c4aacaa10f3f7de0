// Glimra/render/ShaderUniform.cpp - storing typed uniform values.
#include <Glimra/render/ShaderUniform.hpp>

#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <cstring>

namespace Glimra
{
  // The constructors copy a whole Geomi object into m_value, and the 4x4 matrix is the largest of
  // them, so a change in its size must stop the build here.
  static_assert(sizeof(Geomi::Matrix4f) == ShaderUniform::ValueBytes, "the value area holds a 4x4 float matrix");

  // Leaves TYPE_NONE and 64 zero bytes, so data() is a valid pointer even without a value.
  ShaderUniform::ShaderUniform() = default;
  // The argument's type alone selects the type code: 1 is stored as TYPE_INT, 1.0f as TYPE_FLOAT.
  // A double converts equally well to int, unsigned and float, so it needs a cast to compile.
  ShaderUniform::ShaderUniform(int value) { store(TYPE_INT, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector2T<int>& value) { store(TYPE_INT2, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector3T<int>& value) { store(TYPE_INT3, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector4T<int>& value) { store(TYPE_INT4, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(unsigned value) { store(TYPE_UINT, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector2T<unsigned>& value) { store(TYPE_UINT2, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector3T<unsigned>& value) { store(TYPE_UINT3, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector4T<unsigned>& value) { store(TYPE_UINT4, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(float value) { store(TYPE_FLOAT, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector2T<float>& value) { store(TYPE_FLOAT2, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector3T<float>& value) { store(TYPE_FLOAT3, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Vector4T<float>& value) { store(TYPE_FLOAT4, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Matrix2T<float>& value) { store(TYPE_MATRIX2, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Matrix3T<float>& value) { store(TYPE_MATRIX3, &value, sizeof(value)); }
  ShaderUniform::ShaderUniform(const Geomi::Matrix4T<float>& value) { store(TYPE_MATRIX4, &value, sizeof(value)); }

  ShaderUniform::ShaderUniform(const ShaderUniform& other) : m_type(other.m_type)
  {
    // Copies the full area whatever the type, so the zero bytes behind a short value come along.
    std::memcpy(m_value, other.m_value, ValueBytes);
  }

  ShaderUniform& ShaderUniform::operator=(const ShaderUniform& other)
  {
    std::memcpy(m_value, other.m_value, ValueBytes);
    m_type = other.m_type;
    return *this;
  }

  ShaderUniform::~ShaderUniform() = default;

  // Points into this object, so it is valid only as long as the uniform lives and shows any value
  // assigned later.
  const void* ShaderUniform::data() const { return m_value; }
  int ShaderUniform::type() const { return m_type; }

  bool ShaderUniform::transposes(int type)
  {
    // GL reads matrices column by column by default, while these are held row by row; scalars and
    // vectors have no such order.
    return type == TYPE_MATRIX2 || type == TYPE_MATRIX3 || type == TYPE_MATRIX4;
  }

  // `bytes` must not exceed ValueBytes. The rest of the area is not cleared here: an int fills 4
  // bytes and the other 60 are zero only because the constructors call this on a freshly
  // initialised m_value.
  void ShaderUniform::store(Type type, const void* value, std::size_t bytes)
  {
    m_type = type;
    std::memcpy(m_value, value, bytes);
  }
}
