// What a router on the LAN sends the UPnP client: a search answer (its
// LOCATION), the device description (service, control URL, URLBase, display
// name) and SOAP answers (error text, external address). The first byte picks
// the reader; the rest is the router's bytes. What the client takes from a
// description goes back to the router in a request line and a header, so it
// must be an absolute URL and a header-safe service type.

#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/upnp.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool controlFree(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    namespace upnp = kvl::upnp;

    switch (pick % 4) {
    case 0: {
        // A datagram is read up to its size cap.
        auto location = upnp::answerLocation(bytes.substr(0, upnp::kDatagramBytes));
        if (location) check(!location->empty() && location->find_first_of(" \t\r\n") == std::string::npos);
        break;
    }
    case 1:
    case 2: {
        const std::string_view location = pick & 0x80 ? "http://192.168.1.1:5000/rootDesc.xml" : "http://[fe80::1]:49000/igd.xml";
        auto gw = upnp::parseDescription(bytes, location);
        if (gw) {
            check(controlFree(gw->service) && !gw->service.empty());
            check(boost::urls::parse_uri(gw->control).has_value());
            check(controlFree(gw->control));
        } else {
            check(gw.error() == upnp::kNoPortService);
        }
        (void)upnp::descriptionURLBase(bytes);
        (void)upnp::routerName(bytes);
        break;
    }
    case 3: {
        const int status = (pick >> 2) % 2 ? 200 : 500;
        auto r = upnp::soapResult(status, std::string(bytes));
        check(r.has_value() == (status == 200));
        (void)upnp::externalAddress(bytes);
        break;
    }
    }
    return 0;
}
