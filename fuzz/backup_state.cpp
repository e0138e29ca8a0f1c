// A state uploaded for restore (the daily backup's JSON, one-space indent): the
// checks the restore route makes before it takes it, the administrator check
// of the setup wizard's restore with its name folding and the stored password
// hash, and the round trip through the backup's own layout (state_roundtrip.h).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/archive.h"
#include "state_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kvl::Data d;
    if (!kvl::decode(text, d)) return 0;

    // Bounded: each check derives a key from the stored salt.
    size_t checked = 0;
    for (const auto& u : d.Users) {
        if (++checked > 4) break;
        if (!kvl::backup::sameNameFolded(u.Name, u.Name)) std::abort();
        for (const auto& v : d.Users)
            if (kvl::backup::sameNameFolded(u.Name, v.Name) != kvl::backup::sameNameFolded(v.Name, u.Name)) std::abort();
        bool ok = kvl::backup::backupAdminOK(d, u.Name, "Passwort1", 1);
        if (ok && !std::any_of(d.Users.begin(), d.Users.end(), [](const kvl::User& x) { return x.Admin; })) std::abort();
    }

    kvl::fuzz::checkRoundTrip(d, kvl::JsonStyle::backup());
    return 0;
}
