#pragma once

#include "Result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmora::UpdateManager
{

// Reads a zip archive through its central directory: what each entry is (name, kind, Unix
// mode, sizes, checksum) and its bytes, inflated and checked. Only what releases use is
// accepted: stored and deflated entries, zip64, one disk, no encryption. The central directory
// decides; each entry's local header must agree with it on name and method, and its data must
// lie between the local header and the central directory.
class ZipReader
{
public:
    enum class Kind
    {
        File,
        Folder,
        Link,
    };

    struct Entry
    {
        // As the archive writes it, '\' taken for '/'.
        std::string name;
        Kind kind = Kind::File;
        // Permission bits (0777 at most) recorded by a Unix zip tool; unset for other hosts.
        bool hasMode = false;
        mode_t mode = 0;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint64_t localHeaderOffset = 0;
    };

    // Receives an entry's bytes in order; a failure stops the extraction with its reason.
    using Sink = std::function<Result(const char* data, std::size_t size)>;

    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the archive and reads its central directory. The file stays open, so what was read
    // here is what Extract reads even if the path is replaced meanwhile.
    Result Open(const std::string& path);

    const std::vector<Entry>& Entries() const { return m_entries; }
    std::uint64_t ArchiveSize() const { return m_archiveSize; }

    // Hands the entry's bytes to sink; fails when they are not the size and checksum that the
    // central directory gives, or the entry's local header disagrees with it.
    Result Extract(const Entry& entry, const Sink& sink) const;

private:
    Result ReadCentralDirectory();
    Result LocateData(const Entry& entry, std::uint64_t& dataOffset) const;

    int m_fd = -1;
    std::string m_path;
    std::uint64_t m_archiveSize = 0;
    std::uint64_t m_centralDirectoryOffset = 0;
    std::vector<Entry> m_entries;
};

} // namespace Velmora::UpdateManager
