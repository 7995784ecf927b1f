#include "PackageInstallation.h"

#include "HelperLog.h"
#include "ServicePaths.h"
#include "SignedPackage.h"
#include "StagedCopy.h"
#include "TrustedKeys.h"
#include "VersionNumber.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace Velmora::Helper
{

namespace
{

bool WaitForChild(pid_t child, int& status)
{
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// A name a file of the state directory may carry.
bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (const char c : name)
    {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

PackageInstallation::PackageInstallation(Platform::HelperFiles files)
    : m_files(std::move(files)), m_staging(m_files.stagingDirectory)
{
}

std::string PackageInstallation::Install(const Platform::PeerCredentials& peer, const std::string& packagePath)
{
    std::string reason;
    const std::unique_ptr<StagedCopy> copy = m_staging.MakeCopy(reason);
    if (!copy)
        return "refused: " + reason;
    // Read before the install lock: the caller can stall its reader, and must then hold up
    // no one but itself.
    if (!m_reader.Read(peer, packagePath, *copy, reason))
        return "refused: " + reason;

    std::lock_guard<std::mutex> one(m_installing);
    Signing::TrustedKeys keys;
    if (!keys.Load(m_files.trustedKeys))
        return "refused: the helper has no trusted keys";
    Signing::PackageSeal seal;
    if (!Signing::SignedPackage::Verify(copy->Fd(), keys, seal, reason))
        return "refused: " + reason;
    if (!IsNotOlder(seal, reason))
        return "refused: " + reason;

    // The installer gets the package proper, without its seal.
    if (::ftruncate(copy->Fd(), static_cast<off_t>(seal.contentSize)) != 0)
        return "refused: cannot prepare the package copy";

    HelperSyslogForCaller(peer, LOG_NOTICE, "installing", {{"product", seal.product}, {"version", seal.version}});
    const std::string outcome = RunInstaller(copy->Path());
    if (outcome == "ok")
        RecordInstalled(seal);
    return outcome;
}

std::size_t PackageInstallation::RemoveStaleCopies()
{
    return m_staging.RemoveStale();
}

void PackageInstallation::StopReading()
{
    m_reader.Stop();
}

std::string PackageInstallation::StateFile(const std::string& product) const
{
    return m_files.stateDirectory + "/" + product;
}

bool PackageInstallation::IsNotOlder(const Signing::PackageSeal& seal, std::string& reason) const
{
    const VersionNumber offered = ToVersionNumber(seal.version);
    if (!IsPlainName(seal.product) || offered == 0)
    {
        reason = "the package names no usable product and version";
        return false;
    }
    std::ifstream in(StateFile(seal.product));
    std::string installed;
    if (in && std::getline(in, installed))
    {
        const VersionNumber last = ToVersionNumber(installed);
        if (offered < last)
        {
            reason = "version " + seal.version + " of " + seal.product + " is older than the installed " + installed;
            return false;
        }
    }
    return true;
}

void PackageInstallation::RecordInstalled(const Signing::PackageSeal& seal) const
{
    if (!Platform::MakeDirectories(m_files.stateDirectory, 0700) ||
        !Platform::IsRootOwnedPrivateDirectory(m_files.stateDirectory) ||
        !Platform::WriteSystemFile(StateFile(seal.product), seal.version + "\n", 0600))
        HelperSyslog(LOG_ERR, "cannot record the installed version of " + seal.product);
}

std::string PackageInstallation::RunInstaller(const std::string& packageCopy) const
{
    // Written by hand rather than with a process library: the helper must choose the whole
    // environment and every descriptor of what it runs as root.
    std::string home = "/root";
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr)
        home = entry->pw_dir;
    const std::string homeVariable = "HOME=" + home;
    const char* const environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", homeVariable.c_str(), "LC_ALL=C", nullptr};
    const char* const arguments[] = {m_files.installerTool.c_str(), "-verboseR", "-target", "/", "-pkg",
                                     packageCopy.c_str(),           nullptr};
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t child = ::fork();
    if (child < 0)
    {
        if (nullFd >= 0)
            ::close(nullFd);
        return "failed: cannot start the installer";
    }
    if (child == 0)
    {
        if (nullFd >= 0)
            ::dup2(nullFd, STDIN_FILENO);
        // What the installer says joins the helper's own diagnostics.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execve(arguments[0], const_cast<char* const*>(arguments), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    if (nullFd >= 0)
        ::close(nullFd);
    int status = 0;
    if (!WaitForChild(child, status))
        return "failed: lost the installer";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "ok";
    if (WIFEXITED(status))
        return "failed: the installer exited with status " + std::to_string(WEXITSTATUS(status));
    return "failed: the installer ended on signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace Velmora::Helper
