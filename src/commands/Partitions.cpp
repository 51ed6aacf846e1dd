/*
 * Turns a partition name into a place on the board by reading the GPT, then hands the transfer to
 * the commands that work by sector number. A named transfer runs in a fixed order:
 * resolve_partition reads the table and picks one entry, the comm object used for that is
 * destroyed, and only then does the transfer start, a write first passing file_fits_partition.
 * Failures are reported where they are found, so the callers here just return false. The listing
 * uses the same table loader.
 */
#include <endian.h>

#include <cstdio>
#include <memory>
#include <string>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/PartitionCommands.h"
#include "common/InputFile.h"
#include "common/ZQLog.h"
#include "stream/SparseImage.h"

namespace {

// Tag of the log lines about the table, whichever command asked for it.
constexpr const char* kReader = "read_gpt";
// The first sector number that no longer fits 32 bits.
constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;

unsigned long long ull(ULONGLONG v)
{
    return static_cast<unsigned long long>(v);
}

}  // namespace

// Only the first character decides: "boot1" is a name, "1boot" counts as a sector number. word
// must not be null.
bool is_partition_name(const char* word)
{
    const char c = word[0];
    return c != '\0' && !(c >= '0' && c <= '9') && c != '+' && c != '-';
}

bool load_partition_table(CZQComm& comm, GptTable& table)
{
    // A failed read is logged here and shown once the reader has decided: a backup that cannot be
    // read is a fault of the table (one line that says where it pointed), any other a read failure.
    ULONGLONG done = 0;
    // done adds up over all reads of the table, so a failure logs the bytes that arrived before
    // it: after reads of 1 and 32 sectors that is 16896.
    const GptSectorReader read = [&comm, &done](DWORD lba, DWORD count, BYTE* buffer) {
        const int ret = comm.ZQU_ReadLBA(lba, count, buffer, 0);
        if (ret != ERR_SUCCESS) {
            ZQ_LOG("ERROR:%s-->ZQU_ReadLBA failed,Read(%lld),RetCode(%d)", kReader, static_cast<long long>(done), ret);
            return false;
        }
        done += static_cast<ULONGLONG>(count) * 512;
        return true;
    };
    std::string reason;
    const GptStatus status = ReadGpt(read, table, reason);
    // The lambda has already logged the return code, so only the console line is left to print.
    if (status == GptStatus::ReadFailed) {
        std::puts("Read LBA failed!\r");
        return false;
    }
    if (status == GptStatus::Invalid) {
        ZQ_LOG("ERROR:%s-->%s", kReader, reason.c_str());
        std::printf("Partition table is invalid, %s\r\n", reason.c_str());
        return false;
    }
    if (!table.protectiveMbr)
        ZQ_LOG("%s-->no protective MBR at sector 0", kReader);
    if (table.usedBackup)
        ZQ_LOG("%s-->backup GPT used: %s", kReader, table.primaryFault.c_str());
    return true;
}

bool resolve_partition(CZQComm& comm, const char* szName, GptPartition& partition)
{
    GptTable table;
    if (!load_partition_table(comm, table))
        return false;
    const std::string shown = EscapeGptName(szName);
    int matches = 0;
    // A null result has two causes, told apart by matches: 0 is an unknown name, anything else an
    // ambiguous one.
    const GptPartition* found = FindGptPartition(table, szName, matches);
    if (found == nullptr) {
        if (matches == 0) {
            ZQ_LOG("ERROR:%s-->no partition named %s", kReader, shown.c_str());
            std::printf("No partition named %s\r\n", shown.c_str());
        } else {
            ZQ_LOG("ERROR:%s-->%d partitions named %s", kReader, matches, shown.c_str());
            std::printf("Partition name %s is ambiguous, %d entries match\r\n", shown.c_str(), matches);
        }
        return false;
    }
    // The last sector is tested because the transfers take UINT sector numbers: 0xFFFFFFFF passes,
    // 0x100000000 is refused.
    if (found->last >= kSectorCount32) {
        ZQ_LOG("ERROR:%s-->partition %s ends at sector %llu", kReader, shown.c_str(), ull(found->last));
        std::printf("Partition %s ends at sector %llu, past the 32-bit sector numbers\r\n", shown.c_str(),
                    ull(found->last));
        return false;
    }
    partition = *found;
    return true;
}

bool file_fits_partition(const char* szFile, const char* szName, const GptPartition& partition)
{
    InputFile file(szFile);
    if (!file)
        return true;
    ULONGLONG bytes = static_cast<ULONGLONG>(file.size());
    bool sparse = false;
    sparse_header_t header;
    // A file shorter than the header counts as raw and keeps its own size. The header is
    // little-endian, and one factor is widened before multiplying: 4096 x 2097152 is 8 GiB, which
    // 32 bits would cut to 0.
    if (std::fread(&header, 1, sizeof(header), file.get()) == sizeof(header) &&
        le32toh(header.magic) == SPARSE_HEADER_MAGIC) {
        sparse = true;
        bytes = static_cast<ULONGLONG>(le32toh(header.blk_sz)) * le32toh(header.total_blks);
    }
    // An exact fit passes: 2048 sectors hold 1048576 bytes, and a file one byte longer is refused.
    const ULONGLONG capacity = partition.sectors() * 512;
    if (bytes <= capacity)
        return true;
    const std::string shown = EscapeGptName(szName);
    ZQ_LOG("ERROR:%s-->%s of %llu bytes does not fit partition %s of %llu bytes", kReader,
           sparse ? "sparse image" : "file", ull(bytes), shown.c_str(), ull(capacity));
    if (sparse)
        std::printf("Sparse image expands to %llu bytes, partition %s has %llu bytes\r\n", ull(bytes), shown.c_str(),
                    ull(capacity));
    else
        std::printf("File has %llu bytes, partition %s has %llu bytes\r\n", ull(bytes), shown.c_str(), ull(capacity));
    return false;
}

bool print_partition_table(STRUCT_ZQDEVICE_DESC& dev)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Read LBA quit, creating comm object failed!\r");
    if (!comm)
        return false;
    GptTable table;
    if (!load_partition_table(*comm, table))
        return false;
    // Rows start only once the whole table has loaded, so a failed read leaves no partial listing.
    for (const GptPartition& p : table.partitions)
        std::printf("%u\t%llu\t%llu\t%s\t%s\t%s\r\n", p.index, ull(p.first), ull(p.sectors()),
                    FormatGptSize(p.sectors()).c_str(), FormatGuid(p.type).c_str(), EscapeGptName(p.name).c_str());
    return true;
}

bool write_lba_by_name(STRUCT_ZQDEVICE_DESC& dev, char* szName, char* szFile)
{
    GptPartition partition;
    {
        // The inner scope ends this comm object before the write begins; partition outlives it
        // because resolve_partition copies the entry out.
        std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Write LBA quit, creating comm object failed!\r");
        if (!comm || !resolve_partition(*comm, szName, partition))
            return false;
    }
    if (!file_fits_partition(szFile, szName, partition))
        return false;
    const auto first = static_cast<UINT>(partition.first);
    if (is_sparse_image(szFile))
        return write_sparse_lba(dev, first, szFile);
    return write_lba(dev, first, szFile);
}

bool read_lba_by_name(STRUCT_ZQDEVICE_DESC& dev, char* szName, char* szFile)
{
    GptPartition partition;
    {
        std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Read LBA quit, creating comm object failed!\r");
        if (!comm || !resolve_partition(*comm, szName, partition))
            return false;
    }
    // No fit check is needed here, as the length comes from the table itself. read_lba starts a
    // comm object of its own, after the one above is gone.
    return read_lba(dev, static_cast<UINT>(partition.first), static_cast<UINT>(partition.sectors()), szFile);
}
