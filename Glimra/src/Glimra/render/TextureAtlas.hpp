// Glimra/render/TextureAtlas.hpp - many small rectangles packed into one large
// image with its texture, and a growing group of such atlases.
//
// The packer is a split tree: each insertion descends it and either takes a
// leaf or splits it in two. Nothing is ever merged or freed while the atlas
// lives, so insertion costs one descent and no free-list search.
#pragma once

#include <Glimra/image/Image.hpp>
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/Texture.hpp>

#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>

#include <list>
#include <memory>

namespace Glimra
{
  class TextureAtlas
  {
  public:
    /// What `insert` hands out.
    struct Node
    {
      /// Top-left texel of the rectangle in the atlas.
      Geomi::Vector2T<int> location;
      /// (-1, -1) until placed.
      Geomi::SizeT<int> size{-1, -1};
      /// The packer never rotates.
      bool rotated = false;
    };

    TextureAtlas(Geomi::SizeT<int> size, const PixelFormat& format, int padding);
    ~TextureAtlas();
    TextureAtlas(TextureAtlas&& other) noexcept;
    TextureAtlas& operator=(TextureAtlas&& other) noexcept;
    TextureAtlas(const TextureAtlas&) = delete;
    TextureAtlas& operator=(const TextureAtlas&) = delete;

    /// The placed node, or empty when the request does not fit.
    std::shared_ptr<Node> insert(Geomi::SizeT<int> size);
    /// Drops the caller's reference; the area stays taken.
    void remove(std::shared_ptr<Node> node);

    Geomi::SizeT<int> size() const;
    /// Writers put the placed item's pixels here and then mark the rectangle
    /// with `texture().addDirtyRect`.
    Image& image();
    /// Shows the image's pixels through a borrowed pointer.
    Texture& texture();
    int padding() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };

  /// A growing list of atlases for items of type T. An item carries at least
  /// `atlas` (a TextureAtlas pointer, null when it was not placed) and
  /// `node` (a shared pointer to its TextureAtlas::Node).
  template <typename T>
  class TextureAtlasGroup
  {
  public:
    explicit TextureAtlasGroup(const PixelFormat& format) : m_format(format) {}
    virtual ~TextureAtlasGroup() = default;
    TextureAtlasGroup(const TextureAtlasGroup&) = delete;
    TextureAtlasGroup& operator=(const TextureAtlasGroup&) = delete;

    /// A new item placed in the first atlas that takes it; when none does, in
    /// one new atlas (4096 x 4096 for the first, 8192 x 8192 later); an item
    /// that fits not even there comes back without atlas.
    T& insert(Geomi::SizeT<int> size)
    {
      T& item = m_items.emplace_back();
      for (TextureAtlas& atlas : m_atlases)
        if (place(item, atlas, size))
          return item;
      const int side = m_atlases.empty() ? 4096 : 8192;
      TextureAtlas& atlas = m_atlases.emplace_back(Geomi::SizeT<int>(side, side), m_format, 1);
      place(item, atlas, size);
      return item;
    }

    const std::list<T>& items() const { return m_items; }
    const std::list<TextureAtlas>& atlases() const { return m_atlases; }
    std::list<TextureAtlas>& atlases() { return m_atlases; }
    const PixelFormat& pixelFormat() const { return m_format; }

  private:
    static bool place(T& item, TextureAtlas& atlas, Geomi::SizeT<int> size)
    {
      std::shared_ptr<TextureAtlas::Node> node = atlas.insert(size);
      if (!node)
        return false;
      item.atlas = &atlas;
      item.node = std::move(node);
      return true;
    }

    PixelFormat m_format;
    // Lists, so that items and atlases keep their addresses as the group grows.
    std::list<T> m_items;
    std::list<TextureAtlas> m_atlases;
  };
}
