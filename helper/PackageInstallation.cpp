#include "PackageInstallation.h"

#include "FileUtilities.h"
#include "HelperLog.h"
#include "PolicyKitAction.h"
#include "TrustedProgram.h"
#include "ServicePaths.h"
#include "SignedPackage.h"
#include "TrustedKeys.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Velmora::Helper
{

namespace
{

constexpr std::size_t kCopyBlock = 1 << 20;
// How long an administrator has to answer polkit's question about a first install.
constexpr std::chrono::minutes kAdministratorWait{5};

// Exit codes of the reading child.
enum ReaderExit
{
    kReadOk = 0,
    kCannotBecomePeer = 10,
    kCannotOpen = 11,
    kNotRegularFile = 12,
    kReadError = 13,
};

std::string Describe(int readerStatus)
{
    if (!WIFEXITED(readerStatus))
        return "the package could not be read";
    switch (WEXITSTATUS(readerStatus))
    {
    case kCannotOpen:
        return "the package cannot be opened by the caller";
    case kNotRegularFile:
        return "the package is not a regular file";
    default:
        return "the package could not be read";
    }
}

bool WaitForChild(pid_t child, int& status)
{
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Removes the private copy however the install ends.
class StagedCopy
{
public:
    explicit StagedCopy(const std::string& directory)
    {
        std::string pattern = directory + "/package-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        m_fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_fd >= 0)
            m_path = name.data();
    }
    ~StagedCopy()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace

PackageInstallation::PackageInstallation(Platform::HelperFiles files)
    : m_files(std::move(files)), m_policy(m_files.receiptsDirectory)
{
}

std::string PackageInstallation::Install(const Platform::PeerCredentials& peer, const std::string& packagePath)
{
    std::lock_guard<std::mutex> one(m_installing);

    if (!Platform::MakeDirectories(m_files.stagingDirectory, 0700) ||
        !Platform::IsRootOwnedPrivateDirectory(m_files.stagingDirectory))
        return "refused: the helper's staging directory is unusable";
    StagedCopy copy(m_files.stagingDirectory);
    if (copy.Fd() < 0)
        return "refused: cannot make a private copy of the package";

    std::string reason;
    if (!CopyAsPeer(peer, packagePath, copy.Fd(), reason))
        return "refused: " + reason;

    Signing::TrustedKeys keys;
    if (!keys.Load(m_files.trustedKeys))
        return "refused: the helper has no trusted keys";
    Signing::PackageSeal seal;
    if (!Signing::SignedPackage::Verify(copy.Fd(), keys, seal, reason))
        return "refused: " + reason;
    if (!Admits(peer, seal, reason))
        return "refused: " + reason;

    // The installer gets the copy with its seal: it installs only the archive the seal covers
    // and records the seal's product and version in the product's receipt.
    HelperSyslogForCaller(peer, LOG_NOTICE, "installing", {{"product", seal.product}, {"version", seal.version}});
    // The installer writes the product's receipt: what the next request is judged by.
    return RunInstaller(copy.Path());
}

bool PackageInstallation::CopyAsPeer(const Platform::PeerCredentials& peer, const std::string& packagePath, int copyFd,
                                     std::string& reason) const
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        reason = "cannot read the package";
        return false;
    }
    const gid_t gid = peer.gid;
    const uid_t uid = peer.uid;
    std::vector<char> buffer(kCopyBlock);
    const std::string path = packagePath;

    // The child becomes the caller before it opens anything, so the path (and every link on
    // the way) is resolved with the caller's rights, not root's.
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        reason = "cannot read the package";
        return false;
    }
    if (child == 0)
    {
        ::close(pipeFds[0]);
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(kCannotBecomePeer);
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (in < 0)
            ::_exit(kCannotOpen);
        struct stat info
        {
        };
        if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode))
            ::_exit(kNotRegularFile);
        for (;;)
        {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n == 0)
                ::_exit(kReadOk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || !WriteAll(pipeFds[1], buffer.data(), static_cast<std::size_t>(n)))
                ::_exit(kReadError);
        }
    }
    ::close(pipeFds[1]);
    bool written = true;
    for (;;)
    {
        const ssize_t n = ::read(pipeFds[0], buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            written = false;
            break;
        }
        // A full disk fails the copy; the reader then dies of the closed pipe.
        if (written && !WriteAll(copyFd, buffer.data(), static_cast<std::size_t>(n)))
        {
            written = false;
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (!WaitForChild(child, status) || !WIFEXITED(status) || WEXITSTATUS(status) != kReadOk)
    {
        reason = Describe(status);
        return false;
    }
    if (!written)
    {
        reason = "the private copy of the package could not be written";
        return false;
    }
    return true;
}

bool PackageInstallation::Admits(const Platform::PeerCredentials& peer, const Signing::PackageSeal& seal,
                                 std::string& reason) const
{
    switch (m_policy.Judge(peer.uid, seal.product, seal.version, reason))
    {
    case InstallPolicy::Verdict::Allowed:
        return true;
    case InstallPolicy::Verdict::Refused:
        return false;
    case InstallPolicy::Verdict::NeedsAdministrator:
        break;
    }
    HelperSyslogForCaller(peer, LOG_NOTICE, "asking an administrator", {{"product", seal.product}});
    return Platform::PolicyKitAllows(Platform::kInstallNewProductActionId, peer, kAdministratorWait);
}

std::string PackageInstallation::RunInstaller(const std::string& packageCopy) const
{
    std::string home = "/root";
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr)
        home = entry->pw_dir;
    // What the installer says joins the helper's own diagnostics.
    const Platform::ProgramEnd end =
        Platform::RunTrustedProgram({m_files.installerTool, "-verboseR", "-target", "/", "-pkg", packageCopy,
                                     "-receipts", m_files.receiptsDirectory},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home, "LC_ALL=C"});
    if (end.Succeeded())
        return "ok";
    if (!end.started)
        return "failed: cannot start the installer";
    return "failed: the installer ended with " + end.Describe();
}

} // namespace Velmora::Helper
