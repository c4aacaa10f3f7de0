// Fabrel/canvas/Leadership.hpp - who leads the other clients through a canvas.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Torvik
{
  class TimeStamp;
}

namespace Fabrel
{
  class View;

  /// "tessary_leadership", element flags 0. Starts released: no leader,
  /// mode 0, time 0.
  class Leadership : public CanvasElement
  {
  public:
    /// How the others follow the leader. The display clients define the
    /// values above 0; the model only stores them.
    enum LeaderMode : int32_t
    {
      /// Nobody leads.
      NoLeader = 0,
    };

    Leadership();
    ~Leadership() override;

    /// On the user layer: the view's element name, `mode`, and now.
    void setLeader(View& view, LeaderMode mode);
    /// On the user layer: empty name, mode 0, time 0.
    void releaseLeadership();

    /// "leadership".
    static QByteArray defaultName();

    /// "leader-view-name": element name of the leading view.
    Attrix::AttributeT<QString>& leaderViewName();
    /// "leader-mode", a `LeaderMode` as a 32-bit integer.
    Attrix::AttributeT<int>& leaderMode();
    /// "leader-start-time": when the current leader took over.
    Attrix::AttributeT<Torvik::TimeStamp>& leaderStartTime();

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
