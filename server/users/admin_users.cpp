/*
 * Handles the user administration and profile photo routes against the store. Handlers read a
 * lenient JSON body, validate it, and commit their changes in one Do or DoResult call; create and
 * own-password hash before that call, and create checks the name again inside it. Changing
 * credentials or revoking remote access ends the user's other sessions but keeps the caller's.
 * Photos go to a per-user file in the data folder and raise the user's Photo counter; serving
 * sniffs the bytes and refuses anything that is not an image.
 */
#include "users/admin_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "http/lenient_body.h"
#include "http/static_files.h"
#include "devices/devices.h"
#include "users/passwords.h"
#include "users/sessions.h"
#include "users/users.h"
#include "core/text.h"

namespace kvl {

namespace {

// Shared by create, change and own-password when hashPassword fails.
constexpr std::string_view kHashFailed = "Passwort konnte nicht gespeichert werden";

// One entry of GET /api/users; never carries the password fields.
struct UserOut {
    std::string ID;
    std::string Name;
    std::string CreatedBy;
    bool Admin = false;
    bool MustChange = false;
    Time Created;
    Time LastSeen;
    // Raised by one on each stored upload and reset to 0 when the photo is deleted.
    int64_t Photo = 0;
    bool Remote = false;
};

struct CreateBody {
    std::string username;
    std::string password;
    bool admin = false;
};

// `admin` and `remote` are optional flags: anything but true/false counts as not sent.
struct ChangeBody {
    // Stays null when the key is absent, and flag then yields no value.
    boost::json::value admin;
    boost::json::value remote;
    std::string password;
};

struct OwnPasswordBody {
    std::string old;
    // Maps to the JSON key "new", which is a C++ keyword.
    std::string neu;
};

// A default Outcome means success; it is also what an unknown user id returns.
struct Outcome {
    int status = 200;
    std::string message;
};

std::optional<bool> flag(const boost::json::value& v) {
    if (v.is_bool()) return v.get_bool();
    return std::nullopt;
}

void answerOK(Response& res) {
    boost::json::object o;
    o["ok"] = true;
    writeJSON(res, 200, boost::json::value(std::move(o)));
}

void answerPhoto(Response& res, int64_t counter) {
    boost::json::object o;
    o["photo"] = counter;
    writeJSON(res, 200, boost::json::value(std::move(o)));
}

bool nameTaken(const Data& d, std::string_view name) {
    // Case-insensitive, so "ADMIN" clashes with an existing "admin" and "bOB" with "Bob".
    for (const auto& u : d.Users)
        if (equalFold(u.Name, name)) return true;
    return false;
}

// Only a failed mkdir other than EEXIST is an error here. A plain file in the folder's place also
// passes, and the later write fails instead. Errors creating the data folder are ignored, and an
// empty dataDir leaves the photo folder relative to the working directory.
std::expected<void, std::string> ensurePhotoDir(const std::filesystem::path& dataDir) {
    std::error_code ec;
    if (!dataDir.empty()) std::filesystem::create_directories(dataDir, ec);
    std::filesystem::path dir = photoDir(dataDir);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return {};
}

}  // namespace

template <> struct Fields<UserOut> {
    // Field order is the JSON key order of each listed user; no hash or salt field is listed.
    static constexpr auto list = std::make_tuple(
        field("ID", &UserOut::ID), field("Name", &UserOut::Name), field("CreatedBy", &UserOut::CreatedBy),
        field("Admin", &UserOut::Admin), field("MustChange", &UserOut::MustChange), field("Created", &UserOut::Created),
        field("LastSeen", &UserOut::LastSeen), field("Photo", &UserOut::Photo), field("Remote", &UserOut::Remote));
};

template <> struct Fields<CreateBody> {
    static constexpr auto list = std::make_tuple(field("username", &CreateBody::username),
                                                 field("password", &CreateBody::password),
                                                 field("admin", &CreateBody::admin));
};

template <> struct Fields<ChangeBody> {
    static constexpr auto list = std::make_tuple(field("admin", &ChangeBody::admin), field("remote", &ChangeBody::remote),
                                                 field("password", &ChangeBody::password));
};

template <> struct Fields<OwnPasswordBody> {
    static constexpr auto list =
        std::make_tuple(field("old", &OwnPasswordBody::old), field("new", &OwnPasswordBody::neu));
};

bool acceptedPhoto(std::string_view b) {
    // Needs at least four bytes starting FF D8, so a bare three-byte FF D8 FF is refused.
    const bool jpeg = b.size() > 3 && static_cast<unsigned char>(b[0]) == 0xff && static_cast<unsigned char>(b[1]) == 0xd8;
    // Needs at least nine bytes with "PNG" at offsets 1 to 3, so a bare eight-byte signature is
    // refused.
    const bool png = b.size() > 8 && b.substr(1, 3) == "PNG";
    if (!jpeg && !png) return false;
    // The photo route serves only what sniffs as an image; a file it would
    // refuse is not taken, so an accepted upload is always shown.
    return sniffContentType(b.substr(0, 512)).starts_with("image/");
}

std::filesystem::path photoDir(const std::filesystem::path& dataDir) { return dataDir / "profilbilder"; }

std::filesystem::path photoPath(const std::filesystem::path& dataDir, std::string_view userId) {
    // Always named .jpg, even for a PNG; the Sniffed type serves it by its bytes.
    return photoDir(dataDir) / (std::string(userId) + ".jpg");
}

bool servePhotoFile(Request& req, Response& res, const std::filesystem::path& file, PhotoType type) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat sb{};
    // Only a regular file is served; a folder or any other kind of node answers false.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return false;
    }
    if (type == PhotoType::Sniffed) {
        char head[512];
        // Reads at most the first 512 bytes from offset 0; a shorter file is sniffed on what it
        // has.
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        // A picture from a restored backup was never checked on upload: only
        // an image is served, never a page a browser would run.
        std::string type = sniffContentType(std::string_view(head, size_t(n)));
        if (!type.starts_with("image/")) {
            ::close(fd);
            return false;
        }
        res.setHeader("Content-Type", type);
    }
    // The file's modification time, to the nanosecond, feeds serveContent's conditional answers.
    Time mod = Time::fromUnix(sb.st_mtim.tv_sec, int32_t(sb.st_mtim.tv_nsec));
    serveContent(req, res, file.filename().string(), mod, Content::file(fd, uint64_t(sb.st_size)));
    ::close(fd);
    return true;
}

void handleListUsers(users::Area& area, Request&, Response& res, const Caller&) {
    Store& st = area.st;
    std::vector<UserOut> out = st.Read([](const Data& d) {
        std::vector<UserOut> v;
        v.reserve(d.Users.size());
        for (const auto& u : d.Users)
            v.push_back(UserOut{u.ID, u.Name, u.CreatedBy, u.Admin, u.MustChange, u.Created, u.LastSeen, u.Photo, u.Remote});
        return v;
    });
    writeJSON(res, 200, out);
}

void handleCreateUser(users::Area& area, Request& req, Response& res, const Caller& caller) {
    Store& st = area.st;
    CreateBody body;
    if (!readJSONLenient(req, res, body)) return;
    // Surrounding spaces are trimmed, so " Bob " is stored as Bob; a name of only spaces becomes
    // empty and is refused.
    std::string name(trimSpace(body.username));
    if (name.empty() || !passwordRuleOK(body.password)) {
        fail(res, 400, "Benutzername angeben. Das Passwort braucht 8 bis 20 Zeichen");
        return;
    }
    // An early check, so a taken name costs no hashing; it is repeated inside the write below.
    if (st.Read([&](const Data& d) { return nameTaken(d, name); })) {
        fail(res, 409, "Diesen Benutzernamen gibt es schon");
        return;
    }
    auto hashed = hashPassword(body.password, area.options.passwordIterations);
    if (!hashed) {
        fail(res, 500, kHashFailed);
        return;
    }
    std::string by = caller.name();
    bool added = st.DoResult([&](Data& d) {
        // The name may have been taken while we were hashing.
        if (nameTaken(d, name)) return false;
        User u;
        // randHex(8) yields the 16-character ID that the create test checks.
        u.ID = randHex(8);
        u.Name = name;
        u.Hash = hashed->hash;
        u.Salt = hashed->salt;
        // MustChange and Remote keep their defaults, whatever else the body sent.
        u.Admin = body.admin;
        u.CreatedBy = by;
        u.Created = Time::now();
        d.Users.push_back(std::move(u));
        return true;
    });
    if (!added) {
        fail(res, 409, "Diesen Benutzernamen gibt es schon");
        return;
    }
    logf("Benutzer „{}“ angelegt von {}", name, by);
    answerOK(res);
}

// A new password or revoked remote access must not leave an old sign-in
// (perhaps the one it was taken from) working; the caller's own stays.
static void endOtherSessions(Data& d, const std::string& userID, const std::string& keepToken) {
    // Sessions of other users are never touched; of this user's sessions, only the one whose token
    // equals keepToken survives.
    eraseIf(d.Sessions, [&](const Session& s) { return s.UserID == userID && s.Token != keepToken; });
}

void handleChangeUser(users::Area& area, Request& req, Response& res, const Caller& caller) {
    Store& st = area.st;
    ChangeBody body;
    if (!readJSONLenient(req, res, body)) return;
    std::string id = req.param("id");
    // A non-boolean admin or remote, such as "ja", is treated as not sent.
    std::optional<bool> admin = flag(body.admin), remote = flag(body.remote);
    std::string by = caller.name();
    // The caller's own session cookie, spared when sessions are ended.
    std::string own = req.cookie(kSessionCookie);
    // Steps run in order; an error ends the call, earlier changes are kept.
    Outcome out = st.DoResult([&](Data& d) -> Outcome {
        User* u = nullptr;
        for (auto& x : d.Users)
            if (x.ID == id) { u = &x; break; }
        // An unknown id changes nothing and still answers 200.
        if (!u) return {};
        if (admin) {
            // Admins are counted only when an admin is being demoted. With admin and bob both
            // admins the count is 2 and either may drop the flag; with admin alone it is 1, and
            // the call stops.
            if (!*admin && u->Admin) {
                int admins = 0;
                for (const auto& x : d.Users) admins += x.Admin ? 1 : 0;
                if (admins <= 1) return {400, "Es muss mindestens einen Admin geben"};
            }
            u->Admin = *admin;
        }
        // Only an actual change is applied and logged; granting ends no sessions, and revoking
        // ends the user's other sessions.
        if (remote && *remote != u->Remote) {
            u->Remote = *remote;
            if (!*remote) endOtherSessions(d, u->ID, own);
            logf("{}: Zugriff von unterwegs für „{}“ {}", by, u->Name, *remote ? "erlaubt" : "gesperrt");
        }
        if (!body.password.empty()) {
            // Checked after the flags, so a short password still leaves an earlier admin or remote
            // change in place.
            if (!passwordRuleOK(body.password)) return {400, "Das Passwort braucht 8 bis 20 Zeichen"};
            // Here hashing runs inside the store call, unlike in create and own-password.
            auto hashed = hashPassword(body.password, area.options.passwordIterations);
            if (!hashed) return {500, std::string(kHashFailed)};
            u->Hash = hashed->hash;
            u->Salt = hashed->salt;
            u->MustChange = false;
            endOtherSessions(d, u->ID, own);
        }
        return {};
    });
    if (out.status != 200) {
        fail(res, out.status, out.message);
        return;
    }
    answerOK(res);
}

void handleDeleteUser(users::Area& area, Request& req, Response& res, const Caller& caller) {
    Store& st = area.st;
    std::string id = req.param("id");
    if (caller.user && caller.user->ID == id) {
        fail(res, 400, "Du kannst dich nicht selbst löschen");
        return;
    }
    st.Do([&](Data& d) {
        // The removed user's name is handed to dropPlanned; an unknown id removes nothing and
        // skips that call.
        std::optional<std::string> removed;
        for (const auto& u : d.Users)
            if (u.ID == id) removed = u.Name;
        eraseIf(d.Users, [&](const User& u) { return u.ID == id; });
        if (removed) dropPlanned(d, std::string(), *removed);
    });
    answerOK(res);
}

void handleOwnPassword(users::Area& area, Request& req, Response& res, const Caller& caller) {
    Store& st = area.st;
    OwnPasswordBody body;
    if (!readJSONLenient(req, res, body)) return;
    // A caller without a web user, such as a device, gets the same wrong-password answer; so does
    // a body that is not JSON, as the own-password test shows.
    if (!caller.user || !checkPassword(*caller.user, body.old, area.options.passwordIterations)) {
        fail(res, 400, "Das aktuelle Passwort stimmt nicht");
        return;
    }
    if (!passwordRuleOK(body.neu)) {
        fail(res, 400, "Das Passwort braucht 8 bis 20 Zeichen");
        return;
    }
    auto hashed = hashPassword(body.neu, area.options.passwordIterations);
    if (!hashed) {
        fail(res, 500, kHashFailed);
        return;
    }
    std::string id = caller.user->ID;
    std::string own = req.cookie(kSessionCookie);
    // Applied to every user with that id; then the user's other sessions end, while the current
    // cookie's session stays.
    st.Do([&](Data& d) {
        for (auto& u : d.Users) {
            if (u.ID != id) continue;
            u.Hash = hashed->hash;
            u.Salt = hashed->salt;
            u.MustChange = false;
        }
        endOtherSessions(d, id, own);
    });
    answerOK(res);
}

void handleUploadPhoto(users::Area& area, Request& req, Response& res, const Caller& caller) {
    Store& st = area.st;
    if (!caller.user) {
        fail(res, 400, "Nur für Benutzer der Weboberfläche");
        return;
    }
    // truncated means the body went past kMaxPhotoBytes: exactly 3 MiB is taken, and one byte more
    // is refused.
    auto body = req.readBody(kMaxPhotoBytes);
    if (!body || body->truncated) {
        fail(res, 400, "Bild zu groß (max. 3 MB)");
        return;
    }
    const std::string& bytes = body->bytes;
    if (!acceptedPhoto(bytes)) {
        fail(res, 400, "Bitte ein JPEG- oder PNG-Bild wählen");
        return;
    }
    std::filesystem::path dataDir = st.dataDir();
    std::string id = caller.user->ID;
    auto dir = ensurePhotoDir(dataDir);
    // Written with mode 0600 inside a folder made with 0700. The counter is raised only after the
    // file is stored, so a failed write leaves it unchanged.
    if (!dir || !writeFileAtomic(photoPath(dataDir, id), bytes, 0600)) {
        fail(res, 500, "Bild konnte nicht gespeichert werden");
        return;
    }
    int64_t counter = st.DoResult([&](Data& d) -> int64_t {
        for (auto& u : d.Users)
            if (u.ID == id) return ++u.Photo;
        return 0;
    });
    logf("Profilbild geändert von {}", caller.user->Name);
    answerPhoto(res, counter);
}

void handleDeletePhoto(users::Area& area, Request&, Response& res, const Caller& caller) {
    Store& st = area.st;
    if (!caller.user) {
        fail(res, 400, "Nur für Benutzer der Weboberfläche");
        return;
    }
    std::string id = caller.user->ID;
    std::error_code ec;
    // Removal errors, such as a missing file, are ignored, and the answer is still 200.
    std::filesystem::remove(photoPath(st.dataDir(), id), ec);
    st.Do([&](Data& d) {
        for (auto& u : d.Users)
            if (u.ID == id) u.Photo = 0;
    });
    answerPhoto(res, 0);
}

void handleUserPhoto(users::Area& area, Request& req, Response& res, const Caller&) {
    Store& st = area.st;
    std::string id = req.param("id");
    // The test's %2F case is refused here, so the value arrives decoded; dots and backslashes are
    // refused too.
    if (id.find_first_of("/\\.") != std::string::npos) {
        fail(res, 400, "Ungültig");
        return;
    }
    // Set before serving and removed again on failure, so a 404 carries no cache header.
    res.setHeader("Cache-Control", "private, max-age=86400");
    // Sniffed, so the Content-Type comes from the bytes: image/png for a PNG stored as .jpg.
    if (!servePhotoFile(req, res, photoPath(st.dataDir(), id), PhotoType::Sniffed)) {
        res.headers().remove("Cache-Control");
        fail(res, 404, "Kein Profilbild");
    }
}

}  // namespace kvl
