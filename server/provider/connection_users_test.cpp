/*
 * Exercises GET /api/connection-users on a fixture of four devices. Anna, Ben and Dora share one
 * provider key. Carla's server differs only by a trailing slash, so she counts as another account.
 * Dora's device is unlinked. Each device gets sightings aged in seconds and the store gets five
 * recordings, so the tests can check which sightings and running recordings a caller sees as
 * fellow users of its account.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "provider/provider.h"
#include "provider/test_fixture.h"

namespace kvl {
namespace {

class ConnectionUsersTest : public test::ProviderAreaTest {
protected:
    ConnectionUsersTest() {
        const Provider shared{.Server = "http://p", .Username = "family"};
        const Provider other{.Server = "http://p/", .Username = "family"};
        anna = addDevice("a", "Anna", shared);
        addDevice("b", "Ben", shared);
        addDevice("c", "Carla", other);
        addDevice("d", "Dora", shared);
        const Time now = Time::now();
        // Builds a sighting whose time lies `ago` seconds before the one fixed `now`, so every age
        // below is exact relative to a single moment.
        auto seen = [&](const char* platform, double ago, const char* playing) {
            return SeenDevice{platform, now.addSeconds(-ago), playing};
        };
        st.Do([&](Data& d) {
            // Indexes 0 to 3 are the devices in the order added: Anna, Ben, Carla, Dora.
            d.Devices[0].Seen = {{"iPhone", seen("ios", 5, "Tagesschau")},
                                 {"AppleTV", seen("tvos", 44, "Sport")},
                                 {"iPad", seen("ios", 1, "")}};
            d.Devices[1].Seen = {{"Tablet", seen("android", 46, "Krimi")}, {"Phone", seen("android", 3, "Film")}};
            d.Devices[2].Seen = {{"Box", seen("android", 1, "Fremd")}};
            d.Devices[3].Seen = {{"Alt", seen("ios", 1, "Weg")}};
            d.Devices[3].Unlinked = true;
            d.Recordings.push_back(Recording{.ID = "r1", .Title = "Doku", .DeviceID = "b", .Status = RecordingStatus::Recording});
            d.Recordings.push_back(Recording{.ID = "r2", .Title = "Serie", .Profile = "Anna", .Status = RecordingStatus::Recording});
            d.Recordings.push_back(Recording{.ID = "r3", .Title = "Fertig", .DeviceID = "a", .Status = RecordingStatus::Done});
            d.Recordings.push_back(Recording{.ID = "r4", .Title = "Andere", .DeviceID = "c", .Status = RecordingStatus::Recording});
            d.Recordings.push_back(
                Recording{.ID = "r5", .Title = "Zugeordnet", .Profile = "Anna", .DeviceID = "b", .Status = RecordingStatus::Recording});
        });
    }

    // Flattens each answer row to name|platform|profile|title and sorts the rows, so comparisons
    // do not depend on the order the handler writes them in.
    static std::vector<std::string> lines(const test::Answer& a) {
        std::vector<std::string> out;
        for (const auto& v : a.json.as_array()) {
            const auto& o = v.as_object();
            out.push_back(std::string(o.at("name").as_string()) + "|" + std::string(o.at("platform").as_string()) +
                          "|" + std::string(o.at("profile").as_string()) + "|" +
                          std::string(o.at("title").as_string()));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string anna;
};

TEST_F(ConnectionUsersTest, ListsUsersOfTheSameAccount) {
    auto a = asDevice(anna, "GET", "/api/connection-users", {}, {{"X-KVL-Device", "iPhone"}});
    ASSERT_EQ(a.status, 200) << a.body;
    // Absent by expectation: the caller's own iPhone, the iPad, Ben's Tablet at 46 s, Carla's Box,
    // Dora's unlinked Alt, the finished r3 and r4 of the other account. AppleTV at 44 s stays. r5
    // appears under Ben although its Profile is Anna, so its device id decides.
    std::vector<std::string> want = {
        "AppleTV|tvos|Anna|Sport",               // the same profile on another device, 44 s ago
        "Media Server|Aufnahme|Anna|Serie",      // no device id, same profile
        "Media Server|Aufnahme|Ben|Doku",
        "Media Server|Aufnahme|Ben|Zugeordnet",
        "Phone|android|Ben|Film",
    };
    EXPECT_EQ(lines(a), want);
}

TEST_F(ConnectionUsersTest, CallerSeenUnderAnotherNameIsListed) {
    auto a = asDevice(anna, "GET", "/api/connection-users", {}, {{"X-KVL-Device", "AppleTV"}});
    auto got = lines(a);
    // With AppleTV as the calling name, the iPhone sighting of the same profile appears and
    // AppleTV itself drops out.
    EXPECT_TRUE(std::find(got.begin(), got.end(), "iPhone|ios|Anna|Tagesschau") != got.end());
    EXPECT_TRUE(std::find(got.begin(), got.end(), "AppleTV|tvos|Anna|Sport") == got.end());
}

TEST_F(ConnectionUsersTest, WebUsersGetAnEmptyList) {
    // A caller without a device gets 200 with an empty array; one without credentials gets 401.
    auto a = asAdmin("GET", "/api/connection-users");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]\n");
    EXPECT_EQ(call("GET", "/api/connection-users").status, 401);
}

}  // namespace
}  // namespace kvl
