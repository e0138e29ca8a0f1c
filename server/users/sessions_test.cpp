/*
 * Exercises sessions and login through the users test fixture: whoami precedence between cookie
 * and bearer token, the cookie startSession writes, the per-address LoginLockout (locking, expiry,
 * parallel attempts, table bound), sign-in from outside, logout, the login-screen list and photo,
 * and access levels on routes. Most tests run a table of cases through request/run or call and
 * compare status, body or error text. Lockout tests call LoginLockout directly with fixed times,
 * and cases needing a clean count reset area.lockout first.
 */
#include "users/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_fixture.h"
#include "users/admin_users.h"

namespace kvl {
namespace {

using test::logged;
using test::Answer;
using test::HeaderList;
using test::kAdminPassword;
using test::kLanPeer;
using test::kOutsidePeer;

class SessionsTest : public test::UsersTest {};

// Takes the text between the first '=' and the first ';'; e.g. "kvl_session=abc; Path=/" gives
// "abc", and with no ';' the rest of the string.
std::string cookieToken(const std::string& setCookie) {
    auto eq = setCookie.find('=');
    auto semi = setCookie.find(';');
    return setCookie.substr(eq + 1, semi - eq - 1);
}

TEST_F(SessionsTest, WhoamiPrecedence) {
    std::string erika = addUser("erika", "geheim123");
    std::string valid = sessionFor(erika);
    // The -60 session serves as the expired cookie the cases below reject.
    std::string expired = sessionFor(erika, -60);
    std::string tokA = addDevice("dev-a");
    std::string tokB = addDevice("dev-b");
    // An unlinked device without a token, so the last case shows an empty bearer and empty query
    // token match nothing.
    st.Do([](Data& d) { d.Devices.push_back(Device{.ID = "dev-unlinked", .Unlinked = true}); });

    // Rows show that an expired cookie still lets a device token through, a valid cookie hides
    // one, a header without "Bearer " is used whole, and a non-empty header token never falls back
    // to the query while an empty one does.
    struct Case {
        std::string name;
        HeaderList headers;
        std::string query;
        std::string wantUser;
        std::string wantDevice;
    } cases[] = {
        {"nothing", {}, "", "", ""},
        {"valid cookie", {{"Cookie", valid}}, "", erika, ""},
        {"expired cookie", {{"Cookie", expired}}, "", "", ""},
        {"unknown cookie", {{"Cookie", "kvl_session=nope"}}, "", "", ""},
        {"expired cookie and device token", {{"Cookie", expired}, {"Authorization", "Bearer " + tokA}}, "", "", "dev-a"},
        {"cookie and device token", {{"Cookie", valid}, {"Authorization", "Bearer " + tokA}}, "", erika, ""},
        {"bearer header", {{"Authorization", "Bearer " + tokA}}, "", "", "dev-a"},
        {"header without Bearer prefix", {{"Authorization", tokA}}, "", "", "dev-a"},
        {"query token", {}, "?token=" + tokB, "", "dev-b"},
        {"header beats query", {{"Authorization", "Bearer " + tokA}}, "?token=" + tokB, "", "dev-a"},
        {"unknown header falls not back to query", {{"Authorization", "Bearer zzz"}}, "?token=" + tokB, "", ""},
        {"empty bearer uses query", {{"Authorization", "Bearer "}}, "?token=" + tokB, "", "dev-b"},
        {"empty token never matches an unlinked device", {{"Authorization", "Bearer "}}, "?token=", "", ""},
    };
    for (const auto& c : cases) {
        Request r = request("GET", "/api/me" + c.query, {}, c.headers);
        Caller who = whoami(st, r);
        EXPECT_EQ(who.user ? who.user->ID : "", c.wantUser) << c.name;
        EXPECT_EQ(who.device ? who.device->ID : "", c.wantDevice) << c.name;
        // Besides both IDs, each case confirms no request resolves to a user and a device at once.
        EXPECT_FALSE(who.user && who.device) << c.name;
    }
}

TEST_F(SessionsTest, WhoamiRecordsLastSeenAndRunsDeviceBookkeeping) {
    std::string token = addDevice("dev-a");
    Time now = Time::fromUnix(1750000000);
    Request r = request("GET", "/api/me", {}, {{"Cookie", adminCookie}});
    // The fixed-time overload lets LastSeen be compared exactly, on the returned copy and in the
    // store.
    Caller who = whoami(st, r, now);
    ASSERT_TRUE(who.user);
    EXPECT_EQ(who.user->LastSeen, now);
    EXPECT_EQ(userByName("admin")->LastSeen, now);

    // The expectations show LastIP taken from the connection peer rather than X-Forwarded-For, and
    // the name from X-KVL-Device.
    Request d = request("GET", "/api/me", {}, {{"Authorization", "Bearer " + token}, {"X-Forwarded-For", "10.9.9.9"},
                                                {"X-KVL-Device", "iPad Küche"}},
                        "192.168.1.33:4000");
    who = whoami(st, d, now);
    ASSERT_TRUE(who.device);
    EXPECT_EQ(who.device->LastSeen, now);
    EXPECT_EQ(who.device->LastIP, "192.168.1.33");
    EXPECT_EQ(who.device->Name, "iPad Küche");
    EXPECT_EQ(state().Devices[0].LastIP, "192.168.1.33");
}

TEST_F(SessionsTest, SessionCookieAttributes) {
    addUser("erika", "geheim123");
    struct Case {
        bool remember;
        bool tls;
        HeaderList extra;
        std::string peer;
        std::string attrs;  // after the token
        int64_t seconds;
    } cases[] = {
        {false, false, {}, kLanPeer, "; Path=/; HttpOnly; SameSite=Lax", 12 * 3600},
        {true, false, {}, kLanPeer, "; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax", 7776000},
        {true, true, {}, kLanPeer, "; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax", 7776000},
        {false, false, {{"X-Forwarded-Proto", "https"}}, kLanPeer, "; Path=/; HttpOnly; Secure; SameSite=Lax", 12 * 3600},
    };
    for (const auto& c : cases) {
        std::string body = std::string("{\"username\":\"erika\",\"password\":\"geheim123\",\"remember\":") +
                           (c.remember ? "true" : "false") + "}";
        Request r = request("POST", "/api/login", body, c.extra, c.peer);
        r.tls = c.tls;
        // Expiry must lie within 5 seconds of before plus the lifetime, e.g. 43200 s for a short
        // session.
        Time before = Time::now();
        Answer a = run(r);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, "{\"mustChange\":false,\"ok\":true}\n");
        auto cookies = a.headers.all("Set-Cookie");
        ASSERT_EQ(cookies.size(), 1u);
        std::string token = cookieToken(cookies[0]);
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(cookies[0], "kvl_session=" + token + c.attrs);
        Data d = state();
        auto it = std::find_if(d.Sessions.begin(), d.Sessions.end(), [&](const Session& s) { return s.Token == token; });
        ASSERT_NE(it, d.Sessions.end());
        EXPECT_EQ(it->UserID, userByName("erika")->ID);
        double life = secondsBetween(before, it->Expires);
        EXPECT_GE(life, double(c.seconds) - 5);
        EXPECT_LE(life, double(c.seconds) + 5);
        // The new cookie must also authenticate /api/me.
        EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", "kvl_session=" + token}}).status, 200);
    }
}

TEST_F(SessionsTest, LoginMatchesTrimmedNameWithoutCaseAndPrunesExpiredSessions) {
    // An admin session that expired 10 s ago must be gone after the login's prune; MustChange is
    // set first so the answer reports it.
    std::string old = sessionFor(adminID, -10);
    st.Do([](Data& d) {
        for (auto& u : d.Users) u.MustChange = true;
    });
    Answer a = login(" ADMIN ", kAdminPassword);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"mustChange\":true,\"ok\":true}\n");
    // sessionFor returns the whole "kvl_session=token" pair, so each stored token is compared in
    // that form.
    for (const auto& s : state().Sessions) EXPECT_NE("kvl_session=" + s.Token, old);
}

TEST_F(SessionsTest, LoginFailuresLockTheAddress) {
    struct Step {
        const char* peer;
        bool rightPassword;
        int status;
        const char* error;
    };
    const char* wrong = "Benutzername oder Passwort falsch";
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"five failures lock, other addresses are not affected",
         {{kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, true, 429, "Zu viele Fehlversuche – noch 15 Min gesperrt"},
          {"192.168.1.21:1000", true, 200, ""},
          {kLanPeer, false, 429, "Zu viele Fehlversuche – noch 15 Min gesperrt"}}},
        {"a success in between clears the count",
         {{kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, true, 200, ""},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, false, 401, wrong},
          {kLanPeer, true, 200, ""}}},
    };
    for (const auto& c : cases) {
        // The lockout lives in the shared fixture area, so each case starts from an empty table.
        area.lockout.reset();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            Answer a = login("admin", s.rightPassword ? kAdminPassword : "falsch123", s.peer);
            EXPECT_EQ(a.status, s.status) << c.name << " step " << i;
            EXPECT_EQ(a.error(), s.error) << c.name << " step " << i;
        }
    }
    // The lock log names the peer address and the last user name tried.
    EXPECT_TRUE(logged("Anmeldung gesperrt für 15 Minuten: 5 Fehlversuche von 192.168.1.20 (zuletzt Benutzer „admin“)"));
}

TEST_F(SessionsTest, LockoutUsesTheForwardedClientAddressAndAnyUserName) {
    // Five different unknown names from one forwarded client lock that client; an empty body from
    // it then gets 429 before any password check, while a login without the forwarded header
    // counts under another address and succeeds.
    for (int i = 0; i < 5; ++i) {
        Answer a = call("POST", "/api/login", "{\"username\":\"nobody" + std::to_string(i) + "\",\"password\":\"x\"}",
                        {{"X-Forwarded-For", "10.0.0.5"}});
        EXPECT_EQ(a.status, 401);
    }
    EXPECT_TRUE(logged("Anmeldung gesperrt für 15 Minuten: 5 Fehlversuche von 10.0.0.5 (zuletzt Benutzer „nobody4“)"));
    EXPECT_EQ(call("POST", "/api/login", "{}", {{"X-Forwarded-For", "10.0.0.5"}}).status, 429);
    EXPECT_EQ(login("admin", kAdminPassword).status, 200);
}

TEST_F(SessionsTest, ParallelWrongPasswordsAreEvaluatedAtMostUpToTheLock) {
    // Reservations count as pending, so at most five of the 24 parallel wrong passwords reach the
    // check (401) and the rest get 429; every request gets one of the two, and afterwards even the
    // right password is locked out.
    constexpr int kParallel = 24;
    std::atomic<int> evaluated{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) {
        threads.emplace_back([&] {
            int status = login("admin", "falsch123").status;
            if (status == 401) ++evaluated;
            if (status == 429) ++refused;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(evaluated.load(), LoginLockout::kMaxFailures);
    EXPECT_EQ(evaluated + refused, kParallel);
    EXPECT_EQ(login("admin", kAdminPassword).status, 429);
}

TEST_F(SessionsTest, LockoutTableStaysBounded) {
    Time t0 = Time::fromUnix(1750000000);
    // 4596 distinct keys arrive with times rising by 10 ms, so past the cap each new key evicts
    // the oldest.
    for (size_t i = 0; i < LoginLockout::kMaxEntries + 500; ++i)
        area.lockout.recordFailure("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                   std::to_string(i % 256),
                               "x", t0.addSeconds(double(i) / 100));
    EXPECT_LE(area.lockout.size(), LoginLockout::kMaxEntries);
    // At the cap the entries touched longest ago make room, not a recent lock.
    for (int i = 0; i < 5; ++i) area.lockout.recordFailure("victim", "x", t0.addSeconds(100));
    for (size_t i = 0; i < 100; ++i) area.lockout.recordFailure("flood" + std::to_string(i), "x", t0.addSeconds(101));
    EXPECT_TRUE(area.lockout.lockedMinutes("victim", t0.addSeconds(102)));
}

TEST_F(SessionsTest, LockMinutesAndExpiry) {
    Time t0 = Time::fromUnix(1750000000);
    // Five failures at t0 lock until t0 plus 900 s; exactly at 900 s the lock is over.
    for (int i = 0; i < 5; ++i) area.lockout.recordFailure("a", "x", t0);
    EXPECT_EQ(area.lockout.lockedMinutes("a", t0.addSeconds(30)), 15);       // 14:30 left
    EXPECT_EQ(area.lockout.lockedMinutes("a", t0.addSeconds(60)), 15);       // 14:00 left
    EXPECT_EQ(area.lockout.lockedMinutes("a", t0.addSeconds(14 * 60 + 30)), 1);
    EXPECT_EQ(area.lockout.lockedMinutes("a", t0.addSeconds(15 * 60)), std::nullopt);
    EXPECT_EQ(area.lockout.lockedMinutes("b", t0), std::nullopt);
    // After the lock the count starts again from nothing.
    Time later = t0.addSeconds(16 * 60);
    // The first new failure resets the ended lock in countFailure, so four failures do not lock.
    for (int i = 0; i < 4; ++i) area.lockout.recordFailure("a", "x", later);
    EXPECT_EQ(area.lockout.lockedMinutes("a", later), std::nullopt);
    area.lockout.recordFailure("a", "x", later);
    EXPECT_EQ(area.lockout.lockedMinutes("a", later), 16);  // 15:00 left, rounded down, plus one
    // One second later 899 s are left: 14 + 1 = 15.
    EXPECT_EQ(area.lockout.lockedMinutes("a", later.addSeconds(1)), 15);
}

TEST_F(SessionsTest, LoginFromOutside) {
    st.Do([](Data& d) { d.Settings.RemoteOn = true; });
    addUser("erika", "geheim123", false, /*remote=*/false);
    addUser("max", "geheim123", false, /*remote=*/true);
    auto outside = [&](const std::string& name, const std::string& pw) {
        // Each request comes from the outside peer over TLS.
        Request r = request("POST", "/api/login", "{\"username\":\"" + name + "\",\"password\":\"" + pw + "\"}",
                            {{"Authorization", "Bearer x"}}, kOutsidePeer);
        r.tls = true;
        return run(r);
    };
    // Four wrong passwords, then erika's right one gets 403 and leaves the count at four; max's
    // wrong password makes five and locks, so his right one gets 429.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outside("erika", "falsch123").status, 401);
    Answer a = outside("erika", "geheim123");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.error(), "Für dich ist der Zugriff von unterwegs nicht freigegeben – frag einen Admin");
    EXPECT_TRUE(a.headers.all("Set-Cookie").empty());
    // The refused login left the four failures standing.
    EXPECT_EQ(outside("max", "falsch123").status, 401);
    EXPECT_EQ(outside("max", "geheim123").status, 429);

    // After the reset max, who has remote access, signs in with a Secure cookie and the sign-in
    // from outside is logged.
    area.lockout.reset();
    a = outside("max", "geheim123");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.header("Set-Cookie").find("; Secure"), std::string::npos);
    EXPECT_TRUE(logged("Anmeldung von unterwegs: max (203.0.113.9)"));
}

TEST_F(SessionsTest, LogoutEndsTheSessionAndClearsTheCookie) {
    // Without a cookie logout still answers ok and clears the cookie.
    Answer a = call("POST", "/api/logout");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    EXPECT_EQ(a.header("Set-Cookie"), "kvl_session=; Path=/; Max-Age=0");

    // A second admin session must survive ending the first one.
    std::string other = sessionFor(adminID);
    EXPECT_EQ(asAdmin("GET", "/api/me").status, 200);
    a = asAdmin("POST", "/api/logout");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Set-Cookie"), "kvl_session=; Path=/; Max-Age=0");
    EXPECT_EQ(asAdmin("GET", "/api/me").status, 401);
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", other}}).status, 200);
}

TEST_F(SessionsTest, LoginUsersAndMe) {
    st.Do([&](Data& d) {
        d.Users[0].Photo = 3;
        d.Users[0].LegalAccepted = "2024-05";
    });
    std::string erika = addUser("erika", "geheim123");
    // The expected strings list keys alphabetically; the list has only id, name and photo, in
    // store order.
    Answer a = call("GET", "/api/login-users");
    EXPECT_EQ(a.body, "[{\"id\":\"" + adminID + "\",\"name\":\"admin\",\"photo\":3},{\"id\":\"" + erika +
                          "\",\"name\":\"erika\",\"photo\":0}]\n");
    a = asAdmin("GET", "/api/me");
    EXPECT_EQ(a.body, "{\"admin\":true,\"id\":\"" + adminID +
                          "\",\"legal\":\"2024-05\",\"mustChange\":false,\"name\":\"admin\",\"photo\":3,\"type\":\"user\"}\n");
}

TEST_F(SessionsTest, LoginPhoto) {
    // No photo yet gives 404 even for an existing user.
    Answer a = call("GET", "/api/login-users/" + adminID + "/photo");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");

    std::string png = "\x89PNG\r\n\x1a\n0123456789";
    Answer up = call("POST", "/api/me/photo", png, {{"Cookie", adminCookie}});
    ASSERT_EQ(up.status, 200) << up.body;
    a = call("GET", "/api/login-users/" + adminID + "/photo");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, png);
    EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(a.header("Cache-Control"), "private, max-age=3600");
    // A shortened id matches no user and gets 404.
    EXPECT_EQ(call("GET", "/api/login-users/" + adminID.substr(1) + "/photo").status, 404);

    // A Range request gets 206 with only the first four bytes.
    Request ranged = request("GET", "/api/login-users/" + adminID + "/photo", {}, {{"Range", "bytes=0-3"}});
    a = run(ranged);
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.body, png.substr(0, 4));

    // With the file gone while Photo stays positive, serving fails and the answer is 404.
    std::filesystem::remove(photoPath(tmp.path(), adminID));
    a = call("GET", "/api/login-users/" + adminID + "/photo");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
}

TEST_F(SessionsTest, AccessLevels) {
    std::string token = addDevice("dev-a");
    std::string erika = sessionFor(addUser("erika", "geheim123"));
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        HeaderList headers;
        int status;
        const char* error;
    } cases[] = {
        {"nobody on a signed-in route", "GET", "/api/me", {}, 401, "Bitte anmelden"},
        {"nobody on an admin route", "GET", "/api/users", {}, 401, "Bitte anmelden"},
        {"device on an admin route", "GET", "/api/users", {{"Authorization", "Bearer " + token}}, 403, "Nur für Admins"},
        {"user on an admin route", "GET", "/api/users", {{"Cookie", erika}}, 403, "Nur für Admins"},
        {"admin", "GET", "/api/users", {{"Cookie", adminCookie}}, 200, ""},
        {"device on a signed-in route", "GET", "/api/me", {{"Authorization", "Bearer " + token}}, 200, ""},
        {"user write from a foreign page", "POST", "/api/me/password",
         {{"Cookie", erika}, {"Origin", "https://evil.example"}}, 403, "Anfrage von einer fremden Seite abgelehnt"},
        {"device write with a foreign origin", "POST", "/api/me/password",
         {{"Authorization", "Bearer " + token}, {"Origin", "https://evil.example"}}, 400,
         "Das aktuelle Passwort stimmt nicht"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.method, c.target, {}, c.headers);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.error(), c.error) << c.name;
    }
}

TEST_F(SessionsTest, UserWithoutRemoteIsRefusedFromOutside) {
    st.Do([](Data& d) {
        d.Settings.RemoteOn = true;
        d.Settings.RemoteURL = "https://home.example.net:8443";
    });
    std::string erika = sessionFor(addUser("erika", "geheim123", false, false));
    std::string max = sessionFor(addUser("max", "geheim123", false, true));
    // A Host matching RemoteURL's host over https makes the request count as from outside; the
    // empty bearer adds no device. erika without remote access gets 403 while max passes.
    HeaderList viaRemoteName = {{"Host", "home.example.net"}, {"X-Forwarded-Proto", "https"}, {"Authorization", "Bearer "}};
    auto with = [&](std::string cookie) {
        HeaderList h = viaRemoteName;
        h.emplace_back("Cookie", std::move(cookie));
        return call("GET", "/api/me", {}, h);
    };
    Answer a = with(erika);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.error(), "Für dich ist der Zugriff von unterwegs nicht freigegeben – frag einen Admin");
    EXPECT_EQ(with(max).status, 200);
}

}  // namespace
}  // namespace kvl
