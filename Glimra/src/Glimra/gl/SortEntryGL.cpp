// Glimra/gl/SortEntryGL.cpp - the order of opaque draws within a segment.
#include <Glimra/gl/SortEntryGL.hpp>

#include <algorithm>

namespace Glimra
{
  namespace
  {
    // std::less gives a total order on pointers, which the built-in
    // comparison of unrelated objects does not promise.
    template <typename T>
    bool sortEntryAddressLess(const T* a, const T* b)
    {
      return std::less<const T*>()(a, b);
    }
  }

  bool StateKeyGL::sameTextures(const StateKeyGL& other) const
  {
    for (int i = 0; i < MaxTextures; ++i)
    {
      if (textures[i] != other.textures[i])
        return false;
      if (!textures[i])
        return true;
    }
    return true;
  }

  bool StateKeyGL::operator==(const StateKeyGL& other) const
  {
    return program == other.program && vertexArray == other.vertexArray && uniformBuffer == other.uniformBuffer &&
           sameTextures(other);
  }

  bool stateKeyLess(const StateKeyGL& a, const StateKeyGL& b)
  {
    if (a.program != b.program)
      return sortEntryAddressLess(a.program, b.program);
    if (a.vertexArray != b.vertexArray)
      return sortEntryAddressLess(a.vertexArray, b.vertexArray);
    if (a.uniformBuffer != b.uniformBuffer)
      return sortEntryAddressLess(a.uniformBuffer, b.uniformBuffer);
    for (int i = 0; i < StateKeyGL::MaxTextures; ++i)
    {
      const TextureGL* ta = a.textures[i];
      const TextureGL* tb = b.textures[i];
      if (ta != tb)
      {
        // A list that ends here (null) is the lower one.
        if (!ta)
          return true;
        if (!tb)
          return false;
        return sortEntryAddressLess(ta, tb);
      }
      if (!ta)
        return false;
    }
    return false;
  }

  void sortEntries(SortEntryGL* begin, SortEntryGL* end)
  {
    std::stable_sort(begin, end, [](const SortEntryGL& a, const SortEntryGL& b) { return stateKeyLess(a.key, b.key); });
  }
}
