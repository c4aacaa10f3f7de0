// ImageTexture.cpp: the texture mirror of Image. It sits with the textures so
// that the image, its resampling and its codecs need only the texture's
// declaration.
#include <Glimra/image/Image.hpp>

#include <Glimra/render/Texture.hpp>

#include <Torvik/sync/Guard.hpp>

#include <QtCore/QRect>

namespace Glimra
{
  void Image::TextureDelete::operator()(Texture* texture) const noexcept { delete texture; }

  Texture& Image::texture()
  {
    Torvik::Guard g(m_mutex);
    if (!m_texture)
    {
      m_texture.reset(new Texture());
      updateTexture();
    }
    return *m_texture;
  }

  void Image::copyTexture(const Image& other)
  {
    if (!m_texture)
      m_texture.reset(new Texture());
    *m_texture = *other.m_texture;
    updateTexture();
  }

  void Image::updateTexture()
  {
    if (!m_texture)
      return;
    m_texture->setData(unsigned(m_width), unsigned(m_height), m_format, m_data);
    m_texture->setLineSizeBytes(m_lineSize > 0 ? unsigned(m_lineSize) : 0u);
  }

  void Image::markDirty()
  {
    if (m_texture)
      m_texture->addDirtyRect(QRect(0, 0, m_width, m_height));
  }

  void Image::markDirty(int x, int y, int width, int height)
  {
    if (m_texture)
      m_texture->addDirtyRect(QRect(x, y, width, height));
  }
}
