#pragma once
// Secrets a server under test holds, and the check that none of them reached
// its standard output, standard error or event log. ServerProcess runs it for
// every server it starts, so each process-level test gets the check.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::test {

class SecretWatch {
public:
    // Seeds recognisable secrets where they change nothing a test looks at:
    // the cloud key in `env` when the test sets none, and into an existing
    // state file a session of its first user, the server identity when it
    // has none, and a password for the server's provider access when it has
    // no provider. Then notes every secret the state and `env` hold.
    void seed(const std::filesystem::path& dataDir, std::map<std::string, std::string>& env);

    // Notes the secrets of the state file as it is now: the server adds
    // sessions, device tokens and its identity while it runs.
    void collect(const std::filesystem::path& stateFile);

    // What each secret found in `text` is ("device token" …), once per secret.
    std::vector<std::string> foundIn(std::string_view text) const;

    // A test failure for every secret in `out`, `err` or the event log of
    // `dataDir`.
    void check(std::string_view out, std::string_view err, const std::filesystem::path& dataDir) const;

private:
    void note(std::string value, const std::string& kind);

    std::map<std::string, std::string> secrets_;  // value → what it is
};

}  // namespace kvl::test
