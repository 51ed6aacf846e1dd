#include "app/main.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/BoardLock.h"
#include "app/Config.h"
#include "app/ListDevice.h"
#include "commands/Commands.h"
#include "commands/ImageCommands.h"
#include "commands/PartitionCommands.h"
#include "common/Number.h"
#include "common/Printable.h"
#include "common/ZQLog.h"
#include "scan/Selector.h"
#include "scan/ZQScan.h"
#include "spi/SpiCommands.h"

namespace {

constexpr const char* kVersion = "v1.1\r\n";

// Prints one console line; every line of the tool ends in "\r\n".
void print_line(const char* text)
{
    std::fputs(text, stdout);
    std::fputs("\r\n", stdout);
}

bool directory_opens(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

// The directory of the running executable, or the working directory when the link cannot be read.
// Held in a std::string, so no length of link text or working directory is cut.
std::string executable_directory()
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink(link, buffer.data(), buffer.size());
        if (n < 0)
            break;
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            const auto slash = path.rfind('/');
            if (slash != std::string::npos)
                path.erase(slash);
            return path;
        }
        if (buffer.size() >= 65536)
            break;
        buffer.resize(buffer.size() * 2);
    }
    std::vector<char> cwd(256);
    while (!getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE || cwd.size() >= 65536)
            return std::string();
        cwd.resize(cwd.size() * 2);
    }
    return std::string(cwd.data());
}

// Flushes the console; false when any console line could not be written (a full disk, an I/O
// error): a run whose report was lost does not count as a success.
bool console_written()
{
    const bool flushed = std::fflush(stdout) == 0;
    return flushed && !std::ferror(stdout);
}

// A number that picks where to write or read: an empty word (an unset shell variable) is refused
// instead of reading as 0, which would name the start of the storage.
bool parse_place(const char* text, UINT& value)
{
    return text[0] != '\0' && parse_number(text, value);
}

void print_command_invalid(const char* command)
{
    std::printf("Parameter of [%s] command is invalid,please check help!\r\n", command);
}

// A clock in MHz is set in Hz as a 32-bit value: larger speeds would wrap to another rate.
bool speed_fits_hz(UINT speedMhz)
{
    return static_cast<ULONGLONG>(speedMhz) * 1000000u <= 0xFFFFFFFFull;
}

// RS sends byte addresses of 32 bits: sector numbers from 0x800000 on would wrap.
constexpr UINT kRunSectorLimit = 0x800000;

// The self-test block goes to the 64 KiB data window at 0xFEC04000; a larger one would run over
// the SPI controller's registers and, past 32 bits, wrap to address 0.
constexpr UINT kSatSizeLimitK = 65;

}  // namespace

bool parse_sat_arguments(int nArgs, char** args, UINT& size, UINT& count, UINT& speed)
{
    if (nArgs >= 4) {
        print_command_invalid("SAT");
        return false;
    }
    size = 1;
    count = 10;
    speed = 0xFFFFFFFF;
    if (nArgs >= 1 && !parse_number(args[0], size)) {
        print_line("transfer_size is invalid,please check!");
        return false;
    }
    if (nArgs >= 2 && !parse_number(args[1], count)) {
        print_line("transfer_count is invalid,please check!");
        return false;
    }
    if (nArgs >= 3) {
        if (!parse_number(args[2], speed)) {
            print_line("speed is invalid,please check!");
            return false;
        }
        // Only the full form turns "left out" values into the defaults.
        if (size == 0xFFFFFFFF)
            size = 1;
        if (count == 0xFFFFFFFF)
            count = 10;
    }
    // A block of 0 KiB or a pass count of 0 moves no data: such a run would test nothing and still
    // report the link sound.
    if (size == 0 || size >= kSatSizeLimitK) {
        print_line("transfer_size is invalid,please check!");
        return false;
    }
    if (count == 0) {
        print_line("transfer_count is invalid,please check!");
        return false;
    }
    if (speed != 0xFFFFFFFF && !speed_fits_hz(speed)) {
        print_line("speed is invalid,please check!");
        return false;
    }
    return true;
}

namespace {

bool dispatch_sat(int nArgs, char** args)
{
    UINT size = 0;
    UINT count = 0;
    UINT speed = 0;
    if (!parse_sat_arguments(nArgs, args, size, count, speed))
        return false;
    return spi_autotest(size, count, speed);
}

bool dispatch_sdi(int nArgs, char** args)
{
    if (nArgs < 2) {
        print_command_invalid("SDI");
        return false;
    }
    UINT offset = 0xFFFFFFFF;
    UINT speed = 0xFFFFFFFF;
    if (nArgs >= 3 && !parse_place(args[2], offset)) {
        print_line("offset is invalid,please check!");
        return false;
    }
    if (nArgs >= 4 && (!parse_number(args[3], speed) || (speed != 0xFFFFFFFF && !speed_fits_hz(speed)))) {
        print_line("speed is invalid,please check!");
        return false;
    }
    return spi_download_image(args[1], args[0], offset, speed);
}

bool dispatch_sss(int nArgs, char** args)
{
    if (nArgs >= 2) {
        print_command_invalid("SSS");
        return false;
    }
    UINT speed = 0;
    if (nArgs == 1 && (!parse_number(args[0], speed) || !speed_fits_hz(speed))) {
        print_line("speed is invalid,please check!");
        return false;
    }
    return spi_set_speed(speed);
}

// Picks the first device, or the one the selector names by location id, port path or serial. A
// selector that names several boards is refused before anything reaches any of them.
bool pick_device(CZQScan* pScan, const std::string& strSerial, STRUCT_ZQDEVICE_DESC& dev)
{
    const int count = pScan->Search(ZQUSB_MASKROM | ZQUSB_LOADER | ZQUSB_MSC);
    if (count < 1) {
        print_line("No found any zqusb device,please plug device in!");
        return false;
    }
    if (strSerial.empty()) {
        if (!pScan->GetDevice(dev, 0)) {
            print_line("Getting information of zqusb device failed!");
            return false;
        }
        return true;
    }
    std::vector<STRUCT_ZQDEVICE_DESC> found;
    std::vector<SelectCandidate> candidates;
    for (int pos = 0; pos < count; ++pos) {
        STRUCT_ZQDEVICE_DESC desc {};
        if (!pScan->GetDevice(desc, pos)) {
            print_line("Getting information of zqusb device failed!");
            return false;
        }
        found.push_back(desc);
        candidates.push_back({desc.uiLocationID, usb_port_path(desc.pUsbHandle), desc.szSerial});
    }
    const std::string ambiguity = select_ambiguity(strSerial, candidates);
    if (!ambiguity.empty()) {
        print_line(printable_text(ambiguity).c_str());  // it names the boards' serials
        return false;
    }
    const std::vector<size_t> matches = select_matches(strSerial, candidates);
    if (matches.empty()) {
        print_line("No found specific zqusb device!");
        return false;
    }
    dev = found[matches[0]];
    return true;
}

// Ports of the boards the last scan found, the picked one excepted.
std::vector<std::string> other_board_ports(CZQScan* pScan, const STRUCT_ZQDEVICE_DESC& picked)
{
    std::vector<std::string> ports;
    const std::string pickedPorts = usb_port_path(picked.pUsbHandle);
    const int count = pScan->DEVICE_COUNTS;
    for (int pos = 0; pos < count; ++pos) {
        STRUCT_ZQDEVICE_DESC other {};
        if (!pScan->GetDevice(other, pos))
            continue;
        std::string where = usb_port_path(other.pUsbHandle);
        if (!where.empty() && where != pickedPorts)
            ports.push_back(std::move(where));
    }
    return ports;
}

// The board's bus and port path, which names its lock.
std::string board_place(const STRUCT_ZQDEVICE_DESC& dev)
{
    std::string place = usb_port_path(dev.pUsbHandle);
    if (place.empty() && dev.pUsbHandle != nullptr)
        place = std::to_string(libusb_get_bus_number(static_cast<libusb_device*>(dev.pUsbHandle))) + "-0";
    return place;
}

// Locks the board where it is now; `lock` lets go of what it held only once that succeeded.
bool lock_board(BoardLock& lock, const STRUCT_ZQDEVICE_DESC& dev)
{
    BoardLock next;
    std::string refusal;
    if (!next.take(board_lock_dir(), board_place(dev), refusal)) {
        ZQ_LOG("Error: %s", refusal.c_str());
        print_line(refusal.c_str());
        return false;
    }
    lock = std::move(next);
    return true;
}

bool dispatch_device_command(CZQScan* pScan, const std::string& strCmd, int nArgs, char** args,
                             STRUCT_ZQDEVICE_DESC& dev, bool pickedBySelector, BoardLock& lock)
{
    if (strCmd == "RD") {
        if (nArgs >= 2) {
            print_command_invalid("RD");
            return false;
        }
        UINT subCode = 0;
        if (nArgs == 1 && (!parse_number(args[0], subCode) || subCode > 5)) {
            print_line("Subcode is invalid,please check!");
            return false;
        }
        return reset_device(dev, static_cast<BYTE>(subCode));
    }
    if (strCmd == "TD")
        return test_device(dev);
    if (strCmd == "DB") {
        const std::vector<std::string> otherBoards = other_board_ports(pScan, dev);
        // A board back in loader mode at another place is locked there before the old place is let go.
        const BoardBack follow = [&lock](STRUCT_ZQDEVICE_DESC& back) {
            return board_place(back) == lock.place() || lock_board(lock, back);
        };
        if (nArgs >= 1)
            return download_boot(dev, args[0], otherBoards, pickedBySelector, follow);
        const int pos = find_config_item("loader");
        if (pos < 0) {
            print_line("No found loader item from config!");
            return false;
        }
        return download_boot(dev, g_ConfigItemVec[static_cast<size_t>(pos)].szItemValue, otherBoards,
                             pickedBySelector, follow);
    }
    if (strCmd == "WL") {
        if (nArgs != 2) {
            print_command_invalid("WL");
            return false;
        }
        if (is_partition_name(args[0]))
            return write_lba_by_name(dev, args[0], args[1]);
        UINT begin = 0;
        if (!parse_place(args[0], begin)) {
            print_line("Begin is invalid,please check!");
            return false;
        }
        if (is_sparse_image(args[1]))
            return write_sparse_lba(dev, begin, args[1]);
        return write_lba(dev, begin, args[1]);
    }
    if (strCmd == "RL") {
        if (nArgs == 2 && is_partition_name(args[0]))
            return read_lba_by_name(dev, args[0], args[1]);
        if (nArgs != 3) {
            print_command_invalid("RL");
            return false;
        }
        UINT begin = 0;
        UINT len = 0;
        if (!parse_place(args[0], begin)) {
            print_line("Begin is invalid,please check!");
            return false;
        }
        // Sector numbers have 32 bits: the range must end at sector 0xFFFFFFFF at the latest.
        if (!parse_place(args[1], len) || len == 0 || static_cast<ULONGLONG>(begin) + len > 0x100000000ULL) {
            print_line("Len is invalid,please check!");
            return false;
        }
        return read_lba(dev, begin, len, args[2]);
    }
    if (strCmd == "PT") {
        if (nArgs != 0) {
            print_command_invalid("PT");
            return false;
        }
        return print_partition_table(dev);
    }
    if (strCmd == "VL") {
        if (nArgs != 2) {
            print_command_invalid("VL");
            return false;
        }
        if (is_partition_name(args[0]))
            return verify_lba_by_name(dev, args[0], args[1]);
        UINT begin = 0;
        if (!parse_place(args[0], begin)) {
            print_line("Begin is invalid,please check!");
            return false;
        }
        return verify_lba(dev, begin, args[1]);
    }
    if (strCmd == "WI" || strCmd == "VI") {
        if (nArgs != 2 && nArgs != 3) {
            print_command_invalid(strCmd.c_str());
            return false;
        }
        ImagePlace place;
        if (is_partition_name(args[0]))
            place.name = args[0];
        else if (!parse_place(args[0], place.sector)) {
            print_line("Begin is invalid,please check!");
            return false;
        }
        const char* map = nArgs == 3 ? args[2] : nullptr;
        return strCmd == "WI" ? write_image(dev, place, args[1], map) : verify_image(dev, place, args[1], map);
    }
    if (strCmd == "RS") {
        if (nArgs != 6) {
            print_command_invalid("RS");
            return false;
        }
        UINT uboot = 0;
        UINT trust = 0;
        UINT boot = 0;
        if (!parse_place(args[0], uboot) || uboot >= kRunSectorLimit) {
            print_line("Address of uboot is invalid,please check!");
            return false;
        }
        if (!parse_place(args[1], trust) || trust >= kRunSectorLimit) {
            print_line("Address of trust is invalid,please check!");
            return false;
        }
        if (!parse_place(args[2], boot) || boot >= kRunSectorLimit) {
            print_line("Address of boot is invalid,please check!");
            return false;
        }
        return run_system(dev, uboot, trust, boot, args[3], args[4], args[5]);
    }
    print_line("command is invalid,please press zqflasher -h to check usage!");
    return false;
}

}  // namespace

void usage()
{
    static const char* const kLines[] = {
        "\r\n---------------------Tool Usage ---------------------\r",
        "Help:             H\r",
        "Version:          V\r",
        "------------------SPI Upgrade Command ------------------\r",
        "SPI DownloadBoot:\t\tSDB <Loader>\r",
        "SPI DownloadImage:\t\tSDI <-b|-t|-u> <Image> [Offset] [speed]\r",
        "SPI RunSystem:\t\tSRS \r",
        "SPI AutoTest:\t\tSAT [transfer_size_k] [transfer_count] [speed]\r",
        "------------------USB Upgrade Command ------------------\r",
        "ListDevice:\t\t    LD\r",
        "DownloadBoot:\t\tDB <Loader>\r",
        "TestDevice:\t\tTD\r",
        "WriteLBA:\t\tWL  <BeginSec> <File>\r",
        "RunSystem:\t\tRS <uboot_addr> <trust_addr> <boot_addr> <uboot> <trust> <boot>\r",
        "-------------------------------------------------------\r\n\r",
    };
    for (const char* line : kLines)
        std::puts(line);
}

bool handle_command(int argc, char** argv, CZQScan* pScan)
{
    std::string strSerial;

    if (argc >= 2 && (std::strcmp(argv[1], "-s") == 0 || std::strcmp(argv[1], "-S") == 0)) {
        if (argc < 4) {
            print_line("Parameter is invalid!");
            return false;
        }
        strSerial = argv[2];
        // An empty word (an unset shell variable) would otherwise act on the first board.
        if (strSerial.empty()) {
            print_line("the selector is empty");
            return false;
        }
        spi_select_node(strSerial);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2)
        return false;

    std::string strCmd = argv[1];
    for (char& c : strCmd)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const int nArgs = argc - 2;
    char** args = argv + 2;

    // --help and --version are the long spellings that Linux users try first.
    if (strCmd == "-H" || strCmd == "--HELP") {
        usage();
        return true;
    }
    if (strCmd == "-V" || strCmd == "--VERSION") {
        std::printf("Zqflasher %s", kVersion);
        return true;
    }
    if (strCmd == "LD") {
        const int count = pScan->Search(ZQUSB_MASKROM | ZQUSB_LOADER);
        std::printf("List of zqusb connected(%d)\r\n", count);
        list_device(pScan);
        return count > 0;
    }
    if (strCmd == "SDB") {
        if (nArgs < 1) {
            print_command_invalid("SDB");
            return false;
        }
        return spi_download_boot(args[0]);
    }
    if (strCmd == "SRS") {
        if (nArgs != 0) {
            print_command_invalid("SRS");
            return false;
        }
        return spi_run_system();
    }
    if (strCmd == "SAT")
        return dispatch_sat(nArgs, args);
    if (strCmd == "SDI")
        return dispatch_sdi(nArgs, args);
    if (strCmd == "SSS")
        return dispatch_sss(nArgs, args);

    STRUCT_ZQDEVICE_DESC dev {};
    if (!pick_device(pScan, strSerial, dev))
        return false;
    // Nothing goes to a board another zqflasher process drives; the lock is held until the command
    // has returned.
    BoardLock lock;
    if (!lock_board(lock, dev))
        return false;
    return dispatch_device_command(pScan, strCmd, nArgs, args, dev, !strSerial.empty(), lock);
}

namespace {

int run_tool(int argc, char** argv)
{
    // Console lines reach a pipe or a file as they are printed (station logs, `| tee`), not when
    // the process ends; the bytes are the same.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    const std::string exeDir = executable_directory();

    const ConfigLocation location = locate_config(exeDir, std::getenv("HOME"), true);
    const std::string strProgramDir = location.dataDir;
    const std::string strConfigFile = location.configFile;
    const bool bFoundConfig = location.found;

    std::string strLogDir;
    if (bFoundConfig) {
        parse_config_file(strConfigFile.c_str(), g_ConfigItemVec);
        GetDeviceIDFromConfig();
        g_bReadCheckOff = GetReadCheckFlag();
        GetRc4KeyFromConfig();
        GetXzMemlimitFromConfig();
        strLogDir = GetLogDirFromConfig();
        if (strLogDir.empty())
            strLogDir = strProgramDir + "/log";
    } else {
        print_line("Not found config.ini");
        strLogDir = exeDir + "/log/";
    }
    std::printf("Program Data in %s\r\n", strProgramDir.c_str());

    if (!directory_opens(strLogDir))
        mkdir(strLogDir.c_str(), 0774);

    g_pLogObject = new CZQLog(strLogDir, "log", true);
    // A caller that keeps each run's lines apart (the station) hands the tool a descriptor.
    g_pLogObject->SetLogDescriptor(LogDescriptorFromEnvironment());
    g_pLogObject->Record("Zqflasher %s", kVersion);
    g_pLogObject->Record("Current process in %s", exeDir.c_str());
    if (bFoundConfig)
        g_pLogObject->Record("Using %s", strConfigFile.c_str());
    else
        g_pLogObject->Record("Not found config.ini,in the %s", strConfigFile.c_str());

    // libusb starts its event thread here, and the thread takes the mask of the thread that starts
    // it: with every signal blocked there, SIGINT, SIGTERM and SIGHUP reach the main thread only,
    // where RL's handler removes its pending file.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    const int usbResult = libusb_init(nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (usbResult < 0) {
        g_pLogObject->Record("Error:libusb_init failed,err=%d", usbResult);
        delete g_pLogObject;
        g_pLogObject = nullptr;
        return 255;
    }

    auto* pScan = new CZQScan(30, 20);
    pScan->SetVidPid(g_usMscVid, g_usMscPid);
    pScan->AddZqusbVidPid(g_usDevNewVid, g_usDevNewPid, g_usDevOldVid, g_usDevOldPid);
    pScan->SetLogObject(g_pLogObject);

    if (argc < 2) {
        usage();
        delete pScan;  // destroys the log object it owns
        g_pLogObject = nullptr;
        libusb_exit(nullptr);
        return console_written() ? 0 : 255;
    }

    const bool ok = handle_command(argc, argv, pScan);
    const bool printed = console_written();
    // The scanner (and with it the device list and the log) lives for the whole command;
    // releasing it afterwards prints and logs nothing.
    delete pScan;
    g_pLogObject = nullptr;
    libusb_exit(nullptr);
    return ok && printed ? 0 : 255;
}

}  // namespace

int zq_main(int argc, char** argv)
{
    // Allocations are checked where they are sized from input; should anything still throw, the
    // run fails with status 255 instead of ending in an abort.
    try {
        return run_tool(argc, argv);
    } catch (...) {
        std::fflush(stdout);
        return 255;
    }
}
