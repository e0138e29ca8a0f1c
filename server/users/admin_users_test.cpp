/*
 * Exercises the user administration and photo routes end to end through the fixture's request
 * helpers. Table-driven cases run in order against one store, so a later case sees what an earlier
 * one created or changed. Each test then checks the stored users, sessions, log and photo files.
 * Session cookies from sessionFor and device tokens from addDevice show who may call what and
 * which sign-ins survive a change.
 */
#include "users/admin_users.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_fixture.h"

namespace kvl {
namespace {

using test::logged;
using test::Answer;
using test::kAdminPassword;

class AdminUsersTest : public test::UsersTest {
protected:
    // Empty string when no user has that name.
    std::string idOf(const std::string& name) {
        auto u = userByName(name);
        return u ? u->ID : std::string();
    }
    unsigned mode(const std::filesystem::path& p) {
        struct stat sb{};
        EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
        // Only the permission bits, for comparing against 0700 and 0600.
        return sb.st_mode & 0777;
    }
};

TEST_F(AdminUsersTest, Create) {
    const char* bad = "Benutzername angeben. Das Passwort braucht 8 bis 20 Zeichen";
    // Cases run in order: a name of spaces, a seven-character and a 21-character password, a
    // non-JSON body, a name that differs from admin only in case, then a valid create of Bob with
    // keys in other case and an unknown mustChange, and finally bOB, which now clashes with Bob.
    struct Case {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {R"({"username":"   ","password":"geheim123"})", 400, bad},
        {R"({"username":"bob","password":"geheim1"})", 400, bad},
        {R"({"username":"bob","password":"123456789012345678901"})", 400, bad},
        {R"(kaputt)", 400, bad},
        {R"({"username":"ADMIN","password":"geheim123"})", 409, "Diesen Benutzernamen gibt es schon"},
        {R"({"USERNAME":" Bob ","Password":"12345678901234567890","admin":true,"mustChange":true})", 200, ""},
        {R"({"username":"bOB","password":"geheim123"})", 409, "Diesen Benutzernamen gibt es schon"},
    };
    for (const auto& c : cases) {
        Answer a = asAdmin("POST", "/api/users", c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.error(), c.error) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(a.body, "{\"ok\":true}\n");
        }
    }
    auto bob = userByName("Bob");
    ASSERT_TRUE(bob);
    // randHex(8) gives 16 characters.
    EXPECT_EQ(bob->ID.size(), 16u);
    EXPECT_TRUE(bob->Admin);
    // mustChange in the body is ignored; create never sets it.
    EXPECT_FALSE(bob->MustChange);
    EXPECT_FALSE(bob->Remote);
    EXPECT_EQ(bob->CreatedBy, "admin");
    // Created is set to the current time by the server.
    EXPECT_LT(secondsBetween(bob->Created, Time::now()), 60);
    EXPECT_TRUE(checkPassword(*bob, "12345678901234567890", test::kTestIterations));
    EXPECT_TRUE(logged("Benutzer „Bob“ angelegt von admin"));
    // The seeded admin plus Bob; none of the failed cases added a user.
    EXPECT_EQ(state().Users.size(), 2u);
}

TEST_F(AdminUsersTest, ListNeverShowsPasswordFields) {
    asAdmin("POST", "/api/users", R"({"username":"erika","password":"geheim123"})");
    Answer a = asAdmin("GET", "/api/users");
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(a.json.is_array());
    // The seeded admin first, then erika, in creation order.
    ASSERT_EQ(a.json.as_array().size(), 2u);
    const auto& first = a.json.as_array()[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : first) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Name", "CreatedBy", "Admin", "MustChange", "Created", "LastSeen",
                                               "Photo", "Remote"}));
    EXPECT_EQ(first.at("Name").as_string(), "admin");
    EXPECT_EQ(a.json.as_array()[1].as_object().at("Name").as_string(), "erika");
    // Catches Hash in any key or value.
    EXPECT_EQ(a.body.find("ash"), std::string::npos);
    EXPECT_EQ(a.body.find("Salt"), std::string::npos);
}

TEST_F(AdminUsersTest, LastAdministratorKeepsTheFlag) {
    std::string bob = addUser("bob", "geheim123");
    const char* last = "Es muss mindestens einen Admin geben";
    // Demoting the only admin fails, and demoting bob while he is no admin skips the count. Once
    // bob is promoted there are two admins, so either can be demoted, which ends with bob as the
    // only admin.
    struct Step {
        std::string id;
        std::string body;
        int status;
        std::string error;
    } steps[] = {
        {adminID, R"({"admin":false})", 400, last},
        {bob, R"({"admin":false})", 200, ""},  // not an admin anyway
        {bob, R"({"admin":true})", 200, ""},
        {bob, R"({"admin":false})", 200, ""},
        {bob, R"({"admin":true})", 200, ""},
        {adminID, R"({"admin":false})", 200, ""},
    };
    for (const auto& s : steps) {
        Answer a = asAdmin("PATCH", "/api/users/" + s.id, s.body);
        EXPECT_EQ(a.status, s.status) << s.id << " " << s.body;
        EXPECT_EQ(a.error(), s.error) << s.id << " " << s.body;
    }
    EXPECT_FALSE(userByName("admin")->Admin);
    // Bob is now the only administrator.
    std::string bobCookie = sessionFor(bob);
    // Even the last admin's own request cannot remove that admin's flag.
    Answer a = call("PATCH", "/api/users/" + bob, R"({"admin":false})", {{"Cookie", bobCookie}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), last);
    EXPECT_TRUE(userByName("bob")->Admin);
}

TEST_F(AdminUsersTest, ChangeKeepsEarlierStepsWhenALaterOneFails) {
    std::string bob = addUser("bob", "geheim123");
    // remote is applied before the password fails the rule, and it stays applied.
    Answer a = asAdmin("PATCH", "/api/users/" + bob, R"({"remote":true,"password":"kurz123"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Das Passwort braucht 8 bis 20 Zeichen");
    EXPECT_TRUE(userByName("bob")->Remote);
    EXPECT_TRUE(logged("admin: Zugriff von unterwegs für „bob“ erlaubt"));
    // The old password still works, because the failed step changed nothing.
    EXPECT_TRUE(checkPassword(*userByName("bob"), "geheim123", test::kTestIterations));

    resetLogForTest();
    // remote is already true, so nothing changes and nothing is logged.
    a = asAdmin("PATCH", "/api/users/" + bob, R"({"remote":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(logEntries().empty()) << "unchanged flag is not logged";
    // Remote in other case still counts; "ja" is not a boolean, so admin is left as it was.
    a = asAdmin("PATCH", "/api/users/" + bob, R"({"Remote":false,"admin":"ja"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(logged("admin: Zugriff von unterwegs für „bob“ gesperrt"));
    EXPECT_FALSE(userByName("bob")->Admin);
}

TEST_F(AdminUsersTest, AdministratorSetsAPassword) {
    std::string bob = addUser("bob", "geheim123");
    std::string bobSession = sessionFor(bob);
    st.Do([&](Data& d) {
        for (auto& u : d.Users)
            if (u.ID == bob) u.MustChange = true;
    });
    // Setting a password also clears MustChange.
    Answer a = asAdmin("PATCH", "/api/users/" + bob, R"({"password":"neues-pw1"})");
    EXPECT_EQ(a.status, 200);
    auto u = userByName("bob");
    EXPECT_FALSE(u->MustChange);
    EXPECT_TRUE(checkPassword(*u, "neues-pw1", test::kTestIterations));
    EXPECT_FALSE(checkPassword(*u, "geheim123", test::kTestIterations));
    // A reset password ends the sessions signed in with the old one; the
    // administrator's own stays.
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", bobSession}}).status, 401);
    EXPECT_EQ(asAdmin("GET", "/api/me").status, 200);

    // LastSeen is blanked before comparing, so the check covers every other field.
    auto withoutLastSeen = [&] {
        auto list = state().Users;
        for (auto& x : list) x.LastSeen = Time{};
        return encode(list);
    };
    std::string before = withoutLastSeen();
    // An unknown id answers 200 even with a password the rule would refuse, because the user
    // lookup fails first.
    a = asAdmin("PATCH", "/api/users/unknown", R"({"admin":true,"password":"x"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(withoutLastSeen(), before);
}

TEST_F(AdminUsersTest, Delete) {
    std::string bob = addUser("bob", "geheim123");
    std::string bobSession = sessionFor(bob);
    std::string token = addDevice("dev-a");
    st.Do([](Data& d) {
        // r1 and r2 are plain scheduled recordings of bob; r3 belongs to a device, r4 is a resume,
        // r5 is done and r6 has another requester.
        auto rec = [&](std::string id, std::string status, std::string requester, std::string device, bool resume) {
            Recording r;
            r.ID = std::move(id);
            r.Status = enumOf<RecordingStatus>(status);
            r.Requester = std::move(requester);
            r.DeviceID = std::move(device);
            r.Resume = resume;
            d.Recordings.push_back(r);
        };
        rec("r1", "scheduled", "bob", "", false);
        rec("r2", "scheduled", "bob", "", false);
        rec("r3", "scheduled", "bob", "dev-a", false);
        rec("r4", "scheduled", "bob", "", true);
        rec("r5", "done", "bob", "", false);
        rec("r6", "scheduled", "admin", "", false);
    });
    // An eight-byte JPEG upload, used later to show that the photo outlives its user.
    Answer up = call("POST", "/api/me/photo", "\xff\xd8\xff\xe0jpeg", {{"Cookie", bobSession}});
    ASSERT_EQ(up.status, 200);

    Answer a = asAdmin("DELETE", "/api/users/" + adminID);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Du kannst dich nicht selbst löschen");
    // A device token is refused on this admin route.
    EXPECT_EQ(call("DELETE", "/api/users/" + bob, {}, {{"Authorization", "Bearer " + token}}).error(), "Nur für Admins");

    a = asAdmin("DELETE", "/api/users/" + bob);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
    Data d = state();
    EXPECT_FALSE(userByName("bob"));
    // Only r1 and r2 are cancelled with the reason Profil gelöscht; the rest keep their status and
    // have no error.
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {"r1", {"cancelled", "Profil gelöscht"}}, {"r2", {"cancelled", "Profil gelöscht"}},
        {"r3", {"scheduled", ""}},                {"r4", {"scheduled", ""}},
        {"r5", {"done", ""}},                     {"r6", {"scheduled", ""}},
    };
    for (const auto& r : d.Recordings)
        EXPECT_EQ(std::make_pair(std::string(wordOf(r.Status)), r.Error), want[r.ID]) << r.ID;
    EXPECT_TRUE(logged("2 geplante Aufnahme(n) des gelöschten Profils entfernt"));
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", bobSession}}).status, 401);
    // Deleting the user leaves both sessions in the state, yet bob's no longer signs in.
    EXPECT_EQ(d.Sessions.size(), 2u) << "the session stays in the state file";

    // The photo file is not removed with the user and is still served.
    a = asAdmin("GET", "/api/users/" + bob + "/photo");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "\xff\xd8\xff\xe0jpeg");
    EXPECT_EQ(asAdmin("DELETE", "/api/users/" + bob).status, 200) << "unknown id";
}

TEST_F(AdminUsersTest, OwnPassword) {
    std::string bob = addUser("bob", "geheim123");
    std::string bobSession = sessionFor(bob);
    std::string bobElsewhere = sessionFor(bob);
    std::string token = addDevice("dev-a");
    st.Do([&](Data& d) {
        for (auto& u : d.Users)
            if (u.ID == bob) u.MustChange = true;
    });
    const char* wrongOld = "Das aktuelle Passwort stimmt nicht";
    // In order: a wrong old password, a non-JSON body, a device token without a web user, a
    // too-short new password after a correct old one, then a valid change with keys in other case.
    struct Case {
        test::HeaderList headers;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {{{"Cookie", bobSession}}, R"({"old":"falsch123","new":"neues-pw1"})", 400, wrongOld},
        {{{"Cookie", bobSession}}, R"(nicht json)", 400, wrongOld},
        {{{"Authorization", "Bearer " + token}}, R"({"old":"geheim123","new":"neues-pw1"})", 400, wrongOld},
        {{{"Cookie", bobSession}}, R"({"old":"geheim123","new":"kurz"})", 400, "Das Passwort braucht 8 bis 20 Zeichen"},
        {{{"Cookie", bobSession}}, R"({"OLD":"geheim123","New":"neues-pw1"})", 200, ""},
    };
    for (const auto& c : cases) {
        Answer a = call("POST", "/api/me/password", c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.error(), c.error) << c.body;
    }
    auto u = userByName("bob");
    EXPECT_TRUE(checkPassword(*u, "neues-pw1", test::kTestIterations));
    // MustChange, set above, is cleared by the change.
    EXPECT_FALSE(u->MustChange);
    // The session that changed the password still works.
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", bobSession}}).status, 200);
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", bobElsewhere}}).status, 401) << "other sessions end";
    EXPECT_EQ(login("bob", "neues-pw1").status, 200);
}

TEST_F(AdminUsersTest, RevokedRemoteAccessEndsTheUsersSessions) {
    // eve starts with remote access; her session and the admin's are made before any change.
    std::string eve = addUser("eve", "geheim123", false, /*remote=*/true);
    std::string session = sessionFor(eve);
    std::string other = sessionFor(idOf("admin"));
    EXPECT_EQ(asAdmin("PATCH", "/api/users/" + eve, R"({"remote":true})").status, 200);
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", session}}).status, 200) << "no change, nothing ends";
    EXPECT_EQ(asAdmin("PATCH", "/api/users/" + eve, R"({"remote":false})").status, 200);
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", session}}).status, 401);
    EXPECT_EQ(call("GET", "/api/me", {}, {{"Cookie", other}}).status, 200) << "other users keep theirs";
}

TEST_F(AdminUsersTest, PhotoUploadLimits) {
    // Exactly kMaxPhotoBytes, with the FF D8 FF start that the photo route accepts.
    std::string jpegExact(kMaxPhotoBytes, 'j');
    jpegExact[0] = '\xff';
    jpegExact[1] = '\xd8';
    jpegExact[2] = '\xff';
    // One byte over the limit, refused as too large rather than as not an image.
    std::string jpegOver = jpegExact + "j";
    const char* tooLarge = "Bild zu groß (max. 3 MB)";
    const char* notImage = "Bitte ein JPEG- oder PNG-Bild wählen";
    // Lengths sit on the acceptance edges: four JPEG bytes pass and three fail, nine PNG bytes
    // pass and eight fail.
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {"exactly 3 MiB", jpegExact, 200, ""},
        {"one byte more", jpegOver, 400, tooLarge},
        {"4-byte JPEG", "\xff\xd8\xff\xe0", 200, ""},
        {"3-byte JPEG", "\xff\xd8\xff", 400, notImage},
        {"9-byte PNG", "\x89PNG\r\n\x1a\n0", 200, ""},
        // Would be refused by the photo route: not taken in the first place.
        {"JPEG marker without a third FF", "\xff\xd8\x00\xe0", 400, notImage},
        {"PNG name with a broken signature", std::string("\x89PNG\r\n\x1a\0\0", 10), 400, notImage},
        {"8-byte PNG", "\x89PNG\r\n\x1a\n", 400, notImage},
        {"GIF", "GIF89a0123456789", 400, notImage},
        {"empty", "", 400, notImage},
    };
    int64_t counter = 0;
    for (const auto& c : cases) {
        Answer a = asAdmin("POST", "/api/me/photo", c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.error(), c.error) << c.name;
        if (c.status != 200) continue;
        // The counter rises by one per accepted upload, so the three accepted cases answer 1, 2
        // and 3.
        EXPECT_EQ(a.body, "{\"photo\":" + std::to_string(++counter) + "}\n") << c.name;
        // Each accepted upload replaces the stored file.
        EXPECT_EQ(test::readFile(photoPath(tmp.path(), adminID)), c.body) << c.name;
    }
    EXPECT_EQ(userByName("admin")->Photo, counter);
    // The folder and the file get owner-only permissions.
    EXPECT_EQ(mode(photoDir(tmp.path())), 0700u);
    EXPECT_EQ(mode(photoPath(tmp.path(), adminID)), 0600u);
    EXPECT_TRUE(logged("Profilbild geändert von admin"));

    std::string token = addDevice("dev-a");
    // A device caller has no web user, so both upload and delete refuse it.
    for (const char* method : {"POST", "DELETE"}) {
        Answer a = call(method, "/api/me/photo", "\xff\xd8\xff\xe0", {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(a.status, 400) << method;
        EXPECT_EQ(a.error(), "Nur für Benutzer der Weboberfläche") << method;
    }
}

TEST_F(AdminUsersTest, PhotoThatCannotBeWritten) {
    // A plain file where the photo folder belongs: mkdir reports EEXIST and passes, then the write
    // fails.
    test::writeFile(photoDir(tmp.path()), "a file where the folder belongs");
    Answer a = asAdmin("POST", "/api/me/photo", "\xff\xd8\xff\xe0");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.error(), "Bild konnte nicht gespeichert werden");
    // A failed write leaves the counter at 0.
    EXPECT_EQ(userByName("admin")->Photo, 0);
}

TEST_F(AdminUsersTest, APictureFileThatIsNoImageIsNotServed) {
    // Pictures come back unchecked from a restored backup.
    std::string bob = sessionFor(addUser("bob", "geheim123"));
    std::filesystem::create_directories(photoDir(tmp.path()));
    // A page, not an image, stored under the admin's photo name, as a restored backup could leave
    // it.
    test::writeFile(photoPath(tmp.path(), adminID), "<!doctype html><script>alert(1)</script>");
    Answer a = call("GET", "/api/users/" + adminID + "/photo", {}, {{"Cookie", bob}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.error(), "Kein Profilbild");
    // The Cache-Control set before serving is removed again for the 404.
    EXPECT_EQ(a.header("Cache-Control"), "");
}

TEST_F(AdminUsersTest, PhotoDeliveryAndRemoval) {
    // A full eight-byte PNG signature plus 600 more bytes, enough for the 512-byte sniff.
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(600, 'p');
    ASSERT_EQ(asAdmin("POST", "/api/me/photo", png).status, 200);
    std::string bob = sessionFor(addUser("bob", "geheim123"));

    Answer a = call("GET", "/api/users/" + adminID + "/photo", {}, {{"Cookie", bob}});
    EXPECT_EQ(a.status, 200);
    // Served as PNG by its bytes, even though the file is named .jpg.
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(a.body, png);

    // A dot, an encoded backslash and an encoded slash are refused before any file is tried; a
    // clean unknown id answers 404.
    struct Case {
        std::string target;
        int status;
        std::string error;
    } cases[] = {
        {"/api/users/a.b/photo", 400, "Ungültig"},
        {"/api/users/..%5C" + adminID + "/photo", 400, "Ungültig"},
        {"/api/users/x%2F" + adminID + "/photo", 400, "Ungültig"},
        {"/api/users/nobody/photo", 404, "Kein Profilbild"},
    };
    for (const auto& c : cases) {
        a = call("GET", c.target, {}, {{"Cookie", bob}});
        EXPECT_EQ(a.status, c.status) << c.target;
        EXPECT_EQ(a.error(), c.error) << c.target;
    }

    a = asAdmin("DELETE", "/api/me/photo");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"photo\":0}\n");
    // Deleting removes the file and resets the counter.
    EXPECT_FALSE(std::filesystem::exists(photoPath(tmp.path(), adminID)));
    EXPECT_EQ(userByName("admin")->Photo, 0);
    EXPECT_EQ(asAdmin("DELETE", "/api/me/photo").status, 200) << "a missing file is no error";
    // After removal the route answers 404 again.
    EXPECT_EQ(call("GET", "/api/users/" + adminID + "/photo", {}, {{"Cookie", bob}}).error(), "Kein Profilbild");
}

}  // namespace
}  // namespace kvl
