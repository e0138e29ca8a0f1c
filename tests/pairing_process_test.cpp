// Pairing end to end on the real binary: an app asks, an administrator
// approves, the app's poll brings the token, and the token signs in.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testsupport.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

struct PairingProcess : ::testing::Test {
    TempDir t;
    std::unique_ptr<ServerProcess> srv;
    std::string cookie;

    void SetUp() override {
        writeFile(t / "data" / "data.json", stateWithAdmin("admin", "geheim123"));
        srv = std::make_unique<ServerProcess>(ServerProcess::Options{t / "data", {}, {}});
        ASSERT_TRUE(srv->waitReady()) << srv->child().err();
        cookie = login(srv->base(), "admin", "geheim123");
        ASSERT_FALSE(cookie.empty());
    }

    std::vector<std::string> admin() const { return {"Cookie: kvl_session=" + cookie, "Content-Type: application/json"}; }

    json::object post(const std::string& path, const std::string& body, std::vector<std::string> h = {"Content-Type: application/json"},
                      long* status = nullptr) {
        auto r = httpSend("POST", srv->base() + path, body, std::move(h));
        if (status) *status = r.status;
        auto v = json::parse(r.body);
        return v.is_object() ? v.as_object() : json::object{};
    }

    // Pairs a profile through request, approval and poll; answers the poll.
    json::object pair(const std::string& profileId, const std::string& account, long* startStatus = nullptr) {
        std::string body = R"({"name":"Handy )" + profileId + R"(","platform":"ios","profile":"P )" + profileId +
                           R"(","profileId":")" + profileId + R"(","account":")" + account +
                           R"(","provider":{"server":"http://prov","username":"u","password":"geheim-pw","maxConnections":2}})";
        long st = 0;
        auto started = post("/api/pair", body, {"Content-Type: application/json"}, &st);
        if (startStatus) *startStatus = st;
        if (st != 200) return started;
        EXPECT_EQ(started.at("expiresIn").as_int64(), 600);
        EXPECT_EQ(started.at("code").as_string().size(), 6u);
        std::string id(started.at("id").as_string());

        auto waiting = json::parse(httpGet(srv->base() + "/api/pair/" + id).body).as_object();
        EXPECT_EQ(waiting.at("status"), "waiting");
        auto list = httpGet(srv->base() + "/api/pair-requests", admin());
        EXPECT_EQ(list.body.find("geheim-pw"), std::string::npos) << "the provider password never leaves the server";

        long decided = 0;
        auto ok = post("/api/pair-requests/" + id + "/approve", "", admin(), &decided);
        EXPECT_EQ(decided, 200);
        return json::parse(httpGet(srv->base() + "/api/pair/" + id).body).as_object();
    }
};

TEST_F(PairingProcess, ApprovedTokenSignsIn) {
    auto polled = pair("prof-1", "acct-A");
    ASSERT_EQ(polled.at("status"), "approved");
    std::string token(polled.at("token").as_string());
    EXPECT_EQ(token.size(), 64u);

    auto me = httpGet(srv->base() + "/api/me", {"Authorization: Bearer " + token});
    EXPECT_EQ(me.status, 200);
    auto meObj = json::parse(me.body).as_object();
    EXPECT_EQ(meObj.at("type"), "device");
    EXPECT_EQ(meObj.at("profile"), "P prof-1");
    // The token in the query works too (players that cannot send headers).
    EXPECT_EQ(httpGet(srv->base() + "/api/me?token=" + token).status, 200);
    EXPECT_EQ(httpGet(srv->base() + "/api/me?token=wrong").status, 401);
    EXPECT_NE(srv->child().err().find("Kopplung bestätigt von admin"), std::string::npos);
}

TEST_F(PairingProcess, FiveProfilesPerServerAndOneAccount) {
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(pair("p" + std::to_string(i), "acct-A").at("status"), "approved") << i;

    long st = 0;
    auto sixth = pair("p6", "acct-A", &st);
    EXPECT_EQ(st, 403);
    EXPECT_EQ(sixth.at("error"), "Mit diesem Media Server sind schon 5 Profile verbunden – trenne zuerst ein anderes Profil.");

    // Re-pairing one of the five is fine.
    EXPECT_EQ(pair("p3", "acct-A").at("status"), "approved");

    auto other = pair("p7", "acct-B", &st);
    EXPECT_EQ(st, 403);
    EXPECT_EQ(other.at("error"),
              "Dieser Media Server gehört zu einem anderen Kavolin-Konto. Ein Admin kann ihn unter Einstellungen vom Konto trennen.");
}

}  // namespace
}  // namespace kvl::test
