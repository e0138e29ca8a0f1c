/*
 * Collects and formats the machine's network state for remote access. Pure helpers compare
 * NetState snapshots, build the status line and order endpoint URLs, with verified hosts first.
 * The IPv6 path reads flagged addresses from a netlink dump, and all interface addresses from
 * getifaddrs. publicIPv6s passes both lists through pickPublicIPv6, which keeps global addresses
 * only, removes duplicates and puts stable addresses before temporary ones. Other helpers guess a
 * provider name from RDAP text, fetch short texts over HTTP, find the hardware address behind a
 * LAN IPv4 address, and open a short-lived outgoing IPv6 connection from a chosen source address.
 */
#include "network/netstate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/if_addr.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "core/text.h"
#include "http/http_client.h"
#include "users/remote.h"

namespace kvl::network {

namespace {

// The join keeps the order, so the same IPv6 addresses in a different order count as a change in
// netChanged.
std::string joined(const List<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace

bool behindCarrierNAT(std::string_view routerV4, std::string_view publicV4) {
    if (routerV4.empty()) return false;
    return isPrivateIP(routerV4) || (!publicV4.empty() && publicV4 != routerV4);
}

bool netChanged(const NetState& before, const NetState& after) {
    // Only the public IPv4, the full IPv6 list and the mapped flag are compared; other NetState
    // fields never count as a change.
    return before.PublicV4 != after.PublicV4 || joined(before.V6All) != joined(after.V6All) ||
           before.Mapped != after.Mapped;
}

std::string remoteAccessLine(const NetState& n) {
    // A missing address shows "–", and " (Port offen)" appears only when Mapped is set.
    return fmt::format("Fernzugriff: IPv4 {}{} · IPv6 {}", n.PublicV4.empty() ? "–" : n.PublicV4,
                       n.Mapped ? " (Port offen)" : "", n.V6.empty() ? "–" : n.V6);
}

std::string endpointHost(std::string_view url) {
    if (url.starts_with("https://")) url.remove_prefix(8);
    auto colon = url.rfind(':');
    if (colon != std::string_view::npos) url = url.substr(0, colon);
    std::string host;
    for (char c : url)
        if (c != '[' && c != ']') host.push_back(c);
    return host;
}

std::vector<std::string> endpointsFor(const NetState& n, int port,
                                      const std::function<bool(std::string_view host)>& verified) {
    std::vector<std::string> out;
    for (const auto& a : n.V6All) out.push_back(fmt::format("https://[{}]:{}", a, port));
    // IPv4 is offered only when the port is mapped or the host is verified, and never behind
    // carrier NAT.
    if (!n.PublicV4.empty() && (n.Mapped || verified(n.PublicV4)) && !n.CGNAT)
        out.push_back(fmt::format("https://{}:{}", n.PublicV4, port));
    // stable_partition moves verified hosts forward and keeps their relative order: [v6a, v6b, v4]
    // with only v4 verified becomes [v4, v6a, v6b].
    std::stable_partition(out.begin(), out.end(), [&](const std::string& u) { return verified(endpointHost(u)); });
    return out;
}

std::optional<std::string> publicV6Text(std::string_view addr) {
    std::string s(addr);
    // A zone suffix such as "%eth0" is cut off before parsing.
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    in6_addr a{};
    if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
    const unsigned char* b = a.s6_addr;
    // 2000::/3 holds only global unicast; mapped IPv4, unique-local (fc00::/7),
    // link-local and multicast all lie outside it.
    if ((b[0] & 0xe0) != 0x20) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    // inet_ntop gives the canonical spelling, so differently written forms of one address compare
    // equal in pickPublicIPv6.
    if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// Flagged addresses come first, so their stable or temporary kind wins. The taken set drops
// canonical duplicates, and the result lists all stable addresses before all temporary ones.
std::vector<std::string> pickPublicIPv6(const std::vector<KernelV6>& flagged, const std::vector<std::string>& all) {
    std::vector<std::string> stable, temporary;
    std::set<std::string> taken;
    auto offer = [&](std::string_view addr, bool isStable) {
        auto text = publicV6Text(addr);
        if (!text || !taken.insert(*text).second) return;
        (isStable ? stable : temporary).push_back(*text);
    };
    for (const auto& k : flagged) {
        if (k.deprecated || k.unusable) continue;
        offer(k.addr, !k.temporary);
    }
    // Addresses skipped above (deprecated ones still answer) join as stable.
    for (const auto& a : all) offer(a, true);
    stable.insert(stable.end(), temporary.begin(), temporary.end());
    return stable;
}

std::vector<KernelV6> kernelIPv6() {
    std::vector<KernelV6> out;
#ifdef __linux__
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return out;
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.nh.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for every address, delivered over possibly several recv calls.
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET6;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval tv{2, 0};
    // The 2 s receive timeout makes a silent socket end the loop through recv failing, instead of
    // blocking the refresh.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return out;
    }
    std::vector<char> buf(32768);
    bool done = false;
    // A dump of a machine with thousands of addresses still ends; cap the
    // rounds anyway so a misbehaving socket cannot hold the refresh.
    for (int round = 0; !done && round < 4096; ++round) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        // An error, a timeout or end of data stops reading and keeps whatever was collected.
        if (n <= 0) break;
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, static_cast<unsigned>(n));
             nh = NLMSG_NEXT(nh, n)) {
            // NLMSG_DONE ends the dump; an error reply also ends it, keeping the results so far.
            if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (nh->nlmsg_type != RTM_NEWADDR) continue;
            auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
            if (ifa->ifa_family != AF_INET6) continue;
            // ifa_flags holds only 8 bits; an IFA_FLAGS attribute, when present, replaces it with
            // the full set.
            uint32_t flags = ifa->ifa_flags;
            const in6_addr* addr = nullptr;
            int len = int(IFA_PAYLOAD(nh));
            for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
                // The payload size check rejects an attribute that is not exactly one 16-byte IPv6
                // address.
                if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) == sizeof(in6_addr))
                    addr = static_cast<const in6_addr*>(RTA_DATA(rta));
                else if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) == sizeof(uint32_t))
                    std::memcpy(&flags, RTA_DATA(rta), sizeof flags);  // the full set, beyond 8 bits
            }
            if (!addr) continue;
            char text[INET6_ADDRSTRLEN];
            if (!inet_ntop(AF_INET6, addr, text, sizeof text)) continue;
            KernelV6 k;
            k.addr = text;
            k.temporary = flags & IFA_F_TEMPORARY;
            k.deprecated = flags & IFA_F_DEPRECATED;
            // Tentative addresses, still in duplicate detection, and addresses that failed it
            // cannot be used yet, so pickPublicIPv6 skips them in its flagged pass.
            k.unusable = flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED);
            // IFA_F_MANAGETEMPADDR marks the stable address the kernel derives
            // the temporary ones from: it stays, and counts as stable.
            out.push_back(std::move(k));
        }
    }
    close(fd);
#endif
    // On other systems no netlink is read, and the list is empty.
    return out;
}

std::vector<std::string> interfaceIPv6() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN];
        auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text)) out.emplace_back(text);
    }
    freeifaddrs(list);
    // Returns every IPv6 address with no flags; pickPublicIPv6 filters them.
    return out;
}

std::vector<std::string> publicIPv6s() { return pickPublicIPv6(kernelIPv6(), interfaceIPv6()); }

std::string ispCacheKey(std::string_view addr) {
    // "2001:db8:abcd:12::1" has five colons, so it counts as six groups; the key is everything
    // before the third colon, "2001:db8:abcd". Inputs with at most two colons are returned whole.
    size_t groups = 1 + size_t(std::count(addr.begin(), addr.end(), ':'));
    if (groups <= 3) return std::string(addr);
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) pos = addr.find(':', pos) + 1;
    return std::string(addr.substr(0, pos - 1));
}

std::string ispFromRDAP(std::string_view body) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kKnown = {{
        {"vodafone", "Vodafone"},
        {"kabeldeutschland", "Vodafone"},
        {"kdg", "Vodafone"},
        {"unitymedia", "Vodafone"},
        {"dtag", "Telekom"},
        {"deutsche telekom", "Telekom"},
        {"telefonica", "o2"},
        {"o2 ", "o2"},
        {"versatel", "1&1"},
        {"1&1", "1&1"},
        {"netcologne", "NetCologne"},
        {"m-net", "M-net"},
        {"ewe", "EWE"},
        {"deutsche glasfaser", "Deutsche Glasfaser"},
        {"pyur", "Pyur"},
        {"tele columbus", "Pyur"},
        {"magenta", "Magenta"},
        {"a1 telekom", "A1"},
        {"swisscom", "Swisscom"},
        {"sunrise", "Sunrise"},
        {"starlink", "Starlink"},
    }};
    // Matching is case-insensitive, and the first table entry found in the lowered body wins, in
    // table order.
    const std::string low = lowerText(body);
    for (const auto& [word, name] : kKnown)
        if (low.find(word) != std::string::npos) return std::string(name);
    // Without a known word, the first "name" field of the raw body is returned in its original
    // case; with none, the result is empty.
    static const RE2 kName(R"re("name"\s*:\s*"([^"]+)")re");
    std::string name;
    if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), kName, &name)) return name;
    return {};
}

std::string fetchText(const std::string& url, std::stop_token stop) {
    if (url.empty()) return {};
    auto res = httpGet(url, std::chrono::seconds(6), 100, std::move(stop));
    if (!res) return {};
    // Failures and empty bodies both give an empty string. Otherwise at most the first 100
    // characters come back, trimmed of surrounding whitespace.
    return std::string(trimSpace(std::string_view(res->body).substr(0, 100)));
}

LanMAC macText(const unsigned char* bytes, size_t len) {
    // All zeros is what interfaces without hardware (loopback, tunnels) show.
    if (len != 6 || std::all_of(bytes, bytes + len, [](unsigned char b) { return b == 0; })) return {};
    // The text is lower-case hex with colons; the flag is the locally administered bit, 0x02 of
    // the first byte.
    return {fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3],
                        bytes[4], bytes[5]),
            (bytes[0] & 0x02) != 0};
}

LanMAC lanMAC(std::string_view lanIP) {
    LanMAC out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    std::string iface;
    // The first IPv4 entry whose address equals lanIP names the interface, and the search stops
    // there.
    for (ifaddrs* i = list; i && iface.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) && lanIP == text) iface = i->ifa_name;
    }
#ifdef __linux__
    // Linux shows the real hardware address; the per-network address some
    // systems hide behind 02:00:00:00:00:00 does not occur here.
    for (ifaddrs* i = list; i && !iface.empty(); i = i->ifa_next) {
        // The AF_PACKET entry of that same interface carries its link-layer address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || iface != i->ifa_name) continue;
        auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        out = macText(ll->sll_addr, ll->sll_halen);
        break;
    }
#endif
    freeifaddrs(list);
    return out;
}

// Binds a nonblocking socket to `from` and connects to `target` on port 443. It waits at most 5 s
// for the connect to finish or for a stop request, then closes without sending any data. Empty or
// unparsable addresses, and a failed bind, return at once.
void keepStableV6Known(std::string_view from, std::string_view target, std::stop_token stop) {
    if (from.empty() || target.empty()) return;
    sockaddr_in6 local{}, remote{};
    local.sin6_family = remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(443);
    if (inet_pton(AF_INET6, std::string(from).c_str(), &local.sin6_addr) != 1) return;
    if (inet_pton(AF_INET6, std::string(target).c_str(), &remote.sin6_addr) != 1) return;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 || errno == EINPROGRESS)) {
        // Wait in short slices so a stop request ends it promptly.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            // poll returns 0 only when its 100 ms slice times out; readiness, an error or a poll
            // failure all end the wait.
            if (poll(&p, 1, 100) != 0) break;
        }
    }
    close(fd);
}

}  // namespace kvl::network
