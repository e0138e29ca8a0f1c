#pragma once
// The routes of the recording area.

namespace kvl {

class Router;
struct Server;

namespace recording {
// GET/POST /api/recordings, DELETE /api/recordings/{id},
// POST /api/recordings/{id}/stop and /skip; every signed-in caller.
void registerRoutes(Router& router, Server& srv);
}  // namespace recording

}  // namespace kvl
