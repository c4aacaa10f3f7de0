// Glimra/gl/SortEntryGL.hpp - the GL state a recorded draw needs, and the
// order in which opaque draws of one segment are regrouped.
//
// The order only brings equal state together, so that the flush binds each
// program, vertex array, uniform buffer and texture set once per run; the
// addresses compared carry no other meaning.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace Glimra
{
  class BufferGL;
  class ProgramGL;
  class TextureGL;
  class VertexArrayGL;

  struct StateKeyGL
  {
    static constexpr int MaxTextures = 8;

    ProgramGL* program = nullptr;
    VertexArrayGL* vertexArray = nullptr;
    BufferGL* uniformBuffer = nullptr;
    /// The used slots first; when fewer than eight are used, the first unused
    /// slot is null.
    std::array<TextureGL*, MaxTextures> textures{};

    /// Whether both bind the same textures on the same units.
    bool sameTextures(const StateKeyGL& other) const;
    bool operator==(const StateKeyGL& other) const;
  };

  /// One recorded draw: exactly one of the two indices is -1.
  struct SortEntryGL
  {
    StateKeyGL key;
    int32_t renderIndex = -1;
    int32_t multiDrawIndex = -1;
  };

  /// Program, vertex array and uniform buffer addresses in turn, then the
  /// texture slots one by one, a list that ends first counting as lower.
  bool stateKeyLess(const StateKeyGL& a, const StateKeyGL& b);

  /// Sorts [begin, end) by `stateKeyLess`, keeping the recording order of equal keys.
  void sortEntries(SortEntryGL* begin, SortEntryGL* end);
}
