// Fabrel/documents/VideoInput.hpp - the video inputs of a client state.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Geomi/SizeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  /// "client_state_video_input". Not a canvas element.
  class VideoInput : public Tandel::Element
  {
  public:
    VideoInput();
    ~VideoInput() override;

    Attrix::AttributeT<QString> source;
    Attrix::AttributeT<QString> inputName;
    /// Components "width" and "height", 0 x 0.
    Attrix::AttributeT<Geomi::SizeT<int>> resolution;
  };

  /// "client_state_video_input_map": its children are the inputs.
  class VideoInputMap : public Tandel::Element
  {
  public:
    VideoInputMap();
    ~VideoInputMap() override;
  };
} // namespace Fabrel
