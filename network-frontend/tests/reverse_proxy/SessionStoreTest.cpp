// Tests of the gateway's session store, its identifiers and the session
// cookies.
#include <reverse_proxy/core/Settings.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <gtest/gtest.h>

#include <atomic>

// The directive stays inside this namespace: in a unity unit it would
// otherwise reach the sources after this one.
namespace session_store_test
{
  using namespace reverse_proxy;

  namespace
  {
    // A clock the test moves by hand.
    struct SessionTestClock
    {
      // The time sits behind a shared pointer, so the function handed to a store and the test's
      // own clock read the same value.
      std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
      SessionStore::Clock fn() const
      {
        // The closure holds its own copy of the pointer: it sees each later advance and stays
        // valid even if it outlives this struct.
        return [at = at] { return *at; };
      }
      // It can be const because only the pointed-to time changes, not the pointer, so tests can
      // declare their clock const.
      void advance(std::chrono::seconds by) const { *at += by; }
    };

    // Decodes standard base64 by collecting 6 bits per character and emitting a byte once 8 are
    // there. "ey" gives 30 and 50, so acc is 30 * 64 + 50 = 1970 with 12 bits; shifted right by 4
    // that is 123, the character '{', and 4 bits wait for the next character. The text must keep
    // to this alphabet: for another character find returns npos, which sets every bit of acc.
    std::string sessionTestDecodeB64(std::string_view text)
    {
      static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string out;
      uint32_t acc = 0;
      int bits = 0;
      for (const char c : text)
      {
        if (c == '=')
          break;
        acc = (acc << 6) | uint32_t(alphabet.find(c));
        bits += 6;
        if (bits >= 8)
        {
          bits -= 8;
          // acc is never cleared. Bits already emitted stay above the new byte, and the mask cuts
          // them off.
          out += char((acc >> bits) & 0xff);
        }
      }
      return out;
    }
  }

  TEST(SessionStoreTest, IdentifiersAreFreshBase64Url)
  {
    SessionStore store;
    const auto a = store.create();
    const auto b = store.create();
    // 32 characters of 6 bits carry 192 bits, exactly 24 bytes, so the encoding needs no padding.
    EXPECT_EQ(a->ID.size(), 32u);
    EXPECT_NE(a->ID, b->ID);
    EXPECT_EQ(a->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // create does not store.
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.get(a->ID), nullptr);
  }

  TEST(SessionStoreTest, RecordExpiresAfterTwentyFourHoursAndIsDeleted)
  {
    const SessionTestClock clock;
    SessionStore store(10, clock.fn());
    const auto session = store.create();
    ASSERT_TRUE(store.save(session));
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(store.get(session->ID), session) << "live up to 24 h";
    // The limit is inclusive, and the successful lookup at 24 h did not prolong the record, or it
    // would still be found one second later.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(store.get(session->ID), nullptr);
    EXPECT_EQ(store.size(), 0u);
  }

  TEST(SessionStoreTest, RegenerateReplacesTheOldRecordAndKeepsItsUser)
  {
    const SessionTestClock clock;
    SessionStore store(10, clock.fn());
    auto old = store.create();
    old->Token = "tok";
    old->UserID = 7;
    old->Email = "a@example.org";
    ASSERT_TRUE(store.save(old));
    // With one hour left on the old record, the 24 hours added further down end 47 hours after the
    // first save. The new record lives through that only if its time counts from the regeneration.
    clock.advance(std::chrono::hours(23));
    const auto fresh = store.regenerate(old);
    EXPECT_NE(fresh->ID, old->ID);
    EXPECT_EQ(store.get(old->ID), nullptr);
    // No save is called here: unlike create, regenerate stores its record itself.
    ASSERT_EQ(store.get(fresh->ID), fresh);
    EXPECT_EQ(fresh->Token, "tok");
    EXPECT_EQ(fresh->UserID, 7);
    EXPECT_EQ(fresh->Email, "a@example.org");
    // A new 24-hour life from the regeneration.
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(store.get(fresh->ID), fresh);
    EXPECT_EQ(store.size(), 1u);
  }

  TEST(SessionStoreTest, NewAnonymousSessionBeyondTheLimitIsRefused)
  {
    const SessionTestClock clock;
    SessionStore store(3, clock.fn());
    std::vector<SessionPtr> kept;
    for (int i = 0; i < 3; ++i)
    {
      kept.push_back(store.create());
      ASSERT_TRUE(store.save(kept.back()));
    }
    EXPECT_FALSE(store.save(store.create()));
    EXPECT_EQ(store.size(), 3u);
    // Saving a stored record again is no new record.
    EXPECT_TRUE(store.save(kept.front()));
    // A sign-in still replaces the browser's record.
    EXPECT_NE(store.regenerate(kept.front()), nullptr);
    // The replacement works at the limit because the old record leaves as the new one enters, so
    // the count stays at 3.
    EXPECT_EQ(store.size(), 3u);

    // Once the records expired, a new one fits again.
    clock.advance(std::chrono::hours(24) + std::chrono::seconds(1));
    // No lookup runs between the advance and this save, so save itself has to drop expired records
    // before it applies the limit.
    EXPECT_TRUE(store.save(store.create()));
    EXPECT_EQ(store.size(), 1u);
  }

  TEST(SessionStoreTest, ExpiredRecordsAreSweptWithinAMinuteWithoutTheirLookup)
  {
    const SessionTestClock clock;
    SessionStore store(100, clock.fn());
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(store.save(store.create()));
    // The gap separates the ages: at the final check the first five are 24 h and 1 s old, the
    // later one only 12 h and 1 s.
    clock.advance(std::chrono::hours(12));
    const auto later = store.create();
    ASSERT_TRUE(store.save(later));
    clock.advance(std::chrono::hours(12) + std::chrono::seconds(1));
    // Any operation after the minute sweeps; the five early ones are gone.
    EXPECT_EQ(store.get("unknown"), nullptr);
    // None of the five identifiers was looked up, so their removal can't come from a lookup
    // finding its own record expired.
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.get(later->ID), later);
  }

  TEST(SessionStoreTest, StoreSettingDefaultsToOneHundredThousand)
  {
    const auto defaults = parseCSettings("{}");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->sessionMaxEntries(), 100000);
    const auto set = parseCSettings(R"({"SessionMaxEntries": 12})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->sessionMaxEntries(), 12);
  }

  TEST(SessionStoreTest, CookieAttributes)
  {
    struct Case
    {
      bool remember;
      bool secure;
      std::string sid;
      std::string session;
    };
    // Without remember, the first cookie lasts 86400 s (one day) and the second has no Max-Age, so
    // it ends with the browser session. With remember, both last 1209600 s, which is 14 days.
    const Case cases[] = {
      {false, false, "tessary.sid=ID; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax",
       "; Path=/; HttpOnly; SameSite=Lax"},
      {true, false, "tessary.sid=ID; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax",
       "; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax"},
      {false, true, "tessary.sid=ID; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax",
       "; Path=/; HttpOnly; Secure; SameSite=Lax"},
      {true, true, "tessary.sid=ID; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Lax",
       "; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Lax"},
    };
    for (const auto& c : cases)
    {
      SCOPED_TRACE(testing::Message() << "remember " << c.remember << " secure " << c.secure);
      EXPECT_EQ(sessionCookieValue("ID", c.remember, c.secure), c.sid);
      // The quote in the token checks that it is escaped in the JSON.
      const std::string cookie = tessarySessionCookieValue(42, "tok\"en", c.remember, c.secure);
      ASSERT_TRUE(cookie.starts_with("TessarySession="));
      const size_t semi = cookie.find(';');
      EXPECT_EQ(cookie.substr(semi), c.session);
      // 15 is the length of "TessarySession=", so the slice is just the encoded value up to the
      // first attribute.
      const std::string json = sessionTestDecodeB64(cookie.substr(15, semi - 15));
      // _maxAge is in milliseconds, 1209600 * 1000, while the cookie's Max-Age is in seconds.
      // Without remember the key is absent.
      EXPECT_EQ(json, c.remember ? R"({"_maxAge":1209600000,"passport":{"user":{"id":42,"token":"tok\"en"}}})"
                                 : R"({"passport":{"user":{"id":42,"token":"tok\"en"}}})");
    }
    EXPECT_EQ(clearedCookieValue("tessary.sid"), "tessary.sid=; Path=/; Max-Age=0");
  }

  TEST(SessionStoreTest, RequestCookieTakesTheFirstOfItsName)
  {
    // insert adds a second Cookie field instead of replacing the first, so the search has to go
    // across fields as well as within one.
    http::fields headers;
    headers.insert(http::field::cookie, "other=1; tessary.sid=first");
    headers.insert(http::field::cookie, "tessary.sid=second");
    EXPECT_EQ(requestCookie(headers, "tessary.sid"), "first");
    EXPECT_EQ(requestCookie(headers, "other"), "1");
    // A name must match whole: "tessary" is only a prefix of "tessary.sid".
    EXPECT_EQ(requestCookie(headers, "tessary"), std::nullopt);
  }

  TEST(SessionStoreTest, EnsureSessionMakesOneAnonymousSessionAndReusesIt)
  {
    // With room for one record, the first call fills the store, so the second can succeed only by
    // reusing that record.
    SessionStore store(1);
    http::fields first;
    const auto made = ensureSession(store, first, http::fields{}, true);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->Token.empty());
    EXPECT_EQ(std::string(first[http::field::set_cookie]), sessionCookieValue(made->ID, false, true));

    http::fields request;
    request.insert(http::field::cookie, "tessary.sid=" + made->ID);
    http::fields second;
    EXPECT_EQ(ensureSession(store, second, request, true), made);
    // A reused session sends no new cookie.
    EXPECT_EQ(second.count(http::field::set_cookie), 0u);

    // The store is full: a browser without a session is refused.
    http::fields third;
    EXPECT_EQ(ensureSession(store, third, http::fields{}, true), nullptr);
    // A refusal must not set a cookie, or the browser would carry an identifier the store does not
    // hold.
    EXPECT_EQ(third.count(http::field::set_cookie), 0u);
  }
}
