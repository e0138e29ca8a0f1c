#pragma once
// A set-up server over a store in a temporary data folder with the users,
// admin and backup routes inside the real request frame, quick password
// hashing, and archives built in memory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "admin/setup.h"
#include "area_test.h"
#include "backup/backup.h"
#include "backup/zip.h"
#include "core/log.h"
#include "core/server.h"
#include "core/store.h"
#include "testsupport.h"
#include "users/passwords.h"
#include "users/users.h"

namespace kvl::test {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP of `entries` in that order, as the export writes them.
inline std::string zipOf(const Entries& entries) {
    std::string out;
    {
        backup::ZipWriter zip([&out](std::string_view b) {
            out.append(b);
            return true;
        });
        for (const auto& [name, bytes] : entries) EXPECT_TRUE(zip.begin(name) && zip.data(bytes)) << name;
        EXPECT_TRUE(zip.close());
    }
    return out;
}

inline unsigned modeOf(const std::filesystem::path& p) {
    struct stat sb{};
    if (::stat(p.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

// Runs a shell command; answers its exit status and collects its output.
inline int shell(const std::string& cmd, std::string* out = nullptr) {
    std::string full = cmd + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class BackupTest : public ::testing::Test, public LiveRecordings {
protected:
    BackupTest() {
        resetLogForTest();
        makeServer(Data{});
    }
    ~BackupTest() override {
        // A delayed restart request runs on a thread of the queue.
        tasks.stopAll();
    }

    // A fresh server over `d` (data.json written first).
    void makeServer(Data d) {
        frame = nullptr;
        backupArea.reset();
        adminArea.reset();
        usersArea.reset();
        srv.reset();
        st.reset();
        router = Router{};
        std::filesystem::create_directories(dataDir());
        if (d.Settings.SetupDone || !d.Users.empty()) writeFile(dataDir() / "data.json", encode(d, JsonStyle::file()));
        auto opened = Store::open(dataDir(), backup::latestBackup);
        ASSERT_TRUE(opened.has_value());
        st = std::move(*opened);
        srv = std::make_unique<Server>(*st, 8790);
        adminArea = std::make_unique<admin::Area>(*st, *srv, restart, tasks, *this,
                                                  admin::Links{.restoreUploads = &held},
                                                  admin::Options{.passwordIterations = kTestIterations});
        usersArea = std::make_unique<users::Area>(*st, nullptr, users::Options{.passwordIterations = kTestIterations});
        backupArea = std::make_unique<backup::Area>(
            *st, restart, tasks, held, *adminArea,
            backup::Options{.passwordIterations = kTestIterations, .restartDelay = std::chrono::milliseconds(1)});
        usersArea->registerRoutes(router);
        adminArea->registerRoutes(router);
        backupArea->registerRoutes(router);
        frame = makeFrame(router, usersArea.get());
    }

    std::vector<LiveInfo> live() override { return {}; }

    std::filesystem::path dataDir() const { return tmp.path() / "data"; }
    std::filesystem::path recordDir() const { return tmp.path() / "aufnahmen"; }

    Answer call(std::string method, std::string target, std::string body = {}, const HeaderList& headers = {}) {
        return callFrame(frame, std::move(method), std::move(target), std::move(body), headers);
    }
    Answer asAdmin(std::string method, std::string target, std::string body = {}) {
        return call(std::move(method), std::move(target), std::move(body), {{"Cookie", kAdminCookie}});
    }

    // An administrator with a real password hash (quick rounds).
    static User adminUser(std::string id, std::string name, const std::string& password, std::string userID) {
        auto h = hashPassword(password, kTestIterations);
        EXPECT_TRUE(h.has_value());
        User u{.ID = std::move(id), .Name = std::move(name), .Hash = h->hash, .Salt = h->salt, .Admin = true};
        u.UserID = std::move(userID);
        return u;
    }

    // This server: set up, with the signed-in administrator "admin"
    // (user key "uid-admin", password "admin-pass-1").
    Data localState() {
        Data d;
        seedSignedInUsers(d);
        d.Users[0] = adminUser("u-admin", "admin", "admin-pass-1", "uid-admin");
        d.Settings.ServerName = "Alt";
        d.Settings.RecordDir = recordDir().string();
        return d;
    }

    // A backup of another server: administrator "Jörg" / "joerg-pass-1".
    Data otherState() {
        Data d;
        d.Settings.SetupDone = true;
        d.Settings.ServerName = "Neu";
        d.Users.push_back(adminUser("u-j", "Jörg", "joerg-pass-1", "uid-joerg"));
        return d;
    }

    static std::string backupJSON(const Data& d) { return encode(d, JsonStyle::backup()); }

    bool restartRequested() {
        for (int i = 0; i < 200 && !restart.pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return restart.pending();
    }

    Data state() {
        return st->Read([](const Data& d) { return d; });
    }

    TempDir tmp;
    RestartQueue restart;
    Tasks tasks;
    backup::HeldUpload held;
    std::unique_ptr<Store> st;
    std::unique_ptr<Server> srv;
    std::unique_ptr<admin::Area> adminArea;
    std::unique_ptr<users::Area> usersArea;
    std::unique_ptr<backup::Area> backupArea;
    Router router;
    Handler frame;
};

}  // namespace kvl::test
