// The USB side of zqflasher-emu: sysfs records, descriptors, the FIFO device nodes and the usbdevfs ioctls.
#include "emu.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zqemu {

namespace {

// Names the slot on the ioctl client object that holds its ClientState. handleIoctl stores and
// looks it up under this key, so both uses must share the constant.
constexpr const char* kClientKey = "zqemu-client";
// Fill, drain and refill of the FIFO all move exactly this much. A pipe write of up to 4096 bytes
// is atomic on Linux, so a page goes in whole or not at all.
constexpr size_t kPage = 4096;

// USB descriptors are little-endian: 0x0200 is appended as 00 02.
void putLe16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Writes an int into a client structure only if all of it fits. Null data or a field past the end
// is skipped silently, and the sign of data_len is checked before the cast so a negative length
// cannot pass as a huge one.
void setInt(UMockdevIoctlData* d, size_t offset, int value)
{
    if (d && d->data_len >= 0 && offset + sizeof value <= static_cast<size_t>(d->data_len))
        std::memcpy(d->data + offset, &value, sizeof value);
}

// Follows the kernel's naming: bus 1 without ports gives "usb1", and ports {2, 3} give "1-2.3".
std::string kernelName(int bus, const std::vector<int>& ports)
{
    if (ports.empty())
        return "usb" + std::to_string(bus);
    std::string s = std::to_string(bus) + "-";
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i)
            s += ".";
        s += std::to_string(ports[i]);
    }
    return s;
}

// Builds the path from the root hub down, one directory per port prefix. Bus 1 with ports {2, 3}
// gives /sys/devices/pci0000:00/0000:00:11.0/usb1/1-2/1-2.3.
std::string sysPathOf(int bus, const std::vector<int>& ports)
{
    char ctl[64];
    std::snprintf(ctl, sizeof ctl, "/sys/devices/pci0000:00/0000:00:%02x.0", 0x10 + bus);
    std::string path = std::string(ctl) + "/usb" + std::to_string(bus);
    for (size_t n = 1; n <= ports.size(); ++n)
        path += "/" + kernelName(bus, std::vector<int>(ports.begin(), ports.begin() + static_cast<long>(n)));
    return path;
}

// Device numbers on a bus count up from 2 (the root hub has 1) and are never reused, as in the kernel
// until it wraps at 127.
int allocateDevnum(int bus)
{
    static std::map<int, int> next;
    // A bus seen for the first time starts at 0 in the map, which the range check turns into 2.
    // After 127 is handed out the stored value is 128, so the next call starts again at 2. The
    // static map has no lock of its own; plug() calls this under boardLock.
    int& n = next[bus];
    if (n < 2 || n > 127)
        n = 2;
    return n++;
}

// Devnodes of unplugged devices whose ioctl handler is still attached (main loop only).
std::set<std::string>& lingeringHandlers()
{
    static std::set<std::string> nodes;
    return nodes;
}

// Runs when GLib drops the data attached to the client object. The client leaves its node's set
// before it is deleted, and the FIFO is synced again because completed URBs of this client no
// longer count towards keeping the node writable.
void destroyClient(gpointer p)
{
    std::lock_guard g(boardLock());
    auto* c = static_cast<ClientState*>(p);
    if (c->node) {
        c->node->clients.erase(c);
        c->node->syncFifo();
    }
    delete c;
}

// Entry point for each ioctl on a node. The lock is held for the whole of handleIoctl, so the URB
// lists and the board state change under it. The handler stays connected after an unplug, so the
// Node must outlive the device's presence on the bus.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    std::lock_guard g(boardLock());
    auto* node = static_cast<Node*>(user);
    return node->board->handleIoctl(node, client);
}

}  // namespace

// Releases the references taken in the SUBMITURB case. buf is null for a URB with no data.
Urb::~Urb()
{
    if (buf)
        g_object_unref(buf);
    if (data)
        g_object_unref(data);
}

// Moves a URB from pending to done and copies its result into the client's own usbdevfs_urb. Set
// status and actual before the call. The urb argument must not be a reference to the element
// inside pending, because the erase would destroy it while it is still needed. A URB that is no
// longer pending would be queued a second time, so callers check first where that can happen.
void Node::completeUrb(ClientState* c, const UrbPtr& urb)
{
    setInt(urb->data, offsetof(usbdevfs_urb, status), urb->status);
    setInt(urb->data, offsetof(usbdevfs_urb, actual_length), urb->actual);
    for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
        if (*it == urb) {
            c->pending.erase(it);
            break;
        }
    }
    c->done.push_back(urb);
    syncFifo();
}

// The device left the bus: every pending URB ends with -ESHUTDOWN.
void Node::failPending()
{
    for (ClientState* c : clients) {
        // completeUrb erases the URB from pending, so taking the front each time ends the loop.
        // The shared pointer is copied first because the list entry disappears during the call.
        while (!c->pending.empty()) {
            UrbPtr u = c->pending.front();
            u->status = -ESHUTDOWN;
            u->actual = 0;
            completeUrb(c, u);
        }
    }
    // Needed even when nothing was pending: with gone set, this call alone is what makes the node
    // writable for good.
    syncFifo();
}

// The node is a FIFO kept full, so poll() for POLLOUT blocks like usbfs with nothing to reap;
// one page is drained while a completed URB waits (or for good once the device is gone).
void Node::syncFifo()
{
    if (fifoFd < 0)
        return;
    // The FIFO is shared by all clients of the node, so one client's completed URB makes it
    // writable for the others too. They then get EAGAIN when they try to reap.
    bool want = gone;
    for (ClientState* c : clients)
        want = want || !c->done.empty();
    char page[kPage];
    // fifoOpen records whether room has been made, so data moves only when the wanted state
    // changes. Two completed URBs still drain a single page, and the refill waits until the last
    // one is reaped.
    if (want && !fifoOpen) {
        if (gone) {
            while (read(fifoFd, page, sizeof page) > 0) {
            }
        } else if (read(fifoFd, page, sizeof page) != static_cast<ssize_t>(sizeof page)) {
            return;
        }
        fifoOpen = true;
    } else if (!want && fifoOpen) {
        // If the write fails, fifoOpen stays true and the next sync tries the refill again.
        std::memset(page, 0, sizeof page);
        if (write(fifoFd, page, sizeof page) == static_cast<ssize_t>(sizeof page))
            fifoOpen = false;
    }
}

// ---------------------------------------------------------------- descriptors

Bytes UsbBoard::deviceDescriptor() const
{
    // The standard 18-byte device descriptor, type 1. Class 0 leaves the class to the interfaces,
    // while a hub reports class 9 with protocol 1. The order of the pushes is the wire layout, so
    // a field cannot be moved or dropped.
    Bytes d = {18, 1};
    putLe16(d, spec_.bcdUsb);
    d.push_back(spec_.isHub ? 9 : 0);
    d.push_back(0);
    d.push_back(spec_.isHub ? 1 : 0);
    d.push_back(64);
    putLe16(d, spec_.vid);
    putLe16(d, spec_.pid);
    putLe16(d, spec_.bcdDevice);
    d.push_back(0);                       // iManufacturer
    d.push_back(0);                       // iProduct
    // String index 0 means that there is no such string, so a board without a serial number must
    // report 0 here.
    d.push_back(spec_.serial ? 3 : 0);    // iSerialNumber
    d.push_back(1);                       // bNumConfigurations
    return d;
}

Bytes UsbBoard::configDescriptor() const
{
    // Interfaces and endpoints are collected first, because the header that precedes them carries
    // their total length and the interface count.
    Bytes body;
    uint8_t num = 0;
    auto endpoint = [&](uint8_t addr, uint8_t type, uint16_t maxPacket, uint8_t interval) {
        body.insert(body.end(), {7, 5, addr, type});
        putLe16(body, maxPacket);
        body.push_back(interval);
    };
    for (const InterfaceSpec& is : spec_.interfaces) {
        // Each interface gets its own endpoint number, one above its index. Interface 0 uses 0x01
        // and 0x81, interface 2 uses 0x03 and 0x83.
        uint8_t out = static_cast<uint8_t>(num + 1), in = static_cast<uint8_t>(0x80 | (num + 1));
        // eps must match the number of endpoint() calls made for this kind in the switch below, or
        // the descriptor contradicts itself. A new kind with other than two endpoints has to
        // change both places.
        uint8_t eps = 2, cls = is.cls, sub = is.subCls, proto = is.proto;
        if (is.kind == InterfaceKind::VendorOutOnly)
            eps = 1;
        if (is.kind == InterfaceKind::Hub) {
            eps = 1;
            cls = 9;
            sub = 0;
            proto = 0;
        }
        body.insert(body.end(), {9, 4, num, 0, eps, cls, sub, proto, 0});
        switch (is.kind) {
        // Type 2 is bulk with 512-byte packets, the high-speed size, and type 3 is interrupt.
        // Kinds without a case of their own get a bulk OUT and IN pair.
        case InterfaceKind::VendorOutOnly: endpoint(out, 2, 512, 0); break;
        case InterfaceKind::VendorInterrupt:
            endpoint(in, 3, 64, 1);
            endpoint(out, 3, 64, 1);
            break;
        case InterfaceKind::Hub: endpoint(0x81, 3, 2, 12); break;
        default:
            endpoint(out, 2, 512, 0);
            endpoint(in, 2, 512, 0);
        }
        ++num;
    }
    Bytes d = {9, 2};
    // The total includes this 9-byte header. One interface with a bulk pair gives 9 + 9 + 7 + 7 =
    // 32.
    putLe16(d, static_cast<uint16_t>(9 + body.size()));
    d.push_back(num);
    d.push_back(1);
    d.push_back(0);
    // Bit 7 is always set by the USB standard. The hub adds self-powered and remote wakeup, giving
    // 0xE0.
    d.push_back(spec_.isHub ? 0xE0 : 0x80);
    d.push_back(50);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// ---------------------------------------------------------------- plug / unplug

bool UsbBoard::plug(const char* event, GError** error, const char* reason)
{
    // Each plug makes a fresh Node, so clients still holding an earlier one are unaffected. The
    // raw pointer stays valid when ownership moves into nodes_ further down. A failure before that
    // move destroys the Node on return.
    auto node = std::make_unique<Node>();
    Node* n = node.get();
    {
        std::lock_guard g(boardLock());
        n->board = this;
        n->busnum = spec_.bus;
        // A board without ports is the root hub, whose number is 1 and never comes from the
        // allocator.
        n->devnum = spec_.ports.empty() ? 1 : allocateDevnum(spec_.bus);
        char dn[64];
        std::snprintf(dn, sizeof dn, "/dev/bus/usb/%03d/%03d", n->busnum, n->devnum);
        n->devnode = dn;
        n->sysPath = sysPathOf(spec_.bus, spec_.ports);
    }
    g_autofree gchar* root = umockdev_testbed_get_root_dir(testbed());
    n->fifoPath = std::string(root) + n->devnode;
    g_autofree gchar* dir = g_path_get_dirname(n->fifoPath.c_str());
    g_mkdir_with_parents(dir, 0755);
    // mkfifo fails if the path exists, so a leftover from an earlier device with this number has
    // to go first.
    unlink(n->fifoPath.c_str());
    if (mkfifo(n->fifoPath.c_str(), 0666) != 0) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "mkfifo %s: %s", n->fifoPath.c_str(),
                    g_strerror(errno));
        return false;
    }
    // Opening for both reading and writing keeps a reader and a writer present, so the open does
    // not wait for a peer. Non-blocking mode lets the fill loop below end once the pipe is full.
    n->fifoFd = ::open(n->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (n->fifoFd < 0) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "open %s: %s", n->fifoPath.c_str(),
                    g_strerror(errno));
        return false;
    }
    char page[kPage] = {};
    while (write(n->fifoFd, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
    }

    // A devnode whose number came round again still has the handler of the device that left.
    if (lingeringHandlers().erase(n->devnode) != 0)
        umockdev_testbed_detach_ioctl(testbed(), n->devnode.c_str(), nullptr);
    // The handler is attached before the device is added further down, so a client that sees the
    // device can already have its ioctls answered.
    n->handler = umockdev_ioctl_base_new();
    g_signal_connect(n->handler, "handle-ioctl", G_CALLBACK(onIoctl), n);
    if (!umockdev_testbed_attach_ioctl(testbed(), n->devnode.c_str(), n->handler, error))
        return false;

    // The sysfs descriptors attribute holds the device descriptor followed directly by the
    // configuration.
    Bytes desc = deviceDescriptor();
    Bytes conf = configDescriptor();
    desc.insert(desc.end(), conf.begin(), conf.end());
    char rec[2048];
    // Adding 4 skips "/sys", since P: paths are relative to it. The minor number leaves 128 places
    // per bus: bus 1 device 5 gives 4, bus 2 device 2 gives 129.
    std::snprintf(rec, sizeof rec,
                  "P: %s\n"
                  "E: DEVNAME=%s\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: BUSNUM=%03d\n"
                  "E: DEVNUM=%03d\n"
                  "E: PRODUCT=%x/%x/%x\n"
                  "A: busnum=%d\n"
                  "A: devnum=%d\n"
                  "A: speed=480\n"
                  "A: bConfigurationValue=1\n"
                  "A: bNumInterfaces=%2d\n"
                  "A: idVendor=%04x\n"
                  "A: idProduct=%04x\n"
                  "A: bcdDevice=%04x\n"
                  "A: dev=189:%d\n",
                  n->sysPath.c_str() + 4, n->devnode.c_str(), n->busnum, n->devnum, spec_.vid, spec_.pid,
                  spec_.bcdDevice, n->busnum, n->devnum, static_cast<int>(spec_.interfaces.size()), spec_.vid,
                  spec_.pid, spec_.bcdDevice, (n->busnum - 1) * 128 + n->devnum - 1);
    std::string record = rec;
    if (spec_.serial)
        record += "A: serial=" + *spec_.serial + "\n";
    record += "H: descriptors=" + hexOf(desc) + "\n";

    {
        std::lock_guard g(boardLock());
        // The node becomes current and the protocol state is reset in one locked step, before the
        // device is visible, so the first client cannot meet a half-finished transfer from an
        // earlier plug.
        nodes_.push_back(std::move(node));
        current_ = n;
        plugged_ = true;
        phase_ = Phase::Command;
        inQueue_.clear();
        entry_.clear();
        entrySizes_.clear();
        lastWasFull_ = false;
    }
    // The event is written before the device appears: the client may see the device and start
    // talking to it before add_from_string returns, and its first exchange must come after this line.
    std::string ports;
    for (size_t i = 0; i < spec_.ports.size(); ++i)
        ports += (i ? "." : "") + std::to_string(spec_.ports[i]);
    JsonLine line(event, name());
    line.num("bus", n->busnum)
        .num("devnum", n->devnum)
        .str("ports", ports)
        .str("sysname", kernelName(spec_.bus, spec_.ports))
        .num("vid", spec_.vid)
        .num("pid", spec_.pid)
        .num("bcdusb", spec_.bcdUsb)
        .str("mode", mode_ == Behaviour::Maskrom ? "maskrom" : mode_ == Behaviour::Loader ? "loader" : "inert");
    if (reason)
        line.str("reason", reason);
    if (!spec_.isHub)
        transcript().write(line);
    // Held until the return, so the uevent sent while adding the device falls inside it. The board
    // lock taken above has been released by now, which lets ioctls from a client that reacts at
    // once be handled.
    UeventSendLock sending;
    return umockdev_testbed_add_from_string(testbed(), record.c_str(), error);
}

void UsbBoard::unplug(const char* reason)
{
    Node* n = nullptr;
    {
        std::lock_guard g(boardLock());
        // Makes a second unplug, or one before any plug, do nothing.
        if (!plugged_ || !current_)
            return;
        n = current_;
        // Must be set before failPending: syncFifo then empties the FIFO for good, and later
        // ioctls on the node end in ENODEV once the completed URBs are reaped.
        n->gone = true;
        n->failPending();
        inQueue_.clear();
        phase_ = Phase::Command;
        plugged_ = false;
        current_ = nullptr;
        JsonLine line("remove", name());
        line.str("reason", reason).num("devnum", n->devnum);
        transcript().write(line);
    }
    {
        // Sent while the sysfs entry still exists; the device is removed only after this.
        UeventSendLock sending;
        umockdev_testbed_uevent(testbed(), n->sysPath.c_str(), "remove");
    }
    // The ioctl handler stays attached: detaching closes its listening socket, and a client that
    // opened the node just before it went (connected, not yet accepted) would get ECONNRESET on its
    // next ioctl, which the preload answers with abort(). Left attached, such a client is accepted
    // and gets ENODEV like every other client of the gone node; the removed node file keeps new
    // opens from reaching it.
    lingeringHandlers().insert(n->devnode);
    umockdev_testbed_remove_device(testbed(), n->sysPath.c_str());
}

// ---------------------------------------------------------------- ioctls

gboolean UsbBoard::handleIoctl(Node* node, UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

    static const bool debug = g_getenv("ZQEMU_DEBUG") != nullptr;
    if (debug)
        g_printerr("zqflasher-emu: %s ioctl 0x%lx arg len %d addr 0x%lx\n", node->devnode.c_str(), request,
                   arg ? arg->data_len : -1, arg ? arg->client_addr : 0);
    // A client gets its state on its first ioctl. The object data owns it, and destroyClient frees
    // it along with the client object.
    auto* c = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), kClientKey));
    if (!c) {
        c = new ClientState;
        c->node = node;
        node->clients.insert(c);
        g_object_set_data_full(G_OBJECT(client), kClientKey, c, destroyClient);
    }
    // Completes the ioctl and returns TRUE, which marks it as handled. Each path must go through
    // this once.
    auto answer = [&](long res, int err) {
        umockdev_ioctl_client_complete(client, res, err);
        return TRUE;
    };
    // The argument arrives as the raw pointer value; resolve it to reach the pointed-to memory.
    auto resolved = [&](size_t size) -> UMockdevIoctlData* {
        // Returns null for a missing argument, a null pointer or memory that cannot be resolved.
        // Callers that get null mostly answer EFAULT.
        if (!arg || arg->data_len < static_cast<int>(sizeof(gulong)))
            return nullptr;
        gulong ptr = 0;
        std::memcpy(&ptr, arg->data, sizeof ptr);
        if (!ptr)
            return nullptr;
        return umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
    };
    auto argU32 = [&]() -> unsigned {
        unsigned v = 0;
        if (UMockdevIoctlData* d = resolved(4))
            std::memcpy(&v, d->data, 4);
        return v;
    };

    // Handled before the gone check so that a client can still collect the URBs that unplug failed
    // with ESHUTDOWN. ENODEV comes only when its done list is empty. Both request forms answer at
    // once and do not wait.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (c->done.empty())
            return answer(-1, node->gone ? ENODEV : EAGAIN);
        UMockdevIoctlData* slot = resolved(sizeof(void*));
        if (!slot)
            return answer(-1, EFAULT);
        UrbPtr urb = c->done.front();
        c->done.pop_front();
        // Hands the client the pointer to the same URB it submitted, together with the status and
        // length written by completeUrb.
        umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
        node->syncFifo();
        c->lastReaped = urb;  // kept alive until the next reap, while the answer is synced back
        return answer(0, 0);
    }
    if (node->gone)
        return answer(-1, ENODEV);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = resolved(4);
        if (!d)
            return answer(-1, EFAULT);
        std::memcpy(d->data, &spec_.caps, 4);
        return answer(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        unsigned iface = argU32();
        // The interface number is an index into the spec: with two interfaces, 0 and 1 are valid
        // and 2 gives ENOENT.
        if (iface >= spec_.interfaces.size())
            return answer(-1, ENOENT);
        // An interface belongs to one client at a time. Claiming it again from the same client
        // succeeds without resetting anything or writing a transcript line.
        for (ClientState* other : node->clients)
            if (other != c && other->claimed.count(iface))
                return answer(-1, EBUSY);
        if (!c->claimed.count(iface)) {
            c->claimed.insert(iface);
            // A new session on the interface starts with no stale answers queued.
            inQueue_.clear();
            phase_ = Phase::Command;
            JsonLine line("claim", name());
            line.num("interface", iface);
            transcript().write(line);
        }
        return answer(0, 0);
    }
    case USBDEVFS_RELEASEINTERFACE:
        c->claimed.erase(argU32());
        return answer(0, 0);
    // Accepted without changing any state.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        return answer(0, 0);
    // ENODATA tells the client that no kernel driver is bound to the interface, so it has nothing
    // to detach.
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        return answer(-1, ENODATA);
    case USBDEVFS_RESET:
        onPortReset();
        return answer(0, 0);
    case USBDEVFS_CONTROL: {
        UMockdevIoctlData* ctd = resolved(sizeof(usbdevfs_ctrltransfer));
        if (!ctd)
            return answer(-1, EFAULT);
        usbdevfs_ctrltransfer ct;
        std::memcpy(&ct, ctd->data, sizeof ct);
        // Rebuilds the 8-byte setup packet as it would look on the wire, low byte first, so that
        // control() takes the same form from here and from control URBs.
        uint8_t setup[8] = {ct.bRequestType, ct.bRequest, static_cast<uint8_t>(ct.wValue & 0xFF),
                            static_cast<uint8_t>(ct.wValue >> 8), static_cast<uint8_t>(ct.wIndex & 0xFF),
                            static_cast<uint8_t>(ct.wIndex >> 8), static_cast<uint8_t>(ct.wLength & 0xFF),
                            static_cast<uint8_t>(ct.wLength >> 8)};
        UMockdevIoctlData* buf = nullptr;
        if (ct.wLength) {
            buf = umockdev_ioctl_data_resolve(ctd, offsetof(usbdevfs_ctrltransfer, data), ct.wLength, nullptr);
            if (!buf)
                return answer(-1, EFAULT);
        }
        Bytes in;
        std::span<const uint8_t> out;
        // Bit 7 of the request type means device to host. Only the other direction has data to
        // pass in, so out stays empty for reads.
        if (!(ct.bRequestType & 0x80) && buf)
            out = std::span<const uint8_t>(buf->data, ct.wLength);
        int st = control(setup, out, in);
        if (st < 0)
            return answer(-1, -st);
        if (ct.bRequestType & 0x80) {
            // A short reply is normal: 18 bytes available for a request of 64 copies 18 and
            // returns 18. A longer reply is cut to wLength so the client's buffer is not overrun.
            size_t n = std::min<size_t>(in.size(), ct.wLength);
            if (buf && n)
                std::memcpy(buf->data, in.data(), n);
            return answer(static_cast<long>(n), 0);
        }
        return answer(ct.wLength, 0);
    }
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* ud = resolved(sizeof(usbdevfs_urb));
        if (!ud)
            return answer(-1, EFAULT);
        usbdevfs_urb raw;
        std::memcpy(&raw, ud->data, sizeof raw);
        // Up to 16 MiB is accepted. Ruling out negative lengths here is what makes the later casts
        // to size_t valid.
        if (raw.buffer_length < 0 || raw.buffer_length > (16 << 20))
            return answer(-1, EINVAL);
        auto urb = std::make_shared<Urb>();
        // The URB outlives this ioctl, so it needs its own references to the client data. Urb's
        // destructor drops them.
        urb->data = static_cast<UMockdevIoctlData*>(g_object_ref(ud));
        // The address of the client's structure identifies the URB when DISCARDURB names it later.
        urb->addr = ud->client_addr;
        urb->type = raw.type;
        urb->endpoint = raw.endpoint;
        urb->length = raw.buffer_length;
        if (raw.buffer_length > 0) {
            UMockdevIoctlData* b =
                umockdev_ioctl_data_resolve(ud, offsetof(usbdevfs_urb, buffer), raw.buffer_length, nullptr);
            if (!b)
                return answer(-1, EFAULT);
            urb->buf = static_cast<UMockdevIoctlData*>(g_object_ref(b));
        }
        // Queued before the transfer runs, so an unplug triggered by the transfer finds the URB
        // and completes it.
        c->pending.push_back(urb);

        if (raw.type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB starts with the 8-byte setup packet. Too short a buffer is reported
            // through the URB status, while the submit itself succeeds.
            if (urb->length < 8) {
                urb->status = -EINVAL;
                node->completeUrb(c, urb);
                return answer(0, 0);
            }
            const uint8_t* setup = urb->buf->data;
            uint16_t wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
            size_t avail = static_cast<size_t>(urb->length) - 8;
            // Limits the data stage to what the buffer holds after the setup packet. With length
            // 72 and wLength 255, avail is 64 and so is dataLen.
            size_t dataLen = std::min<size_t>(wLength, avail);
            Bytes in;
            std::span<const uint8_t> out;
            if (!(setup[0] & 0x80))
                out = std::span<const uint8_t>(urb->buf->data + 8, dataLen);
            int st = control(setup, out, in);
            urb->status = st;
            if (st == 0) {
                if (setup[0] & 0x80) {
                    size_t n = std::min(in.size(), dataLen);
                    if (n)
                        std::memcpy(urb->buf->data + 8, in.data(), n);
                    // The actual length counts only the data stage, without the 8 setup bytes.
                    urb->actual = static_cast<int>(n);
                } else {
                    urb->actual = static_cast<int>(dataLen);
                }
            }
            // If control() led to an unplug, the assignments above have overwritten the shutdown
            // result, so it is put back.
            if (node->gone) {
                urb->status = -ESHUTDOWN;
                urb->actual = 0;
            }
            // the URB may already have been completed by an unplug
            if (std::find(c->pending.begin(), c->pending.end(), urb) != c->pending.end())
                node->completeUrb(c, urb);
            return answer(0, 0);
        }
        if (raw.type == USBDEVFS_URB_TYPE_BULK || raw.type == USBDEVFS_URB_TYPE_INTERRUPT) {
            if (raw.endpoint & 0x80) {
                // An IN URB is not completed in this branch. Until an answer completes it, it
                // stays in pending, where a discard or an unplug can end it.
                pumpIn();
            } else {
                int accepted = 0;
                std::span<const uint8_t> bytes;
                if (urb->buf)
                    bytes = std::span<const uint8_t>(urb->buf->data, static_cast<size_t>(urb->length));
                int st = bulkOut(raw.endpoint, bytes, &accepted);
                // An unplug during bulkOut has already completed this URB with ESHUTDOWN.
                // Completing it again would let the client reap it twice.
                if (std::find(c->pending.begin(), c->pending.end(), urb) != c->pending.end()) {
                    urb->status = st;
                    urb->actual = accepted;
                    node->completeUrb(c, urb);
                }
                if (node->gone)  // unplugged by a fault during this transfer
                    node->failPending();
            }
            return answer(0, 0);
        }
        // Other transfer types, such as isochronous, are accepted and then fail through the URB
        // status, so the client learns of it when reaping.
        urb->status = -EINVAL;
        node->completeUrb(c, urb);
        return answer(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
        // The argument here is the URB's address itself, so it is compared as a value and not
        // resolved to memory.
        gulong addr = 0;
        if (arg && arg->data_len >= static_cast<int>(sizeof addr))
            std::memcpy(&addr, arg->data, sizeof addr);
        for (const UrbPtr& u : c->pending) {
            if (u->addr == addr) {
                // u refers to the entry inside pending that completeUrb erases, so a copy must
                // hold the URB. The erase also disturbs the loop, hence the immediate return.
                UrbPtr keepAlive = u;
                // A discarded URB still goes to done, and the client must reap it to see ENOENT.
                u->status = -ENOENT;
                u->actual = 0;
                JsonLine line("discard", name());
                line.num("endpoint", u->endpoint).num("len", u->length);
                transcript().write(line);
                node->completeUrb(c, keepAlive);
                return answer(0, 0);
            }
        }
        // No pending URB of this client has that address, for example because it has already
        // completed. It can then still be waiting to be reaped.
        return answer(-1, EINVAL);
    }
    // Unsupported requests are written to the transcript, so a client that needs one shows up
    // there, and get ENOTTY.
    default: {
        JsonLine line("ioctl_unknown", name());
        line.num("request", static_cast<long long>(request));
        transcript().write(line);
        return answer(-1, ENOTTY);
    }
    }
}

}  // namespace zqemu
