// ServerConfigHttpTest.cpp - the server configuration model over real HTTP
// on 127.0.0.1, on an engine server whose configuration comes from a real
// file (both storage modes): the public and administrator's documents of a
// fresh server as golden texts, the update document's type errors, all or
// nothing, the mail checks, the test e-mail through the recording SMTP sink,
// the file's mode and the SMTP password that is never answered, who may
// change the configuration, and the engine's settingsUpdated signal.
#include "support/CalloryServerFixture.hpp"

#include <SmtpTestSupport.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <vector>

#include <sys/stat.h>

using CalloryTest::HttpReply;

namespace
{
  const char* const configPath = "/api/v1/server-config";

  /// The public document of a fresh server; "URL" stands for its external URL.
  const char* const freshGuestDocument =
    R"({"authentication":{"password":{"enabled":true,"exclude_username":true,"max_repeats":0,"max_sequence":0,)"
    R"("min_length":8,"min_lowercase":0,"min_numeric":0,"min_symbol":0,"min_uppercase":0,"sign_up_enabled":true},)"
    R"("qr_code":{"enabled":true},"saml":{"acs_url":"URL/users/login/saml/callback","enabled":false,)"
    R"("idp_cert_finger_print":"","idp_entity_id":"","idp_target_url":"",)"
    R"("name_id_format":"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress","sign_up_enabled":true,)"
    R"("sp_entity_id":"tessary"}},"external_url":"URL","server_name":""})";

  /// The administrator's document of a fresh server whose file can be written.
  const char* const freshAdminDocument =
    R"({"access":"rw","authentication":{"domain_allow_list":["*"],"password":{"enabled":true,)"
    R"("exclude_username":true,"max_password_age":0,"max_repeats":0,"max_sequence":0,"min_length":8,)"
    R"("min_lowercase":0,"min_numeric":0,"min_symbol":0,"min_uppercase":0,"password_history_count":0,)"
    R"("sign_up_enabled":true},"qr_code":{"enabled":true},"require_admin_approval":false,)"
    R"("saml":{"acs_url":"URL/users/login/saml/callback","enabled":false,"idp_cert_finger_print":"",)"
    R"("idp_entity_id":"","idp_target_url":"",)"
    R"("name_id_format":"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress","sign_up_enabled":true,)"
    R"("sp_entity_id":"tessary"}},"canvas":{"default_note_background_color_presets":[],)"
    R"("default_pen_color_presets":[]},"email":{"mail_reply_to_address":"","mail_reply_to_name":"",)"
    R"("mail_sender_address":"","mail_sender_name":"","smtp_allow_self_signed_certificates":false,)"
    R"("smtp_host":"","smtp_port":25,"smtp_security":"none","smtp_username":""},"external_url":"URL",)"
    R"("server_name":""})";

  class ServerConfigHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    // As the fixture's SetUp, with the engine's configuration saved to a
    // file and loaded from it first, so that updates are written there.
    void SetUp() override
    {
      if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
        qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
      server = std::make_unique<TandelTest::ServerFixture>(GetParam());
      server->addTableTypes({}, QStringLiteral("wideshare:server"));
      settingsFile = server->dir.filePath(QStringLiteral("server.ini"));
      ASSERT_TRUE(server->settings.save(settingsFile));
      std::optional<Tandel::Settings> loaded = Tandel::Settings::load(settingsFile);
      ASSERT_TRUE(loaded.has_value());
      server->settings = *loaded;
      ASSERT_TRUE(server->start());
      ASSERT_TRUE(server->waitUntil([&] { return server->tandel().isReady(); }));
      auto ready = server->tandel().serverIndex()->whenReady();
      ASSERT_TRUE(server->settle(ready));
      makeCallory();
      ASSERT_TRUE(startCallory()) << "the front end did not listen on port " << port;

      QObject::connect(&server->tandel(), &Tandel::TandelServer::settingsUpdated, [this] { ++announced; });
      admin = addUser(QStringLiteral("ada@example.com"), true);
      adminToken = apiToken(admin);
      ASSERT_FALSE(adminToken.isEmpty());
      const Tandel::User plain = addUser(QStringLiteral("bob@example.com"));
      userToken = apiToken(plain);
      ASSERT_FALSE(userToken.isEmpty());
      url = server->tandel().settings().externalURL().toString().toUtf8();
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    /// "<HTTP status> <msg>" of a refusal, "200" of a success.
    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    static QByteArray golden(const char* text, const QByteArray& url) { return QByteArray(text).replace("URL", url); }

    HttpReply patch(const QByteArray& body, const QByteArray& token) { return send("PATCH", configPath, token, body); }
    HttpReply patch(const QByteArray& body) { return patch(body, adminToken); }

    QJsonObject adminDocument()
    {
      const HttpReply reply = get(configPath, adminToken);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    QByteArray fileBytes() const
    {
      QFile file(settingsFile);
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    }

    QString settingsFile;
    Tandel::User admin;
    QByteArray adminToken;
    QByteArray userToken;
    /// The fresh server's external URL as the documents show it.
    QByteArray url;
    int announced = 0;
  };

  /// The value at a path of keys.
  QJsonValue at(const QJsonObject& document, const std::vector<const char*>& path)
  {
    QJsonValue value = document;
    for (const char* key : path)
      value = value.toObject().value(QLatin1String(key));
    return value;
  }
} // namespace

// A fresh server answers the guest and a signed-in non-administrator the same
// public document, and an administrator the full one, both as golden texts.
TEST_P(ServerConfigHttpTest, FreshServerDocuments)
{
  ASSERT_TRUE(url.startsWith("http")) << url.constData();
  const QByteArray guestText = golden(freshGuestDocument, url);
  const HttpReply guest = get(configPath);
  ASSERT_EQ(guest.status, 200) << guest.body.constData();
  EXPECT_EQ(guest.body.trimmed().toStdString(), guestText.toStdString());
  const HttpReply user = get(configPath, userToken);
  ASSERT_EQ(user.status, 200) << user.body.constData();
  EXPECT_EQ(user.body.trimmed().toStdString(), guestText.toStdString());
  const HttpReply full = get(configPath, adminToken);
  ASSERT_EQ(full.status, 200) << full.body.constData();
  EXPECT_EQ(full.body.trimmed().toStdString(), golden(freshAdminDocument, url).toStdString());
}

// The configuration has no stream: a subscription is refused with code 1.
TEST_P(ServerConfigHttpTest, SubscriptionRefused)
{
  const HttpReply reply = get(QByteArray(configPath) + "?subscribe=1", adminToken);
  EXPECT_EQ(outcome(reply), "500 ServerConfigModel doesn't support subscribeElementList method. WidgetType: "
                            "Callory::ServerConfigSetting");
}

// Every type error of the update document answers 400 with its text; nothing
// reaches the live settings or the file, and nothing is announced.
TEST_P(ServerConfigHttpTest, UpdateTypeErrors)
{
  struct Row
  {
    const char* name;
    const char* body;
    const char* message;
  };
  const Row rows[] = {
    {"url kind", R"({"external_url":5})", "external_url is not a string"},
    {"url empty", R"({"external_url":""})", "external_url is not a valid url"},
    {"name", R"({"server_name":true})", "server_name is not a string"},
    {"authentication", R"({"authentication":[]})", "authentication JSON field is not an object"},
    {"email", R"({"email":"x"})", "email JSON field is not an object"},
    {"canvas", R"({"canvas":1})", "canvas JSON field is not an object"},
    {"saml", R"({"authentication":{"saml":1}})", "saml JSON is not an object"},
    {"saml enabled", R"({"authentication":{"saml":{"enabled":"yes"}}})", "saml enabled is not a boolean"},
    {"saml sign up", R"({"authentication":{"saml":{"sign_up_enabled":1}}})", "saml sign_up_enabled is not a boolean"},
    {"idp url", R"({"authentication":{"saml":{"idp_target_url":1}}})", "saml idp_target_url is not a string"},
    {"fingerprint", R"({"authentication":{"saml":{"idp_cert_finger_print":false}}})",
     "saml idp_cert_finger_print is not a string"},
    {"sp id", R"({"authentication":{"saml":{"sp_entity_id":null}}})", "saml sp_entity_id is not a string"},
    {"idp id", R"({"authentication":{"saml":{"idp_entity_id":[]}}})", "saml idp_entity_id is not a string"},
    {"acs url", R"({"authentication":{"saml":{"acs_url":"https://elsewhere.test/acs"}}})", "saml acs_url is read only"},
    {"name id", R"({"authentication":{"saml":{"name_id_format":3}}})", "saml name_id_format is not a string"},
    {"password", R"({"authentication":{"password":1}})", "password JSON is not an object"},
    {"password enabled", R"({"authentication":{"password":{"enabled":"true"}}})", "password enabled is not a boolean"},
    {"password sign up", R"({"authentication":{"password":{"sign_up_enabled":0}}})",
     "password sign_up_enabled is not a boolean"},
    {"length negative", R"({"authentication":{"password":{"min_length":-1}}})", "min_length is not unsigned integer"},
    {"length letters", R"({"authentication":{"password":{"min_length":"abc"}}})", "min_length is not integer"},
    {"length null", R"({"authentication":{"password":{"min_length":null}}})", "min_length is not integer"},
    {"length huge", R"({"authentication":{"password":{"min_length":1e12}}})", "min_length is not integer"},
    {"lowercase", R"({"authentication":{"password":{"min_lowercase":[]}}})", "min_lowercase is not integer"},
    {"uppercase", R"({"authentication":{"password":{"min_uppercase":-2}}})", "min_uppercase is not unsigned integer"},
    {"numeric", R"({"authentication":{"password":{"min_numeric":{}}}})", "min_numeric is not integer"},
    {"symbol", R"({"authentication":{"password":{"min_symbol":"-3"}}})", "min_symbol is not unsigned integer"},
    {"repeats", R"({"authentication":{"password":{"max_repeats":"x"}}})", "max_repeats is not integer"},
    {"sequence", R"({"authentication":{"password":{"max_sequence":-1}}})", "max_sequence is not unsigned integer"},
    {"history negative", R"({"authentication":{"password":{"password_history_count":-1}}})",
     "password_history_count is not unsigned integer"},
    {"history letters", R"({"authentication":{"password":{"password_history_count":"abc"}}})",
     "password_history_count is not unsigned integer"},
    {"age", R"({"authentication":{"password":{"max_password_age":null}}})", "max_password_age is not unsigned integer"},
    {"allow list", R"({"authentication":{"domain_allow_list":"example.com"}})",
     "domain_allow_list JSON is not an array"},
    {"allow list member", R"({"authentication":{"domain_allow_list":["example.com",5]}})",
     "domain_allow_list member is not a string"},
    {"approval", R"({"authentication":{"require_admin_approval":"no"}})", "require_admin_approval is not a boolean"},
    {"qr code", R"({"authentication":{"qr_code":true}})", "qr_code is not an object"},
    {"qr enabled", R"({"authentication":{"qr_code":{"enabled":1}}})", "qr_code enabled is not a boolean"},
    {"smtp host", R"({"email":{"smtp_host":1}})", "email smtp_host is not a string"},
    {"smtp port", R"({"email":{"smtp_port":"x"}})", "email smtp_port is not an integer"},
    {"smtp user", R"({"email":{"smtp_username":1}})", "email smtp_username is not a string"},
    {"smtp password", R"({"email":{"smtp_password":1}})", "email smtp_password is not a string"},
    {"smtp security", R"({"email":{"smtp_security":2}})", "email smtp_security is not a string"},
    {"self signed", R"({"email":{"smtp_allow_self_signed_certificates":"true"}})",
     "email smtp_allow_self_signed_certificates is not a boolean"},
    {"reply name", R"({"email":{"mail_reply_to_name":1}})", "email mail_reply_to_name is not a string"},
    {"reply address", R"({"email":{"mail_reply_to_address":1}})", "email mail_reply_to_address is not a string"},
    {"sender address", R"({"email":{"mail_sender_address":1}})", "email mail_sender_address is not a string"},
    {"sender name", R"({"email":{"mail_sender_name":1}})", "email mail_sender_name is not a string"},
    {"pen presets", R"({"canvas":{"default_pen_color_presets":"red"}})",
     "canvas default_pen_color_presets is not an array"},
    {"note presets", R"({"canvas":{"default_note_background_color_presets":{}}})",
     "canvas default_note_background_color_presets is not an array"},
  };
  const QByteArray before = fileBytes();
  const QJsonObject document = adminDocument();
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(patch(row.body)), std::string("400 ") + row.message);
  }
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(adminDocument(), document);
}

// A member that no part of the update reads, at any depth, answers 400 naming
// its path and the nearest known one, before any type check; nothing of the
// document reaches the live settings or the file, and nothing is announced.
TEST_P(ServerConfigHttpTest, UpdateUnknownKeys)
{
  struct Row
  {
    const char* name;
    const char* body;
    const char* unknown;
    const char* nearest;
  };
  const Row rows[] = {
    {"top level", R"({"server_nmae":"Board"})", "server_nmae", "server_name"},
    {"section member at the top", R"({"smtp_host":"127.0.0.1"})", "smtp_host", "email.smtp_host"},
    {"authentication", R"({"authentication":{"sam1":{"enabled":true}}})", "authentication.sam1", "authentication.saml"},
    {"saml", R"({"authentication":{"saml":{"enabeld":true}}})", "authentication.saml.enabeld",
     "authentication.saml.enabled"},
    {"password", R"({"authentication":{"password":{"minlength":12}}})", "authentication.password.minlength",
     "authentication.password.min_length"},
    {"email", R"({"email":{"smtp_passwd":"secret"}})", "email.smtp_passwd", "email.smtp_password"},
    {"canvas", R"({"canvas":{"default_pen_colour_presets":[]}})", "canvas.default_pen_colour_presets",
     "canvas.default_pen_color_presets"},
    {"after good members", R"({"server_name":"Board","authentication":{"password":{"min_length":12,"x":1}}})",
     "authentication.password.x", "authentication.password.enabled"},
    {"before a type error", R"({"email":{"smtp_port":"x"},"extra":1})", "extra", "email"},
  };
  const QByteArray before = fileBytes();
  const QJsonObject document = adminDocument();
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(patch(row.body)),
              std::string("400 unknown key '") + row.unknown + "' (the nearest known key is '" + row.nearest + "')");
  }
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(adminDocument(), document);
  EXPECT_EQ(server->tandel().settings().serverName(), QString());
  EXPECT_EQ(server->tandel().settings().pwdMinLength(), 8);

  // A known name whose value is not the object it should be is the type
  // check's: its inner names are not looked at.
  EXPECT_EQ(outcome(patch(R"({"server_name":{"x":1}})")), "400 server_name is not a string");
  // Every name of the smtp password, which no document answers, is known.
  EXPECT_EQ(outcome(patch(R"({"email":{"smtp_password":"secret"}})")),
            "400 Configuration option 'smtp/host' is empty, email sending is disabled");
}

// A refused section is logged at ERROR with its text.
TEST_P(ServerConfigHttpTest, RefusedSectionIsLogged)
{
  TestSupport::LogCapture log;
  ASSERT_EQ(outcome(patch(R"({"email":{"smtp_port":[]}})")), "400 email smtp_port is not an integer");
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).contains(QStringLiteral("email smtp_port is not an integer")))
    << log.texts().join('\n').toStdString();
}

// A bad third member refuses the whole document: the first two members reach
// neither the live settings nor the file.
TEST_P(ServerConfigHttpTest, AllOrNothing)
{
  const QByteArray before = fileBytes();
  const QJsonObject document = adminDocument();
  EXPECT_EQ(outcome(patch(R"({"server_name":"Renamed","authentication":{"password":{"min_length":12}},)"
                          R"("email":{"smtp_port":"x"}})")),
            "400 email smtp_port is not an integer");
  EXPECT_EQ(adminDocument(), document);
  EXPECT_EQ(server->tandel().settings().serverName(), QString());
  EXPECT_EQ(server->tandel().settings().pwdMinLength(), 8);
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(announced, 0);
}

// Accepted values and their conversions, each read back from the answer and
// from a following GET.
TEST_P(ServerConfigHttpTest, AcceptedConversions)
{
  struct Row
  {
    const char* name;
    const char* body;
    std::vector<const char*> path;
    QJsonValue expected;
  };
  const Row rows[] = {
    {"length rounds",
     R"({"authentication":{"password":{"min_length":12.6}}})",
     {"authentication", "password", "min_length"},
     13},
    {"length text",
     R"({"authentication":{"password":{"min_length":"10"}}})",
     {"authentication", "password", "min_length"},
     10},
    {"length true",
     R"({"authentication":{"password":{"min_length":true}}})",
     {"authentication", "password", "min_length"},
     1},
    {"exclude false text",
     R"({"authentication":{"password":{"exclude_username":"FALSE"}}})",
     {"authentication", "password", "exclude_username"},
     false},
    {"exclude yes",
     R"({"authentication":{"password":{"exclude_username":"yes"}}})",
     {"authentication", "password", "exclude_username"},
     true},
    {"exclude small number",
     R"({"authentication":{"password":{"exclude_username":0.4}}})",
     {"authentication", "password", "exclude_username"},
     false},
    {"exclude number",
     R"({"authentication":{"password":{"exclude_username":2}}})",
     {"authentication", "password", "exclude_username"},
     true},
    {"history",
     R"({"authentication":{"password":{"password_history_count":"3"}}})",
     {"authentication", "password", "password_history_count"},
     3},
    {"empty allow list",
     R"({"authentication":{"domain_allow_list":[]}})",
     {"authentication", "domain_allow_list"},
     QJsonArray()},
    {"allow list",
     R"({"authentication":{"domain_allow_list":["example.com","*.test"]}})",
     {"authentication", "domain_allow_list"},
     QJsonArray{"example.com", "*.test"}},
    {"approval",
     R"({"authentication":{"require_admin_approval":true}})",
     {"authentication", "require_admin_approval"},
     true},
    {"qr code", R"({"authentication":{"qr_code":{"enabled":false}}})", {"authentication", "qr_code", "enabled"}, false},
    {"saml",
     R"({"authentication":{"saml":{"enabled":true,"sp_entity_id":"board"}}})",
     {"authentication", "saml", "sp_entity_id"},
     "board"},
    {"pen presets",
     R"({"canvas":{"default_pen_color_presets":["#ff0000","",3]}})",
     {"canvas", "default_pen_color_presets"},
     QJsonArray{"#ff0000", "3"}},
    {"comma splits",
     R"({"canvas":{"default_note_background_color_presets":["a,b",true]}})",
     {"canvas", "default_note_background_color_presets"},
     QJsonArray{"a", "b", "true"}},
    {"name", R"({"server_name":"Board room"})", {"server_name"}, "Board room"},
  };
  int expectedAnnouncements = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const HttpReply reply = patch(row.body);
    ASSERT_EQ(outcome(reply), "200") << reply.body.constData();
    EXPECT_EQ(at(reply.json().object(), row.path), row.expected) << reply.body.constData();
    EXPECT_EQ(at(adminDocument(), row.path), row.expected);
    EXPECT_EQ(announced, ++expectedAnnouncements);
  }
  // The file holds what was changed.
  std::optional<Tandel::Settings> onDisk = Tandel::Settings::load(settingsFile);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->pwdMinLength(), 1);
  EXPECT_EQ(onDisk->serverName(), QStringLiteral("Board room"));
  EXPECT_EQ(onDisk->value(QStringLiteral("canvas/default-pen-color-presets"), QString()).toString(),
            QStringLiteral("#ff0000,,3"));
}

// Sending the administrator's document back unchanged changes and announces
// nothing; an empty document answers the document as it is. A new external
// URL with the old acs_url is refused, since the check reads the URL derived
// from the new one.
TEST_P(ServerConfigHttpTest, RoundTripAndReadOnlyAcsUrl)
{
  const QJsonObject document = adminDocument();
  const HttpReply same = patch(json(document));
  ASSERT_EQ(outcome(same), "200") << same.body.constData();
  EXPECT_EQ(same.json().object(), document);
  const HttpReply empty = patch("{}");
  ASSERT_EQ(outcome(empty), "200");
  EXPECT_EQ(empty.json().object(), document);
  EXPECT_EQ(announced, 0);

  QJsonObject moved = document;
  moved.insert(QStringLiteral("external_url"), QStringLiteral("https://board.example.com"));
  EXPECT_EQ(outcome(patch(json(moved))), "400 saml acs_url is read only");
  EXPECT_EQ(adminDocument(), document);
  const HttpReply urlOnly = patch(R"({"external_url":"https://board.example.com/"})");
  ASSERT_EQ(outcome(urlOnly), "200") << urlOnly.body.constData();
  EXPECT_EQ(at(urlOnly.json().object(), {"external_url"}), QJsonValue("https://board.example.com"));
  EXPECT_EQ(at(urlOnly.json().object(), {"authentication", "saml", "acs_url"}),
            QJsonValue("https://board.example.com/users/login/saml/callback"));
  EXPECT_EQ(announced, 1);
}

// The mail settings are checked only when one of them changes.
TEST_P(ServerConfigHttpTest, MailChecksOnlyOnMailChange)
{
  EXPECT_EQ(outcome(patch(R"({"email":{"mail_sender_name":"Board"}})")),
            "400 Configuration option 'smtp/host' is empty, email sending is disabled");
  EXPECT_EQ(outcome(patch(R"({"email":{"smtp_host":"127.0.0.1"}})")),
            "400 Configuration option 'mail/sender-address' is empty, email sending is disabled");
  EXPECT_EQ(outcome(patch(R"({"email":{"smtp_host":"127.0.0.1","mail_sender_address":"not an address"}})")),
            "400 Configuration option 'mail/sender-address' is malformed, email sending is disabled");
  EXPECT_EQ(outcome(patch(R"({"email":{"smtp_host":"127.0.0.1","mail_sender_address":"board@example.com",)"
                          R"("mail_reply_to_name":"Desk"}})")),
            "400 Configuration option 'mail/reply-to-address' is malformed, email sending is disabled");
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(server->tandel().settings().smtpHost(), QString());
  // The incomplete mail settings do not stop another change.
  EXPECT_EQ(outcome(patch(R"({"server_name":"Board room"})")), "200");
  EXPECT_EQ(announced, 1);
}

// With valid mail settings, the test e-mail goes to the administrator's
// address and carries the external URL, also after a change of only that
// URL. The SMTP password is stored (the file keeps mode 0600) and never
// answered.
TEST_P(ServerConfigHttpTest, TestEmailAndSecrets)
{
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/send-test-email", adminToken, {})),
            "500 Failed to send email. Email settings are not configured.");

  TestSupport::LogCapture log;
  SmtpTest::SinkOptions options;
  options.auth = true;
  SmtpTest::Sink sink(options);
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  const QByteArray secret = SmtpTest::sinkPassword;
  const QByteArray mail = json({{"email", QJsonObject{{"smtp_host", "127.0.0.1"},
                                                      {"smtp_port", sink.port()},
                                                      {"smtp_username", SmtpTest::sinkUser},
                                                      {"smtp_password", QString::fromUtf8(secret)},
                                                      {"mail_sender_address", "board@example.com"},
                                                      {"mail_sender_name", "Board"}}}});
  const HttpReply set = patch(mail);
  ASSERT_EQ(outcome(set), "200") << set.body.constData();
  EXPECT_FALSE(set.body.contains(secret));
  EXPECT_FALSE(set.body.contains("smtp_password"));
  EXPECT_EQ(at(set.json().object(), {"email", "smtp_port"}), QJsonValue(sink.port()));
  const HttpReply read = get(configPath, adminToken);
  EXPECT_FALSE(read.body.contains(secret));
  EXPECT_FALSE(read.body.contains("smtp_password"));
  EXPECT_FALSE(get(configPath).body.contains(secret));
  EXPECT_EQ(announced, 1);

  ASSERT_EQ(outcome(patch(R"({"external_url":"https://mail-board.example.com"})")), "200");
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/send-test-email", adminToken, {})), "200");
  ASSERT_TRUE(waitUntil([&] { return !sink.messages().isEmpty(); }));
  const QByteArray message = sink.messages().first();
  EXPECT_TRUE(message.contains("Subject: Tessary test")) << message.constData();
  EXPECT_TRUE(message.contains("Tessary URL: https://mail-board.example.com")) << message.constData();
  EXPECT_TRUE(message.contains("ada@example.com")) << message.constData();
  // The stored password is the one the sender signed in with.
  bool signedIn = false;
  for (const QJsonObject& record : sink.records())
    signedIn = signedIn || (record.value(QStringLiteral("event")) == QLatin1String("AUTH") &&
                            record.value(QStringLiteral("password")).toString().toUtf8() == secret);
  EXPECT_TRUE(signedIn);
  // Neither the request road nor the mail sender logged it.
  EXPECT_FALSE(log.contains(QString::fromUtf8(secret)))
    << log.texts().filter(QString::fromUtf8(secret)).join('\n').toStdString();

  // The file holds the password for the mail sender and stays private.
  struct stat info = {};
  ASSERT_EQ(::stat(QFile::encodeName(settingsFile).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::optional<Tandel::Settings> onDisk = Tandel::Settings::load(settingsFile);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->smtpPassword().toUtf8(), secret);
  EXPECT_EQ(onDisk->externalURL().toString(), QStringLiteral("https://mail-board.example.com"));
}

// "smtp_port" takes any integer: 99999 is accepted and written as it is,
// named in one warning when the mail sender takes it, and a test mail
// answers with that reason rather than a failed connection.
TEST_P(ServerConfigHttpTest, SmtpPortOutsideThePortNumbersIsKeptAndNamed)
{
  TestSupport::LogCapture log;
  const QByteArray mail = json({{"email", QJsonObject{{"smtp_host", "127.0.0.1"},
                                                      {"smtp_port", 99999},
                                                      {"mail_sender_address", "board@example.com"},
                                                      {"mail_sender_name", "Board"}}}});
  const HttpReply set = patch(mail);
  ASSERT_EQ(outcome(set), "200") << set.body.constData();
  EXPECT_EQ(at(set.json().object(), {"email", "smtp_port"}), QJsonValue(99999));
  std::optional<Tandel::Settings> onDisk = Tandel::Settings::load(settingsFile);
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->smtpPort(), 99999);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING)
              .filter(QStringLiteral("EmailSender # smtp_port 99999 is not a port number (1-65535)"))
              .size(),
            1)
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/send-test-email", adminToken, {})),
            "500 smtp_port 99999 is not a port number");
  // A negative port passes the same way.
  ASSERT_EQ(outcome(patch(R"({"email":{"smtp_port":-5}})")), "200");
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/send-test-email", adminToken, {})),
            "500 smtp_port -5 is not a port number");
}

// Only an administrator may change the configuration or run its actions: a
// signed-in user gets 403 for each, the guest 403 for PATCH (the two actions
// need a token at the front end); nothing changes or is announced.
TEST_P(ServerConfigHttpTest, OnlyAdministratorsChange)
{
  const QByteArray before = fileBytes();
  const std::string refusal = "403 This endpoint is available only for an admin user";
  EXPECT_EQ(outcome(patch(R"({"server_name":"Mine"})", userToken)), refusal);
  EXPECT_EQ(outcome(patch(R"({"server_name":"Mine"})", QByteArray())), refusal);
  EXPECT_EQ(outcome(patch(R"({"email":1})", QByteArray())), refusal);
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/reload-certs", userToken, {})), refusal);
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/send-test-email", userToken, {})), refusal);
  EXPECT_EQ(send("POST", "/api/v1/server-config/send-test-email", QByteArray(), {}).status, 401);
  EXPECT_EQ(server->tandel().settings().serverName(), QString());
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(announced, 0);
}

// Without a reverse proxy the front end cannot reload certificates: 400.
TEST_P(ServerConfigHttpTest, ReloadCertsWithoutProxy)
{
  EXPECT_EQ(outcome(send("POST", "/api/v1/server-config/reload-certs", adminToken, {})),
            "400 Failed to reload TLS config");
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerConfigHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
