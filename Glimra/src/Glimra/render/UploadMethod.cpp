/*
 * Builds the table that pairs each upload method with its settings name, once on the first call,
 * and returns that same object from then on.
 */
#include <Glimra/render/UploadMethod.hpp>

#include <Attrix/EnumNames.hpp>

namespace Glimra
{
  const Attrix::EnumNames& uploadMethodNames()
  {
    // Entries are listed by value, 0 to 4.
    static const Attrix::EnumNames names{{"texture", METHOD_TEXTURE},
                                         {"buffer-upload", METHOD_BUFFER_UPLOAD},
                                         {"buffer-map", METHOD_BUFFER_MAP},
                                         {"buffer-map-nosync", METHOD_BUFFER_MAP_NOSYNC},
                                         {"buffer-map-nosync-orphan", METHOD_BUFFER_MAP_NOSYNC_ORPHAN}};
    return names;
  }
} // namespace Glimra
