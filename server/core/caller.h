#pragma once
// Who makes a signed-in request: a copy of the web user of a valid session or
// of the paired profile of a valid device token, taken under the store's lock.
// A handler that changes the caller's record looks it up again by id.

#include <optional>
#include <string>

#include "records.h"

namespace kvl {

// Exactly one of the two is set for a signed-in request.
struct Caller {
    std::optional<User> user;
    std::optional<Device> device;

    // A user with Admin; a device never is.
    bool admin() const { return user && user->Admin; }
    // The user's Name, else the device's, else empty.
    std::string name() const {
        if (user) return user->Name;
        if (device) return device->Name;
        return {};
    }
};

}  // namespace kvl
