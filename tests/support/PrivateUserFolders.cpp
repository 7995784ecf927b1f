// Linked into every test program: before any test runs, the process gets folders of its own in
// place of the updater's shared working folder (VELMORA_WORKING_DIR), the user's cache
// (XDG_CACHE_HOME, where seeds and the personal working folder live) and the home folder the code
// falls back to (HOME). A developer's real downloads and seeds in /tmp/Velmora and
// ~/.cache/velmora are then out of every test's reach, including the programs a test starts,
// which inherit the environment. Tests that need other values set them as before.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace
{

class PrivateUserFolders
{
public:
    PrivateUserFolders()
    {
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "velmora-user-XXXXXX").string();
        if (error)
            pattern = "/tmp/velmora-user-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr)
            return;
        m_root = name.data();
        m_owner = ::getpid();
        namespace fs = std::filesystem;
        // Others may pass through (a test may run a program as another user), as /tmp holds
        // everyone's working folder; the cache stays private, as a user's own is.
        fs::permissions(m_root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
        fs::create_directory(m_root / "tmp", error);
        fs::permissions(m_root / "tmp", fs::perms::all | fs::perms::sticky_bit, error);
        fs::create_directory(m_root / "home", error);
        fs::permissions(m_root / "home", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
        fs::create_directory(m_root / "home" / ".cache", error);
        fs::permissions(m_root / "home" / ".cache", fs::perms::owner_all, error);
        ::setenv("VELMORA_WORKING_DIR", (m_root / "tmp" / "Velmora").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_root / "home" / ".cache").c_str(), 1);
        ::setenv("HOME", (m_root / "home").c_str(), 1);
    }

    ~PrivateUserFolders()
    {
        // Only the process that made them: a forked child ending normally leaves them alone.
        if (m_root.empty() || ::getpid() != m_owner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    PrivateUserFolders(const PrivateUserFolders&) = delete;
    PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

private:
    std::filesystem::path m_root;
    pid_t m_owner = -1;
};

const PrivateUserFolders privateUserFolders;

} // namespace
