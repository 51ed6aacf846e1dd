// The names a request may give in its Host header, against DNS rebinding (a foreign name made to
// point at this machine lets that name's pages read the station's): the listening address, any
// address of this machine, its host name, localhost, and the names given with --http-host; each
// with or without the page's port. Also the page's addresses as a browser takes them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace page {

// The addresses of this machine's interfaces that are up, as text (IPv6 without brackets),
// those that are not loopback first; IPv6 link-local addresses are left out (they need a zone).
std::vector<std::string> machine_addresses(bool ipv4, bool ipv6);

class Hosts {
public:
    Hosts(std::string listenAddress, unsigned port, std::vector<std::string> names);

    // A Host header's value; a request without one (HTTP/1.0) is no browser's and passes.
    bool allowed(const std::string& host);

private:
    bool known(const std::string& name) const;

    std::string m_listen;
    unsigned m_port;
    std::vector<std::string> m_names;      // lower case, without a trailing dot
    std::vector<std::string> m_addresses;  // this machine's, in binary form
    std::chrono::steady_clock::time_point m_looked;
};

}  // namespace page
