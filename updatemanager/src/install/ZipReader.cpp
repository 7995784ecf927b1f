// Written against zlib rather than with POCO's decompressor: POCO keeps neither the Unix modes
// nor the kind (link, folder) an entry's central record gives, its archive maps fold entries of
// one name into one, and it writes the files itself, so none of the unpack's rules about modes,
// links and duplicates could be kept with it.
#include "install/ZipReader.h"

#include "FileUtilities.h"
#include "install/InstallFailure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace Velmora::UpdateManager
{

namespace
{

// Record signatures as little-endian numbers: 0x04034b50 stands in the file as the bytes 50 4b 03
// 04.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// Sizes of the fixed parts. Names, extra fields and comments follow them with lengths given inside
// the record.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// The end record sits within its own size plus the longest comment from the end.
constexpr std::size_t kEndSearch = kEndSize + 0xffff;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// Host number in the high byte of "version made by" that says the external attributes carry a Unix
// mode.
constexpr std::uint8_t kUnixHost = 3;
constexpr std::uint32_t kDosFolderAttribute = 0x10;

// Little-endian fields of a record read into memory; reading past its end marks it bad
// instead of reading on.
class Fields
{
public:
    // Borrows the bytes: the buffer must outlive this object.
    Fields(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}

    // Puts the last byte on top, so 50 4b gives 0x4b50. Takes at most 8 bytes, the width of the
    // result. A read past the end gives 0 and moves to the end, so later reads fail as well and a
    // caller can read a whole record before checking Bad once.
    std::uint64_t Take(std::size_t bytes)
    {
        if (m_at + bytes > m_size)
        {
            m_bad = true;
            m_at = m_size;
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = bytes; i-- > 0;)
            value = value << 8 | m_data[m_at + i];
        m_at += bytes;
        return value;
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
    std::uint64_t U64() { return Take(8); }
    // Copies the bytes as they are, NULs included, under the same rule for the end as Take.
    std::string Text(std::size_t bytes)
    {
        if (m_at + bytes > m_size)
        {
            m_bad = true;
            m_at = m_size;
            return std::string();
        }
        std::string text(reinterpret_cast<const char*>(m_data + m_at), bytes);
        m_at += bytes;
        return text;
    }
    // Goes through Text to get its bounds check, so skipping too far marks the record bad too.
    void Skip(std::size_t bytes) { Text(bytes); }
    std::size_t At() const { return m_at; }
    bool Bad() const { return m_bad; }

private:
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    // Never cleared once set.
    bool m_bad = false;
};

// The zip64 extra field holds, in this order, exactly the fields whose 32-bit value is the
// all-ones placeholder.
bool ReadZip64Extra(const std::string& extra, std::uint64_t& size, std::uint64_t& compressedSize, std::uint64_t& offset)
{
    Fields fields(reinterpret_cast<const unsigned char*>(extra.data()), extra.size());
    // Each extra field starts with a tag and a length of two bytes each; fewer than four bytes
    // left cannot start another.
    while (fields.At() + 4 <= extra.size())
    {
        const std::uint16_t tag = fields.U16();
        const std::uint16_t length = fields.U16();
        // A foreign field is stepped over. If its length runs past the end, the skip lands on the
        // end and the loop stops.
        if (tag != kZip64ExtraTag)
        {
            fields.Skip(length);
            continue;
        }
        // A reader limited to this one field: when it is too short for the values it owes, Bad
        // reports that instead of bytes of the next field being taken for a size.
        Fields zip64(reinterpret_cast<const unsigned char*>(extra.data()) + fields.At(),
                     std::min<std::size_t>(length, extra.size() - fields.At()));
        // The order of these three checks is the order of the values in the field. If just the
        // offset is a placeholder, the first 8 bytes are the offset, not the size.
        if (size == 0xffffffffu)
            size = zip64.U64();
        if (compressedSize == 0xffffffffu)
            compressedSize = zip64.U64();
        if (offset == 0xffffffffu)
            offset = zip64.U64();
        return !zip64.Bad();
    }
    // Without a zip64 field the 32-bit values must stand for themselves, so a placeholder left
    // here means the real value is missing.
    return size != 0xffffffffu && compressedSize != 0xffffffffu && offset != 0xffffffffu;
}

// Derives an entry's kind from its attributes and name. The upper 16 bits of external are the Unix
// mode: 0x81ed0000 gives 0100755, a regular file with permissions 0755. mode is written only when
// hasMode comes back true, so the caller must check that first.
ZipReader::Kind KindOf(const std::string& name, std::uint8_t host, std::uint32_t external, mode_t& mode, bool& hasMode,
                       bool& unsupported)
{
    unsupported = false;
    hasMode = false;
    const bool slash = !name.empty() && name.back() == '/';
    const mode_t unixMode = static_cast<mode_t>(external >> 16);
    if (host == kUnixHost && unixMode != 0)
    {
        hasMode = true;
        // Never setuid, setgid or sticky from a download.
        mode = unixMode & 0777;
        switch (unixMode & S_IFMT)
        {
        case S_IFLNK:
            return ZipReader::Kind::Link;
        case S_IFDIR:
            return ZipReader::Kind::Folder;
        // A regular file, or a mode without a type: here a trailing slash in the name still makes
        // it a folder.
        case S_IFREG:
        case 0:
            return slash ? ZipReader::Kind::Folder : ZipReader::Kind::File;
        // Devices, pipes and sockets. The kind returned is a filler; ReadCentralDirectory rejects
        // the archive on the flag.
        default:
            unsupported = true;
            return ZipReader::Kind::File;
        }
    }
    // No Unix mode to go by, so the name or the DOS attribute decides. Links cannot be told this
    // way.
    return slash || (external & kDosFolderAttribute) != 0 ? ZipReader::Kind::Folder : ZipReader::Kind::File;
}

} // namespace

ZipReader::~ZipReader()
{
    // The descriptor is held from Open until here, also after an Open that failed later on.
    if (m_fd >= 0)
        ::close(m_fd);
}

// Call once per reader, before the entries are used: m_fd and the entry list belong to one
// archive, and a second call would replace the descriptor the destructor closes.
Result ZipReader::Open(const std::string& path)
{
    m_path = path;
    // Closed on exec, so programs started meanwhile do not inherit the archive.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return InstallFailure("Cannot open \"", path, "\"");
    struct stat info
    {
    };
    // Asks the open descriptor, not the path, so the file checked is the one read later even if
    // the path is replaced. The size taken below is only meaningful for a regular file.
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
        return InstallFailure("Cannot read \"", path, "\": not a regular file");
    m_archiveSize = static_cast<std::uint64_t>(info.st_size);
    return ReadCentralDirectory();
}

// Finds the end record, takes the directory's place from it or from its zip64 counterpart, then
// reads the records into m_entries. One entry that is damaged or not supported fails the whole
// archive, before anything is extracted.
Result ZipReader::ReadCentralDirectory()
{
    const auto notAZip = [this] { return InstallFailure("\"", m_path, "\" is not a zip archive"); };
    if (m_archiveSize < kEndSize)
        return notAZip();
    // At most 65557 bytes are read: for an archive of 1000000 bytes the tail starts at offset
    // 934443.
    const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(m_archiveSize, kEndSearch));
    const std::uint64_t tailOffset = m_archiveSize - tailSize;
    std::string tail(tailSize, '\0');
    if (!ReadAllAt(m_fd, static_cast<off_t>(tailOffset), tail.data(), tail.size()))
        return InstallFailure("Cannot read \"", m_path, "\"");
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());

    // The last end record whose comment reaches exactly to the end of the file.
    std::size_t end = std::string::npos;
    // Walks back from the last place a whole end record fits down to 0. The decrement in the
    // condition keeps the unsigned index from wrapping.
    for (std::size_t at = tailSize - kEndSize + 1; at-- > 0;)
    {
        Fields probe(bytes + at, tailSize - at);
        if (probe.U32() != kEndSignature)
            continue;
        // Leaves the reader at the comment length, 20 bytes into the record.
        probe.Skip(16);
        // Signature bytes may also turn up inside the comment; a match there is passed over unless
        // its own length happens to fit.
        if (at + kEndSize + probe.U16() == tailSize)
        {
            end = at;
            break;
        }
    }
    if (end == std::string::npos)
        return notAZip();

    Fields record(bytes + end, kEndSize);
    record.U32();
    const std::uint16_t disk = record.U16();
    const std::uint16_t centralDisk = record.U16();
    std::uint64_t onDisk = record.U16();
    std::uint64_t count = record.U16();
    std::uint64_t centralSize = record.U32();
    std::uint64_t centralOffset = record.U32();
    const std::uint64_t endOffset = tailOffset + end;
    // The directory has to end at or before this point; with zip64 it moves to the zip64 end
    // record, which comes earlier.
    std::uint64_t centralLimit = endOffset;

    // One placeholder is enough to switch to the zip64 record, and then all four values come from
    // there.
    if (count == 0xffff || centralSize == 0xffffffffu || centralOffset == 0xffffffffu)
    {
        if (endOffset < kZip64LocatorSize)
            return InstallFailure("\"", m_path, "\": its zip64 end record is missing");
        unsigned char locatorBytes[kZip64LocatorSize];
        // The locator has no pointer to it: it lies directly before the end record.
        const std::uint64_t locatorOffset = endOffset - kZip64LocatorSize;
        if (!ReadAllAt(m_fd, static_cast<off_t>(locatorOffset), reinterpret_cast<char*>(locatorBytes),
                       sizeof locatorBytes))
            return InstallFailure("Cannot read \"", m_path, "\"");
        Fields locator(locatorBytes, sizeof locatorBytes);
        if (locator.U32() != kZip64LocatorSignature)
            return InstallFailure("\"", m_path, "\": its zip64 end record is missing");
        locator.U32();
        const std::uint64_t zip64Offset = locator.U64();
        unsigned char zip64Bytes[kZip64EndSize];
        // Requires the whole record to fit before the locator. The first comparison keeps the
        // subtraction after it from wrapping.
        if (zip64Offset > locatorOffset || locatorOffset - zip64Offset < kZip64EndSize ||
            !ReadAllAt(m_fd, static_cast<off_t>(zip64Offset), reinterpret_cast<char*>(zip64Bytes), sizeof zip64Bytes))
            return InstallFailure("\"", m_path, "\": its zip64 end record lies outside the archive");
        Fields zip64(zip64Bytes, sizeof zip64Bytes);
        if (zip64.U32() != kZip64EndSignature)
            return InstallFailure("\"", m_path, "\": its zip64 end record is missing");
        // Passes over the record's own size, its two versions and its two disk numbers.
        zip64.Skip(8 + 4 + 4 + 4);
        onDisk = zip64.U64();
        count = zip64.U64();
        centralSize = zip64.U64();
        centralOffset = zip64.U64();
        centralLimit = zip64Offset;
    }
    if (disk != 0 || centralDisk != 0 || onDisk != count)
        return InstallFailure("\"", m_path, "\" spans several disks, which is not supported");
    if (count == 0)
        return InstallFailure("The archive holds no entries");
    // Compared by subtraction, because the sum of two 64-bit values from the file could wrap and
    // pass.
    if (centralOffset > centralLimit || centralSize > centralLimit - centralOffset)
        return InstallFailure("\"", m_path, "\": its central directory lies outside the archive");
    // Every record takes at least its fixed part: the count cannot claim more than the bytes hold.
    if (count > centralSize / kCentralHeaderSize)
        return InstallFailure("\"", m_path, "\" claims ", count, " entries in a central directory of ", centralSize,
                              " bytes");

    // The size was checked against the file above, so a false one cannot ask for more memory than
    // the archive has bytes.
    std::string central(static_cast<std::size_t>(centralSize), '\0');
    if (!ReadAllAt(m_fd, static_cast<off_t>(centralOffset), central.data(), central.size()))
        return InstallFailure("Cannot read the central directory of \"", m_path, "\"");
    // LocateData uses this as the limit that local headers and data must stay below.
    m_centralDirectoryOffset = centralOffset;
    m_entries.clear();
    m_entries.reserve(static_cast<std::size_t>(count));
    // One reader runs through all records back to back, so a wrong length in one shows up as a bad
    // signature in the next.
    Fields fields(reinterpret_cast<const unsigned char*>(central.data()), central.size());
    for (std::uint64_t index = 0; index < count; ++index)
    {
        if (fields.U32() != kCentralHeaderSignature)
            return InstallFailure("\"", m_path, "\": entry ", index, " of its central directory is damaged");
        // The high byte names the host: 0x031e gives 3, Unix.
        const std::uint8_t host = static_cast<std::uint8_t>(fields.U16() >> 8);
        fields.U16();
        const std::uint16_t flags = fields.U16();
        Entry entry;
        entry.method = fields.U16();
        fields.U32();
        entry.crc = fields.U32();
        // Sizes and offset are 32 bits wide here and may be placeholders until ReadZip64Extra has
        // run.
        entry.compressedSize = fields.U32();
        entry.size = fields.U32();
        const std::uint16_t nameLength = fields.U16();
        const std::uint16_t extraLength = fields.U16();
        const std::uint16_t commentLength = fields.U16();
        // The starting disk and the internal attributes are not used.
        fields.U16();
        fields.U16();
        const std::uint32_t external = fields.U32();
        entry.localHeaderOffset = fields.U32();
        entry.name = fields.Text(nameLength);
        const std::string extra = fields.Text(extraLength);
        fields.Skip(commentLength);
        // Covers each read since the signature, as a bad reader stays bad.
        if (fields.Bad())
            return InstallFailure("\"", m_path, "\": entry ", index, " of its central directory is damaged");
        if (!ReadZip64Extra(extra, entry.size, entry.compressedSize, entry.localHeaderOffset))
            return InstallFailure("\"", m_path, "\": entry \"", entry.name, "\" lacks its zip64 sizes");
        // A path handed to the system as a C string ends at the first NUL, so the file written
        // would have another name than the one checked.
        if (entry.name.find('\0') != std::string::npos)
            return InstallFailure("\"", m_path, "\": an entry name holds a NUL byte");
        // Done before KindOf, so that a trailing backslash marks a folder too. LocateData does the
        // same to the local name before comparing.
        std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
        if ((flags & kEncryptedFlag) != 0)
            return InstallFailure("Archive entry \"", entry.name, "\" is encrypted, which is not supported");
        if (entry.method != kStored && entry.method != kDeflated)
            return InstallFailure("Archive entry \"", entry.name, "\" uses compression method ", entry.method,
                                  ", which is not supported");
        bool unsupported = false;
        entry.kind = KindOf(entry.name, host, external, entry.mode, entry.hasMode, unsupported);
        if (unsupported)
            return InstallFailure("Archive entry \"", entry.name, "\" is neither a file, a folder nor a link");
        // Kept in directory order, with entries of the same name side by side, so that the caller
        // can see duplicates.
        m_entries.push_back(std::move(entry));
    }
    return Result::Success();
}

// make_unique zeroes the stream, which gives zlib its default allocators. Inflating is set up at
// the first deflated entry, so stored ones do not pay for it.
ZipReader::Scratch::Scratch() : m_inflater(std::make_unique<z_stream>())
{
}

ZipReader::Scratch::~Scratch()
{
    // inflateEnd is due only after a successful inflateInit2.
    if (m_inflaterReady)
        inflateEnd(m_inflater.get());
}

// Finds where an entry's bytes start. The central record does not tell, since the local header has
// a name and an extra field with lengths of their own. Also checks that both records agree on name
// and method.
Result ZipReader::LocateData(const Entry& entry, std::uint64_t& dataOffset) const
{
    // The header and the name it should hold, in one read; a name of another length differs.
    const std::size_t span = kLocalHeaderSize + entry.name.size();
    // Name lengths are 16 bits wide in the directory, so the longest possible span fits.
    char header[kLocalHeaderSize + 0xffff];
    // The read stops at the central directory even when the span would reach into it; the name
    // check further down deals with that case.
    if (entry.localHeaderOffset > m_centralDirectoryOffset ||
        m_centralDirectoryOffset - entry.localHeaderOffset < kLocalHeaderSize ||
        !ReadAllAt(m_fd, static_cast<off_t>(entry.localHeaderOffset), header,
                   static_cast<std::size_t>(
                       std::min<std::uint64_t>(span, m_centralDirectoryOffset - entry.localHeaderOffset))))
        return InstallFailure("Archive entry \"", entry.name, "\": its local header lies outside the archive");
    Fields fields(reinterpret_cast<const unsigned char*>(header), kLocalHeaderSize);
    if (fields.U32() != kLocalHeaderSignature)
        return InstallFailure("Archive entry \"", entry.name, "\": its local header is damaged");
    fields.Skip(4);
    const std::uint16_t method = fields.U16();
    // Passes over time, date, CRC and sizes. An archive written as a stream may leave the last
    // three zero here, so the central values are used instead.
    fields.Skip(16);
    const std::uint16_t nameLength = fields.U16();
    const std::uint16_t extraLength = fields.U16();
    const std::uint64_t nameOffset = entry.localHeaderOffset + kLocalHeaderSize;
    // The read was cut short, so the end of the name in the buffer was never filled and must not
    // be compared.
    if (nameLength == entry.name.size() && m_centralDirectoryOffset - entry.localHeaderOffset < span)
        return InstallFailure("Archive entry \"", entry.name, "\": its local header lies outside the archive");
    // With another length the buffer may not hold the whole name; it is left empty and the
    // mismatch is reported below.
    std::string name(header + kLocalHeaderSize, nameLength == entry.name.size() ? nameLength : 0);
    std::replace(name.begin(), name.end(), '\\', '/');
    // An extractor that goes by the local headers would write another file than the one checked.
    if (nameLength != entry.name.size() || name != entry.name || method != entry.method)
        return InstallFailure("Archive entry \"", entry.name, "\" is named or packed differently in its local header");
    // Uses the local extra length, which may differ from the central one. A header at 1000 with a
    // name of 10 and an extra field of 4 bytes puts the data at 1044.
    dataOffset = nameOffset + nameLength + extraLength;
    if (dataOffset > m_centralDirectoryOffset || entry.compressedSize > m_centralDirectoryOffset - dataOffset)
        return InstallFailure("Archive entry \"", entry.name, "\": its data lies outside the archive");
    return Result::Success();
}

// Copies raw bytes to the sink block by block and returns their CRC for the caller to judge. crc
// is set only on success; a length of 0 gives CRC 0 and never calls the sink.
Result ZipReader::CopyStored(const Entry& entry, std::uint64_t offset, std::uint64_t length, const Sink& sink,
                             Scratch& scratch, std::uint32_t& crc) const
{
    // Allocated on first use and kept in the scratch for the next entry.
    if (!scratch.m_input)
        scratch.m_input.reset(new char[kBlock]);
    uLong sum = crc32(0L, Z_NULL, 0);
    while (length > 0)
    {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBlock));
        if (!ReadAllAt(m_fd, static_cast<off_t>(offset), scratch.m_input.get(), chunk))
            return InstallFailure("Cannot read archive entry \"", entry.name, "\"");
        offset += chunk;
        length -= chunk;
        sum = crc32(sum, reinterpret_cast<const Bytef*>(scratch.m_input.get()), static_cast<uInt>(chunk));
        // An error from the sink ends the copy and is passed on unchanged.
        if (Result sent = sink(scratch.m_input.get(), chunk); !sent)
            return sent;
    }
    crc = static_cast<std::uint32_t>(sum);
    return Result::Success();
}

// Copies one range of a stored entry, so that a large one can be handled in pieces. The CRC covers
// the piece alone and is compared with nothing here; PiecesMatch checks the pieces together.
Result ZipReader::ExtractStoredPiece(const Entry& entry, std::uint64_t from, std::uint64_t length, const Sink& sink,
                                     Scratch& scratch, std::uint32_t& crc) const
{
    std::uint64_t offset = 0;
    if (Result located = LocateData(entry, offset); !located)
        return located;
    // Only in stored data does an offset in the file match an offset in the content, so a deflated
    // entry is turned away too.
    if (entry.method != kStored || entry.compressedSize != entry.size)
        return InstallFailure("Archive entry \"", entry.name, "\" is stored with two different sizes");
    // Written so that from + length cannot wrap: with 100 bytes, from 90 and length 20, 20 exceeds
    // the 10 left and is refused.
    if (from > entry.size || length > entry.size - from)
        return InstallFailure("Archive entry \"", entry.name, "\" holds no bytes from ", from, " to ", from + length);
    return CopyStored(entry, offset + from, length, sink, scratch, crc);
}

// Joins the CRCs of the pieces into that of the whole entry without reading the data again. The
// CRCs must be in the order of the content, each over pieceSize bytes except for a shorter last
// one: 250 bytes in pieces of 100 count as 100, 100 and 50.
Result ZipReader::PiecesMatch(const Entry& entry, const std::vector<std::uint32_t>& crcs, std::uint64_t pieceSize)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t left = entry.size;
    for (const std::uint32_t piece : crcs)
    {
        const std::uint64_t size = std::min(left, pieceSize);
        // Joining needs the length of the piece being appended, so a piece cut at another size
        // gives a wrong sum.
        crc = crc32_combine64(crc, piece, static_cast<z_off64_t>(size));
        left -= size;
    }
    // Too few CRCs were passed to cover the entry.
    if (left != 0)
        return InstallFailure("Archive entry \"", entry.name, "\" holds ", entry.size - left, " bytes, not ",
                              entry.size);
    if (crc != entry.crc)
        return InstallFailure("Archive entry \"", entry.name, "\": CRC mismatch");
    return Result::Success();
}

// For a single entry; pass a scratch to the other overload to reuse buffers and inflater over
// several.
Result ZipReader::Extract(const Entry& entry, const Sink& sink) const
{
    Scratch scratch;
    return Extract(entry, sink, scratch);
}

// Sends the whole content to the sink and checks size and CRC at the end. The sink has received
// bytes by then, so on failure the caller must discard what it wrote.
Result ZipReader::Extract(const Entry& entry, const Sink& sink, Scratch& scratch) const
{
    std::uint64_t offset = 0;
    if (Result located = LocateData(entry, offset); !located)
        return located;
    if (entry.method == kStored)
    {
        // Stored data is not packed, so both sizes must be equal; CopyStored goes by the unpacked
        // one.
        if (entry.compressedSize != entry.size)
            return InstallFailure("Archive entry \"", entry.name, "\" is stored with two different sizes");
        std::uint32_t crc = 0;
        if (Result copied = CopyStored(entry, offset, entry.size, sink, scratch, crc); !copied)
            return copied;
        if (crc != entry.crc)
            return InstallFailure("Archive entry \"", entry.name, "\": CRC mismatch");
        return Result::Success();
    }

    if (!scratch.m_input)
        scratch.m_input.reset(new char[kBlock]);
    if (!scratch.m_output)
        scratch.m_output.reset(new char[kBlock]);
    z_stream& inflater = *scratch.m_inflater;
    if (!scratch.m_inflaterReady)
    {
        // Negative window bits select raw deflate data, as zip entries have no zlib header or
        // trailer.
        if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK)
            return InstallFailure("Cannot start inflating \"", entry.name, "\"");
        // Set only after success, as the destructor goes by it.
        scratch.m_inflaterReady = true;
    }
    else if (inflateReset(&inflater) != Z_OK)
        return InstallFailure("Cannot start inflating \"", entry.name, "\"");
    // A reset keeps what the last entry left unread.
    inflater.next_in = Z_NULL;
    inflater.avail_in = 0;
    char* const input = scratch.m_input.get();
    char* const output = scratch.m_output.get();

    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t written = 0;
    // Hands on what came out, never more than the central directory promised.
    auto emit = [&](const char* data, std::size_t size) -> Result {
        // written never exceeds entry.size, so the subtraction cannot wrap. Checked before the
        // sink is called, so a stream that unpacks to more than promised is stopped before the
        // excess is written.
        if (size > entry.size - written)
            return InstallFailure("Archive entry \"", entry.name, "\" holds more than its ", entry.size, " bytes");
        written += size;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        return sink(data, size);
    };

    std::uint64_t left = entry.compressedSize;
    bool streamEnded = false;
    while (left > 0)
    {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        if (!ReadAllAt(m_fd, static_cast<off_t>(offset), input, chunk))
            return InstallFailure("Cannot read archive entry \"", entry.name, "\"");
        offset += chunk;
        left -= chunk;
        inflater.next_in = reinterpret_cast<Bytef*>(input);
        inflater.avail_in = static_cast<uInt>(chunk);
        // One block of input can unpack to many blocks of output, so the output buffer is emptied
        // and offered again until the input is used up.
        while (inflater.avail_in > 0 && !streamEnded)
        {
            inflater.next_out = reinterpret_cast<Bytef*>(output);
            inflater.avail_out = static_cast<uInt>(kBlock);
            const int status = inflate(&inflater, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                return InstallFailure("Archive entry \"", entry.name,
                                      "\" is damaged: ", inflater.msg ? inflater.msg : "inflate failed");
            // The size is what inflate filled of the block. It can be 0, for instance while only
            // code tables are read, so the sink must accept an empty piece.
            if (Result sent = emit(output, kBlock - inflater.avail_out); !sent)
                return sent;
            streamEnded = status == Z_STREAM_END;
        }
        // The stream has to end exactly with the last packed byte.
        if (streamEnded && (inflater.avail_in > 0 || left > 0))
            return InstallFailure("Archive entry \"", entry.name, "\" holds bytes after its end");
    }
    // A deflate stream may still hold output once all its input is in.
    while (!streamEnded)
    {
        inflater.next_out = reinterpret_cast<Bytef*>(output);
        inflater.avail_out = static_cast<uInt>(kBlock);
        const int status = inflate(&inflater, Z_FINISH);
        // With Z_FINISH, zlib reports Z_BUF_ERROR when the output runs out of room. A full block
        // therefore means go on; a block with room left and no end of stream means that input is
        // missing. An entry with no packed bytes at all ends here too.
        const bool filled = inflater.avail_out == 0 && (status == Z_OK || status == Z_BUF_ERROR);
        if (status != Z_STREAM_END && !filled)
            return InstallFailure("Archive entry \"", entry.name, "\" is cut short");
        if (Result sent = emit(output, kBlock - inflater.avail_out); !sent)
            return sent;
        streamEnded = status == Z_STREAM_END;
    }
    // Can only be too few: too many were refused in emit.
    if (written != entry.size)
        return InstallFailure("Archive entry \"", entry.name, "\" holds ", written, " bytes, not ", entry.size);
    // Compared last, as the sum is complete only when all output has passed through emit.
    if (crc != entry.crc)
        return InstallFailure("Archive entry \"", entry.name, "\": CRC mismatch");
    return Result::Success();
}

} // namespace Velmora::UpdateManager
