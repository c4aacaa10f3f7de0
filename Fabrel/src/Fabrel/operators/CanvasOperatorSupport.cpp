// Fabrel/operators/CanvasOperatorSupport.cpp - value encodings for the canvas operators.
#include <Fabrel/operators/CanvasOperatorSupport.hpp>

#include <Attrix/AttributeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Torvik/formats/ColorPMA.hpp>

namespace Fabrel
{
  // The registry chooses the serializer from the attribute's class. The type id and size it
  // reports stay in these two locals and are not part of the result, so whoever stores the bytes
  // has to supply the type separately, as `addColorList` does with `ColorListType`.
  QByteArray CanvasOperatorSupport::encode(const Wendrel::TypeRegistry& registry, Attrix::Attribute& attribute)
  {
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = registry.createSerializer(&attribute, typeId, valueSize);
    if (!serializer)
      return QByteArray();
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    serializer(writer);
    return bundle.packet();
  }

  QByteArray CanvasOperatorSupport::encodeColors(const Wendrel::TypeRegistry& registry,
                                                 const std::vector<Torvik::ColorPMA>& colors)
  {
    // An empty colour list never enters the loop and yields empty bytes, which is how the note
    // text presets start out.
    QByteArray bytes;
    Attrix::AttributeT<Torvik::ColorPMA> holder(nullptr, "color", Torvik::ColorPMA());
    for (const Torvik::ColorPMA& color : colors)
    {
      holder.setValue(color, Attrix::Attribute::USER);
      bytes += encode(registry, holder);
    }
    return bytes;
  }
} // namespace Fabrel
