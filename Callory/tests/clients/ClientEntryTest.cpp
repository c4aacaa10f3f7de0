// ClientEntryTest.cpp - reading a client-state document's name
// ("id:v1:v2:rw|ro:install[:uid]") and the client JSON object made from it:
// one named row per form, the refusals with their ERROR lines, and the
// exact JSON text.
#include <Callory/clients/ClientEntry.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

namespace
{
  // One case of the table: a document name and state go in, and either the client JSON and user id
  // or one ERROR line is expected back. Which of the two the test looks at depends on `reads`.
  struct EntryRow
  {
    const char* name;
    const char* documentName;
    Tandel::DocumentState state;
    bool reads;
    // Compared as exact text, so the keys stand in the alphabetical order in which QJsonObject
    // writes them. Null on refused rows, where it must not be compared.
    const char* json;
    // 0 stands both for a name without a sixth field and for a sixth field that is not a number.
    int userId;
    // The whole text of the one ERROR line of a refused row; null where the name reads.
    const char* logged;
  };

  // The field count is checked on the split name, empty fields included: ":::rw:" has four colons,
  // thus five fields, and reads with the version " []", while "a:1:2:rw" has four fields and is
  // refused.
  const EntryRow EntryRows[] = {
    {"five fields, rw", "disp-1:1.2:345:rw:Lobby wall", Tandel::DocumentStateActiveAutosave, true,
     R"({"access":"rw","id":"disp-1","installation_name":"Lobby wall","state":"normal","version":"1.2 [345]"})", 0,
     nullptr},
    {"six fields, ro", "kiosk:2.0:1:ro:Kiosk:42", Tandel::DocumentStateDisabledAutosave, true,
     R"({"access":"ro","id":"kiosk","installation_name":"Kiosk","state":"normal","version":"2.0 [1]"})", 42, nullptr},
    {"user id not a number", "kiosk:2.0:1:ro:Kiosk:guest", Tandel::DocumentStateActiveAutosave, true,
     R"({"access":"ro","id":"kiosk","installation_name":"Kiosk","state":"normal","version":"2.0 [1]"})", 0, nullptr},
    {"fields after the sixth ignored", "a:1:2:rw:Hall:7:extra:more", Tandel::DocumentStateActiveAutosave, true,
     R"({"access":"rw","id":"a","installation_name":"Hall","state":"normal","version":"1 [2]"})", 7, nullptr},
    {"empty fields kept", ":::rw:", Tandel::DocumentStateActiveAutosave, true,
     R"({"access":"rw","id":"","installation_name":"","state":"normal","version":" []"})", 0, nullptr},
    {"archived is deleted", "a:1:2:rw:Hall", Tandel::DocumentStateArchived, true,
     R"({"access":"rw","id":"a","installation_name":"Hall","state":"deleted","version":"1 [2]"})", 0, nullptr},
    {"invalidated is deleted", "a:1:2:rw:Hall", Tandel::DocumentStateInvalidated, true,
     R"({"access":"rw","id":"a","installation_name":"Hall","state":"deleted","version":"1 [2]"})", 0, nullptr},
    {"four fields", "a:1:2:rw", Tandel::DocumentStateActiveAutosave, false, nullptr, 0,
     "client-state document name is too short"},
    {"empty name", "", Tandel::DocumentStateActiveAutosave, false, nullptr, 0,
     "client-state document name is too short"},
    {"access in capitals", "a:1:2:RW:Hall", Tandel::DocumentStateActiveAutosave, false, nullptr, 0,
     "Unsupported access type: RW"},
    {"no access", "a:1:2::Hall", Tandel::DocumentStateActiveAutosave, false, nullptr, 0, "Unsupported access type: "},
  };

  TEST(ClientEntryTest, ReadsTheNameAndWritesTheClientObject)
  {
    for (const EntryRow& row : EntryRows)
    {
      SCOPED_TRACE(row.name);
      // A fresh capture per row, in place before the parse, keeps an earlier row's ERROR lines out
      // of this row's check.
      TestSupport::LogCapture log;
      const std::optional<Callory::ClientEntry> entry =
        Callory::parseClientEntry(QString::fromUtf8(row.documentName), row.state);
      // Fatal on a mismatch, because the lines below dereference `entry`.
      ASSERT_EQ(entry.has_value(), row.reads);
      if (!row.reads)
      {
        // Comparing whole lists also fails on a second ERROR line.
        EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{QString::fromUtf8(row.logged)})
          << log.texts().join('\n').toStdString();
        continue;
      }
      EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
      EXPECT_EQ(QJsonDocument(Callory::clientJson(*entry)).toJson(QJsonDocument::Compact).toStdString(), row.json);
      EXPECT_EQ(entry->userId, row.userId);
    }
  }

  // The client list compares records without the user id.
  TEST(ClientEntryTest, SameRecordLeavesOutTheUserId)
  {
    // Dereferences unchecked, so pass only names that read.
    const auto read = [](const char* name) {
      return *Callory::parseClientEntry(QString::fromUtf8(name), Tandel::DocumentStateActiveAutosave);
    };
    EXPECT_TRUE(read("a:1:2:rw:Hall:7").sameClientRecord(read("a:1:2:rw:Hall:8")));
    // Each pair differs in a single field: v2, access, installation name, then id.
    EXPECT_FALSE(read("a:1:2:rw:Hall").sameClientRecord(read("a:1:3:rw:Hall")));
    EXPECT_FALSE(read("a:1:2:rw:Hall").sameClientRecord(read("a:1:2:ro:Hall")));
    EXPECT_FALSE(read("a:1:2:rw:Hall").sameClientRecord(read("a:1:2:rw:Lobby")));
    EXPECT_FALSE(read("a:1:2:rw:Hall").sameClientRecord(read("b:1:2:rw:Hall")));
  }
} // namespace
