#pragma once

#include "Result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Helper
{

class StagingArea;

// One request's private copy of a package in the staging area: a file only root can change,
// removed however the request ends. Bytes go in only within the room reserved for them first,
// so a copy never grows past the size its reader announced.
class StagedCopy
{
public:
    ~StagedCopy();

    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // Bytes appended so far.
    std::uint64_t Size() const { return m_size; }

    // Sets aside room for size bytes before any is appended, held by account (0: root) until the
    // copy is gone; fails with the reason when the file system or the account's share cannot
    // spare them (see StagingArea). Only once per copy.
    Result Reserve(std::uint64_t size, uid_t account);
    // Appends data; false when it goes past what was reserved or cannot be written.
    bool Append(const char* data, std::size_t size);
    // Gives back the room reserved and not used: nothing more will be appended.
    void EndReservation();

private:
    friend class StagingArea;
    StagedCopy(StagingArea& area, int fd, std::string path, std::string name);

    StagingArea& m_area;
    const int m_fd;
    const std::string m_path;
    const std::string m_name;
    bool m_reserved = false;
    uid_t m_account = 0;
    std::uint64_t m_held = 0; // the size reserved, held by m_account until the copy is gone
    std::uint64_t m_room = 0; // reserved and not appended yet
    std::uint64_t m_size = 0;
};

} // namespace Velmora::Helper
