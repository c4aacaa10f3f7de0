// Callory/canvas/ItemJsonText.cpp - the compact JSON text of a canvas element
// written straight into a byte array: the bytes QJsonDocument writes for the
// object of serializeCanvasElement, without building the object. The item
// lists write one such text per element, so the writer keeps its scratch
// buffers between calls, decides an element's kind once per class and writes
// numbers, colours and small objects without temporary strings.
#include <Callory/canvas/ItemJson.hpp>

#include <Callory/base/JsonText.hpp>
#include <Callory/canvas/ItemKinds.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Attrix/AttributeVectorContainer.hpp>
#include <Attrix/EnumNames.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Browser.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/Enumerations.hpp>
#include <Fabrel/items/Folder.hpp>
#include <Fabrel/items/Note.hpp>
#include <Fabrel/items/RemoteDesktop.hpp>
#include <Fabrel/items/Table.hpp>
#include <Fabrel/items/VideoOutputAnchor.hpp>
#include <Fabrel/items/VideoStream.hpp>
#include <Geomi/SizeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Tandel/elements/Element.hpp>

#include <QtCore/QByteArray>
#include <QtGui/QColor>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

namespace Callory
{
  namespace ItemJsonTextDetail
  {
    /// The kind writer an element class gets: the first class of the order
    /// of serializeCanvasElement that it belongs to.
    enum class Kind
    {
      // Value for a class that matches no entry of the order table; kindMembers then adds nothing,
      // and the text holds just the members written by appendCanvasElementJson itself.
      None,
      Note,
      Image,
      Browser,
      Video,
      Pdf,
      Anchor,
      TableCell,
      Table,
      VideoOutputAnchor,
      IpVideo,
      RdpConnection,
      // Placed after Image, Video and Pdf because Asset is the general class: an asset gets this
      // kind only when none of the more specific tests before it succeeded.
      OtherAsset,
      ScreenShare,
      Background,
      Connector,
    };

    /// What the writers and the list need to know of one exact class; it
    /// never changes for a class, so it is worked out once.
    struct ClassTraits
    {
      Kind kind = Kind::None;
      // Guards the cast of an item's host to Tandel::Element, through which the parent's name is
      // read.
      bool isElement = false;
      bool isCanvasElement = false;
      // Guards the cast to Fabrel::CanvasItem; without it an element gets no "parent_id", size,
      // scale, pinned, location, depth or "annotations" member.
      bool isCanvasItem = false;
      bool isFolder = false;
      // Picks the children that go into the "annotations" array, and guards their cast to
      // Fabrel::Annotation.
      bool isAnnotation = false;
      /// isSupportedByWidgetsEndpoint.
      bool isWidget = false;
      /// The JSON string of the REST type name (canvas elements only).
      std::string typeText;
    };

    using JsonText::appendEscaped;
    using JsonText::appendInteger;
    using JsonText::appendString;

    // True for T itself and for classes derived from it. The pointer form of dynamic_cast gives
    // null on a mismatch instead of throwing, so the test can be tried on an attribute of any
    // class.
    template <typename T>
    bool is(const Attrix::Attribute& attribute)
    {
      return dynamic_cast<const T*>(&attribute) != nullptr;
    }

    // Works the traits out with a series of dynamic casts, which is why classTraits keeps the
    // result per class. The result must depend on the class alone, not on the values of this
    // object, since it is reused for every later object of the same class.
    ClassTraits traitsOf(const Attrix::Attribute& attribute)
    {
      ClassTraits traits;
      traits.isElement = is<Tandel::Element>(attribute);
      traits.isCanvasElement = is<Fabrel::CanvasElement>(attribute);
      traits.isCanvasItem = is<Fabrel::CanvasItem>(attribute);
      traits.isFolder = is<Fabrel::Folder>(attribute);
      traits.isAnnotation = is<Fabrel::Annotation>(attribute);
      if (const auto* element = dynamic_cast<const Fabrel::CanvasElement*>(&attribute))
      {
        // Evaluated here only for canvas elements; for other attributes isWidget stays false and
        // typeText stays empty.
        traits.isWidget = isSupportedByWidgetsEndpoint(element);
        const QString typeName = widgetTypeStr(typeid(attribute));
        // The quotes are stored with the escaped name, so the text can be appended as a finished
        // JSON value without being escaped again for each element.
        traits.typeText += '"';
        appendEscaped(traits.typeText, typeName.constData(), typeName.size());
        traits.typeText += '"';
      }
      // The order of serializeCanvasElement: derived classes before their
      // bases.
      const std::pair<bool (*)(const Attrix::Attribute&), Kind> order[] = {
        {is<Fabrel::Note>, Kind::Note},
        {is<Fabrel::ImageAsset>, Kind::Image},
        {is<Fabrel::Browser>, Kind::Browser},
        {is<Fabrel::VideoAsset>, Kind::Video},
        {is<Fabrel::PDFAsset>, Kind::Pdf},
        {is<Fabrel::Anchor>, Kind::Anchor},
        {is<Fabrel::TableCell>, Kind::TableCell},
        {is<Fabrel::Table>, Kind::Table},
        {is<Fabrel::VideoOutputAnchor>, Kind::VideoOutputAnchor},
        {is<Fabrel::IPVideoStream>, Kind::IpVideo},
        {is<Fabrel::RdpConnection>, Kind::RdpConnection},
        {is<Fabrel::Asset>, Kind::OtherAsset},
        {is<Fabrel::ScreenShareStream>, Kind::ScreenShare},
        {is<Fabrel::CanvasBackground>, Kind::Background},
        {is<Fabrel::Connector>, Kind::Connector},
      };
      // The first match wins and ends the search, so the position in the table decides. If Asset
      // stood before VideoAsset, a video would become OtherAsset and lose "muted", "duration" and
      // its playback members. A new kind has to stand before its base classes here, and needs a
      // case in kindMembers.
      for (const auto& [belongs, kind] : order)
        if (belongs(attribute))
        {
          traits.kind = kind;
          break;
        }
      return traits;
    }


    /// An element name read as UTF-8: printable ASCII is copied as it is,
    /// anything else goes through the same decoding as QString::fromUtf8.
    void appendName(std::string& out, const QByteArray& name)
    {
      // Bytes of 0x80 and above fail this test whether char is signed or not: as signed values
      // they are below 0x20, as unsigned ones above 0x7f. Quotes and backslashes are excluded
      // because they need escaping. An empty name passes and gives two quotes.
      const bool plain =
        std::all_of(name.cbegin(), name.cend(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
      if (!plain)
      {
        appendString(out, QString::fromUtf8(name));
        return;
      }
      out += '"';
      out.append(name.constData(), size_t(name.size()));
      out += '"';
    }

    /// A single-precision value widened, as QJsonDocument writes a double: null
    /// when not finite; a whole value below 2^64 in magnitude in fixed notation
    /// (exact digits below 2^53), any other in the shortest 'g' form.
    void appendNumber(std::string& out, float single)
    {
      const double value = double(single);
      // Has to come before the whole-number tests: infinity equals its own truncation and would
      // end up in the 'g' branch, whose text for it is not a JSON number.
      if (!std::isfinite(value))
      {
        out += "null";
        return;
      }
      constexpr double exactLimit = 9007199254740992.0; // 2^53
      // Below 2^53 a whole value fits in a long long and is printed exactly by the integer path,
      // without a temporary byte array: 24.0f gives 24.
      if (std::trunc(value) == value && std::fabs(value) < exactLimit)
      {
        appendInteger(out, static_cast<long long>(value));
        return;
      }
      constexpr double fixedLimit = 18446744073709551616.0; // 2^64
      // Whole values from 2^53 up to 2^64 take 'f' so that they show no exponent; fractions and
      // larger values take 'g'. The shortest form is that of the widened double, not of the float:
      // 0.1f is written as 0.10000000149011612, as the object form would write it.
      const char format = std::trunc(value) == value && std::fabs(value) < fixedLimit ? 'f' : 'g';
      const QByteArray text = QByteArray::number(value, format, QLocale::FloatingPointShortest);
      out.append(text.constData(), size_t(text.size()));
    }

    void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

    // Takes its 8-bit components from colorComponents, so that both JSON forms divide by alpha,
    // clamp and round alike. Each component gives two digits, high half first: 171 is 10 * 16 + 11
    // and becomes "ab".
    void appendColor(std::string& out, const Torvik::ColorPMA& color)
    {
      static const char hexDigits[] = "0123456789abcdef";
      const QColor components = colorComponents(color);
      out += "\"#";
      for (const int component : {components.red(), components.green(), components.blue(), components.alpha()})
      {
        out += hexDigits[(component >> 4) & 0xf];
        out += hexDigits[component & 0xf];
      }
      out += '"';
    }

    // The keys of nested objects are written by hand and must already be in ascending order; the
    // compile-time check of memberNames does not cover them.
    void appendPoint(std::string& out, const Geomi::Vector2T<float>& value)
    {
      out += "{\"x\":";
      appendNumber(out, value.x);
      out += ",\"y\":";
      appendNumber(out, value.y);
      out += '}';
    }

    // "height" comes before "width" because the keys are sorted, whatever the usual order of a
    // size.
    void appendSize(std::string& out, const Geomi::SizeT<float>& value)
    {
      out += "{\"height\":";
      appendNumber(out, value.height);
      out += ",\"width\":";
      appendNumber(out, value.width);
      out += '}';
    }

    /// Every member name of an element object, in the order QJsonObject
    /// writes its keys (ascending UTF-16 code units; for these ASCII names,
    /// ascending bytes). A member is named by its index here.
    constexpr std::string_view memberNames[] = {
      "anchor_index",
      "anchor_name",
      "annotations",
      "auto_text_color",
      "background_color",
      "column",
      "connection-name",
      "content-id",
      "depth",
      "dst",
      "duration",
      "grid",
      "grid_size",
      "hash",
      "haze",
      "host-id",
      "id",
      "image",
      "index",
      "line_color",
      "line_width",
      "location",
      "main_frame_scroll_offset",
      "muted",
      "original_filename",
      "parent_id",
      "pinned",
      "playback_position",
      "playback_state",
      "row",
      "scale",
      "size",
      "source",
      "src",
      "state",
      "text",
      "text_color",
      "title",
      "transparent_mode",
      "type",
      "url",
      "widget_type",
    };
    // Also the length of the slot array in WriterState, so a name added to the table gets its slot
    // without a further change.
    constexpr int memberCount = int(std::size(memberNames));

    // Demands strictly ascending names, so it rejects a duplicate as well as a misplaced name.
    // ObjectText::writeTo relies on it: it walks the table from front to back and does no sorting
    // of its own.
    consteval bool namesAscend()
    {
      for (int i = 1; i < memberCount; ++i)
        if (!(memberNames[i - 1] < memberNames[i]))
          return false;
      return true;
    }
    static_assert(namesAscend(), "the member names must be listed in ascending order");

    /// The index of a member name; a name missing from the table does not
    /// compile.
    consteval int member(std::string_view name)
    {
      for (int i = 0; i < memberCount; ++i)
        if (memberNames[i] == name)
          return i;
      // Reaching a throw while a consteval function is evaluated is a compile error, so a misspelt
      // name cannot turn into a wrong index at run time.
      throw "not a member name of the table";
    }

    /// Where one member's value text lies in the scratch text.
    struct MemberSlot
    {
      // An offset rather than a pointer, because the scratch string may move to a larger buffer
      // while later values are appended.
      size_t start = 0;
      // Stays 0 while the member is open; closeLast sets it when the next member starts or the
      // object is written.
      size_t length = 0;
      bool present = false;
    };

    /// The scratch state of this thread's writer, reused by every element:
    /// after the first elements a text needs no allocation of its own.
    struct WriterState
    {
      // The value texts of one element laid end to end, in the order they were added. Clearing the
      // string between elements normally keeps its buffer, which is what saves the allocations.
      std::string values;
      // Indexed like memberNames; each slot points into `values`.
      std::array<MemberSlot, memberCount> members{};
      /// Every class met, by the address of its type_info: a class that had
      /// two such objects would get two entries, each worked out from an
      /// object of that class, so the key never gives another class's
      /// traits. The map's nodes stay where they are.
      std::unordered_map<const std::type_info*, ClassTraits> known;
      /// A direct-mapped cache in front of the map.
      std::array<std::pair<const std::type_info*, const ClassTraits*>, 256> recent{};
    };

    WriterState& writerState()
    {
      // One state per thread, so no lock is needed. It is shared by all writers on that thread, so
      // only one ObjectText may be in use at a time: constructing a second one would clear the
      // values of the first.
      thread_local WriterState state;
      return state;
    }

    // Looks in the small cache first, then in the map, and works the traits out only for a class
    // new to this thread. The returned reference stays valid while further classes are added,
    // because the map's nodes do not move and entries are not removed; callers hold it across
    // later calls.
    const ClassTraits& classTraits(WriterState& state, const Attrix::Attribute& attribute)
    {
      // Applied to a reference to a polymorphic class, typeid gives the object's actual class, not
      // Attribute.
      const std::type_info* type = &typeid(attribute);
      // Drops the low four address bits, which differ little between aligned objects, and keeps
      // the next eight: address 0x1230 gives 0x123 & 255 = 0x23, slot 35. The mask has to match
      // the cache's 256 entries.
      auto& slot = state.recent[(reinterpret_cast<uintptr_t>(type) >> 4) & 255];
      // An unused slot holds null and so never matches. Two classes that share a slot merely
      // displace each other and are then found in the map, so a collision costs time but never
      // gives the wrong traits.
      if (slot.first == type)
        return *slot.second;
      auto found = state.known.find(type);
      if (found == state.known.end())
        found = state.known.emplace(type, traitsOf(attribute)).first;
      slot = {type, &found->second};
      return found->second;
    }

    /// Members added in any order, written in the order of the name table as
    /// QJsonObject keeps them; a member added twice keeps the later value.
    class ObjectText
    {
    public:
      /// Starts with no member, also after a text that was left unfinished.
      explicit ObjectText(WriterState& state) : m_state(state)
      {
        // Clears the text but keeps the slots' old offsets; resetting `present` is enough, as
        // key() rewrites a slot completely before it is used again.
        m_state.values.clear();
        for (MemberSlot& slot : m_state.members)
          slot.present = false;
      }

      /// Starts the member with the name of index `index`; its value text
      /// follows in the returned text up to the next member or the end.
      std::string& key(int index)
      {
        // The open member has to be closed before the new start is recorded, as its length is
        // measured to the current end of the text. With a first value of 6 bytes, the first slot
        // becomes start 0, length 6, and the next one starts at 6.
        closeLast();
        // Overwrites the slot if the name was added before: the earlier value's bytes remain in
        // the scratch text, but no slot refers to them and they are not written.
        m_state.members[size_t(index)] = {m_state.values.size(), 0, true};
        m_open = index;
        // The same string is returned for every member, so a value must be complete before key()
        // is called again; anything appended later through an older reference would land in the
        // newer member.
        return m_state.values;
      }

      /// Writes "{", the members in name order, "}", and clears the slots.
      void writeTo(QByteArray& out)
      {
        // Gives the last member its length; without it that member would be written with an empty
        // value.
        closeLast();
        out += '{';
        bool first = true;
        // Goes by the name table, not by the order of adding: "widget_type" is added first by
        // appendCanvasElementJson and still comes out last. Text is appended to `out` without
        // clearing it, so a caller can put several objects one after the other.
        for (int i = 0; i < memberCount; ++i)
        {
          MemberSlot& slot = m_state.members[size_t(i)];
          if (!slot.present)
            continue;
          slot.present = false;
          if (!first)
            out += ',';
          first = false;
          out += '"';
          out.append(memberNames[i].data(), int(memberNames[i].size()));
          out += "\":";
          out.append(m_state.values.data() + slot.start, int(slot.length));
        }
        out += '}';
      }

    private:
      void closeLast()
      {
        // Makes a second call harmless, and the first key() of an object has no member to close.
        if (m_open < 0)
          return;
        MemberSlot& slot = m_state.members[size_t(m_open)];
        slot.length = m_state.values.size() - slot.start;
        m_open = -1;
      }

      WriterState& m_state;
      // Index of the member whose value is still being written; -1 when there is none.
      int m_open = -1;
    };

    // Shared by "src" and "dst", whose objects have the same shape. The keys stand in ascending
    // order here, unlike in the parameter list.
    void appendConnectorEnd(std::string& out, Attrix::AttributeT<QString>& id, Attrix::AttributeLocation2f& relLocation,
                            Attrix::AttributeT<bool>& autoLocation, Attrix::AttributeT<Fabrel::Connector::LineTip>& tip)
    {
      out += "{\"auto_location\":";
      appendBool(out, autoLocation.value());
      out += ",\"id\":";
      appendString(out, id.value());
      out += ",\"rel_location\":";
      appendPoint(out, relLocation.value());
      out += ",\"tip\":";
      appendString(out, QString::fromLatin1(Fabrel::EnumTables::lineTip().name(int(tip.value()))));
      out += '}';
    }

    /// The annotation object with its points (serializeAnnotation).
    void appendAnnotation(std::string& out, Fabrel::Annotation& annotation)
    {
      out += "{\"depth\":";
      appendNumber(out, annotation.depth().value());
      out += ",\"id\":";
      appendName(out, annotation.name());
      out += ",\"line_color\":";
      appendColor(out, annotation.lineColor().value());
      // The member is left out for page 0 and below, so a reader has to take a missing "page" as
      // no page above 0. Its place between "line_color" and "points" keeps the keys sorted.
      if (const int page = annotation.annotationPage().value(); page > 0)
      {
        out += ",\"page\":";
        appendInteger(out, page);
      }
      out += ",\"points\":";
      appendString(out, serializeAnnotationPoints(annotation.points().value()));
      out += '}';
    }

    // The part common to images, videos, PDFs and other assets; kindMembers adds the video and PDF
    // members after it.
    void assetMembers(ObjectText& json, Fabrel::Asset& asset)
    {
      appendString(json.key(member("title")), asset.title().value());
      appendString(json.key(member("original_filename")), asset.originalFilename().value());
      appendString(json.key(member("hash")), asset.source().publicHashHex());
    }

    // Serves both IP video streams and screen shares, which are both cast to VideoStream.
    void videoInputMembers(ObjectText& json, Fabrel::VideoStream& stream)
    {
      appendString(json.key(member("source")), stream.source.value());
      appendString(json.key(member("host-id")), stream.hostSite.value());
      appendString(json.key(member("title")), stream.title.value());
    }

    void backgroundMembers(ObjectText& json, Fabrel::CanvasBackground& background)
    {
      using Background = Fabrel::CanvasBackground;
      // key() is called inside the cases, not before the switch: a background type without a case
      // leaves "type" out altogether, whereas a member started and left empty would give invalid
      // JSON.
      switch (background.backgroundType().value())
      {
      case Background::Type::Solid:
        json.key(member("type")) += "\"solid_color\"";
        break;
      case Background::Type::Image:
        json.key(member("type")) += "\"image\"";
        break;
      case Background::Type::Effect01:
        json.key(member("type")) += "\"haze\"";
        break;
      default:
        break;
      }
      appendColor(json.key(member("background_color")), background.backgroundColor().value());
      // Started before the switch, in contrast to "type": "image" is always present, and a fit
      // value without a case gives an empty object.
      std::string& image = json.key(member("image"));
      switch (background.backgroundImageSize().value())
      {
      case Background::FitType::Fill:
        image += "{\"fit\":\"fill\"}";
        break;
      case Background::FitType::Fit:
        image += "{\"fit\":\"fit\"}";
        break;
      case Background::FitType::Stretch:
        image += "{\"fit\":\"stretch\"}";
        break;
      case Background::FitType::Tile:
        image += "{\"fit\":\"tile\"}";
        break;
      default:
        image += "{}";
        break;
      }
      // `image`, `grid` and `haze` all refer to the one scratch string, so each object is finished
      // with its closing brace before the next key() call.
      std::string& grid = json.key(member("grid"));
      grid += "{\"color\":";
      appendColor(grid, background.gridColor().value());
      grid += ",\"visible\":";
      appendBool(grid, background.gridVisible().value());
      grid += '}';
      std::string& haze = json.key(member("haze"));
      haze += "{\"color1\":";
      appendColor(haze, background.effect01Color1().value());
      haze += ",\"color2\":";
      appendColor(haze, background.effect01Color2().value());
      haze += ",\"scale\":";
      appendNumber(haze, background.effect01Scale().value());
      haze += ",\"speed\":";
      appendNumber(haze, background.effect01Speed().value());
      haze += '}';
    }

    void connectorMembers(ObjectText& json, Fabrel::Connector& connector)
    {
      // Connectors write "id" here themselves, since the common code writes it only for canvas
      // items. Should both apply, the two texts are the same name and the later one is kept.
      appendName(json.key(member("id")), connector.name());
      appendString(json.key(member("type")), QString::fromLatin1(Fabrel::EnumTables::connectorType().name(
                                               int(connector.connectorType().value()))));
      appendNumber(json.key(member("line_width")), connector.lineWidth().value());
      appendColor(json.key(member("line_color")), connector.lineColor().value());
      appendConnectorEnd(json.key(member("src")), connector.src(), connector.srcRelLocation(),
                         connector.srcAutoLocation(), connector.srcTip());
      appendConnectorEnd(json.key(member("dst")), connector.dst(), connector.dstRelLocation(),
                         connector.dstAutoLocation(), connector.dstTip());
    }

    // The static casts rely on `kind` being the one classTraits found for this element's class: a
    // dynamic_cast to the matching class succeeded there. Passing another kind would make them
    // undefined behaviour.
    void kindMembers(ObjectText& json, Kind kind, Fabrel::CanvasElement& element, const ItemJsonContext& context)
    {
      switch (kind)
      {
      case Kind::None:
        break;
      case Kind::Note:
      {
        auto& note = static_cast<Fabrel::Note&>(element);
        // A copy of the text, so that replacing the carriage returns leaves the note's own
        // attribute unchanged. The replacement is one for one: "a\rb" is written with a line feed
        // between the letters.
        QString text = note.text().value();
        text.replace(QChar(u'\r'), QChar(u'\n'));
        appendString(json.key(member("text")), text);
        appendColor(json.key(member("background_color")), note.backgroundColor().value());
        appendString(json.key(member("title")), note.title().value());
        appendColor(json.key(member("text_color")), note.textColor().value());
        appendBool(json.key(member("auto_text_color")), note.autoTextColor().value());
        break;
      }
      // One case suffices for both, as an image has no members beyond those of a plain asset.
      case Kind::Image:
      case Kind::OtherAsset:
        assetMembers(json, static_cast<Fabrel::Asset&>(element));
        break;
      case Kind::Browser:
      {
        auto& browser = static_cast<Fabrel::Browser&>(element);
        appendString(json.key(member("url")), browser.source.value());
        appendString(json.key(member("title")), browser.title.value());
        appendBool(json.key(member("transparent_mode")), browser.transparentMode.value());
        appendPoint(json.key(member("main_frame_scroll_offset")), browser.mainFrameScrollOffset.value());
        break;
      }
      case Kind::Video:
      {
        auto& video = static_cast<Fabrel::VideoAsset&>(element);
        assetMembers(json, video);
        appendBool(json.key(member("muted")), video.muted().value());
        appendNumber(json.key(member("duration")), video.duration().value());
        // Written for a playback state that has no case below, so "playback_state" is always
        // present.
        const char* state = "\"UNKNOWN\"";
        switch (video.playbackState().value())
        {
        case Fabrel::PlaybackState::Stopped:
          state = "\"STOPPED\"";
          break;
        case Fabrel::PlaybackState::Playing:
          state = "\"PLAYING\"";
          break;
        case Fabrel::PlaybackState::Paused:
          state = "\"PAUSED\"";
          break;
        default:
          break;
        }
        json.key(member("playback_state")) += state;
        // Only a playing video's position moves with `now`; stopped and paused videos give the
        // same text at any time. The flag is only ever set here, never cleared, so a context used
        // for several elements tells whether at least one of them read the clock.
        if (video.playbackState().value() == Fabrel::PlaybackState::Playing)
          context.readClock = true;
        appendNumber(json.key(member("playback_position")), playbackPosition(video, context.now));
        break;
      }
      case Kind::Pdf:
      {
        auto& pdf = static_cast<Fabrel::PDFAsset&>(element);
        assetMembers(json, pdf);
        appendNumber(json.key(member("index")), pdf.index().value());
        break;
      }
      case Kind::Anchor:
      {
        auto& anchor = static_cast<Fabrel::Anchor&>(element);
        appendString(json.key(member("anchor_name")), anchor.anchorName().value());
        appendInteger(json.key(member("anchor_index")), getAnchorIndex(context.canvas, anchor.anchorId().value()));
        // Set even when the index is -1, because a later change of the canvas's "anchor-ids" could
        // give the anchor a position and so change the text.
        context.readAnchorOrder = true;
        break;
      }
      case Kind::TableCell:
      {
        // x counts columns and y counts rows: index (2, 5) gives "column" 2 and "row" 5.
        const Geomi::Vector2T<int> index = static_cast<Fabrel::TableCell&>(element).cellIndex.value();
        appendInteger(json.key(member("column")), index.x);
        appendInteger(json.key(member("row")), index.y);
        break;
      }
      case Kind::Table:
      {
        auto& table = static_cast<Fabrel::Table&>(element);
        appendString(json.key(member("title")), table.title.value());
        // Width is the number of columns and height the number of rows: a grid of width 4 and
        // height 3 gives {"columns":4,"rows":3}.
        const Geomi::SizeT<int> grid = table.gridSize.value();
        std::string& size = json.key(member("grid_size"));
        size += "{\"columns\":";
        appendInteger(size, grid.width);
        size += ",\"rows\":";
        appendInteger(size, grid.height);
        size += '}';
        break;
      }
      case Kind::VideoOutputAnchor:
        appendString(json.key(member("title")), static_cast<Fabrel::VideoOutputAnchor&>(element).title.value());
        break;
      case Kind::IpVideo:
      case Kind::ScreenShare:
        videoInputMembers(json, static_cast<Fabrel::VideoStream&>(element));
        break;
      case Kind::RdpConnection:
      {
        auto& connection = static_cast<Fabrel::RdpConnection&>(element);
        appendString(json.key(member("connection-name")), connection.connectionName.value());
        appendString(json.key(member("host-id")), connection.hostSite.value());
        appendString(json.key(member("content-id")), connection.contentId.value());
        appendString(json.key(member("title")), connection.title.value());
        break;
      }
      case Kind::Background:
        backgroundMembers(json, static_cast<Fabrel::CanvasBackground&>(element));
        break;
      case Kind::Connector:
        connectorMembers(json, static_cast<Fabrel::Connector&>(element));
        break;
      }
    }
  } // namespace ItemJsonTextDetail

  // Collects the members in this thread's scratch state, common ones first and kind members after
  // them, and appends the finished object to `out` in a single pass at the end. Until writeTo
  // runs, `out` is untouched.
  void appendCanvasElementJson(QByteArray& out, Fabrel::CanvasElement& element, const ItemJsonContext& context,
                               bool withAnnotations)
  {
    using namespace ItemJsonTextDetail;
    WriterState& state = writerState();
    ObjectText json(state);
    // The reference is used again for the kind members at the end, after the host and children may
    // have added classes to the map; the stable map nodes make that possible.
    const ClassTraits& traits = classTraits(state, element);
    json.key(member("widget_type")) += traits.typeText;
    json.key(member("state")) += "\"normal\"";
    if (traits.isCanvasItem)
    {
      auto& item = static_cast<Fabrel::CanvasItem&>(element);
      appendName(json.key(member("id")), item.name());
      // The host of a document's root is no element: the root has no parent.
      Attrix::Node* host = item.host();
      // The null test must come first, as the class of the host is read from the object. A host
      // that is not an element counts as no parent, and "parent_id" is then the empty string
      // rather than missing.
      if (host && classTraits(state, *host).isElement)
        appendName(json.key(member("parent_id")), static_cast<Tandel::Element*>(host)->name());
      else
        json.key(member("parent_id")) += "\"\"";
      appendSize(json.key(member("size")), item.size().value());
      appendNumber(json.key(member("scale")), item.scale().value());
      appendBool(json.key(member("pinned")), item.pinned().value());
      appendPoint(json.key(member("location")), item.location().value());
      appendNumber(json.key(member("depth")), item.depth().value());
      if (withAnnotations)
      {
        // Present whenever annotations are asked for, as [] if the item has none. The loop appends
        // straight into the open member, so no other member may be started before the closing
        // bracket.
        std::string& annotations = json.key(member("annotations"));
        annotations += '[';
        bool first = true;
        // Children without an object and children of other classes are skipped; `first` rather
        // than the loop position decides about the comma, so skipped children leave no gap.
        for (const auto& [name, child] : item.attributes())
          if (child && classTraits(state, *child).isAnnotation)
          {
            if (!first)
              annotations += ',';
            first = false;
            appendAnnotation(annotations, static_cast<Fabrel::Annotation&>(*child));
          }
        annotations += ']';
      }
    }
    kindMembers(json, traits.kind, element, context);
    json.writeTo(out);
  }

  // Uses the same per-thread cache as the writer, so a class met while listing is already known
  // when its text is written, and the other way round.
  ItemListTraits itemListTraits(const Attrix::Attribute& attribute)
  {
    using namespace ItemJsonTextDetail;
    const ClassTraits& traits = classTraits(writerState(), attribute);
    // Filled by position: the order must follow the fields of ItemListTraits, and as all four are
    // bool, a swapped pair would still compile.
    return {traits.isElement, traits.isCanvasElement, traits.isFolder, traits.isWidget};
  }
} // namespace Callory
