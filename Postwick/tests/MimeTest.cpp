// MimeTest.cpp - the exact text of every part type and of whole messages, the
// line limits of Base64 and quoted-printable, and the encodings.
#include <Postwick/EmailAddress.hpp>
#include <Postwick/MimeAttachment.hpp>
#include <Postwick/MimeContentFormatter.hpp>
#include <Postwick/MimeFile.hpp>
#include <Postwick/MimeHtml.hpp>
#include <Postwick/MimeInlineFile.hpp>
#include <Postwick/MimeMessage.hpp>
#include <Postwick/MimeMultiPart.hpp>
#include <Postwick/MimeText.hpp>
#include <Postwick/QuotedPrintable.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
  // QString::toStdString gives UTF-8, so comparisons run on the encoded bytes and a failure prints
  // readable text.
  std::string str(const QString& text) { return text.toStdString(); }

  // One row of the part table. The part is described by a function instead of an object, so
  // nothing is built until the loop runs and the temporary folder exists.
  struct PartRow
  {
    // Shown through SCOPED_TRACE, so a failure inside the loop names its row.
    const char* name;
    // Gets the path of the temporary folder; rows that need no file ignore it. The returned part
    // belongs to the loop, while a QFile it reads stays in s_files.
    std::function<std::unique_ptr<MimePart>(const QString& folder)> make;
    QString expected;
  };

  // Creates a file with the given bytes and returns its path. The local QFile closes when the
  // function returns, so the data is flushed before a part opens the same path through another
  // QFile. On failure the path is still returned, because ADD_FAILURE records the error without
  // leaving the function.
  QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes)
  {
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    // A short write counts as a failure too, and the write is not tried when the open failed.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
      ADD_FAILURE() << "cannot write " << str(path);
    return path;
  }

  /// Files opened by the rows live as long as the test.
  std::vector<std::unique_ptr<QFile>> s_files;

  // Wraps a path in a QFile without opening it or checking that it exists; the row for missing.bin
  // depends on that. The pointer stays valid while s_files grows, since growth moves the
  // unique_ptr objects and not the files they hold.
  QFile* fileAt(const QString& path)
  {
    s_files.push_back(std::make_unique<QFile>(path));
    return s_files.back().get();
  }
} // namespace

// Each part type prepares to exactly these bytes.
TEST(MimePart, PreparesExactText)
{
  // Every expected text is headers, an empty line, the encoded body and a closing CR LF. The match
  // is exact down to letter case: the attachment row expects "Content-disposition", the inline row
  // "Content-Disposition".
  const std::vector<PartRow> rows = {
    {"text/plain one line", [](const QString&) { return std::make_unique<MimeText>("Hello there"); },
     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHello there\r\n"},
    {"text/plain keeps UTF-8",
     [](const QString&) {
       // The literal is split because a hexadecimal escape takes every hexadecimal digit that
       // follows. Joined, "\x9f" and "e" would be read as one escape that is too large for a char.
       return std::make_unique<MimeText>(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                           "e"));
     },
     QString::fromUtf8("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                       "Gr\xc3\xbc\xc3\x9f"
                       "e\r\n")},
    {"text/html", [](const QString&) { return std::make_unique<MimeHtml>("<b>bold</b>"); },
     "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<b>bold</b>\r\n"},
    {"file of three bytes", [](const QString&) { return std::make_unique<MimeFile>("abc", "a.bin"); },
     "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n"},
    {"file read from disk without its folders",
     [](const QString& folder) { return std::make_unique<MimeFile>(fileAt(writeFile(folder, "d.txt", "xyz"))); },
     "Content-Type: application/octet-stream; name=\"d.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\neHl6\r\n"},
    {"file that cannot be opened is empty",
     [](const QString& folder) { return std::make_unique<MimeFile>(fileAt(folder + "/missing.bin")); },
     "Content-Type: application/octet-stream; name=\"missing.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"},
    {"attachment", [](const QString&) { return std::make_unique<MimeAttachment>("abc", "a.bin"); },
     "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
     "Content-disposition: attachment\r\n\r\nYWJj\r\n"},
    {"inline file",
     [](const QString& folder) {
       // Here no split is needed, as "P" is no hexadecimal digit. The four bytes fill one Base64
       // group of three and leave one byte over, so the expected body ends in "==".
       return std::make_unique<MimeInlineFile>(fileAt(writeFile(folder, "i.png", "\x89PNG")));
     },
     "Content-Type: application/octet-stream; name=\"i.png\"\r\nContent-Transfer-Encoding: base64\r\n"
     "Content-Disposition: inline\r\n\r\niVBORw==\r\n"},
    {"seven bit with content id",
     [](const QString&) {
       // The setters must run before the first toString call, because that call prepares the part
       // and later changes stay unseen until prepare runs again.
       auto part = std::make_unique<MimeText>("plain");
       part->setEncoding(MimePart::SevenBitEncoding);
       part->setContentId("part1@x");
       return part;
     },
     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\nContent-ID: <part1@x>\r\n"
     "\r\nplain\r\n"},
    {"quoted-printable",
     [](const QString&) {
       // Covers the cases of the encoder in one text: "=" becomes =3D, the space stays, the two
       // UTF-8 bytes of the umlaut become =C3=BC and the tab becomes =09.
       auto part = std::make_unique<MimeText>(QString::fromUtf8("a=b \xc3\xbc\tc"));
       part->setEncoding(MimePart::QuotedPrintableEncoding);
       return part;
     },
     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
     "a=3Db =C3=BC=09c\r\n"},
    {"file name with a quote and line ends stays one parameter",
     [](const QString&) { return std::make_unique<MimeFile>("abc", "a\"b\r\nX-Evil: 1.txt"); },
     "Content-Type: application/octet-stream; name=\"a\\\"b  X-Evil: 1.txt\"\r\n"
     "Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n"},
    {"a header line with line ends stays one line",
     [](const QString&) {
       // CR and LF are each replaced by one space, which is why two spaces precede "Bcc" in the
       // expected line. Kept as they are, they would start a header line of their own.
       auto part = std::make_unique<MimeText>("t");
       part->addHeaderLine("X-Tag: 1\r\nBcc: evil@x");
       return part;
     },
     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\nX-Tag: 1  Bcc: evil@x\r\n"
     "\r\nt\r\n"},
  };
  // Removes the folder and its files when the test ends. It is declared before the loop so that it
  // outlives every part that reads from it.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  for (const PartRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Building the part here gives each row a fresh one, so no prepared text carries over from the
    // row before.
    std::unique_ptr<MimePart> part = row.make(folder.path());
    EXPECT_EQ(str(part->toString()), str(row.expected));
    // A second preparation gives the same text (the disposition line is not
    // added twice).
    part->prepare();
    // For the file rows this also demands that the content is still complete after the file has
    // already been used for the first preparation.
    EXPECT_EQ(str(part->toString()), str(row.expected));
  }
  // Destroying the QFile objects closes them before the folder's destructor deletes the files;
  // some platforms refuse to delete a file that is still open.
  s_files.clear();
}

// A prepared part keeps its text until it is prepared again.
TEST(MimePart, KeepsPreparedTextUntilPreparedAgain)
{
  MimeText text("first");
  // The first toString call prepares the part and so fixes the text that the next check compares
  // with.
  const QString before = text.toString();
  text.setText("second");
  EXPECT_EQ(str(text.toString()), str(before));
  // Only this call takes over the new text. The check after it looks at the end alone: the empty
  // line after the headers, the new body and its CR LF.
  text.prepare();
  EXPECT_TRUE(text.toString().endsWith("\r\n\r\nsecond\r\n"));
}

// Two parts give two delimiter lines, the part texts and one closing delimiter.
TEST(MimeMultiPart, JoinsPartsBetweenBoundaries)
{
  MimeMultiPart multi(MimeMultiPart::Mixed);
  MimeText text("body");
  MimeFile file("abc", "a.bin");
  // The multipart gets the addresses of local objects, so it must not delete them. They are
  // declared after it and therefore destroyed before it.
  multi.addPart(&text);
  multi.addPart(&file);
  // The boundary differs from one object to the next, so it is read from the prepared text and put
  // into the expected one. Later toString calls return that same text, which keeps the boundary
  // valid for the comparison below.
  const QString boundary = QRegularExpression("boundary=([0-9a-f]{32})\r\n").match(multi.toString()).captured(1);
  // With no match the capture is empty and its size 0, so the test stops here instead of comparing
  // against a text built without a boundary.
  ASSERT_EQ(boundary.size(), 32);
  // Each part text ends with CR LF, so the next "--" starts its own line without an extra break.
  // The closing delimiter has "--" at its end as well, followed by CR LF and one more CR LF for
  // the end of the multipart itself.
  const QString expected =
    "Content-Type: multipart/mixed; boundary=" + boundary + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n--" + boundary +
    "\r\n" + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nbody\r\n" + "--" +
    boundary + "\r\n" +
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n" +
    "--" + boundary + "--\r\n\r\n";
  EXPECT_EQ(str(multi.toString()), str(expected));

  // A second object must draw another boundary. If a multipart nested in another shared its
  // boundary, a reader would take the inner delimiters for the outer ones.
  MimeMultiPart other;
  EXPECT_NE(str(QRegularExpression("boundary=([0-9a-f]{32})").match(other.toString()).captured(1)), str(boundary));
}

// Every multipart type gives its content type.
TEST(MimeMultiPart, ContentTypeOfEachType)
{
  const std::vector<std::pair<MimeMultiPart::MultiPartType, const char*>> rows = {
    {MimeMultiPart::Mixed, "multipart/mixed"},
    {MimeMultiPart::Digest, "multipart/digest"},
    {MimeMultiPart::Alternative, "multipart/alternative"},
    {MimeMultiPart::Related, "multipart/related"},
    {MimeMultiPart::Report, "multipart/report"},
    {MimeMultiPart::Signed, "multipart/signed"},
    {MimeMultiPart::Encrypted, "multipart/encrypted"}};
  for (const auto& [type, contentType] : rows)
  {
    MimeMultiPart multi;
    // The type is changed after construction, so this also shows that the content type follows the
    // setter and not just the constructor argument.
    multi.setMimeType(type);
    EXPECT_EQ(multi.getMimeType(), type);
    EXPECT_EQ(str(multi.getContentType()), contentType);
  }
  // Without an argument the constructor chooses Related.
  EXPECT_EQ(str(MimeMultiPart().getContentType()), "multipart/related");
}

// Base64 lines hold exactly the maximum but the last.
TEST(MimeContentFormatter, BreaksBase64AtTheMaximum)
{
  // The default formatter works with a limit of 76 characters. A break is put in only when another
  // character follows: 76 characters stay one line, 77 become 76 and 1, and no line end is added
  // after the last line.
  const MimeContentFormatter formatter;
  EXPECT_EQ(str(formatter.format(QString(100, 'A'))), str(QString(76, 'A') + "\r\n" + QString(24, 'A')));
  EXPECT_EQ(str(formatter.format(QString(76, 'A'))), str(QString(76, 'A')));
  EXPECT_EQ(str(formatter.format(QString(77, 'A'))), str(QString(76, 'A') + "\r\nA"));
  // Empty input gives an empty text, not a lone line end.
  EXPECT_EQ(str(formatter.format(QString())), "");
}

// Quoted-printable lines never exceed 76 characters with their "=", an escape
// is never split, and removing the soft breaks gives the text back.
TEST(MimeContentFormatter, QuotedPrintableLinesStayWithinTheLimit)
{
  const MimeContentFormatter formatter;
  QByteArray bytes;
  // Every third byte is 0xE9 and needs an escape, the others are lower-case letters. The 600 bytes
  // thus become 200 escapes of three characters and 400 single characters, 1000 in all, which
  // forces many breaks.
  for (int i = 0; i < 600; ++i)
    bytes.append(static_cast<char>(i % 3 == 0 ? 0xE9 : 'a' + i % 26));
  // The last row puts escapes at awkward places. After 72 "x" the escape ends at 75 and leaves
  // room for the soft "=". After 73 "y" it would end at 76, and with more text to come the "="
  // would be the 77th character, so the break has to come before the escape.
  const std::vector<std::pair<const char*, QString>> rows = {
    {"mixed escapes", QuotedPrintable::encode(bytes)},
    {"only escapes", QuotedPrintable::encode(QByteArray(200, '\xFF'))},
    {"plain", QString(300, 'x')},
    {"escape at every offset near the end",
     QString(72, 'x') + "=3D" + QString(73, 'y') + "=C3=BC" + QString(74, 'z') + "=09"},
  };
  for (const auto& [name, encoded] : rows)
  {
    SCOPED_TRACE(name);
    // The second argument selects the quoted-printable rules, with soft breaks that end in "="
    // instead of plain CR LF.
    const QString formatted = formatter.format(encoded, true);
    // None of the inputs holds a raw CR LF, since the encoder writes line ends as =0D=0A. Every
    // piece of this split therefore comes from a break the formatter added.
    const QStringList lines = formatted.split("\r\n");
    for (int n = 0; n < lines.size(); ++n)
    {
      const QString& line = lines[n];
      EXPECT_LE(line.size(), 76) << str(line);
      // All lines but the last end in a soft break. The last one must not be held to that, as
      // nothing follows it.
      const bool soft = n + 1 < lines.size();
      if (soft)
      {
        EXPECT_TRUE(line.endsWith('=')) << str(line);
      }
      // Every escape lies whole on its line.
      const int escapesEnd = soft ? line.size() - 1 : line.size();
      // The scan stops before the "=" of a soft break, which would otherwise look like an escape
      // without digits.
      for (int i = 0; i < escapesEnd; ++i)
        if (line[i] == '=')
        {
          // Both digits must lie before the end. On a full soft line of 76 characters the end is
          // 75: an escape starting at 72 reaches 74 and passes, one starting at 73 reaches 75 and
          // fails.
          EXPECT_LT(i + 2, escapesEnd) << str(line);
          // Skips the two digits; the loop's own step then moves to the character after the
          // escape.
          i += 2;
        }
    }
    QString joined = formatted;
    // An escape has digits after its "=", so this pattern matches soft breaks only and the
    // remaining text must equal the input.
    joined.remove("=\r\n");
    EXPECT_EQ(str(joined), str(encoded));
  }
  // 75 characters and "=" on a full line.
  EXPECT_EQ(str(formatter.format(QString(80, 'q'), true)), str(QString(75, 'q') + "=\r\n" + QString(5, 'q')));
  // An escape that would reach past the limit moves to the next line whole.
  EXPECT_EQ(str(formatter.format(QString(74, 'q') + "=3D", true)), str(QString(74, 'q') + "=\r\n=3D"));
  // A line feed of the text starts a new line.
  EXPECT_EQ(str(formatter.format(QString(70, 'q') + "\n" + QString(70, 'r'), true)),
            str(QString(70, 'q') + "\n" + QString(70, 'r')));
}

// The encoding of single bytes and the decoding of hostile text.
TEST(QuotedPrintable, EncodeAndDecodeTable)
{
  // The rows are used in both directions. The one with NUL gives its length of 2, because a
  // QByteArray made from a plain literal ends at the first NUL.
  const std::vector<std::tuple<const char*, QByteArray, QString>> encodeRows = {
    {"printable ASCII stays", "Hello, World!~", "Hello, World!~"},
    {"space stays", "a b", "a b"},
    {"equals sign", "a=b", "a=3Db"},
    {"tab", "\t", "=09"},
    {"line end", "\r\n", "=0D=0A"},
    {"each byte of a non-ASCII character", "\xc3\xbc", "=C3=BC"},
    {"delete and NUL", QByteArray("\x7f\0", 2), "=7F=00"},
    {"empty", "", ""},
  };
  for (const auto& [name, bytes, text] : encodeRows)
  {
    SCOPED_TRACE(name);
    EXPECT_EQ(str(QuotedPrintable::encode(bytes)), str(text));
    // The same row read backwards: decoding the encoded text must give the exact bytes back, NUL
    // and line ends included.
    EXPECT_EQ(QuotedPrintable::decode(text), bytes);
  }

  // Decoding never fails. Whatever is not "=" with two digits from 0-9 or A-F is copied as it
  // stands. In "=3D=3" the escape gives "=", the cut "=3" is copied, and the result "==3" is not
  // scanned again.
  const std::vector<std::tuple<const char*, QString, QByteArray>> decodeRows = {
    {"lone equals sign at the end", "abc=", "abc="},
    {"escape cut after one digit", "=4", "=4"},
    {"escape cut at the very end", "x=3", "x=3"},
    {"not a hexadecimal digit", "=4G", "=4G"},
    {"lower-case digits are no escape", "=4a", "=4a"},
    {"soft line break is copied", "a=\r\nb", "a=\r\nb"},
    {"escape then a cut one", "=3D=3", "==3"},
    {"Latin-1 character", QString::fromUtf8("\xc3\xa9"), "\xe9"},
    {"character beyond Latin-1", QString::fromUtf8("\xe2\x82\xac"), "?"},
    {"only an equals sign", "=", "="},
  };
  for (const auto& [name, text, bytes] : decodeRows)
  {
    SCOPED_TRACE(name);
    EXPECT_EQ(QuotedPrintable::decode(text), bytes);
  }
}

namespace
{
  /// The message text with its Date line checked (RFC 2822, parseable) and
  /// replaced by "Date: *".
  QString withoutDate(const QString& text)
  {
    // The leading CR LF makes sure that "Date:" stands at the start of a line, so the same word
    // inside a subject does not match.
    const QRegularExpressionMatch match = QRegularExpression("\r\nDate: ([^\r\n]*)\r\n").match(text);
    if (!match.hasMatch())
    {
      // The text goes back unchanged, so the caller's comparison fails as well and shows the whole
      // message.
      ADD_FAILURE() << "no Date line in " << str(text);
      return text;
    }
    const QDateTime date = QDateTime::fromString(match.captured(1), Qt::RFC2822Date);
    EXPECT_TRUE(date.isValid()) << str(match.captured(1));
    // secsTo compares points in time, so the offset written in the header does not matter. Ten
    // minutes either way are allowed.
    EXPECT_LT(qAbs(date.secsTo(QDateTime::currentDateTime())), 600) << str(match.captured(1));
    // Parsing alone would accept more forms than wanted. This fixes the shape: an optional day
    // name, seconds always present and a numeric offset such as +0100.
    EXPECT_TRUE(QRegularExpression("^([A-Z][a-z]{2}, )?\\d{1,2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}$")
                  .match(match.captured(1))
                  .hasMatch())
      << str(match.captured(1));
    QString out = text;
    // Replaces by position, so only the matched line changes. The match includes the CR LF on both
    // sides, hence both are written again.
    out.replace(match.capturedStart(0), match.capturedLength(0), "\r\nDate: *\r\n");
    return out;
  }

  // One row of the message table. Only the header lines differ between rows; the part headers and
  // the body are the same for all and are added in the loop.
  struct MessageRow
  {
    const char* name;
    // Called on a message that already has its content, and before toString, so the order of the
    // setters inside does not affect the text.
    std::function<void(MimeMessage&)> fill;
    QString expectedHeaders;
  };
} // namespace

// Whole messages: header lines in their order, recipients, encodings, and caller
// texts that try to add header lines.
TEST(MimeMessage, WritesExactText)
{
  // The headers of the root part follow the Date line with no empty line between, because they
  // belong to the header of the message itself.
  const QString body = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nBody\r\n";
  const std::vector<MessageRow> rows = {
    {"To, Cc and Bcc; Bcc appears nowhere",
     [](MimeMessage& m) {
       // The test keeps no pointer to the addresses it creates with new; they are handed to the
       // message here and not used again.
       m.setSender(new EmailAddress("ann@example.test", "Ann Example"));
       m.addRecipient(new EmailAddress("bob@example.test", "Bob"));
       m.addRecipient(new EmailAddress("carl@example.test"));
       m.addRecipient(new EmailAddress("dora@example.test", "Dora"), MimeMessage::Cc);
       m.addRecipient(new EmailAddress("hidden@example.test", "Hidden"), MimeMessage::Bcc);
       m.setSubject("Greetings");
     },
     "From: Ann Example <ann@example.test>\r\nTo: Bob <bob@example.test>, <carl@example.test>\r\n"
     "Cc: Dora <dora@example.test>\r\nSubject: Greetings\r\nMIME-Version: 1.0\r\nDate: *\r\n"},
    {"no recipient still writes To; empty sender name",
     [](MimeMessage& m) { m.setSender(new EmailAddress("ann@example.test")); },
     "From: <ann@example.test>\r\nTo:\r\nSubject: \r\nMIME-Version: 1.0\r\nDate: *\r\n"},
    {"reply-to has two spaces, also without a name",
     [](MimeMessage& m) {
       m.setSender(new EmailAddress("ann@example.test", "Ann"));
       // Static because the function returns before toString reads the address; an ordinary local
       // would be gone by then. As it was not made with new, the message must not delete it.
       static EmailAddress replyTo("desk@example.test");
       m.setReplyTo(&replyTo);
       m.setSubject("S");
     },
     "From: Ann <ann@example.test>\r\nTo:\r\nSubject: S\r\nReply-To:  <desk@example.test>\r\n"
     "MIME-Version: 1.0\r\nDate: *\r\n"},
    {"in-reply-to and references",
     [](MimeMessage& m) {
       m.setSender(new EmailAddress("ann@example.test"));
       // One value fills two header lines, In-Reply-To and References, and the angle brackets are
       // added in writing.
       m.setInReplyTo("abc@host");
     },
     "From: <ann@example.test>\r\nTo:\r\nSubject: \r\nMIME-Version: 1.0\r\nIn-Reply-To: <abc@host>\r\n"
     "References: <abc@host>\r\nDate: *\r\n"},
    {"Base64 header encoding",
     [](MimeMessage& m) {
       m.setHeaderEncoding(MimePart::Base64Encoding);
       // Only the name is encoded; the address in its brackets stays plain. The name has 7 UTF-8
       // bytes, which gives three Base64 groups, the last with "==".
       m.setSender(new EmailAddress("ann@example.test", QString::fromUtf8("J\xc3\xbcrgen")));
       m.setSubject(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                      "e"));
     },
     "From: =?utf-8?B?SsO8cmdlbg==?= <ann@example.test>\r\nTo:\r\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
     "MIME-Version: 1.0\r\nDate: *\r\n"},
    {"quoted-printable header encoding",
     [](MimeMessage& m) {
       m.setHeaderEncoding(MimePart::QuotedPrintableEncoding);
       m.setSender(new EmailAddress("ann@example.test", QString::fromUtf8("J\xc3\xbcrgen M. (x)")));
       // In this header form a space is written as "_", so a real underscore must become =5F to
       // stay distinct. A "?" becomes =3F because it would otherwise look like part of the closing
       // "?=".
       m.setSubject(QString::fromUtf8("Re: a_b? \xc3\xbc"));
     },
     "From: =?utf-8?Q?J=C3=BCrgen_M=2E_=28x=29?= <ann@example.test>\r\nTo:\r\n"
     "Subject: =?utf-8?Q?Re=3A_a=5Fb=3F_=C3=BC?=\r\nMIME-Version: 1.0\r\nDate: *\r\n"},
    {"line ends in names, addresses and the subject become spaces",
     [](MimeMessage& m) {
       m.setSender(new EmailAddress("ann@example.test\r\nBcc: x@evil", "Ann\r\nX-Evil: 1"));
       m.addRecipient(new EmailAddress("bob@example.test", "Bob\nCc: y@evil"));
       // The length of 5 is given because the text holds a NUL, at which a conversion without a
       // length would stop. In the header it turns into a space like the line ends.
       m.addRecipient(new EmailAddress("dora@example.test", QString::fromUtf8("Do\0ra", 5)), MimeMessage::Cc);
       // The two line ends in a row would close the header and start the body. Four characters
       // become four spaces, so all of it stays in the subject.
       m.setSubject("Hi\r\nBcc: z@evil\r\n\r\nbody");
     },
     "From: Ann  X-Evil: 1 <ann@example.test  Bcc: x@evil>\r\nTo: Bob Cc: y@evil <bob@example.test>\r\n"
     "Cc: Do ra <dora@example.test>\r\nSubject: Hi  Bcc: z@evil    body\r\nMIME-Version: 1.0\r\nDate: *\r\n"},
  };
  for (const MessageRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    MimeMessage message;
    MimeText text("Body");
    // Replaces the multipart root that a default message starts with, so no random boundary gets
    // into the compared text.
    message.setContent(&text);
    row.fill(message);
    EXPECT_EQ(str(withoutDate(message.toString())), str(row.expectedHeaders + body));
  }
}

// The automatic root is a Related multipart part that takes added parts.
TEST(MimeMessage, AutomaticContentIsRelatedMultipart)
{
  MimeMessage message;
  message.setSender(new EmailAddress("ann@example.test"));
  // The cast gives null for a root of another class or for none, and the assertion then stops the
  // test before the pointer is used.
  auto* multi = qobject_cast<MimeMultiPart*>(message.getContent());
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->getMimeType(), MimeMultiPart::Related);
  MimeText text("x");
  message.addPart(&text);
  // The part added to the message is found in the automatic root, as the same object and not a
  // copy.
  ASSERT_EQ(message.getParts().size(), 1);
  EXPECT_EQ(message.getParts().front(), &text);

  // With false the message starts without a root, and one must be set before it has any content.
  MimeMessage plain(false);
  EXPECT_EQ(plain.getContent(), nullptr);
  MimeText root("y");
  plain.setContent(&root);
  MimeText ignored("z");
  // A root that is no multipart cannot take parts, so this call changes nothing. getParts then
  // reports the root itself as the only part.
  plain.addPart(&ignored);
  ASSERT_EQ(plain.getParts().size(), 1);
  EXPECT_EQ(plain.getParts().front(), &root);
}
