// Fabrel/items/VideoOutputMap.cpp - video output maps and sinks.
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/elements/Element.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>

namespace Fabrel
{
  namespace
  {
    constexpr uint32_t MapFlags = 1;
    constexpr uint32_t CanvasSinkFlags = 0;
    constexpr uint32_t ClientSinkFlags = 1;
    const QByteArray ItemPrefix = QByteArrayLiteral("item:");
  } // namespace

  VideoOutputMap::VideoOutputMap() : CanvasElement(MapFlags) {}

  VideoOutputMap::~VideoOutputMap() = default;

  VideoOutputMap* VideoOutputMap::getVideoOutputMap(Attrix::Node& canvas, const QByteArray& key)
  {
    const QByteArray name = QByteArrayLiteral("video_output_") + key;
    Attrix::Attribute* first = canvas.attribute(name);
    if (auto* map = dynamic_cast<VideoOutputMap*>(first))
      return map;
    if (first)
    {
      // A same-named child of another class keeps the first place under the
      // name; the map made earlier for it is among the later children.
      for (const auto& [childName, child] : canvas.attributes())
        if (childName == name)
          if (auto* map = dynamic_cast<VideoOutputMap*>(child))
            return map;
      Torvik::Trace::warning("VideoOutputMap::getVideoOutputMap # The canvas child %s is not a video output map",
                             name.constData());
    }
    auto* map = new VideoOutputMap();
    canvas.addAttribute(name, map);
    return map;
  }

  VideoOutputSink* VideoOutputMap::sink(const QString& outputName)
  {
    for (const auto& [name, child] : attributes())
      if (auto* sink = dynamic_cast<VideoOutputSink*>(child))
        if (sink->outputName.value() == outputName)
          return sink;
    auto* sink = new VideoOutputSink();
    sink->outputName.setValue(outputName, Attrix::Attribute::USER);
    addAttribute(Tandel::generateUuid(), sink);
    return sink;
  }

  VideoOutputSink::VideoOutputSink()
    : CanvasElement(CanvasSinkFlags),
      source(this, "source", QString()),
      outputName(this, "output-name", QString()),
      showMenus(this, "show-menus", false)
  {
  }

  VideoOutputSink::~VideoOutputSink() = default;

  void VideoOutputSink::setSourceItemName(const Tandel::Element& element)
  {
    source.setValue(QStringLiteral("item:%1").arg(QString::fromUtf8(element.name())), Attrix::Attribute::USER);
  }

  QByteArray VideoOutputSink::sourceItemName() const
  {
    const QByteArray bytes = source.value().toUtf8();
    if (!bytes.startsWith(ItemPrefix))
      return QByteArray();
    return bytes.mid(ItemPrefix.size());
  }

  VideoOutputSink2::VideoOutputSink2()
    : CanvasElement(ClientSinkFlags),
      source(this, "source", QString()),
      outputName(this, "output-name", QString()),
      index(this, "index", 0),
      suspended(this, "suspended", false)
  {
  }

  VideoOutputSink2::~VideoOutputSink2() = default;
} // namespace Fabrel
