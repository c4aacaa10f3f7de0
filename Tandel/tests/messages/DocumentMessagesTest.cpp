// DocumentMessagesTest.cpp - the exact bytes of the document-stream messages
// (400 to 422), their limits, and reads of cut and hostile bodies.
//
// Every expected byte string below is written out by hand from the wire
// layout (little-endian words, length-prefixed strings and binaries padded to
// 4 bytes); none is produced by the code under test.
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QByteArray>

#include "support/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tandel;

namespace
{
  using CodecTest::expectThrow;
  using CodecTest::golden;
  using CodecTest::GoldenRow;
  using CodecTest::hex;
  using CodecTest::spaced;

  // Expected together with std::out_of_range, while the other texts here come with
  // std::invalid_argument. The refusal test picks the exception type by comparing with this
  // constant.
  const char* const DOCUMENT_MESSAGES_PAST_END = "BundleReader::read # tried to read past the end";
  const char* const TEXT_TOO_LONG = "BundleReaderCore::readString # too many characters";
  // Expected for a text field with a zero byte inside its counted length; binary fields accept the
  // same bytes.
  const char* const TEXT_ZERO_BYTE = "BundleReaderCore::readString # size mismatch";
  const char* const DOCUMENT_MESSAGES_BINARY_TOO_LONG = "BundleReaderCore::readBinary # too many characters";
  const char* const DOCUMENT_MESSAGES_WRITE_TOO_LONG = "Too long text field";
  const char* const BAD_PASSWORD_TYPE = "Bad password type";
  const char* const TOO_MANY_DOCUMENTS = "MessageDocumentInfoList # Too many documents in a message";
  const char* const BAD_KIND = "MessageDocumentJsonResponse::read bad enum";

  // The packet includes the type word, so callers that read it back with documentMessagesReadBody
  // first drop 4 bytes with mid(4).
  QByteArray documentMessagesWriteMessage(const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
    message.write(writer);
    return bundle.packet();
  }

  /// Reads the body (the bytes after the type) into `message`; returns the
  /// reader's final position.
  uint32_t documentMessagesReadBody(MessageObject& message, const QByteArray& body)
  {
    // The bundle holds the body without a type word, so the returned position counts from the
    // first field and equals the body's size when everything was consumed.
    const Wendrel::BundleCore bundle(body);
    MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
    message.read(reader);
    return reader.pos();
  }

  // Serves the load, save, verify and delete rows, whose bodies are identical and differ in the
  // type word alone. The password stays unset and appears as a zero length between the id and the
  // password type.
  template <typename M>
  void fillPasswordRequest(M& m)
  {
    m.documentId = "d";
    m.passwordType = DocumentPasswordAccess;
    m.requestId = 5;
  }

  const std::vector<GoldenRow>& goldenRows()
  {
    // Built once and then shared. The order of the rows matters to the test that joins all packets
    // into one bundle, which walks this table once to build the bytes and once more to read them.
    static const std::vector<GoldenRow> rows = {
      golden<MessageDocumentSubscribe>(
        "subscribe", MESSAGE_DOCUMENT_SUBSCRIBE,
        [](MessageDocumentSubscribe& m) {
          // Four bytes fill their word, so the next field follows at once, while the two bytes of
          // the password below are padded to 70770000.
          m.documentId = "doc1";
          m.wireId = 7;
          m.password = "pw";
          m.passwordType = DocumentPasswordAccess;
        },
        "90010000 04000000 646f6331 07000000 02000000 70770000 01000000"),
      golden<MessageDocumentUnsubscribe>(
        "unsubscribe", MESSAGE_DOCUMENT_UNSUBSCRIBE, [](MessageDocumentUnsubscribe& m) { m.wireId = 0x01020304; },
        "91010000 04030201"),
      // Nothing but the type.
      golden<MessageDocumentRequestListAll>(
        "request-list-all", MESSAGE_DOCUMENT_REQUEST_LIST_ALL, [](MessageDocumentRequestListAll&) {}, "92010000"),
      // Entry: name, version as decimal text, type, id, state, two flags,
      // created, size, modified.
      golden<MessageDocumentInfoList>(
        "info-list", MESSAGE_DOCUMENT_INFO_LIST,
        [](MessageDocumentInfoList& m) {
          m.complete = true;
          DocumentInfoRecord r;
          r.name = "N";
          // Travels as a length-prefixed decimal text: 3 becomes length 01000000 and the character
          // 33000000.
          r.version = 3;
          r.type = "t";
          r.id = "i";
          r.state = "archived";
          // The first of the two flag words; the second flag is left unset and written as
          // 00000000.
          r.hasMainPassword = true;
          // The three numbers at the end of an entry take 8 bytes each, low word first, with the
          // size between the two times: 0x0102 gives 02010000 00000000.
          r.created = 0x0102;
          r.size = 5;
          r.modified = 0x0304;
          m.entries = {r};
        },
        "93010000 01000000 01000000"
        "01000000 4e000000 01000000 33000000 01000000 74000000 01000000 69000000"
        "08000000 61726368 69766564 01000000 00000000 02010000 00000000"
        "05000000 00000000 04030000 00000000"),
      golden<MessageDocumentInfoList>(
        "info-list-empty", MESSAGE_DOCUMENT_INFO_LIST, [](MessageDocumentInfoList&) {}, "93010000 00000000 00000000"),
      golden<MessageDocumentNew>(
        "new", MESSAGE_DOCUMENT_NEW,
        [](MessageDocumentNew& m) {
          // A zero word stands between the type and this id in the expected bytes. The entry has
          // the layout of the info list, and its unset version is written as the text "0", length
          // 1 and byte 30, not as an empty text.
          m.wireId = 9;
          m.entry.name = "New";
          m.entry.type = "t";
          m.entry.id = "i";
        },
        "94010000 00000000 09000000 03000000 4e657700 01000000 30000000 01000000 74000000"
        "01000000 69000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
        "00000000 00000000"),
      golden<MessageDocumentNewResponse>(
        "new-response", MESSAGE_DOCUMENT_NEW_RESPONSE,
        [](MessageDocumentNewResponse& m) {
          m.wireId = 9;
          m.result = 1;
          m.message = "ok";
          m.documentName = "N";
        },
        "95010000 09000000 01000000 02000000 6f6b0000 01000000 4e000000"),
      golden<MessageDocumentChangeState>(
        "change-state", MESSAGE_DOCUMENT_CHANGE_STATE,
        [](MessageDocumentChangeState& m) {
          m.documentId = "d";
          m.state = "archived";
          m.changeFlags = 1;
          // The password type after it is unset and goes out as 0, which is accepted on reading
          // like 1; 2 and -1 are refused for this message.
          m.password = "p";
          m.requestId = 0x22;
        },
        "96010000 01000000 64000000 08000000 61726368 69766564 01000000 01000000"
        "70000000 00000000 22000000"),
      golden<MessageDocumentLoadFromStorage>("load", MESSAGE_DOCUMENT_LOAD_FROM_STORAGE,
                                             fillPasswordRequest<MessageDocumentLoadFromStorage>,
                                             "97010000 01000000 64000000 00000000 01000000 05000000"),
      golden<MessageDocumentSaveToStorage>("save", MESSAGE_DOCUMENT_SAVE_TO_STORAGE,
                                           fillPasswordRequest<MessageDocumentSaveToStorage>,
                                           "98010000 01000000 64000000 00000000 01000000 05000000"),
      golden<MessageDocumentSubscribeResponse>(
        "subscribe-response", MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE,
        [](MessageDocumentSubscribeResponse& m) {
          m.documentId = "d";
          m.result = 6;
          // The text sits between the result and the flags, so a reader has to take its length and
          // padding into account to find the flags.
          m.message = "no";
          m.flags = 1;
        },
        "99010000 01000000 64000000 06000000 02000000 6e6f0000 01000000 00000000"),
      golden<MessageDocumentChangePassword>(
        "change-password", MESSAGE_DOCUMENT_CHANGE_PASSWORD,
        [](MessageDocumentChangePassword& m) {
          m.documentId = "d";
          m.currentPassword = "a";
          m.newPassword = "bc";
          m.passwordType = DocumentPasswordAccess;
          // A negative id shows that the field is signed: -1 is written as ffffffff and has to
          // read back as -1, not as 4294967295.
          m.requestId = -1;
        },
        "9a010000 01000000 64000000 01000000 61000000 02000000 62630000 01000000"
        "ffffffff"),
      golden<MessageDocumentVerifyPassword>("verify-password", MESSAGE_DOCUMENT_VERIFY_PASSWORD,
                                            fillPasswordRequest<MessageDocumentVerifyPassword>,
                                            "9b010000 01000000 64000000 00000000 01000000 05000000"),
      // The text comes before the result here.
      golden<MessageDocumentChangeResponse>(
        "change-response", MESSAGE_DOCUMENT_CHANGE_RESPONSE,
        [](MessageDocumentChangeResponse& m) {
          m.documentId = "d";
          m.message = "bad";
          m.result = 2;
          m.requestId = 3;
        },
        "9c010000 01000000 64000000 03000000 62616400 02000000 03000000"),
      golden<MessageDocumentJSONRequest>(
        "json-request", MESSAGE_DOCUMENT_JSON_REQUEST,
        [](MessageDocumentJSONRequest& m) {
          // Two zero words lie between the id text and the request id, which is why 04000000 comes
          // last.
          m.documentId = "d";
          m.requestId = 4;
        },
        "9d010000 01000000 64000000 00000000 00000000 04000000"),
      // Metadata and nodes are binaries: zero bytes inside are kept.
      golden<MessageDocumentJSONResponse>(
        "json-response", MESSAGE_DOCUMENT_JSON_RESPONSE,
        [](MessageDocumentJSONResponse& m) {
          m.requestId = 8;
          m.kind = MessageDocumentJSONResponse::KindDelivered;
          // The explicit length is needed: without it the constructor would stop at the first zero
          // byte and give an empty array.
          m.metadata = QByteArray("\x00\x01", 2);
          m.nodes = "xyz";
          // An asset is a 64-bit number, a binary hash and a name, after a count word: 01000000,
          // then 10000000 00000000, then length 2 with 00ff0000, then length 5 with the padded
          // name.
          m.assets = {AssetInfo{0x10, QByteArray("\x00\xff", 2), "a.png"}};
        },
        "9e010000 00000000 08000000 01000000 00000000 02000000 00010000 03000000"
        "78797a00 01000000 10000000 00000000 02000000 00ff0000 05000000 612e706e"
        "67000000"),
      golden<MessageDocumentJSONResponse>(
        "json-response-refused", MESSAGE_DOCUMENT_JSON_RESPONSE,
        [](MessageDocumentJSONResponse& m) {
          m.requestId = 8;
          m.kind = MessageDocumentJSONResponse::KindMissingOrDenied;
          // The 17 bytes of text (0x11) end with three bytes of padding. The empty metadata, nodes
          // and asset list still follow as three zero words, so a refusal has the same layout as a
          // delivery.
          m.message = "Permission denied";
        },
        "9e010000 00000000 08000000 03000000 11000000 5065726d 69737369 6f6e2064"
        "656e6965 64000000 00000000 00000000 00000000"),
      // The import is a response with its own type and a folder id last.
      golden<MessageDocumentJSONImport>(
        "json-import", MESSAGE_DOCUMENT_JSON_IMPORT,
        [](MessageDocumentJSONImport& m) {
          m.documentId = "n";
          m.requestId = 2;
          // The kind is not set here, yet the expected bytes hold 1 for it: that is the default,
          // and the import could not be read back with 0, which is refused. Four zero words for
          // the text, metadata, nodes and asset count precede the folder id.
          m.folderId = "f1";
        },
        "9f010000 01000000 6e000000 02000000 01000000 00000000 00000000 00000000"
        "00000000 02000000 66310000"),
      golden<MessageDocumentJSONImportResponse>(
        "json-import-response", MESSAGE_DOCUMENT_JSON_IMPORT_RESPONSE,
        [](MessageDocumentJSONImportResponse& m) {
          m.success = true;
          m.requestId = 6;
          // Each entry is a length-prefixed hash and a 64-bit offset, after a count word:
          // 01000000, then 01000000 68000000, then 00010000 00000000.
          m.missingAssets.insert("h", 0x100);
        },
        "a0010000 01000000 06000000 00000000 01000000 01000000 68000000"
        "00010000 00000000"),
      golden<MessageDocumentChangeName>(
        "change-name", MESSAGE_DOCUMENT_CHANGE_NAME,
        [](MessageDocumentChangeName& m) {
          m.documentId = "d";
          // The length counts UTF-8 bytes and not characters: this single character is written as
          // length 2 and c39c0000.
          m.newName = QString::fromUtf8("\xc3\x9c");
          m.requestId = 1;
        },
        "a1010000 01000000 64000000 02000000 c39c0000 00000000 01000000"),
      golden<MessageDocumentDelete>("delete", MESSAGE_DOCUMENT_DELETE, fillPasswordRequest<MessageDocumentDelete>,
                                    "a5010000 01000000 64000000 00000000 01000000 05000000"),
      golden<MessageDocumentInfoUpdate>(
        "info-update", MESSAGE_DOCUMENT_INFO_UPDATE,
        [](MessageDocumentInfoUpdate& m) {
          m.documentId = "d";
          m.size = 10;
          // The time is a signed 64-bit value, so -1 fills both words with ff.
          m.modified = -1;
        },
        "a6010000 01000000 64000000 0a000000 00000000 ffffffff ffffffff"),
    };
    return rows;
  }

  /// A body that must fail to read, with the exact error.
  struct RefusedRow
  {
    std::string name;
    // Makes a new blank message for the row, so no state is left over from an earlier failed read.
    std::function<std::unique_ptr<MessageObject>()> blank;
    QByteArray body;
    // Kept as a pointer and later compared as one, so rows pass the constants above and not a
    // literal of their own with equal text.
    const char* error;
  };

  template <typename M>
  RefusedRow refused(std::string name, const char* body, const char* error)
  {
    return RefusedRow{std::move(name), [] { return std::unique_ptr<MessageObject>(std::make_unique<M>()); }, hex(body),
                      error};
  }
} // namespace

// Each message is written as its exact bytes, and those bytes read back into
// a message that writes them again, consuming the whole body.
TEST(DocumentMessagesTest, GoldenBytesBothWays)
{
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(spaced(documentMessagesWriteMessage(*row.make())), spaced(row.bytes));

    const Wendrel::BundleCore bundle(row.bytes);
    MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
    // Has to come before the read, which expects to start at the first field; it moves the reader
    // past the 4 type bytes.
    EXPECT_EQ(reader.readMessageType(), row.type);
    auto message = row.blank();
    message->read(reader);
    // Type word and final padding are included in the position, so a row passes when its last byte
    // is consumed and not earlier.
    EXPECT_EQ(reader.pos(), uint32_t(row.bytes.size()));
    EXPECT_EQ(spaced(documentMessagesWriteMessage(*message)), spaced(row.bytes));
  }
}

// A few fields read back as values, where a swapped pair would still write
// the same bytes.
TEST(DocumentMessagesTest, FieldsReadIntoTheirPlaces)
{
  // The round trip alone cannot see two fields of equal form exchanged in both the read and the
  // write; naming each value here does.
  MessageDocumentSubscribe subscribe;
  documentMessagesReadBody(subscribe, hex("04000000 646f6331 07000000 02000000 70770000 01000000"));
  EXPECT_EQ(subscribe.documentId, QByteArray("doc1"));
  EXPECT_EQ(subscribe.wireId, 7u);
  EXPECT_EQ(subscribe.password, QStringLiteral("pw"));
  EXPECT_EQ(subscribe.passwordType, DocumentPasswordAccess);

  MessageDocumentChangePassword change;
  documentMessagesReadBody(change, hex("01000000 64000000 01000000 61000000 02000000 62630000 01000000 ffffffff"));
  EXPECT_EQ(change.currentPassword, QStringLiteral("a"));
  EXPECT_EQ(change.newPassword, QStringLiteral("bc"));
  EXPECT_EQ(change.requestId, -1);

  // A version text that is no number reads as 0.
  MessageDocumentInfoList list;
  // The entry has an empty name and then a version text of length 1 with the byte 78, the letter
  // x. The remaining eleven zero words are three empty texts, two flags and three 64-bit numbers.
  documentMessagesReadBody(
    list, hex("00000000 01000000 00000000 01000000 78000000 00000000 00000000 00000000 00000000 00000000"
              "00000000 00000000 00000000 00000000 00000000 00000000"));
  ASSERT_EQ(list.entries.size(), 1);
  EXPECT_EQ(list.entries[0].version, 0);
  EXPECT_FALSE(list.complete);

  // A hash met twice keeps the offset read last.
  MessageDocumentJSONImportResponse imported;
  // The success word is 7 here, and the two entries both carry the hash "h", first with offset 1
  // and then with offset 2. They fold into one map entry.
  documentMessagesReadBody(imported, hex("07000000 06000000 00000000 02000000 01000000 68000000 01000000 00000000"
                                         "01000000 68000000 02000000 00000000"));
  EXPECT_FALSE(imported.success) << "only 1 means success";
  EXPECT_EQ(imported.missingAssets.size(), 1);
  EXPECT_EQ(imported.missingAssets.value("h"), 2u);
}

// Several messages in one bundle are read one after the other.
TEST(DocumentMessagesTest, OneBundleOfAllMessages)
{
  QByteArray all;
  for (const GoldenRow& row : goldenRows())
    all += row.bytes;
  const Wendrel::BundleCore bundle(all);
  MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
  QByteArray rewritten;
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    // Stops the test at the first mismatch: a message that consumed too much or too little leaves
    // the reader inside another one, and the later rows would report nothing useful.
    ASSERT_EQ(reader.readMessageType(), row.type);
    auto message = row.blank();
    message->read(reader);
    rewritten += documentMessagesWriteMessage(*message);
  }
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(spaced(rewritten), spaced(all));
}

// A body cut at any byte fails with the past-the-end error; the only cuts
// that read are those that drop nothing but the last field's padding.
TEST(DocumentMessagesTest, CutBodiesFailCleanlyAtEveryByte)
{
  for (const GoldenRow& row : goldenRows())
  {
    const QByteArray body = row.bytes.mid(4);
    // The full length is left out because the round trip covers it. The request for all documents
    // has an empty body, so its row runs no step here.
    for (int length = 0; length < body.size(); ++length)
    {
      SCOPED_TRACE(row.name + " cut to " + std::to_string(length));
      auto message = row.blank();
      try
      {
        documentMessagesReadBody(*message, body.left(length));
        // A read may succeed when up to 3 bytes are gone, the most padding a field can have. A
        // name ending in 4e000000 may lose its three zeros, but losing the fourth byte would lose
        // the letter itself.
        EXPECT_LE(body.size() - length, 3);
        // Rewriting puts the padding back, so a shortened body that was read has to give the
        // complete packet again; a value damaged by the cut would show as a difference.
        EXPECT_EQ(spaced(documentMessagesWriteMessage(*message)), spaced(row.bytes));
      }
      catch (const std::out_of_range& error)
      {
        EXPECT_STREQ(error.what(), DOCUMENT_MESSAGES_PAST_END);
      }
      catch (const std::exception& error)
      {
        ADD_FAILURE() << "wrong exception: " << error.what();
      }
    }
  }
}

// Limits, malformed values and hostile counts fail with their exact errors.
TEST(DocumentMessagesTest, HostileBodiesAreRefused)
{
  // Lengths and counts are little-endian: 65000000 is 101, 15000000 is 21, f5010000 is 501,
  // 11270000 is 10001 and a1860100 is 100001. Most bodies end right at the number that is too
  // large, so a missing limit check would show as the past-the-end error. The asset counts of
  // ffffffff do expect that error: the count itself is accepted, and the read fails at the first
  // absent entry.
  const std::vector<RefusedRow> rows = {
    // 101 bytes of password where 100 are allowed.
    refused<MessageDocumentSubscribe>("subscribe-password-101", "01000000 64000000 01000000 65000000", TEXT_TOO_LONG),
    refused<MessageDocumentSubscribe>("subscribe-id-101", "65000000", TEXT_TOO_LONG),
    refused<MessageDocumentSubscribe>("subscribe-id-zero-byte", "03000000 61006200 01000000 00000000 00000000",
                                      TEXT_ZERO_BYTE),
    refused<MessageDocumentSubscribe>("subscribe-password-type-2", "01000000 64000000 01000000 00000000 02000000",
                                      BAD_PASSWORD_TYPE),
    refused<MessageDocumentChangeState>("change-state-password-type-2",
                                        "01000000 64000000 00000000 00000000 00000000 02000000 00000000",
                                        BAD_PASSWORD_TYPE),
    refused<MessageDocumentChangeState>("change-state-password-type-minus-1",
                                        "01000000 64000000 00000000 00000000 00000000 ffffffff 00000000",
                                        BAD_PASSWORD_TYPE),
    refused<MessageDocumentChangeState>("change-state-state-21", "01000000 64000000 15000000", TEXT_TOO_LONG),
    refused<MessageDocumentDelete>("delete-password-type-7", "01000000 64000000 00000000 07000000 00000000",
                                   BAD_PASSWORD_TYPE),
    refused<MessageDocumentInfoList>("info-list-100001", "01000000 a1860100", TOO_MANY_DOCUMENTS),
    refused<MessageDocumentInfoList>("info-list-count-max", "01000000 ffffffff", TOO_MANY_DOCUMENTS),
    // 100000 is allowed: the missing entries then run out of bytes.
    refused<MessageDocumentInfoList>("info-list-100000-without-entries", "01000000 a0860100",
                                     DOCUMENT_MESSAGES_PAST_END),
    refused<MessageDocumentInfoList>("info-list-name-501", "01000000 01000000 f5010000", TEXT_TOO_LONG),
    refused<MessageDocumentJSONResponse>("json-response-kind-0", "00000000 01000000 00000000", BAD_KIND),
    refused<MessageDocumentJSONResponse>("json-response-kind-4", "00000000 01000000 04000000", BAD_KIND),
    refused<MessageDocumentJSONImport>("json-import-kind-0", "00000000 01000000 00000000", BAD_KIND),
    refused<MessageDocumentJSONResponse>("json-response-metadata-10001", "00000000 01000000 01000000 00000000 11270000",
                                         DOCUMENT_MESSAGES_BINARY_TOO_LONG),
    refused<MessageDocumentJSONResponse>("json-response-nodes-over-limit",
                                         "00000000 01000000 01000000 00000000 00000000 01e1f505",
                                         DOCUMENT_MESSAGES_BINARY_TOO_LONG),
    refused<MessageDocumentJSONResponse>("json-response-asset-count-max",
                                         "00000000 01000000 01000000 00000000 00000000 00000000 ffffffff",
                                         DOCUMENT_MESSAGES_PAST_END),
    refused<MessageDocumentJSONResponse>("json-response-asset-hash-1001",
                                         "00000000 01000000 01000000 00000000 00000000 00000000 01000000"
                                         "00000000 00000000 e9030000",
                                         DOCUMENT_MESSAGES_BINARY_TOO_LONG),
    refused<MessageDocumentJSONImport>("json-import-folder-129",
                                       "00000000 01000000 01000000 00000000 00000000 00000000 00000000 81000000",
                                       TEXT_TOO_LONG),
    refused<MessageDocumentJSONImportResponse>("json-import-response-count-max", "01000000 01000000 00000000 ffffffff",
                                               DOCUMENT_MESSAGES_PAST_END),
    refused<MessageDocumentChangeName>("change-name-501", "01000000 64000000 f5010000", TEXT_TOO_LONG),
    refused<MessageDocumentChangeResponse>("change-response-1001", "01000000 64000000 e9030000", TEXT_TOO_LONG),
  };
  for (const RefusedRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto message = row.blank();
    // This compares pointers and not characters. It works because the rows pass the constant
    // itself; the result selects the exception type that the read has to throw.
    if (row.error == DOCUMENT_MESSAGES_PAST_END)
      expectThrow<std::out_of_range>([&] { documentMessagesReadBody(*message, row.body); }, row.error);
    else
      expectThrow<std::invalid_argument>([&] { documentMessagesReadBody(*message, row.body); }, row.error);
  }
}

// The same bytes that are refused in a text field read fine in a binary one.
TEST(DocumentMessagesTest, ZeroBytesPassInBinaryFields)
{
  MessageDocumentJSONResponse response;
  // The metadata has length 3 and the bytes 61 00 62, the same ones that make a document id fail
  // with the size mismatch. The two zero words at the end are the empty nodes and the asset count.
  documentMessagesReadBody(response, hex("00000000 01000000 01000000 00000000 03000000 61006200 00000000 00000000"));
  // The length has to be given here as well, or the expected value would end after "a".
  EXPECT_EQ(response.metadata, QByteArray("a\0b", 3));
}

// Exactly 100000 entries are read.
TEST(DocumentMessagesTest, InfoListOfTheMaximumSizeReads)
{
  // The smallest entry: empty texts, version "0", zero flags and values.
  const QByteArray entry = hex("00000000 01000000 30000000 00000000 00000000 00000000 00000000 00000000"
                               "00000000 00000000 00000000 00000000 00000000 00000000");
  // The first word is the complete flag and the second the count: a0860100 is 0x186a0 = 100000,
  // one less than the smallest refused count.
  QByteArray body = hex("01000000 a0860100");
  // An entry has 14 words or 56 bytes, so the body grows to 5,600,008 bytes; reserving them first
  // avoids repeated reallocation while appending.
  body.reserve(body.size() + entry.size() * 100000);
  for (int i = 0; i < 100000; ++i)
    body += entry;
  MessageDocumentInfoList list;
  // Comparing the position with the size shows that the entries were all consumed, not just
  // counted.
  EXPECT_EQ(documentMessagesReadBody(list, body), uint32_t(body.size()));
  EXPECT_EQ(list.entries.size(), 100000);
  EXPECT_TRUE(list.complete);
}

// Strict fields refuse a longer value; cut fields are shortened to the limit,
// by characters where the layout says text and by bytes where it says bytes.
TEST(DocumentMessagesTest, WriteLimits)
{
  MessageDocumentSubscribe subscribe;
  // One character over the limit is refused and exactly 100 are written, the same boundary that
  // the reader applies to a password length of 101.
  subscribe.password = QString(101, QChar('p'));
  expectThrow<std::invalid_argument>([&] { (void)documentMessagesWriteMessage(subscribe); },
                                     DOCUMENT_MESSAGES_WRITE_TOO_LONG);
  subscribe.password = QString(100, QChar('p'));
  EXPECT_NO_THROW((void)documentMessagesWriteMessage(subscribe));

  MessageDocumentSubscribe longId;
  // Ids are strict too: a shortened id would name another document, so the write throws instead of
  // cutting.
  longId.documentId = QByteArray(101, 'i');
  expectThrow<std::invalid_argument>([&] { (void)documentMessagesWriteMessage(longId); },
                                     DOCUMENT_MESSAGES_WRITE_TOO_LONG);

  // 200 three-byte characters (600 bytes) keep 166 whole characters.
  const QString euros(200, QChar(0x20ac));
  MessageDocumentChangeName rename;
  rename.newName = euros;
  MessageDocumentChangeName renamed;
  documentMessagesReadBody(renamed, documentMessagesWriteMessage(rename).mid(4));
  // The limit is 500 bytes: 166 characters take 498, and a 167th would need 501, so the cut falls
  // back to the last whole character.
  EXPECT_EQ(renamed.newName, QString(166, QChar(0x20ac)));

  MessageDocumentSubscribeResponse response;
  response.message = euros + euros;
  MessageDocumentSubscribeResponse responseRead;
  documentMessagesReadBody(responseRead, documentMessagesWriteMessage(response).mid(4));
  // 400 characters make 1200 bytes against a limit of 1000: 333 of them take 999 bytes, and the
  // one byte left over stays unused.
  EXPECT_EQ(responseRead.message, QString(333, QChar(0x20ac)));

  // The change response's text is cut at exactly 1000 bytes.
  MessageDocumentChangeResponse change;
  // The same 1200 bytes, but this field is cut by bytes: 1000 = 333 * 3 + 1, so the cut falls
  // inside the 334th character instead of before it.
  change.message = euros + euros;
  const QByteArray written = documentMessagesWriteMessage(change);
  // Bytes 0 to 3 are the type and 4 to 7 the zero length of the unset document id, so the length
  // of the text is found at 8. e8030000 is 0x3e8 = 1000, where a cut by characters would give 999.
  EXPECT_EQ(spaced(written.mid(8, 4)), spaced(hex("e8030000")));

  MessageDocumentJSONResponse json;
  // One byte over the limit of 10000, which the reader applies to the same field. Metadata is
  // refused and not shortened, unlike the message texts above.
  json.metadata = QByteArray(10001, 'm');
  expectThrow<std::invalid_argument>([&] { (void)documentMessagesWriteMessage(json); },
                                     DOCUMENT_MESSAGES_WRITE_TOO_LONG);
}
