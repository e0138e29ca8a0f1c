#pragma once
// A large state shared by the store and state benchmarks: 3 users, 20
// sessions, 50 paired profiles, 10,000 finished recordings and 2,000 watch
// positions (about 3.8 MB as data.json), and a scratch folder on a real disk.

#include <stdlib.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/store.h"

namespace kvl::bench {

namespace fs = std::filesystem;

// A folder beside the build output (a real disk, unlike a tmpfs /tmp).
class BenchDir {
public:
    BenchDir() {
        std::string tmpl = (fs::current_path() / "kvlbench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~BenchDir() { fs::remove_all(path); }
    fs::path path;
};

inline Data bigState() {
    Data d;
    repairData(d);
    d.Settings.SetupDone = true;
    d.Settings.Language = "de";
    d.Settings.RecordDir = "/Users/anna/Movies/Kavolin Aufnahmen";
    d.Settings.Provider = {"http://iptv.example.net:8080", "anna", "geheim", 2};
    Time base = Time::now();
    for (int i = 0; i < 3; ++i) {
        User u;
        u.ID = randHex(8);
        u.Name = fmt::format("benutzer{}", i);
        u.Hash = randHex(32);
        u.Salt = randHex(16);
        u.Created = base;
        u.LastSeen = base;
        u.UserID = uuidV4();
        d.Users.push_back(u);
    }
    for (int i = 0; i < 20; ++i) d.Sessions.push_back({randHex(32), d.Users[0].ID, base.addSeconds(86400 * 30)});
    for (int i = 0; i < 50; ++i) {
        Device dev;
        dev.ID = randHex(8);
        dev.Name = fmt::format("Wohnzimmer-TV {}", i);
        dev.Platform = i % 2 ? "android" : "ios";
        dev.Profile = fmt::format("Profil {}", i);
        dev.ProfileID = uuidV4();
        dev.Devices = List<std::string>{dev.Name, "iPad"};
        dev.Seen[dev.Name] = {dev.Platform, base, "Das Erste HD"};
        dev.Seen["iPad"] = {"ios", base, ""};
        dev.Avatar = "fuchs";
        for (int c = 0; c < 5; ++c) dev.LiveCats.push_back({std::to_string(c), fmt::format("Kategorie {}", c)});
        for (int c = 0; c < 20; ++c) dev.LiveFavs.push_back(std::to_string(1000 + c));
        dev.Token = randHex(32);
        dev.Paired = base;
        dev.LastSeen = base;
        dev.LastIP = "192.168.178.23";
        dev.Provider = d.Settings.Provider;
        d.Devices.push_back(dev);
    }
    for (int i = 0; i < 10000; ++i) {
        Recording r;
        r.ID = randHex(8);
        r.Title = fmt::format("Tatort: Folge {} – Schöne Grüße", i);
        r.Description = "Kommissarin Lena Odenthal ermittelt in einem Fall, der sie an ihre Grenzen bringt. "
                        "Ein Toter am Rheinufer, ein verschwundenes Kind & eine Spur, die <nirgends> hinführt.";
        r.ChannelID = std::to_string(1000 + i % 300);
        r.ChannelName = "Das Erste HD";
        r.Start = base.addSeconds(-86400.0 * (i % 365) + 0.25 * i);
        r.End = r.Start.addSeconds(5400);
        r.Kind = i % 3 ? RecordingKind::Other : RecordingKind::Movie;
        if (i % 4 == 0) {
            r.Series = "Tatort";
            r.Season = 1 + i % 30;
            r.Episode = 1 + i % 12;
        }
        r.Profile = "Anna";
        r.Requester = "Anna";
        r.DeviceID = d.Devices[i % 50].ID;
        r.Cover = "https://image.tmdb.org/t/p/w500/abcdefghijklmnop.jpg";
        r.ChannelLogo = "http://iptv.example.net/logos/daserste.png";
        r.Status = RecordingStatus::Done;
        // Below another folder than the recordings folder: the start-up sorting
        // leaves them where they are.
        r.File = fmt::format("/Volumes/Archiv/Aufnahmen/Tatort/Tatort - Folge {}.ts", i);
        r.Size = 3'500'000'000LL + i;
        r.Created = r.Start.addSeconds(-3600);
        d.Recordings.push_back(r);
    }
    for (int i = 0; i < 2000; ++i)
        d.Progress["u:" + d.Users[0].ID][d.Recordings[i].ID] = {1234.5, 5400, base, i % 2 == 0};
    return d;
}

}  // namespace kvl::bench
