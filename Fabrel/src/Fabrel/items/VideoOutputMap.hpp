// Fabrel/items/VideoOutputMap.hpp - the video outputs of a canvas or of a client
// state: a map of sinks, one per output, each naming what its output shows.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Attrix
{
  class Node;
}

namespace Tandel
{
  class Element;
}

namespace Fabrel
{
  class VideoOutputSink;

  /// "tessary_video_output_map" on a canvas, "client_state_video_map" in a
  /// client state. Its children are the sinks.
  class VideoOutputMap : public CanvasElement
  {
  public:
    VideoOutputMap();
    ~VideoOutputMap() override;

    /// The canvas root's child "video_output_" + key when it is a map, else
    /// a new map added to the canvas under that name (the canvas owns it).
    /// Never null. A child of that name that is not a map stays where it is
    /// (with a warning); the map is found among the same-named children on
    /// the next call.
    static VideoOutputMap* getVideoOutputMap(Attrix::Node& canvas, const QByteArray& key);

    /// The first canvas sink whose "output-name" is exactly `outputName`,
    /// else a new sink of that output name under a fresh UUID. Never null.
    VideoOutputSink* sink(const QString& outputName);
  };

  /// "tessary_video_output_sink": what one output of a canvas shows.
  class VideoOutputSink : public CanvasElement
  {
  public:
    VideoOutputSink();
    ~VideoOutputSink() override;

    /// "source" = "item:" followed by the element's name.
    void setSourceItemName(const Tandel::Element& element);
    /// The element name after a leading "item:" (case-sensitive) of
    /// "source"; empty otherwise.
    [[nodiscard]] QByteArray sourceItemName() const;

    Attrix::AttributeT<QString> source;
    Attrix::AttributeT<QString> outputName;
    Attrix::AttributeT<bool> showMenus;
  };

  /// "client_state_video_output_sink": an output of a client.
  class VideoOutputSink2 : public CanvasElement
  {
  public:
    VideoOutputSink2();
    ~VideoOutputSink2() override;

    Attrix::AttributeT<QString> source;
    Attrix::AttributeT<QString> outputName;
    Attrix::AttributeT<int> index;
    Attrix::AttributeT<bool> suspended;
  };
} // namespace Fabrel
