/*
 * Keeps the display layout as a tree of attribute nodes: the layout owns windows, and a window
 * owns areas and outputs. Each child is held twice, by a unique_ptr in its parent's vector and as
 * a raw pointer registered with the parent through addAttribute, so the two have to be kept in
 * step. Reading goes down the tree, each level's readElement creating the children it recognises
 * by their "type" and letting them deserialize themselves. Changes travel up: an area finds its
 * window through its host, the window knows its layout through the owner pointer, and the layout
 * sends the events. A window without an owner can be filled and changed, but its events go
 * nowhere.
 */
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/MultiHeadPrivate.hpp>

#include <Torvik/log/Trace.hpp>

#include <utility>

namespace Glimra
{
  // The table is built on the first call and lives until the process ends, so the returned
  // reference stays valid. The "seam-blend" attribute uses it to translate between names and
  // values.
  const Attrix::EnumNames& MultiHead::seamBlendModeNames()
  {
    static const Attrix::EnumNames names{{"auto", SEAM_BLEND_AUTO}, {"on", SEAM_BLEND_ON}, {"off", SEAM_BLEND_OFF}};
    return names;
  }

  // ---------------------------------------------------------------- MultiHead

  MultiHead::D::D(MultiHead* host)
    : iconify(host, "iconify", false),
      dpi(host, "dpi", 40.053f),
      vsync(host, "vsync", false),
      glFinish(host, "gl-finish", false),
      textureUploadMethod(host, "texture-upload-method", METHOD_BUFFER_MAP, uploadMethodNames()),
      asyncTextureUpload(host, "async-texture-upload", true),
      seamBlend(host, "seam-blend", SEAM_BLEND_AUTO, MultiHead::seamBlendModeNames()),
      prefetchedVideoFrameCount(host, "prefetched-video-frame-count", 0),
      layerSize(host, "layer-size", Geomi::Vector2T<int>(0, 0))
  {
  }

  MultiHead::MultiHead() : Attrix::GraphicsCoordinates(nullptr, "MultiHead"), d(new D(this))
  {
    // The event is declared before the listener that sends it is attached. Areas send the same
    // event through Area::notifySeamBlendChanged, so one subscription covers both the layout's
    // mode and the areas' seam settings.
    eventAddOut("seam-blend-changed");
    d->seamBlend.addListener([this] { eventSend("seam-blend-changed"); });
  }

  MultiHead::~MultiHead()
  {
    // The windows are destroyed first, while the layout they are registered with and its settings
    // still exist.
    windows_.clear();
    d.reset();
  }

  MultiHead::Window& MultiHead::window(size_t i) const
  {
    // This check has to end the process, because the access below it does no range check of its
    // own.
    if (i >= windows_.size())
      Torvik::Trace::fatal("MultiHead::window # Array index %lu exceeds array size %lu", static_cast<unsigned long>(i),
                           static_cast<unsigned long>(windows_.size()));
    return *windows_[i];
  }

  size_t MultiHead::areaCount() const
  {
    // Summed anew on each call, so there is no stored count to update when a window gains or loses
    // areas.
    size_t count = 0;
    for (const std::unique_ptr<Window>& w : windows_)
      count += w->areaCount();
    return count;
  }

  MultiHead::Area& MultiHead::area(size_t i, Window** windowOut) const
  {
    // The index is reduced by the areas of the windows passed over. With windows of 2 and 3 areas,
    // index 3 is not below 2, becomes 1, and selects the second area of the second window.
    for (const std::unique_ptr<Window>& w : windows_)
    {
      if (i < w->areaCount())
      {
        // The out parameter is optional, and it is written only for an index within the layout.
        if (windowOut)
          *windowOut = w.get();
        return w->area(i);
      }
      i -= w->areaCount();
    }
    // Past the last area: the first area there is. A layout without areas
    // has nothing to return, which ends the process with the window lookup's
    // error rather than reading past a vector.
    for (const std::unique_ptr<Window>& w : windows_)
      if (w->areaCount() > 0)
        return w->area(0);
    return window(windows_.size()).area(0);
  }

  // Takes ownership of the window; null is ignored. The steps are ordered: the name and raw
  // pointer are used before the move empties the unique_ptr, and the event goes out last, so a
  // listener that asks for the windows already finds the new one.
  void MultiHead::addWindow(std::unique_ptr<Window> window)
  {
    if (!window)
      return;
    window->setOwner(this);
    addAttribute(window->name(), window.get());
    windows_.push_back(std::move(window));
    eventSend("graphics-bounds-changed");
  }

  // Sends no event, unlike addWindow, so a caller whose listeners depend on the bounds has to
  // notify them itself.
  void MultiHead::deleteWindows() { windows_.clear(); }

  bool MultiHead::deserialize(const Attrix::ArchiveElement& element)
  {
    // Reading replaces the windows instead of adding to them. They are gone before the first
    // element is read, so a failed read does not bring the old layout back, and edited_ then keeps
    // its former value.
    deleteWindows();
    const bool ok = Attrix::Node::deserialize(element);
    if (ok)
      edited_ = false;
    return ok;
  }

  bool MultiHead::readElement(const Attrix::ArchiveElement& element)
  {
    const QString type = element.get(QStringLiteral("type"));
    if (type == QLatin1String("window"))
    {
      // The window gets its owner here, before it is read, so that areas created while it
      // deserializes can already send their events to the layout. It joins windows_ only after it
      // was read successfully; otherwise the unique_ptr destroys it on return.
      auto window = std::make_unique<Window>(this);
      if (window->deserialize(element))
      {
        addWindow(std::move(window));
        return true;
      }
      Torvik::Trace::error("MultiHead::readElement # failed to parse window configuration");
      return false;
    }
    // An unknown element counts as success, so that it costs a warning and does not fail the whole
    // layout.
    Torvik::Trace::warning("MultiHead::readElement # Ignoring unknown element %s", element.name().toUtf8().constData());
    return true;
  }

  bool MultiHead::iconify() const { return d->iconify.value(); }
  void MultiHead::setIconify(bool iconify) { d->iconify = iconify; }
  float MultiHead::dpi() const { return d->dpi.value(); }
  void MultiHead::setDpi(float dpi) { d->dpi = dpi; }
  bool MultiHead::isVSyncEnabled() const { return d->vsync.value(); }
  void MultiHead::setIsVSyncEnabled(bool enabled) { d->vsync = enabled; }
  bool MultiHead::useGlFinish() const { return d->glFinish.value(); }
  void MultiHead::setGlFinish(bool finish) { d->glFinish = finish; }
  UploadMethod MultiHead::textureUploadMethod() const { return d->textureUploadMethod.value(); }
  void MultiHead::setTextureUploadMethod(UploadMethod method) { d->textureUploadMethod = method; }
  bool MultiHead::isAsyncTextureUploadEnabled() const { return d->asyncTextureUpload.value(); }
  void MultiHead::setAsyncTextureUpload(bool enabled) { d->asyncTextureUpload = enabled; }
  MultiHead::SeamBlendMode MultiHead::seamBlendMode() const { return d->seamBlend.value(); }
  // The assignment reaches the listener set up in the constructor, which sends
  // "seam-blend-changed".
  void MultiHead::setSeamBlendMode(SeamBlendMode mode) { d->seamBlend = mode; }
  int MultiHead::prefetchedVideoFrameCount() const { return d->prefetchedVideoFrameCount.value(); }
  void MultiHead::setPrefetchedVideoFrameCount(int count) { d->prefetchedVideoFrameCount = count; }
  void MultiHead::setLayerSize(Geomi::Vector2T<int> size) { d->layerSize = size; }

  // ------------------------------------------------------------------ Window

  MultiHead::Window::D::D(Window* host)
    : location(host, "location", Geomi::Vector2T<int>(0, 0)),
      size(host, "size", Geomi::Vector2T<int>(100, 100)),
      frameless(host, "frameless", true),
      stayOnTop(host, "stay-on-top", true),
      bypassWindowManager(host, "bypass-window-manager", true),
      fullscreen(host, "fullscreen", false),
      resizable(host, "resizable", false),
      resizeable(host, "resizeable", &resizable),
      fsaaSamples(host, "fsaa-samples", -1),
      directRendering(host, "direct-rendering", true),
      screenNumber(host, "screennumber", -1),
      gpuAffinityMask(host, "gpu-affinity-mask", 0u),
      icon(host, "icon", QStringLiteral("brimwork:Icons/brimwork-application-icon.ico")),
      isVirtual(host, "virtual", false)
  {
    // A frameless window defaults to staying on top without the window
    // manager; values set by the user still win.
    frameless.addListener([this] {
      // The defaults follow in both directions: making the window framed turns both of them to
      // false, just as making it frameless turns them to true.
      stayOnTop.setValue(frameless.value(), Attrix::Attribute::DEFAULT);
      bypassWindowManager.setValue(frameless.value(), Attrix::Attribute::DEFAULT);
    });
  }

  // The owner may be null for a window built on its own; addWindow sets it later. Code that sends
  // events through owner_ has to test it first.
  MultiHead::Window::Window(MultiHead* owner) : Attrix::Node(nullptr, "Window"), owner_(owner), d(new D(this)) {}

  MultiHead::Window::~Window()
  {
    // Areas and outputs go before the window's own settings, so that d still exists while they are
    // destroyed.
    areas_.clear();
    outputs_.clear();
    d.reset();
  }

  // The same string by which MultiHead::readElement recognises a window element; the two have to
  // agree.
  QByteArray MultiHead::Window::type() const { return QByteArrayLiteral("window"); }

  // An index out of range throws std::out_of_range in these four accessors, whereas
  // MultiHead::window ends the process.
  MultiHead::Area& MultiHead::Window::area(size_t i) { return *areas_.at(i); }
  const MultiHead::Area& MultiHead::Window::area(size_t i) const { return *areas_.at(i); }
  MultiHead::Output& MultiHead::Window::output(size_t i) { return *outputs_.at(i); }
  const MultiHead::Output& MultiHead::Window::output(size_t i) const { return *outputs_.at(i); }

  // Takes ownership of the area; null is ignored. The area is registered before the move, which
  // leaves the parameter empty.
  void MultiHead::Window::addArea(std::unique_ptr<Area> area)
  {
    if (!area)
      return;
    addAttribute(area->name(), area.get());
    areas_.push_back(std::move(area));
  }

  void MultiHead::Window::addOutput(std::unique_ptr<Output> output)
  {
    if (!output)
      return;
    // The name has to be settled before addAttribute, which registers the output under it. The
    // number comes from the count of outputs held: with none the name is "output", with two it is
    // "output3".
    if (output->name().isEmpty())
      output->setName(outputs_.empty()
                        ? QByteArrayLiteral("output")
                        : QByteArrayLiteral("output") + QByteArray::number(qulonglong(outputs_.size() + 1)));
    addAttribute(output->name(), output.get());
    outputs_.push_back(std::move(output));
  }

  void MultiHead::Window::removeArea(size_t i)
  {
    // An index past the end is ignored here, while area() throws for it.
    if (i >= areas_.size())
      return;
    // The local pointer keeps the area alive after it has left the vector, because removeAttribute
    // still needs a valid object. Only then is it destroyed.
    std::unique_ptr<Area> area = std::move(areas_[i]);
    areas_.erase(areas_.begin() + static_cast<std::ptrdiff_t>(i));
    removeAttribute(area.get());
    area.reset();
  }

  void MultiHead::Window::deleteAreas()
  {
    // The areas are removed before the event is sent, so a listener that recomputes the bounds no
    // longer meets them.
    areas_.clear();
    if (owner_)
      owner_->eventSend("graphics-bounds-changed");
  }

  void MultiHead::Window::moveEvent(Geomi::Vector2T<int> pos) { d->location = pos; }

  void MultiHead::Window::resizeEvent(Geomi::SizeT<int> s)
  {
    // The area follows only if both its pixel size and its graphics size equal the window's size
    // before the event. An 800x600 window with an 800x600 area showing 800x600 units, resized to
    // 1024x768, changes all three; if the area shows 1600x1200 units, only the window's size
    // changes. The graphics size is truncated for the comparison, so 800.5 still matches 800.
    if (areas_.size() == 1)
    {
      Area& a = *areas_.front();
      const Geomi::Vector2T<int> size = d->size.value();
      const Geomi::SizeT<int> areaSize = a.size();
      const Geomi::Vector2T<float> gs = a.graphicsSizeValue();
      if (areaSize.width == size.x && areaSize.height == size.y && static_cast<int>(gs.x) == size.x &&
          static_cast<int>(gs.y) == size.y)
      {
        a.setGraphicsSize(Geomi::SizeT<float>(float(s.width), float(s.height)));
        a.setSize(s);
      }
    }
    // Stored last, because the test above compares the area with the old size.
    d->size = Geomi::Vector2T<int>(s.width, s.height);
  }

  // The first component is the seam towards the previous area and the second the seam towards the
  // next, so the areas are taken to lie side by side in vector order, and the outer edges get
  // none. Three areas with a seam of 50 get (50 at the second component only), (50, 50) and (50 at
  // the first only); a single area gets zeros. The other two components are reset to 0.
  void MultiHead::Window::setSeam(float seam)
  {
    const size_t n = areas_.size();
    for (size_t i = 0; i < n; ++i)
      areas_[i]->setSeams(Geomi::Vector4T<float>(i == 0 ? 0.0f : seam, i + 1 < n ? seam : 0.0f, 0.0f, 0.0f));
  }

  bool MultiHead::Window::deserialize(const Attrix::ArchiveElement& element)
  {
    // readElement appends outputs, so those of an earlier read are dropped first.
    outputs_.clear();
    const bool ok = Attrix::Node::deserialize(element);
    // The rest concerns virtual windows only; a failed read is passed on before any setting is
    // judged.
    if (!ok || !d->isVirtual.value())
      return ok;
    const QByteArray windowName = name();
    auto warn = [&windowName](const char* key) {
      Torvik::Trace::warning("MultiHead::Window::deserialize # '%s' is ignored on virtual window %s", key,
                             windowName.constData());
    };
    // Settings that are off by default are tested by value, so writing the default explicitly
    // gives no warning. Those that default to true, or have no neutral value, are tested with
    // isChanged.
    if (d->fullscreen.value())
      warn("fullscreen");
    if (d->frameless.isChanged())
      warn("frameless");
    if (d->stayOnTop.isChanged())
      warn("stay-on-top");
    if (d->bypassWindowManager.isChanged())
      warn("bypass-window-manager");
    if (d->resizable.value())
      warn("resizable");
    // The default of -1 stands for no screen number having been given.
    if (d->screenNumber.value() != -1)
      warn("screennumber");
    if (d->location.isChanged())
      warn("location");
    if (d->icon.isChanged())
      warn("icon");
    if (d->directRendering.isChanged())
      warn("direct-rendering");
    // These are overridden only after the checks above, which have to see the values that were
    // read. The other settings warned about keep their values.
    d->fullscreen = false;
    d->screenNumber = -1;
    d->directRendering = false;
    return true;
  }

  bool MultiHead::Window::readElement(const Attrix::ArchiveElement& element)
  {
    const QString elementName = element.name();
    // Accepted and skipped without the warning that other unknown elements get.
    if (elementName == QLatin1String("displaynumber"))
      return true;
    const QString type = element.get(QStringLiteral("type"));
    if (type == QLatin1String("area"))
    {
      auto area = std::make_unique<Area>();
      Area* raw = area.get();
      // The area is registered under its element name before it is read, so that it is already
      // attached to this window when its settings change. The raw pointer stays valid after the
      // move below, since moving a unique_ptr does not move the object.
      addAttribute(elementName.toUtf8(), raw);
      const bool ok = raw->deserialize(element);
      areas_.push_back(std::move(area));
      // Sent even if the area failed to read, because it has been added to the window in either
      // case; the failure goes back through the result.
      if (owner_)
        owner_->eventSend("graphics-bounds-changed");
      return ok;
    }
    // The suffix test separates output types that are not supported from elements that are unknown
    // altogether. Both give a warning and let the read go on.
    if (type.endsWith(QLatin1String("-output")))
    {
      if (type == QLatin1String("ndi-output"))
      {
        auto output = std::make_unique<Output>();
        Output* raw = output.get();
        // The type is set before the output is attached and read, because Output::type answers
        // with this string.
        raw->setOutputType(type);
        addAttribute(elementName.toUtf8(), raw);
        const bool ok = raw->deserialize(element);
        outputs_.push_back(std::move(output));
        return ok;
      }
      Torvik::Trace::warning("MultiHead::Window::readElement # Unsupported output type '%s' in element %s, ignoring",
                             type.toUtf8().constData(), elementName.toUtf8().constData());
      return true;
    }
    Torvik::Trace::warning("MultiHead::Window::readElement # Ignoring unknown element %s",
                           elementName.toUtf8().constData());
    return true;
  }

  Geomi::Vector2T<int> MultiHead::Window::location() const { return d->location.value(); }
  Geomi::Vector2T<int> MultiHead::Window::size() const { return d->size.value(); }
  void MultiHead::Window::setLocation(Geomi::Vector2T<int> location) { d->location = location; }
  void MultiHead::Window::setSize(Geomi::Vector2T<int> size) { d->size = size; }
  bool MultiHead::Window::frameless() const { return d->frameless.value(); }
  // Also changes the defaults of stay-on-top and bypass-window-manager, through the listener in
  // Window::D.
  void MultiHead::Window::setFrameless(bool frameless) { d->frameless = frameless; }
  bool MultiHead::Window::stayOnTop() const { return d->stayOnTop.value(); }
  bool MultiHead::Window::bypassWindowManager() const { return d->bypassWindowManager.value(); }
  bool MultiHead::Window::fullscreen() const { return d->fullscreen.value(); }
  void MultiHead::Window::setFullscreen(bool fullscreen) { d->fullscreen = fullscreen; }
  bool MultiHead::Window::resizable() const { return d->resizable.value(); }
  int MultiHead::Window::fsaaSamples() const { return d->fsaaSamples.value(); }
  bool MultiHead::Window::directRendering() const { return d->directRendering.value(); }
  int MultiHead::Window::screenNumber() const { return d->screenNumber.value(); }
  void MultiHead::Window::setScreenNumber(int screen) { d->screenNumber = screen; }
  uint32_t MultiHead::Window::gpuAffinityMask() const { return d->gpuAffinityMask.value(); }
  QString MultiHead::Window::icon() const { return d->icon.value(); }
  bool MultiHead::Window::isVirtual() const { return d->isVirtual.value(); }
  void MultiHead::Window::setVirtual(bool isVirtual) { d->isVirtual = isVirtual; }
  Attrix::Attribute& MultiHead::Window::locationAttribute() { return d->location; }
  Attrix::Attribute& MultiHead::Window::sizeAttribute() { return d->size; }

  // True if either correction has an effect: a defined colour cube, or a colour correction that
  // differs from the identity. A negative index becomes a huge size_t in the cast, so at() throws
  // for it as it does for an index past the end.
  bool MultiHead::Window::isAreaSoftwareColorCorrected(int i) const
  {
    const Area& a = *areas_.at(static_cast<size_t>(i));
    return a.rgbCube().isDefined() || !a.colorCorrection().isIdentity();
  }

  // -------------------------------------------------------------------- Area

  MultiHead::Area::D::D(Area* host)
    : keyStone(host, "keystone"),
      location(host, "location", Geomi::Vector2T<int>(0, 0)),
      size(host, "size", Geomi::Vector2T<int>(100, 100)),
      graphicsLocation(host, "graphicslocation", Geomi::Vector2T<float>(0, 0)),
      graphicsSize(host, "graphicssize", Geomi::Vector2T<float>(100, 100)),
      seams(host, "seams", Geomi::Vector4T<float>(0, 0, 0, 0)),
      seamBlendPower(host, "seamblendpower", 2.0f),
      seamBlendGamma(host, "seamblendgamma", Geomi::Vector3T<float>(2.2f, 2.2f, 2.2f)),
      seamBlackLevel(host, "seamblacklevel", 0.0f),
      method(host, "method", 1),
      colorCorrection(host, "colorcorrection"),
      rgbCube(host, "rgbcube")
  {
  }

  MultiHead::Area::Area() : Attrix::Node(nullptr, "Area"), d(new D(this))
  {
    // The bounds with seams are cached, so each attribute they are computed from needs this
    // listener; a new one that affects them has to be added here. Capturing this is sound because
    // the attributes belong to the area's own d.
    auto bbox = [this] { updateBBox(); };
    d->graphicsLocation.addListener(bbox);
    d->graphicsSize.addListener(bbox);
    d->seams.addListener(bbox);
    // The seams feed both the cached bounds and the blending, so they get this listener as well as
    // the one above. Power, gamma and black level affect only the blending.
    auto seam = [this] { notifySeamBlendChanged(); };
    d->seams.addListener(seam);
    d->seamBlendPower.addListener(seam);
    d->seamBlendGamma.addListener(seam);
    d->seamBlackLevel.addListener(seam);
    // The listeners run on later changes only, so the bounds of the default geometry are computed
    // once here.
    updateBBox();
  }

  MultiHead::Area::~Area() { d.reset(); }

  bool MultiHead::Area::deserialize(const Attrix::ArchiveElement& element)
  {
    return Attrix::Node::deserialize(element);
  }

  // The same string by which Window::readElement recognises an area element; the two have to
  // agree.
  QByteArray MultiHead::Area::type() const { return QByteArrayLiteral("area"); }

  bool MultiHead::Area::readElement(const Attrix::ArchiveElement& element)
  {
    Torvik::Trace::warning("MultiHead::Area::readElement # Ignoring unknown element %s",
                           element.name().toUtf8().constData());
    return true;
  }

  // Null while the area has no host, or when its host is not a Window, so callers have to test the
  // result.
  MultiHead::Window* MultiHead::Area::window() const { return dynamic_cast<Window*>(host()); }

  void MultiHead::Area::notifySeamBlendChanged()
  {
    // An area that is not yet in a window, or whose window has no owner, has nobody to notify, and
    // the change passes silently.
    if (Window* w = window(); w && w->owner())
      w->owner()->eventSend("seam-blend-changed");
  }

  const GLKeyStone& MultiHead::Area::keyStone() const { return d->keyStone; }
  GLKeyStone& MultiHead::Area::keyStone() { return d->keyStone; }
  const ColorCorrection& MultiHead::Area::colorCorrection() const { return d->colorCorrection; }
  const RGBCube& MultiHead::Area::rgbCube() const { return d->rgbCube; }
  const Geomi::Vector2T<int>& MultiHead::Area::location() const { return d->location.value(); }
  Geomi::SizeT<int> MultiHead::Area::size() const { return Geomi::SizeT<int>(d->size.value().x, d->size.value().y); }
  Geomi::Vector4T<float> MultiHead::Area::seams() const { return d->seams.value(); }
  float MultiHead::Area::seamBlendPower() const { return d->seamBlendPower.value(); }
  float MultiHead::Area::seamBlackLevel() const { return d->seamBlackLevel.value(); }
  Geomi::Vector3T<float> MultiHead::Area::seamBlendGammaRGB() const { return d->seamBlendGamma.value(); }
  int MultiHead::Area::method() const { return d->method.value(); }
  void MultiHead::Area::setLocation(Geomi::Vector2T<int> location) { d->location = location; }
  void MultiHead::Area::setSize(Geomi::SizeT<int> size) { d->size = Geomi::Vector2T<int>(size.width, size.height); }
  void MultiHead::Area::setGraphicsLocation(Geomi::Vector2T<float> location) { d->graphicsLocation = location; }
  void MultiHead::Area::setGraphicsSize(Geomi::SizeT<float> size)
  {
    d->graphicsSize = Geomi::Vector2T<float>(size.width, size.height);
  }
  void MultiHead::Area::setSeams(Geomi::Vector4T<float> seams) { d->seams = seams; }
  void MultiHead::Area::setSeamBlendPower(float power) { d->seamBlendPower = power; }
  void MultiHead::Area::setSeamBlackLevel(float level) { d->seamBlackLevel = level; }
  // Sets the three channels in one assignment, so that the change is made as a whole and not
  // channel by channel.
  void MultiHead::Area::setSeamBlendGamma(float gamma)
  {
    d->seamBlendGamma = Geomi::Vector3T<float>(gamma, gamma, gamma);
  }
  void MultiHead::Area::setSeamBlendGammaRGB(Geomi::Vector3T<float> gamma) { d->seamBlendGamma = gamma; }
  void MultiHead::Area::setMethod(int method) { d->method = method; }

  // With `alsoGraphics` the graphics rectangle gets the same numbers as the pixel rectangle, one
  // unit per pixel: (1920, 0, 1920, 1080) gives graphics location (1920.0, 0.0) and size (1920.0,
  // 1080.0). Without it the area shows the same part of the graphics space as before in its new
  // rectangle.
  void MultiHead::Area::setGeometry(int x, int y, int w, int h, bool alsoGraphics)
  {
    d->location = Geomi::Vector2T<int>(x, y);
    d->size = Geomi::Vector2T<int>(w, h);
    if (alsoGraphics)
      setGraphicsGeometry(x, y, w, h);
  }

  void MultiHead::Area::setGraphicsGeometry(int x, int y, int w, int h)
  {
    // Location and size are two separate attribute changes. A listener on the first sees the new
    // corner together with the old size.
    d->graphicsLocation = Geomi::Vector2T<float>(float(x), float(y));
    d->graphicsSize = Geomi::Vector2T<float>(float(w), float(h));
  }

  // Exchanges the extents only: 1920x1080 becomes 1080x1920 at the same graphics location, and the
  // pixel size is left alone.
  void MultiHead::Area::swapGraphicsWidthHeight()
  {
    const Geomi::Vector2T<float> gs = d->graphicsSize.value();
    d->graphicsSize = Geomi::Vector2T<float>(gs.y, gs.x);
  }

  Attrix::Attribute& MultiHead::Area::sizeAttribute() { return d->size; }
  Attrix::Attribute& MultiHead::Area::graphicsLocationAttribute() { return d->graphicsLocation; }
  Attrix::Attribute& MultiHead::Area::graphicsSizeAttribute() { return d->graphicsSize; }
  // These two give the attributes as set, without the seams that the overloads taking `withSeams`
  // can include.
  Geomi::Vector2T<float> MultiHead::Area::graphicsLocationValue() const { return d->graphicsLocation.value(); }
  Geomi::Vector2T<float> MultiHead::Area::graphicsSizeValue() const { return d->graphicsSize.value(); }

  // ------------------------------------------------------------------ Output

  MultiHead::Output::D::D(Output* host)
    : sourceName(host, "source-name", QString()),
      framerate(host, "framerate", 0),
      audio(host, "audio", true),
      groups(host, "groups", QString())
  {
  }

  // An output starts without a name, which is how addOutput knows that it has to make one up. An
  // output read from the archive is registered under its element name instead.
  MultiHead::Output::Output() : Attrix::Node(nullptr, QByteArray()), d(new D(this)) {}
  MultiHead::Output::~Output() { d.reset(); }

  // Unlike a window or an area, an output has no fixed type: it is empty until setOutputType is
  // called.
  QByteArray MultiHead::Output::type() const { return outputType_.toUtf8(); }

  bool MultiHead::Output::readElement(const Attrix::ArchiveElement& element)
  {
    Torvik::Trace::warning("MultiHead::Output::readElement # Ignoring unknown element %s",
                           element.name().toUtf8().constData());
    return true;
  }

  QString MultiHead::Output::sourceName() const { return d->sourceName.value(); }
  void MultiHead::Output::setSourceName(const QString& name) { d->sourceName = name; }
  int MultiHead::Output::framerate() const { return d->framerate.value(); }
  void MultiHead::Output::setFramerate(int rate) { d->framerate = rate; }
  bool MultiHead::Output::audio() const { return d->audio.value(); }
  void MultiHead::Output::setAudio(bool audio) { d->audio = audio; }
  QString MultiHead::Output::groups() const { return d->groups.value(); }
  void MultiHead::Output::setGroups(const QString& groups) { d->groups = groups; }
} // namespace Glimra
