#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace Velmora::Test
{

// A file system of a few MiB of its own (tmpfs), so that tests can run out of room without
// touching the machine's disks. Mounting needs root; Mounted() says whether it worked.
class SmallFileSystem
{
public:
    // Mounted on a fresh folder of its own, or on the existing folder at (which is kept).
    explicit SmallFileSystem(std::uint64_t bytes, const std::string& at = std::string())
    {
        if (at.empty())
        {
            char pattern[] = "/tmp/velmora-smallfs-XXXXXX";
            if (::mkdtemp(pattern) == nullptr)
                return;
            m_path = m_madeFolder = pattern;
        }
        else
        {
            m_path = at;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
        if (!m_madeFolder.empty())
            ::rmdir(m_madeFolder.c_str());
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_path; }

    // Bytes in use.
    std::uint64_t Used() const
    {
        struct statvfs space
        {
        };
        if (::statvfs(m_path.c_str(), &space) != 0)
            return 0;
        return static_cast<std::uint64_t>(space.f_blocks - space.f_bfree) * space.f_frsize;
    }

private:
    std::string m_path;
    std::string m_madeFolder;
    bool m_mounted = false;
};

} // namespace Velmora::Test
