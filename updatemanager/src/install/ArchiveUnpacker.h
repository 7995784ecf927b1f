#pragma once

#include "Result.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Velmora::UpdateManager
{

// Above this many bytes unpacked, an archive more than kMaxCompressionRatio times smaller
// than its contents is taken for a zip bomb.
constexpr std::uint64_t kCompressionRatioFloor = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxCompressionRatio = 200;
// Left free on the destination's file system after an unpack, at the least.
constexpr std::uint64_t kFreeSpaceMargin = 16ull * 1024 * 1024;
// What a file system spends on one entry beyond its bytes (a block, an inode), roughly.
constexpr std::uint64_t kEntryOverhead = 4096;
// Unpacking goes through a folder of this name, the process id and a random part, inside the
// destination, and one of the same name in the first folder on each other mount inside it. Those
// left by a killed run are put right at the next unpack into the same place.
constexpr const char* kStagingPrefix = ".velmora-unpack-";
// The longest link target an archive may give (PATH_MAX less its terminator).
constexpr std::size_t kMaxLinkTarget = 4095;

// False when an archive of archiveSize bytes claims more than kMaxCompressionRatio times as
// many uncompressed bytes, and more than kCompressionRatioFloor.
bool IsPlausibleCompression(std::uint64_t uncompressed, std::uint64_t archiveSize);
// What stays free on a file system after unpacking uncompressed bytes onto it, at the least:
// kFreeSpaceMargin or a twentieth of the unpacked size, whichever is more.
std::uint64_t FreeSpaceMargin(std::uint64_t uncompressed);
// The free space entries holding uncompressed bytes need, the margin included.
std::uint64_t FreeSpaceNeeded(std::uint64_t uncompressed, std::uint64_t entries);
// Whether entries holding uncompressed bytes fit into available bytes and leave the margin free.
bool FitsInFreeSpace(std::uint64_t uncompressed, std::uint64_t entries, std::uint64_t available);
// bytes as a user reads them ("1023 bytes", "16.1 MiB"), rounded to a tenth, up for what is
// needed and down for what is there, so that a need never looks met when it is not.
std::string DescribeSpace(std::uint64_t bytes, bool roundUp);

// Free bytes for an unprivileged writer on the file system holding path. Tests put in their own.
using FreeSpaceQuery = std::function<std::uint64_t(const std::string& path)>;

// Unpacks the zip archive over destination, all or nothing. Each entry replaces the
// destination's entry of the same path, whatever its kind; everything the archive does not name
// stays as it was, and folders that both hold are merged. Files and folders get the permission
// bits a Unix zip tool recorded (never setuid, setgid or sticky), others 0644 and 0755 less the
// umask; link entries become links when their target is relative and stays inside destination.
//
// Refused before anything is written: an archive that cannot be read or holds no entries; an
// entry that would land outside destination, that is named twice, that is a file and a folder at
// once, or that would be written through a link (the archive's or one already in destination);
// a link leading out; implausible compression; too little free space on any mount the entries
// land on (freeSpace; empty: the file system's own answer). Entries are unpacked into staging
// folders first, one on each mount they land on, each entry checked for its size and checksum;
// then each takes its place by a rename, what it replaces put aside and a journal of the moves
// kept, so that a failure, or the next unpack after a killed run, puts the destination back
// exactly as it was. A failure comes with its reason.
Result UnpackArchive(const std::string& archivePath, const std::string& destination,
                     const FreeSpaceQuery& freeSpace = FreeSpaceQuery());

// Puts destination right after unpacks into it that a killed run left halfway: what they had
// moved is undone, their staging folders removed. UnpackArchive does this first; a run that
// may start the product without unpacking calls it before anything looks at the product.
void RecoverInterruptedUnpacks(const std::string& destination);

} // namespace Velmora::UpdateManager
