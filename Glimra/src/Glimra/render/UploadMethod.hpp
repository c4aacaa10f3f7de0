// Glimra/render/UploadMethod.hpp - how texture data reaches the GPU: the
// enumeration shared by the GL texture upload and the display layout's
// "texture-upload-method" setting, with its name table.
#pragma once

#include <Attrix/AttributeEnumT.hpp>

#include <cstdint>

namespace Attrix
{
  class EnumNames;
}

namespace Glimra
{
  /// The values are stored in layout files: they never change.
  enum UploadMethod : int32_t
  {
    METHOD_TEXTURE = 0,
    METHOD_BUFFER_UPLOAD = 1,
    METHOD_BUFFER_MAP = 2,
    METHOD_BUFFER_MAP_NOSYNC = 3,
    METHOD_BUFFER_MAP_NOSYNC_ORPHAN = 4,
  };

  /// "texture", "buffer-upload", "buffer-map", "buffer-map-nosync",
  /// "buffer-map-nosync-orphan", sorted by name.
  const Attrix::EnumNames& uploadMethodNames();
} // namespace Glimra

// The texture upload names the enumeration as its own member type, so the
// stored type text is the one of that member.
ATTRIX_ENUM_TYPE_NAME(Glimra::UploadMethod, "Glimra::TextureGL::UploadMethod")
