// ReaderSeeds.cpp - the seed corpora of the fuzz targets over the touch,
// media, REST form and SAML readers, written by ZorvFuzzSeeds: OSC datagrams
// laid out by hand, item bodies as the REST tests send them, SAML responses
// and date-times of the login's tests, and small media files (a WAV written
// here, the rest made by the ffmpeg program where it is installed).
#include "ReaderSeeds.hpp"

#include "FuzzSupport.hpp"

#include <Gestra/touch/NetBridgeProtocol.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/BinaryStream.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>

namespace ZorvFuzz
{
  namespace
  {
    // Built, like h2Get below, when the program starts, so writeReaderSeeds must not be called
    // from the initialiser of a static object in another source file. tuioSeeds puts it between
    // bundles to carry several deliveries in one input.
    const QByteArray separator(DELIVERY_SEPARATOR);

    // Most significant byte first, the order both OSC and HTTP/2 use, so the frame builders
    // further down share it: 1 << 20 gives 00 10 00 00.
    QByteArray be32(uint32_t v)
    {
      QByteArray out;
      // The counter is signed because the loop ends when it falls below zero.
      for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char(v >> shift));
      return out;
    }

    // Least significant byte first, as RIFF wants it: 44100 (0xAC44) in four bytes gives 44 AC 00
    // 00. `bytes` must be 1 to 4, since a shift by 32 or more is undefined for a 32-bit value.
    QByteArray le(uint32_t v, int bytes)
    {
      QByteArray out;
      for (int i = 0; i < bytes; ++i)
        out.append(char(v >> (8 * i)));
      return out;
    }

    // OSC text ends in a zero byte and is then padded to a multiple of four. "alive" takes 5 + 1
    // bytes and grows to 8; "fseq" already fills four bytes, yet its terminator makes it 8 too; an
    // empty text gives four zeros.
    QByteArray oscString(const QByteArray& s)
    {
      QByteArray out = s + '\0';
      while (out.size() % 4)
        out += '\0';
      return out;
    }

    /// One OSC argument: a text, an int32 or a float32.
    struct Arg
    {
      // The argument's letter in the message's type tag text.
      char tag;
      // Already encoded and a multiple of four bytes long, so message() can join arguments without
      // padding between them.
      QByteArray bytes;
    };
    Arg text(const char* s) { return {'s', oscString(s)}; }
    // The cast keeps the two's complement bits, so -1 is sent as FF FF FF FF.
    Arg number(int32_t v) { return {'i', be32(uint32_t(v))}; }
    Arg real(float v)
    {
      uint32_t bits = 0;
      // Copies the bit pattern, because reading a float through an integer pointer is undefined.
      // 0.5f becomes 3F 00 00 00.
      std::memcpy(&bits, &v, sizeof bits);
      return {'f', be32(bits)};
    }

    // Tags and data are gathered in the same pass, which keeps the n-th letter matched to the n-th
    // value. For "/tuio/2Dcur" with number(1) and real(0.5f) the parts are 12 bytes of address, 4
    // of ",if" and 8 of data. Without arguments the tag text is still a padded ",".
    QByteArray message(const char* address, std::initializer_list<Arg> args)
    {
      QByteArray tags = ",";
      QByteArray data;
      for (const Arg& a : args)
      {
        tags += a.tag;
        data += a.bytes;
      }
      return oscString(address) + oscString(tags) + data;
    }

    QByteArray bundle(std::initializer_list<QByteArray> elements)
    {
      // The head is 16 bytes: the padded name and a 64-bit time tag whose value 1 means
      // "immediately" in OSC. The result can itself be an element, which is how nested bundles are
      // built, and bundle({}) is the bare head.
      QByteArray out = oscString("#bundle") + be32(0) + be32(1);
      for (const QByteArray& e : elements)
        out += be32(uint32_t(e.size())) + e;
      return out;
    }

    void tuioSeeds(const SeedWriter& seed)
    {
      const char* const target = "TuioDatagramFuzz";
      // A whole TUIO frame: the ids that are alive, a state for both of them, and the frame number
      // that closes it.
      const QByteArray cursors =
        bundle({message("/tuio/2Dcur", {text("source"), text("fuzz@127.0.0.1")}),
                message("/tuio/2Dcur", {text("alive"), number(1), number(2)}),
                message("/tuio/2Dcur", {text("set"), number(1), real(0.5f), real(0.25f), real(0.1f), real(0), real(0)}),
                message("/tuio/2Dcur", {text("set"), number(2), real(0.75f), real(0.5f), real(0), real(0), real(0)}),
                message("/tuio/2Dcur", {text("fseq"), number(7)})});
      const QByteArray objects =
        bundle({message("/tuio/2Dobj", {text("alive"), number(4)}),
                message("/tuio/2Dobj", {text("set"), number(4), number(-1), real(0.5f), real(0.5f), real(1.5f), real(0),
                                        real(0), real(0), real(0), real(0)}),
                message("/tuio/2Dobj", {text("fseq"), number(8)})});
      // An alive message without ids: the cursors set before it have gone.
      const QByteArray lift =
        bundle({message("/tuio/2Dcur", {text("alive")}), message("/tuio/2Dcur", {text("fseq"), number(9)})});
      seed(target, cursors);
      seed(target, objects);
      // Three frames with rising numbers (7, 8, 9) in one input, so state left by one bundle meets
      // the next.
      seed(target, cursors + separator + objects + separator + lift);
      // Frame number 0 stands between two copies of frame 7, so the same number comes round again.
      seed(target,
           cursors + separator + bundle({message("/tuio/2Dcur", {text("fseq"), number(0)})}) + separator + cursors);
      // Bundles nested three deep, next to addresses outside the cursor and object profiles.
      seed(target, bundle({bundle({bundle({message("/tuio/2Dcur", {text("alive"), number(3)})})}),
                           message("/tuio/_hand", {number(1)}), message("/other", {real(1)})}));
      // The hostile sizes the reader refuses: an element of -4 bytes, one
      // past the end, one not a multiple of four.
      seed(target, bundle({}) + be32(uint32_t(-4)));
      // The size claims 4000 bytes where four follow.
      seed(target, bundle({}) + be32(4000) + "abcd");
      // Eight bytes follow the size of 6, so the size's alignment is what is wrong here and not a
      // lack of data.
      seed(target, bundle({}) + be32(6) + QByteArray(8, 'a'));
      // A message outside any bundle, with a text where the session id belongs and too few values
      // after it.
      seed(target, message("/tuio/2Dcur", {text("set"), text("x"), real(0.5f)}));
    }

    /// Keeps what is written to it.
    class RecordingStream : public Torvik::BinaryStream
    {
    public:
      // The stream is written to and never supplies data, so a read reports failure.
      int read(void*, int, bool) override { return -1; }
      int write(const void* buffer, int bytes) override
      {
        recorded.append(static_cast<const char*>(buffer), bytes);
        // Reports the whole buffer as taken, so a writer has no remainder to send again.
        return bytes;
      }
      // Grows over successive writes; clientMessages reads it once all messages are in.
      QByteArray recorded;
    };

    /// The messages as a client sends them: each BinaryData frame of packets
    /// `fill` writes.
    template <typename... Fills>
    QByteArray clientMessages(Fills... fills)
    {
      RecordingStream stream;
      // A braced list keeps the order of the arguments, so messages are recorded as the caller
      // lists them. At least one `fill` is needed, because an empty list has no type to deduce.
      for (const auto& fill : {std::function<void(Torvik::BinaryData&)>(fills)...})
      {
        // A new object per `fill` gives each its own frame. Packets that one `fill` writes share a
        // frame, so two lambdas make two messages while one lambda with three calls makes a single
        // message of three packets.
        Torvik::BinaryData message;
        fill(message);
        message.write(stream);
      }
      return stream.recorded;
    }

    void touchBridgeSeeds(const SeedWriter& seed)
    {
      using namespace Gestra::NetBridgeProtocol;
      const char* const target = "TouchBridgeFuzz";
      seed(target, clientMessages([](Torvik::BinaryData& m) { writeHandshake(m, protocolVersion); },
                                  [](Torvik::BinaryData& m) { writeRequestSamples(m, 1); }));
      // Three packets inside one message, unlike the seed above, which sends two messages.
      seed(target, clientMessages([](Torvik::BinaryData& m) {
             writeHandshake(m, 2);
             writeRequestImages(m, true, 256, 30);
             writeRequestSamples(m, 0);
           }));
      seed(target, clientMessages([](Torvik::BinaryData& m) {
             m.writeInt32(MSG_CAMERA_CALIBRATION);
             m.writeInt32(0x7777);
             m.writeInt32(12);
             m.writeInt32(1);
           }));
      // A message longer than the server accepts, and one cut short.
      seed(target, be32(0xffffff00u) + QByteArray(16, '\0'));
      seed(target, clientMessages([](Torvik::BinaryData& m) { writeRequestSamples(m, 1); }).chopped(3));
    }

    /// A client's websocket frame: FIN, the opcode, masked with a fixed key.
    QByteArray wsFrame(int opcode, const QByteArray& payload, bool fin = true)
    {
      QByteArray out;
      // The top bit marks the last fragment and the low four bits hold the opcode: 0 continues a
      // message, 1 is text, 2 binary, 8 close and 9 ping.
      out.append(char((fin ? 0x80 : 0) | opcode));
      // Lengths up to 125 fit beside the mask bit. The value 126 announces a 16-bit length, high
      // byte first, so 200 is written 00 C8. Payloads must stay below 65536 bytes, as the 64-bit
      // form is not built here.
      if (payload.size() < 126)
        out.append(char(0x80 | payload.size()));
      else
      {
        out.append(char(0x80 | 126));
        out.append(char(payload.size() >> 8));
        out.append(char(payload.size()));
      }
      const char key[4] = {0x12, 0x34, 0x56, 0x78};
      out.append(key, 4);
      // The key repeats every four bytes, counted from the start of this payload and not of the
      // whole message, so a continuation frame starts again at key[0].
      for (int i = 0; i < payload.size(); ++i)
        out.append(char(payload[i] ^ key[i % 4]));
      return out;
    }

    // Declared ahead because proxySeeds uses the sessions before the frame builders are defined.
    QList<QByteArray> h2Sessions();

    void proxySeeds(const SeedWriter& seed)
    {
      for (const char* request :
           {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "POST /api/v1/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
            "POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.1\r\nHost: a\r\nConnection: "
            "close\r\n\r\n",
            "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
            "AAMAAABkAAQAoAAAAAIAAAAA\r\n\r\n",
            "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
            "GET http://other.example/x?y=%zz HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n"})
        seed("ProxyHttpFuzz", QByteArray(request));
      // The HTTP/2 preface and an empty SETTINGS frame, and the preface with
      // each of the frame sessions of the TLS target.
      seed("ProxyHttpFuzz", QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + QByteArray::fromHex("000000040000000000"));
      // This target sends nothing of its own, so the preface has to be part of the seed;
      // ProxyTlsFuzz writes it itself and gets the same sessions without it.
      for (const QByteArray& session : h2Sessions())
        seed("ProxyHttpFuzz", QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + session);

      // The target performs the upgrade before the input, so these seeds start directly with
      // frames.
      const char* const ws = "WebSocketFrameFuzz";
      seed(ws, wsFrame(1, R"({"action":"join","canvasId":"c1","token":"t"})") +
                 wsFrame(1, R"({"action":"leave","canvasId":"c1","token":"t"})"));
      // The close payload 03 E8 is status 1000, a normal closure.
      seed(ws, wsFrame(1, R"({"action":"signaling","peerId":"p","payload":{"sdp":"x"}})") + wsFrame(9, "ping") +
                 wsFrame(8, QByteArray::fromHex("03e8")));
      // One JSON text cut over two frames: the first has FIN clear, the second has opcode 0 and
      // FIN set. Joined they read {"action":"join"}.
      seed(ws, wsFrame(1, R"({"action":)", false) + wsFrame(0, R"("join"})"));
      seed(ws, wsFrame(2, QByteArray(200, 'b')) + wsFrame(1, "not json"));
    }

    // HTTP/2 frames laid out by hand: the 9-byte head (length, type, flags,
    // stream) and the payload; header blocks in HPACK's static-table and
    // literal forms, without Huffman coding.
    QByteArray h2Frame(uint8_t type, uint8_t flags, uint32_t stream, const QByteArray& payload)
    {
      const uint32_t n = uint32_t(payload.size());
      QByteArray out;
      // A 24-bit length, the type, the flags and a 31-bit stream id, high bytes first; 0x7f clears
      // the reserved bit above the id. A window update on stream 0 therefore starts 00 00 04 08 00
      // 00 00 00 00.
      for (uint32_t v : {n >> 16, n >> 8, n, uint32_t(type), uint32_t(flags), (stream >> 24) & 0x7f, stream >> 16,
                         stream >> 8, stream})
        out.append(char(v & 0xff));
      return out + payload;
    }

    // Each entry takes six bytes, a 16-bit id and a 32-bit value, so {4, 1} becomes 00 04 00 00 00
    // 01. An empty list gives a valid frame that is just its 9-byte head.
    QByteArray h2Settings(std::initializer_list<std::pair<uint16_t, uint32_t>> entries)
    {
      QByteArray payload;
      for (const auto& [id, value] : entries)
        payload += char(id >> 8) + QByteArray(1, char(id & 0xff)) + be32(value);
      return h2Frame(4, 0, 0, payload);
    }

    /// A header field as a literal without indexing, its name literal too.
    QByteArray hpackLiteral(const QByteArray& name, const QByteArray& value)
    {
      // The zero byte says that a literal name follows. Each length is one byte with the Huffman
      // bit clear, so name and value must stay under 127 bytes; longer ones need HPACK's
      // multi-byte integers.
      return QByteArray(1, '\0') + char(name.size()) + name + char(value.size()) + value;
    }

    // GET / over https for 127.0.0.1 (static-table entries 2, 4, 7 and the
    // authority's name, entry 1).
    const QByteArray h2Get = QByteArray::fromHex("828487") + "\x41\x09" + "127.0.0.1";

    // `length` is the text of the content-length header and is not tied to any body, so a caller
    // can declare 2 bytes and send 7. The bytes 83 and 87 are the static entries for method POST
    // and scheme https.
    QByteArray h2Post(const QByteArray& length)
    {
      return QByteArray::fromHex("83") + hpackLiteral(":path", "/upload") + QByteArray::fromHex("87") +
             hpackLiteral(":authority", "127.0.0.1") + hpackLiteral("content-length", length);
    }

    /// Sessions of frames after the connection preface: settings and their
    /// acknowledgement, requests with and without bodies, a header block
    /// spread over CONTINUATION frames (and one broken by a frame of another
    /// stream), RST_STREAM floods past the reset budget, window updates
    /// (small windows, overflows, zero increments), and frames a client may
    /// not send.
    QList<QByteArray> h2Sessions()
    {
      // endStream and ack share the value 1, since the meaning of a flag depends on the frame's
      // type.
      constexpr uint8_t endStream = 1, ack = 1, endHeaders = 4, padded = 8, priority = 0x20;
      const QByteArray settings = h2Settings({{1, 4096}, {2, 0}, {3, 100}, {4, 65535}, {5, 16384}, {6, 8192}});
      QList<QByteArray> sessions;
      // A well-formed session: client streams are odd and rising, the PING carries its required 8
      // bytes, and the declared length 5 matches "hel" and "lo".
      sessions << settings + h2Frame(4, ack, 0, {}) + h2Frame(1, endStream | endHeaders, 1, h2Get) +
                    h2Frame(8, 0, 0, be32(1 << 20)) + h2Frame(6, 0, 0, "pingpong") +
                    h2Frame(1, endHeaders, 3, h2Post("5")) + h2Frame(0, 0, 3, "hel") + h2Frame(0, endStream, 3, "lo") +
                    h2Frame(7, 0, 0, be32(3) + be32(0));
      const QByteArray block = h2Post("4") + hpackLiteral("x-long", QByteArray(90, 'v'));
      // The cuts fall inside header fields: the first after the "/" of "/upload", the second
      // within the name "content-length". The block can be decoded only once its three parts are
      // joined.
      sessions << settings + h2Frame(1, 0, 1, block.left(10)) + h2Frame(9, 0, 1, block.mid(10, 40)) +
                    h2Frame(9, endHeaders, 1, block.mid(50)) + h2Frame(0, endStream, 1, "body") +
                    h2Frame(1, 0, 3, h2Get) + h2Frame(0, 0, 5, "interleaved") + h2Frame(9, endHeaders, 3, {});
      QByteArray flood = settings;
      // 90 streams, ids 1 to 179. Each request declares 100 bytes of body and is reset with CANCEL
      // (8) before any arrive.
      for (uint32_t stream = 1; stream < 2 * 90; stream += 2)
        flood += h2Frame(1, endHeaders, stream, h2Post("100")) + h2Frame(3, 0, stream, be32(8));
      sessions << flood;
      QByteArray cancelled = settings;
      // 20 complete requests, each cancelled right after its headers. The reset added below names
      // stream 99, which was never opened.
      for (uint32_t stream = 1; stream < 2 * 20; stream += 2)
        cancelled += h2Frame(1, endStream | endHeaders, stream, h2Get) + h2Frame(3, 0, stream, be32(8));
      sessions << cancelled + h2Frame(3, 0, 99, be32(0));
      // The initial stream window of 1 lets a single byte of answer body through before the
      // updates. On the connection, 65535 plus 0x7fffffff already exceeds the largest window, 2^31
      // - 1.
      sessions << h2Settings({{4, 1}}) + h2Frame(1, endStream | endHeaders, 1, h2Get) + h2Frame(8, 0, 1, be32(1)) +
                    h2Frame(8, 0, 1, be32(1)) + h2Frame(8, 0, 1, be32(100)) + h2Frame(8, 0, 0, be32(0x7fffffff)) +
                    h2Frame(8, 0, 0, be32(0x7fffffff)) + h2Frame(8, 0, 1, be32(0));
      // An update for a stream not yet opened, a SETTINGS payload of 5 bytes where entries take 6,
      // and 7 bytes of body against a declared 2.
      sessions << settings + h2Frame(8, 0, 3, be32(5)) + h2Frame(4, 0, 0, be32(0x00040000) + "\x01") +
                    h2Frame(1, endHeaders, 1, h2Post("2")) + h2Frame(0, endStream, 1, "toolong");
      // With both flags set, the HEADERS payload runs: pad length 3, four bytes of stream
      // dependency, one of weight, the block, then three bytes of padding. The PUSH_PROMISE, the
      // reset of unopened stream 11 and the DATA on stream 0 are among the frames a client may not
      // send.
      sessions << settings + h2Frame(2, 0, 5, be32(1) + "\x10") +
                    h2Frame(1, endStream | endHeaders | padded | priority, 7,
                            QByteArray(1, '\x03') + be32(5) + "\x20" + h2Get + QByteArray(3, '\0')) +
                    h2Frame(5, endHeaders, 7, be32(2) + h2Get) + h2Frame(0x20, 0xff, 9, "unknown") +
                    h2Frame(3, 0, 11, be32(1)) + h2Frame(0, 0, 0, "data on the connection");
      // SETTINGS must be the first frame after the preface; here DATA precedes it.
      sessions << h2Frame(0, 0, 1, "data before settings") + settings;
      // Trailers after a body, and a CONNECT (no path) whose stream then
      // carries bytes.
      const QByteArray connect = QByteArray("\x02\x07") + "CONNECT" + "\x01\x09" + "127.0.0.1";
      // The body's DATA frame leaves stream 1 open, so that the second HEADERS frame can end it as
      // trailers.
      sessions << settings + h2Frame(1, endHeaders, 1, h2Post("4")) + h2Frame(0, 0, 1, "body") +
                    h2Frame(1, endStream | endHeaders, 1, hpackLiteral("x-trailer", "t")) +
                    h2Frame(1, endHeaders, 3, connect) + h2Frame(0, endStream, 3, "tunnel");
      return sessions;
    }

    // The first byte follows the target's option bits: 0 is HTTP/2 after the preface, 1 is frames
    // after the upgrade, 2 and 3 are the same protocols with the whole stream taken from the seed.
    void proxyTlsSeeds(const SeedWriter& seed)
    {
      const char* const target = "ProxyTlsFuzz";
      for (const QByteArray& session : h2Sessions())
        seed(target, char(0) + session);
      // HTTP/2 without the preface the target sends: a broken preface and an
      // HTTP/1 request on an "h2" session.
      seed(target, char(2) + QByteArray("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n") + h2Settings({}));
      seed(target, char(2) + QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      // Websocket frames after the upgrade the target sends, and whole
      // HTTP/1.1 request streams inside TLS.
      seed(target, char(1) + wsFrame(1, R"({"action":"join","canvasId":"c1","token":"t"})") + wsFrame(9, "ping") +
                     wsFrame(8, QByteArray::fromHex("03e8")));
      // The 300-byte payload needs the 16-bit length form, 01 2C.
      seed(target,
           char(1) + wsFrame(1, R"({"action":)", false) + wsFrame(0, R"("join"})") + wsFrame(2, QByteArray(300, 'b')));
      // Two requests back to back, the second with a chunked body of five bytes.
      seed(target, char(3) + QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\nPOST /u HTTP/1.1\r\nHost: a\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
      // An upgrade request without the Connection, key and version headers that the target's own
      // upgrade has.
      seed(target, char(3) + QByteArray("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n"));
    }

    void itemFormSeeds(const SeedWriter& seed)
    {
      const char* const target = "ItemJsonFormsFuzz";
      // Besides ordinary forms, the list holds numbers at the edges of the types: 1e39 fits a
      // double but not a float, 3.4028234663852886e38 is the largest float, and 1e40 is far beyond
      // any integer index.
      for (const char* body :
           {R"({"location":{"x":5,"y":6},"depth":2,"scale":2,"text":"t","pinned":true,"auto_raise":true})",
            R"({"size":{"width":400,"height":100},"background_color":"#ff000080","text_color":"#00ff00"})",
            R"({"playback_state":"PAUSED","playback_position":12.5,"muted":false,"index":3})",
            R"({"src":{"id":"a","rel_location":{"x":0,"y":0.3}},"dst":{"id":"b"},"line_width":4})",
            R"({"haze":{"color1":"#ff0000","speed":2.5,"scale":0.5},"grid":{"visible":false}})",
            R"({"points":[[1,2,3,4,5,6,7,8,9]],"conflicts":"replace"})",
            R"({"points":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
            R"({"scale":1e39,"location":{"x":3.4028234663852886e38,"y":-1e300}})",
            R"({"anchor_index":1e40,"main_frame_scroll_offset":{"x":1,"y":2}})"})
        seed(target, char(0) + QByteArray(body));
      // A first byte of 1 marks a URL-encoded form, 0 a JSON body.
      seed(target, char(1) + QByteArray("scale=2&text=hello&pinned=true&conflicts=skip"));
      // Keys that differ only after a zero byte, which Qt's parser takes for
      // one key (losing the first one's array): refused before it.
      seed(target, char(0) + QByteArray("{\"a\0b\":[1],\"a\0c\":1}", 19));
    }

    void samlSeeds(const SeedWriter& seed)
    {
      const char* const target = "SamlResponseFuzz";
      const QByteArray response = R"(<?xml version="1.0"?>
<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="id-response-1" Version="2.0" IssueInstant="2026-12-19T11:59:00Z" Destination="https://sp.example.test/api/v1/users/login/saml" InResponseTo="id-request-4711">
<saml:Issuer>https://idp.example.test/metadata</saml:Issuer>
<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>
<saml:Assertion ID="id-assertion-1" Version="2.0" IssueInstant="2026-12-19T11:59:00Z">
<saml:Issuer>https://idp.example.test/metadata</saml:Issuer>
<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/><ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/><ds:Reference URI="#id-assertion-1"><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/><ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature>
<saml:Subject><saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">ada@example.test</saml:NameID></saml:Subject>
<saml:Conditions NotBefore="2026-12-19T11:55:00Z" NotOnOrAfter="2026-12-19T12:05:00Z"><saml:AudienceRestriction><saml:Audience>https://sp.example.test/metadata</saml:Audience></saml:AudienceRestriction></saml:Conditions>
</saml:Assertion>
</samlp:Response>
)";
      seed(target, char(0) + response);
      // Drops the response's first line, because an XML declaration is allowed only at the very
      // start of a document and the DOCTYPE now stands there.
      seed(target, char(0) + QByteArray("<!DOCTYPE r [<!ENTITY e \"x\">]>") + response.mid(response.indexOf('\n') + 1));
      seed(target, char(0) + QByteArray("<a><b><c/></b></a>"));
      // A first byte of 1 marks a date-time. 13:30 at +01:30 is the same instant as the first
      // entry; the 2262 value is the last nanosecond a signed 64-bit count from 1970 can hold; the
      // 9999 value at -14:00 falls in year 10000 in UTC.
      for (const char* date : {"2026-12-19T12:00:00Z", "2026-12-19T12:00:00.250Z", "2026-12-19T13:30:00+01:30",
                               "2262-04-11T23:47:16.854775807Z", "9999-12-31T23:59:59-14:00", "0000-01-01T00:00:00Z"})
        seed(target, char(1) + QByteArray(date));
    }

    /// A 16-bit PCM WAV of `rate` Hz with `samples` mono samples.
    QByteArray wav(uint32_t rate, int samples)
    {
      const QByteArray data(samples * 2, '\x10');
      // The RIFF size leaves out its own 8-byte head, hence 36 + data: 400 samples give 800 bytes
      // of data, a size field of 836 and a file of 844 bytes. The byte rate, rate * 2, has to fit
      // 32 bits.
      return "RIFF" + le(uint32_t(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
             le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(uint32_t(data.size()), 4) + data;
    }

    /// A medium made by the ffmpeg program, or empty where it fails.
    QByteArray ffmpegMedium(const QTemporaryDir& folder, const QString& name, const QStringList& arguments)
    {
      const QString path = folder.filePath(name);
      QProcess process;
      process.setProcessChannelMode(QProcess::MergedChannels);
      // The output path goes last, where ffmpeg expects it after the options that apply to it, and
      // -y keeps it from asking before overwriting.
      process.start(QStringLiteral("ffmpeg"),
                    QStringList{"-hide_banner", "-loglevel", "error", "-y"} + arguments + QStringList{path});
      // The wait also fails when the program could not be started or runs longer than a minute.
      // The caller then gets an empty array and leaves the seed out, so the other seeds are still
      // written.
      if (!process.waitForFinished(60000) || process.exitCode() != 0)
      {
        std::fprintf(stderr, "ZorvFuzzSeeds: no %s from the ffmpeg program\n", qPrintable(name));
        return {};
      }
      QFile file(path);
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void mediaSeeds(const SeedWriter& seed)
    {
      const char* const target = "MediaFileFuzz";
      // Byte 0: bit 0 looping, bit 1 audio.
      seed(target, char(2) + wav(44100, 400));
      // A sample rate of about 1 GHz, so 800 samples last under a microsecond; twice the rate
      // still fits the 32-bit byte rate field.
      seed(target, char(3) + wav(1044389632, 800));
      // Removed with its files when this function returns, so ffmpegMedium hands back contents and
      // not paths.
      QTemporaryDir folder;
      const QStringList video = {"-f", "lavfi", "-i", "testsrc=s=32x32:r=10:d=0.3", "-pix_fmt", "yuv420p"};
      // faststart moves the index ahead of the media data. The cut below depends on it: otherwise
      // the index would be lost with the tail.
      const QByteArray mp4 =
        ffmpegMedium(folder, "clip.mp4", video + QStringList{"-c:v", "mpeg4", "-movflags", "+faststart"});
      if (!mp4.isEmpty())
      {
        seed(target, char(0) + mp4);
        seed(target, char(1) + mp4);
        // The header whole, the media data cut: a file without a frame.
        const int mdat = mp4.indexOf("mdat");
        // indexOf finds the box's type name, which follows a 4-byte size, so a real box is at 4 or
        // later, and -1 (not found) is skipped as well. The cut keeps the name and 16 bytes of
        // media data.
        if (mdat >= 4)
          seed(target, char(1) + mp4.left(mdat + 4 + 16));
      }
      // Has both a picture and a sound track, so its seed sets the audio bit.
      const QByteArray mkv = ffmpegMedium(folder, "av.mkv",
                                          {"-f", "lavfi", "-i", "testsrc=s=32x32:r=10:d=0.3", "-f", "lavfi", "-i",
                                           "sine=f=440:sample_rate=8000:d=0.3", "-pix_fmt", "yuv420p", "-c:v", "mpeg4",
                                           "-c:a", "pcm_s16le"});
      if (!mkv.isEmpty())
        seed(target, char(2) + mkv);
      const QByteArray ts = ffmpegMedium(folder, "clip.ts", video + QStringList{"-c:v", "mpeg2video", "-f", "mpegts"});
      if (!ts.isEmpty())
        seed(target, char(0) + ts);
    }
  } // namespace

  // Each group passes its target's name and the bytes to `seed`, and none relies on another having
  // run. Without ffmpeg the media group still writes its two WAV seeds.
  void writeReaderSeeds(const SeedWriter& seed)
  {
    tuioSeeds(seed);
    touchBridgeSeeds(seed);
    proxySeeds(seed);
    proxyTlsSeeds(seed);
    itemFormSeeds(seed);
    samlSeeds(seed);
    mediaSeeds(seed);
  }
} // namespace ZorvFuzz
