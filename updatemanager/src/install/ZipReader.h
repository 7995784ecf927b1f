#pragma once

#include "Result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;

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

    // One extracting thread's buffers and inflater, kept from entry to entry: thousands of small
    // entries then cost no allocation and no inflater set-up each.
    class Scratch
    {
    public:
        Scratch();
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;

    private:
        friend class ZipReader;
        std::unique_ptr<char[]> m_input;
        std::unique_ptr<char[]> m_output;
        std::unique_ptr<z_stream_s> m_inflater;
        bool m_inflaterReady = false;
    };

    // Bytes read and written at a time: large enough that system calls cost little beside the
    // copying, small enough to stay in the processor's cache between inflate, CRC and write.
    static constexpr std::size_t kBlock = 256 * 1024;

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
    // Safe to call from several threads at once, each with its own scratch.
    Result Extract(const Entry& entry, const Sink& sink) const;
    Result Extract(const Entry& entry, const Sink& sink, Scratch& scratch) const;

    // Hands on bytes [from, from + length) of a stored entry, and their CRC in crc, so that one
    // large entry can be extracted by several threads; PiecesMatch then checks the whole.
    Result ExtractStoredPiece(const Entry& entry, std::uint64_t from, std::uint64_t length, const Sink& sink,
                              Scratch& scratch, std::uint32_t& crc) const;
    // Whether the pieces' CRCs, in order and each of pieceSize bytes but the last, make the
    // entry's checksum; fails with the reason otherwise.
    static Result PiecesMatch(const Entry& entry, const std::vector<std::uint32_t>& crcs, std::uint64_t pieceSize);

private:
    Result ReadCentralDirectory();
    Result LocateData(const Entry& entry, std::uint64_t& dataOffset) const;
    Result CopyStored(const Entry& entry, std::uint64_t offset, std::uint64_t length, const Sink& sink,
                      Scratch& scratch, std::uint32_t& crc) const;

    int m_fd = -1;
    std::string m_path;
    std::uint64_t m_archiveSize = 0;
    std::uint64_t m_centralDirectoryOffset = 0;
    std::vector<Entry> m_entries;
};

} // namespace Velmora::UpdateManager
