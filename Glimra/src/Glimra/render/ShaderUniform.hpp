// Glimra/render/ShaderUniform.hpp - one typed uniform value passed with a render
// command.
//
// The value sits in a 64-byte area (room for a 4x4 float matrix; bytes after
// the value are zero) beside a type code that tells the driver which GL call
// sets it. Matrices are stored row-major as the Geomi types hold them, so the
// driver sets them with transpose on.
#pragma once

#include <Geomi/Forward.hpp>

#include <cstddef>
#include <cstdint>

namespace Glimra
{
  class ShaderUniform
  {
  public:
    /// The type codes; 0 is no value.
    enum Type : int32_t
    {
      TYPE_NONE = 0,
      TYPE_INT = 1,
      TYPE_INT2 = 2,
      TYPE_INT3 = 3,
      TYPE_INT4 = 4,
      TYPE_UINT = 5,
      TYPE_UINT2 = 6,
      TYPE_UINT3 = 7,
      TYPE_UINT4 = 8,
      TYPE_FLOAT = 9,
      TYPE_FLOAT2 = 10,
      TYPE_FLOAT3 = 11,
      TYPE_FLOAT4 = 12,
      TYPE_MATRIX2 = 13,
      TYPE_MATRIX3 = 14,
      TYPE_MATRIX4 = 15,
    };

    static constexpr std::size_t ValueBytes = 64;

    ShaderUniform();
    ShaderUniform(int value);
    ShaderUniform(const Geomi::Vector2T<int>& value);
    ShaderUniform(const Geomi::Vector3T<int>& value);
    ShaderUniform(const Geomi::Vector4T<int>& value);
    ShaderUniform(unsigned value);
    ShaderUniform(const Geomi::Vector2T<unsigned>& value);
    ShaderUniform(const Geomi::Vector3T<unsigned>& value);
    ShaderUniform(const Geomi::Vector4T<unsigned>& value);
    ShaderUniform(float value);
    ShaderUniform(const Geomi::Vector2T<float>& value);
    ShaderUniform(const Geomi::Vector3T<float>& value);
    ShaderUniform(const Geomi::Vector4T<float>& value);
    ShaderUniform(const Geomi::Matrix2T<float>& value);
    ShaderUniform(const Geomi::Matrix3T<float>& value);
    ShaderUniform(const Geomi::Matrix4T<float>& value);
    ShaderUniform(const ShaderUniform& other);
    ShaderUniform& operator=(const ShaderUniform& other);
    virtual ~ShaderUniform();

    /// The stored value; always ValueBytes bytes long.
    virtual const void* data() const;
    virtual int type() const;

    /// Whether the driver sets a value of this type code with transpose on:
    /// true for the three matrix codes.
    static bool transposes(int type);

  private:
    void store(Type type, const void* value, std::size_t bytes);

    alignas(8) unsigned char m_value[ValueBytes] = {};
    int32_t m_type = TYPE_NONE;
  };
}
