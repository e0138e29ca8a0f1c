/*
 * Finds the router over UPnP and talks to it. findGateway sends M-SEARCH datagrams for three
 * target types over UDP. It then reads answers until a window closes, fetching each answer's
 * LOCATION and accepting the first description that offers a WANIPConnection or WANPPPConnection
 * service. The Gateway it returns holds the resolved control URL, the service type and a display
 * name. soap posts an envelope to that control URL and turns a non-200 answer into error text, and
 * externalIP and addMapping build on it. Router texts are read with Latin-1 regular expressions,
 * and a stop request wakes findGateway's waits through an eventfd.
 */
#include "network/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "http/http_client.h"
#include "core/text.h"

namespace kvl::upnp {
namespace {

using Clock = std::chrono::steady_clock;

// Each search round sends one datagram per entry, so a router answering to only one of these types
// is still found.
constexpr std::array<std::string_view, 3> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

constexpr std::string_view kCancelled = "Abgebrochen";

// Router texts are bytes of any encoding: with Latin-1 every byte is one
// character, so "." and "\S" match whatever the router wrote, as they do in
// the patterns' home syntax, instead of stopping at a broken UTF-8 sequence.
RE2::Options byteOptions() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

const RE2& locationPattern() {
    static const RE2 re(R"((?i)\r\nlocation:\s*(\S+))", byteOptions());
    return re;
}

const RE2& serviceBlockPattern() {
    // Non-greedy spans plus (?s) let a block cross line breaks; serviceType has to come before
    // controlURL inside a block for it to match.
    static const RE2 re(R"((?s)<service>.*?<serviceType>(.*?)</serviceType>.*?<controlURL>(.*?)</controlURL>.*?</service>)",
                        byteOptions());
    return re;
}

const RE2& errorDescriptionPattern() {
    // Without (?s) a description that spans lines does not match, and soapResult falls back to the
    // status code.
    static const RE2 re(R"(<errorDescription>(.*?)</errorDescription>)", byteOptions());
    return re;
}

const RE2& externalAddressPattern() {
    static const RE2 re(R"((?s)<NewExternalIPAddress>(.*?)</NewExternalIPAddress>)", byteOptions());
    return re;
}

// First element text of a description field, trimmed; empty when absent.
std::string firstElementText(std::string_view doc, const RE2& pattern) {
    std::string text;
    if (!RE2::PartialMatch(doc, pattern, &text)) return {};
    return std::string(trimSpace(text));
}

// The description fields a router's display name is made of.
struct NameFields {
    RE2 manufacturer;
    RE2 model;
    RE2 friendly;
};

// Compiled once; each pattern needs plain text, so an empty element or one holding markup gives no
// match.
const NameFields& nameFields() {
    static const NameFields f{
        RE2("<manufacturer>([^<]+)</manufacturer>", byteOptions()),
        RE2("<modelName>([^<]+)</modelName>", byteOptions()),
        RE2("<friendlyName>([^<]+)</friendlyName>", byteOptions()),
    };
    return f;
}

// Steps rune by rune, so a multi-byte space also ends the word. After trimming, "Router Works
// GmbH" gives "Router", and a name without spaces comes back whole.
std::string_view firstWord(std::string_view s) {
    s = trimSpace(s);
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        if (isSpaceRune(decodeRune(s, i, len))) return s.substr(0, i);
        i += len;
    }
    return s;
}

// A service type goes into a request header; one with line breaks or other
// control bytes could add headers of its own, so such a block never qualifies.
bool headerSafe(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// RFC 3986 reference resolution; nullopt when the base is no absolute URI or
// the reference no URI reference.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
    auto b = boost::urls::parse_uri(base);
    auto r = boost::urls::parse_uri_reference(reference);
    if (!b || !r) return std::nullopt;
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
    return std::string(out.buffer());
}

// The answer, or the transport's words when no answer came or its body broke
// off (a body cut at the size cap is an answer).
std::expected<HttpResult, std::string> exchange(const HttpRequestOptions& opt) {
    // Only transport errors become errors here; any HTTP status passes through for the caller to
    // judge.
    auto res = httpRequest(opt);
    if (!res) return std::unexpected(res.error().message);
    if (res->bodyError) return std::unexpected(res->bodyError->message);
    return std::move(*res);
}

std::expected<Gateway, std::string> describeWithin(const std::string& location, std::chrono::milliseconds timeout,
                                                   std::stop_token stop) {
    HttpRequestOptions opt;
    opt.url = location;
    opt.timeout = timeout;
    // A description beyond kDescribeMaxBytes is parsed as far as it arrived.
    opt.maxBytes = kDescribeMaxBytes;
    opt.stop = std::move(stop);
    auto res = exchange(opt);
    if (!res) return std::unexpected(std::move(res.error()));
    return parseDescription(res->body, location);
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class Wake { Readable, Timeout, Stopped };

// Waits until `sock` is readable (when given), `wake` was signalled or
// `until` has passed.
Wake waitUntil(int sock, int wake, Clock::time_point until) {
    for (;;) {
        // Rounded up, so a remainder below one millisecond waits 1 ms instead of spinning on a
        // zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return Wake::Timeout;
        // The wake descriptor comes first, so a stop wins when both are ready at once. With sock
        // -1 only it is polled, which makes this an interruptible sleep.
        pollfd fds[2] = {{wake, POLLIN, 0}, {sock, POLLIN, 0}};
        int n = ::poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        // A poll failure other than EINTR ends the wait as if the time were up.
        if (n < 0 && errno != EINTR) return Wake::Timeout;
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) return Wake::Stopped;
        // Any event on the socket, an error included, counts as readable; the caller's
        // non-blocking recv sorts it out.
        if (sock >= 0 && fds[1].revents) return Wake::Readable;
    }
}

}  // namespace

std::string searchDatagram(std::string_view searchTarget) {
    // Sent to the configured address, not necessarily the multicast one named in HOST; MX 2 asks
    // responders to answer within two seconds.
    return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n",
                       searchTarget);
}

std::string soapEnvelope(std::string_view action, std::string_view service, std::string_view arguments) {
    // The action name fills both the opening and closing tag. Arguments are inserted as they
    // stand, so they must already be XML.
    return fmt::format(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}>"
        "</s:Body></s:Envelope>",
        action, service, arguments);
}

std::string mappingArguments(int port, std::string_view internalClient) {
    return fmt::format(
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>{0}</NewExternalPort><NewProtocol>TCP</NewProtocol>"
        "<NewInternalPort>{0}</NewInternalPort><NewInternalClient>{1}</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>{2}</NewPortMappingDescription><NewLeaseDuration>{3}</NewLeaseDuration>",
        port, internalClient, kMappingDescription, kLeaseSeconds);
}

std::string routerName(std::string_view description) {
    const NameFields& fields = nameFields();
    std::string manufacturer = firstElementText(description, fields.manufacturer);
    std::string model = firstElementText(description, fields.model);
    // Manufacturer and model are joined unless the model already contains the manufacturer's first
    // word, in any case. "Router Works GmbH" with "RW 7590" gives "Router Works GmbH RW 7590";
    // with "Router 7590" it gives just "Router 7590". Failing both, friendlyName is used, and the
    // result may be empty.
    if (!model.empty() && !manufacturer.empty() &&
        lowerText(model).find(lowerText(firstWord(manufacturer))) == std::string::npos) {
        return manufacturer + " " + model;
    }
    if (!model.empty()) return model;
    return firstElementText(description, fields.friendly);
}

std::string descriptionURLBase(std::string_view body) {
    // Without parse_doctype pugixml skips the DOCTYPE and leaves references to
    // entities it does not know as they stand; a namespace prefix is ignored.
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
    // A body pugixml cannot parse gives no URLBase, and the description's location is used
    // instead.
    if (!parsed) return {};
    // Only direct children of the root are searched, and the first URLBase wins; its text and
    // CDATA parts are joined before trimming.
    for (pugi::xml_node child : doc.document_element().children()) {
        std::string_view name = child.name();
        if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
        if (name != "URLBase") continue;
        std::string text;
        for (pugi::xml_node part : child.children()) {
            if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
        }
        return std::string(trimSpace(text));
    }
    return {};
}

std::expected<Gateway, std::string> parseDescription(std::string_view body, std::string_view location) {
    re2::StringPiece rest(body.data(), body.size());
    std::string type, control;
    // Blocks are tried in document order, and the first qualifying one decides; a later block is
    // not tried even when resolving this one's control URL fails.
    while (RE2::FindAndConsume(&rest, serviceBlockPattern(), &type, &control)) {
        std::string_view service = trimSpace(type);
        // A substring test, so versions other than 1 of either service qualify too.
        if (service.find("WANIPConnection") == std::string_view::npos &&
            service.find("WANPPPConnection") == std::string_view::npos) {
            continue;
        }
        if (!headerSafe(service)) continue;
        // A URLBase that is no absolute URI cannot serve as a base; the
        // location the description came from still can.
        std::string urlBase = descriptionURLBase(body);
        std::optional<std::string> resolved;
        if (!urlBase.empty()) resolved = resolveReference(urlBase, trimSpace(control));
        if (!resolved) resolved = resolveReference(location, trimSpace(control));
        if (!resolved) return std::unexpected(std::string(kNoPortService));
        return Gateway{*resolved, std::string(service), routerName(body)};
    }
    return std::unexpected(std::string(kNoPortService));
}

std::optional<std::string> answerLocation(std::string_view datagram) {
    std::string location;
    if (!RE2::PartialMatch(datagram, locationPattern(), &location)) return std::nullopt;
    return location;
}

std::expected<std::string, std::string> soapResult(int status, std::string body) {
    // A 200 answer is returned as it came; otherwise the router's own errorDescription is
    // preferred over the bare status.
    if (status == 200) return body;
    std::string description;
    if (RE2::PartialMatch(body, errorDescriptionPattern(), &description)) {
        return std::unexpected("Router: " + description);
    }
    return std::unexpected(fmt::format("Router antwortet {}", status));
}

std::string externalAddress(std::string_view answer) { return firstElementText(answer, externalAddressPattern()); }

// Gets the full description time-out; findGateway's own fetches get only what is left of the
// answer window.
std::expected<Gateway, std::string> describe(const std::string& location, std::stop_token stop) {
    return describeWithin(location, kDescribeTimeout, std::move(stop));
}

std::expected<Gateway, std::string> findGateway(std::stop_token stop, const SearchTarget& target) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return std::unexpected(fmt::format("UDP-Socket: {}", std::strerror(errno)));
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0) return std::unexpected(fmt::format("UDP-Socket: {}", std::strerror(errno)));
    // A stop already requested runs this at once, so the first wait below reports Stopped. onStop
    // is declared after wake, so it is removed before the eventfd closes.
    std::stop_callback onStop(stop, [fd = wake.fd] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1) {
        return std::unexpected(fmt::format("UDP-Socket: {}", std::strerror(EINVAL)));
    }

    // kSearchRounds rounds of all three datagrams, each followed by a pause a stop can cut short;
    // answers arriving meanwhile wait in the socket for the window below.
    for (int round = 0; round < kSearchRounds; ++round) {
        for (std::string_view st : kSearchTargets) {
            std::string datagram = searchDatagram(st);
            // A lost datagram is made up for by the other rounds.
            ::sendto(sock.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        if (waitUntil(-1, wake.fd, Clock::now() + kSearchPause) == Wake::Stopped) {
            return std::unexpected(std::string(kCancelled));
        }
    }

    const Clock::time_point deadline = Clock::now() + kAnswerWindow;
    std::array<char, kDatagramBytes> buf;
    for (;;) {
        Wake w = waitUntil(sock.fd, wake.fd, deadline);
        if (w == Wake::Stopped) return std::unexpected(std::string(kCancelled));
        if (w == Wake::Timeout) break;
        // A datagram longer than the buffer is cut to it; an empty or failed read just waits
        // again.
        ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        auto location = answerLocation(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (!location) continue;
        // The fetch gets what is left of the window, so a slow description
        // cannot carry the search past it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto gw = describeWithin(*location, std::min(kDescribeTimeout, left), stop);
        // The first answer with a usable description ends the search; a failed fetch or a device
        // without a port service keeps it listening.
        if (gw) return gw;
        if (stop.stop_requested()) return std::unexpected(std::string(kCancelled));
    }
    return std::unexpected(std::string(kNoGateway));
}

std::expected<std::string, std::string> Gateway::soap(std::string_view action, std::string_view arguments,
                                                      std::stop_token stop) const {
    HttpRequestOptions opt;
    opt.method = "POST";
    opt.url = control;
    opt.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
    // Quoted service#action; service comes from parseDescription, which rejects control bytes in
    // it.
    opt.headers.set("SOAPAction", fmt::format("\"{}#{}\"", service, action));
    opt.body = soapEnvelope(action, service, arguments);
    opt.timeout = kSoapTimeout;
    opt.maxBytes = kSoapMaxBytes;
    opt.stop = std::move(stop);
    auto res = exchange(opt);
    if (!res) return std::unexpected(std::move(res.error()));
    return soapResult(res->status, std::move(res->body));
}

std::string Gateway::externalIP(std::stop_token stop) const {
    auto answer = soap("GetExternalIPAddress", "", std::move(stop));
    // Any failure, transport or router, becomes an empty address.
    if (!answer) return {};
    return externalAddress(*answer);
}

std::expected<void, std::string> Gateway::addMapping(int port, std::string_view internalClient,
                                                     std::stop_token stop) const {
    auto answer = soap("AddPortMapping", mappingArguments(port, internalClient), std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

}  // namespace kvl::upnp
