// Glimra/render/TextureAtlas.cpp - the split-tree packer of the atlas.
#include <Glimra/render/TextureAtlas.hpp>

namespace Glimra
{
  namespace
  {
    // A node is a free leaf, a used leaf or a split node with both children set. Nodes must come
    // from make(), because shared_from_this() needs an owning shared pointer.
    struct TreeNode : TextureAtlas::Node, std::enable_shared_from_this<TreeNode>
    {
      // Both empty in a leaf.
      std::shared_ptr<TreeNode> first;
      std::shared_ptr<TreeNode> second;
      // Weak, since parents own their children and a strong link back would keep the tree alive
      // forever.
      std::weak_ptr<TreeNode> parent;
      bool used = false;

      static std::shared_ptr<TreeNode> make(int x, int y, int width, int height,
                                            const std::shared_ptr<TreeNode>& parent)
      {
        auto node = std::make_shared<TreeNode>();
        node->location = Geomi::Vector2T<int>(x, y);
        node->size = Geomi::SizeT<int>(width, height);
        node->parent = parent;
        return node;
      }

      std::shared_ptr<TreeNode> insert(Geomi::SizeT<int> request, int padding)
      {
        // Also skips a whole subtree at once when its rectangle is too small.
        if (used || request.width > size.width || request.height > size.height)
          return {};
        if (first)
        {
          if (auto placed = first->insert(request, padding))
            return placed;
          return second->insert(request, padding);
        }
        const int dw = size.width - request.width;
        const int dh = size.height - request.height;
        if (dw <= padding && dh <= padding)
        {
          // The slack of at most `padding` on each axis is given up.
          size = request;
          used = true;
          return shared_from_this();
        }
        const int x = location.x, y = location.y;
        auto self = shared_from_this();
        // Cuts across the axis with more slack, which here exceeds `padding`, so the second child
        // is at least 1 wide or high. With padding 1, a 100 x 50 leaf and a 30 x 20 request give a
        // 30 x 50 child and a 69 x 50 one at x + 31.
        if (dh < dw)
        {
          first = make(x, y, request.width, size.height, self);
          second = make(x + request.width + padding, y, size.width - request.width - padding, size.height, self);
        }
        else
        {
          first = make(x, y, size.width, request.height, self);
          second = make(x, y + request.height + padding, size.width, size.height - request.height - padding, self);
        }
        // The first child matches the request on one axis, so it takes it directly or after one
        // more split: 30 x 50 becomes 30 x 20, which is used, and 30 x 29.
        return first->insert(request, padding);
      }
    };
  }

  class TextureAtlas::D
  {
  public:
    int padding = 0;
    // Declared before the texture, which borrows its pixels, so it is destroyed after it.
    Image image;
    Texture texture;
    std::shared_ptr<TreeNode> root;
  };

  TextureAtlas::TextureAtlas(Geomi::SizeT<int> size, const PixelFormat& format, int padding)
    : m_d(std::make_unique<D>())
  {
    m_d->padding = padding;
    // Keeps a border free on all sides: 4096 with padding 1 leaves 4094 x 4094 at (1, 1).
    m_d->root = TreeNode::make(padding, padding, size.width - 2 * padding, size.height - 2 * padding, nullptr);
    m_d->image.allocate(size.width, size.height, format);
    m_d->image.zero();
    // Must follow allocate(), as the texture keeps this pointer. Allocating the image again would
    // require another setData.
    m_d->texture.setData(unsigned(size.width), unsigned(size.height), format,
                         static_cast<const void*>(m_d->image.data()));
  }

  TextureAtlas::~TextureAtlas() = default;
  TextureAtlas::TextureAtlas(TextureAtlas&& other) noexcept = default;
  TextureAtlas& TextureAtlas::operator=(TextureAtlas&& other) noexcept = default;

  std::shared_ptr<TextureAtlas::Node> TextureAtlas::insert(Geomi::SizeT<int> size)
  {
    return m_d->root->insert(size, m_d->padding);
  }

  void TextureAtlas::remove(std::shared_ptr<Node> node) { node.reset(); }

  Geomi::SizeT<int> TextureAtlas::size() const { return Geomi::SizeT<int>(m_d->image.width(), m_d->image.height()); }

  Image& TextureAtlas::image() { return m_d->image; }
  Texture& TextureAtlas::texture() { return m_d->texture; }
  int TextureAtlas::padding() const { return m_d->padding; }
}
