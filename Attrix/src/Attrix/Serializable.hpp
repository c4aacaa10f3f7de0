// Attrix/Serializable.hpp - the base of everything that can be written to and
// restored from an archive.
#pragma once

namespace Attrix
{
  class Archive;
  class ArchiveElement;
  class DOMElement;

  class Serializable
  {
  public:
    Serializable() = default;
    Serializable(const Serializable& other) = default;
    Serializable& operator=(const Serializable& other) = default;
    virtual ~Serializable();

    /// Writes this object as one element of `archive`; a null element means
    /// that nothing was written.
    virtual ArchiveElement serialize(Archive& archive) const = 0;
    /// Restores this object from `element`; false when something was refused.
    virtual bool deserialize(const ArchiveElement& element) = 0;
    /// Wraps the DOM element into an XML archive element and deserializes that.
    virtual bool deserializeXML(const DOMElement& element);

    /// Whether a node writes this object when it writes its children.
    bool isSerializable() const { return serializable_; }
    void setSerializable(bool serializable) { serializable_ = serializable; }

  private:
    bool serializable_ = true;
  };
}
