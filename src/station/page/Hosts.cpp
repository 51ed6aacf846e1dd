/*
 * Decides whether a Host header names this machine. The constructor gathers the accepted names in
 * lower case and the addresses in binary form, so that different spellings compare equal.
 * allowed() splits off the port, asks known(), and for an address it does not find may read the
 * interfaces again. That refresh changes m_addresses and m_looked without a lock, so calls on one
 * object must not overlap.
 */
#include "station/page/Hosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace page {

namespace {

// The binary form of an address with its family in front, empty when the text is none.
std::string binary_address(const std::string& text)
{
    in6_addr a6 {};
    // The family digit keeps the two kinds apart: "6" and 16 bytes, or "4" and 4 bytes. "::1" and
    // "0:0:0:0:0:0:0:1" give the same string.
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1)
        return "6" + std::string(reinterpret_cast<const char*>(&a6), sizeof a6);
    in_addr a4 {};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
        return "4" + std::string(reinterpret_cast<const char*>(&a4), sizeof a4);
    return {};
}

std::string lower_name(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

}  // namespace

std::vector<std::string> machine_addresses(bool ipv4, bool ipv6)
{
    std::vector<std::string> outer, loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET && ipv4) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6 && ipv6) {
            const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&a))
                continue;
            inet_ntop(AF_INET6, &a, text, sizeof text);
        } else {
            continue;
        }
        auto& into = (i->ifa_flags & IFF_LOOPBACK) ? loopback : outer;
        if (std::find(into.begin(), into.end(), text) == into.end())
            into.push_back(text);
    }
    freeifaddrs(list);
    outer.insert(outer.end(), loopback.begin(), loopback.end());
    return outer;
}

Hosts::Hosts(std::string listenAddress, unsigned port, std::vector<std::string> names)
    : m_listen(binary_address(listenAddress)), m_port(port)
{
    names.push_back("localhost");
    char host[256] = {};
    // The last byte of the zeroed buffer is never offered, so the name ends in a null even if it
    // was cut short.
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        names.push_back(host);
        const std::string full = host;
        // A full name is also taken by its first part: "bench.floor" adds "bench".
        if (full.find('.') != std::string::npos)
            names.push_back(full.substr(0, full.find('.')));
    }
    for (const std::string& name : names)
        m_names.push_back(lower_name(name));
    for (const std::string& address : machine_addresses(true, true))
        m_addresses.push_back(binary_address(address));
    m_looked = std::chrono::steady_clock::now();
}

bool Hosts::known(const std::string& name) const
{
    const std::string binary = binary_address(name);
    // Only text that is no address is compared as a name. An empty m_listen therefore matches
    // nothing, since binary is not empty past this point.
    if (binary.empty())
        return std::find(m_names.begin(), m_names.end(), lower_name(name)) != m_names.end();
    return binary == m_listen || std::find(m_addresses.begin(), m_addresses.end(), binary) != m_addresses.end();
}

bool Hosts::allowed(const std::string& host)
{
    if (host.empty())
        return true;
    // name, name:port, v4:port, [v6], [v6]:port
    std::string name = host;
    std::string port;
    // "[::1]:8080" gives the name "::1" and the port "8080". An IPv6 address without brackets is
    // split at its first colon: "::1" leaves an empty name and is refused below.
    if (host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        name = host.substr(1, close - 1);
        const std::string rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!port.empty() && port != std::to_string(m_port))
        return false;
    if (name.empty())
        return false;
    if (known(name))
        return true;
    // An address the machine took since the last look (a lease renewed, a cable plugged): looked
    // up again, at most every few seconds.
    const auto now = std::chrono::steady_clock::now();
    // Only an address can cause a new look; an unknown name is refused at once. The time is set
    // first, so further unknown addresses within five seconds are judged by the list just read.
    if (!binary_address(name).empty() && now - m_looked >= std::chrono::seconds(5)) {
        m_looked = now;
        m_addresses.clear();
        for (const std::string& address : machine_addresses(true, true))
            m_addresses.push_back(binary_address(address));
        return known(name);
    }
    return false;
}

}  // namespace page
