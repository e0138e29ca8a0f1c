#pragma once
// Pairing of app profiles: new requests that an administrator confirms by
// code, re-linking a profile that is still linked, and linking a sibling
// profile of the same vendor account. Every operation on the state runs
// inside the caller's store access; none takes a lock itself.

#include <string>
#include <string_view>

#include "core/records.h"
#include "core/time.h"

namespace kvl {


inline constexpr int kMaxLinkedProfiles = 5;
// A new request can be polled and is listed for this long.
inline constexpr int kPairExpirySec = 600;
// A new request removes the stored requests at least this old.
inline constexpr int kPairPruneSec = 900;
inline constexpr const char* kUnknownDeviceName = "Unbekanntes Gerät";

// No I, O, 0 or 1: they are easily misread on a television.
inline constexpr std::string_view kPairAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kPairCodeLength = 6;

// The six characters an app shows and an administrator compares, each drawn
// uniformly from kPairAlphabet with the operating system's cryptographic
// random source.
std::string pairCode();

// An avatar name from an app counts only with 1 to 20 letters a–z.
bool validAvatar(std::string_view name);

// A profile that can use the server: not unlinked and holding a token.
bool linkedProfile(const Device& dev);

// Empty when a profile of `account` may link now; otherwise the message that
// refuses it (another vendor account, or the limit of linked profiles, which
// a re-pair of an already linked `profileID` never hits).
std::string checkAccount(const Data& d, std::string_view account, std::string_view profileID);

// Approves a waiting request inside a Do: binds an unbound server to the
// request's account, finds or creates the profile's device, issues a token
// when it has none, and marks the request approved. When the account check
// refuses, the request becomes "denied" and the answer is null. The pointer
// is valid until `d.Devices` changes.
Device* approvePair(Data& d, PairRequest& req, const Time& now = Time::now());

namespace devices {

// Appends `name` to the profile's device names unless it is there already.
void addDeviceName(Device& dev, const std::string& name);

}  // namespace devices
}  // namespace kvl
