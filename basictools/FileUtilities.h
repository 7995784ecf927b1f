#pragma once

// Small file jobs that several parts of the program need done the same way.
#include "Result.h"

#include <sys/types.h>

#include <cstddef>
#include <istream>
#include <string>

namespace Velmora
{

// Writes all size bytes to fd, going on after interruptions; false on any other failure.
// Only write(2): safe in a child between fork and exec.
bool WriteAll(int fd, const char* data, std::size_t size);

// The same at a file offset, leaving the file position alone (pwrite(2)).
bool WriteAllAt(int fd, off_t offset, const char* data, std::size_t size);

// Reads exactly size bytes at a file offset (pread(2)), going on after interruptions; false on a
// short read (the file ended or changed under us) or any other failure.
bool ReadAllAt(int fd, off_t offset, char* data, std::size_t size);

// The hex digest of a whole file with an OpenSSL digest ("MD5", "SHA256", ...); empty when
// the file cannot be read to its end.
std::string HexDigestOfFile(const std::string& path, const std::string& algorithm = "MD5");

// Whether a replaced file reaches the disk before it takes the old one's name. A cache that is
// checked whenever it is used can skip the sync, which on a file system busy with other writes
// can take a sizeable fraction of a second.
enum class Durability
{
    Synced,
    Unsynced,
};

// Replaces path with content whole or not at all: written into a new file beside it (created
// exclusively, never through a symbolic link), given mode whatever the umask, synced unless
// told otherwise, then renamed over path. A reader sees the old file or the new one, never half
// of one. Fails with the reason when anything fails; the new file is then removed and path
// untouched.
Result ReplaceFile(const std::string& path, std::istream& content, mode_t mode,
                   Durability durability = Durability::Synced);
Result ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                   Durability durability = Durability::Synced);

// Unlinks path in a process of its own and returns at once: freeing a large file's blocks (a
// quarter of a second for 512 MiB on a file system mounted with discard) never holds up the
// caller, which may be about to exec another program. Unlinked here when no process can be made.
void UnlinkDetached(const std::string& path);

} // namespace Velmora
