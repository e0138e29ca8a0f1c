#pragma once
// The users area as the wiring sees it: its routes and its parts of the
// request frame.

#include "core/frame.h"

namespace kvl {

struct Server;

namespace users {

// Login, sessions, the caller's own data, GET /api/reach and the
// administrators' user routes, each with its access level.
void registerRoutes(Router& router, Server& srv);

// Sets whoami, sameOrigin, isExternal and remoteGate of `hooks`; leaves the rest.
void fillFrameHooks(FrameHooks& hooks, Server& srv);
// A FrameHooks with only those four set.
FrameHooks frameHooks(Server& srv);

}  // namespace users
}  // namespace kvl
