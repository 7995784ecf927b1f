#include "PackageInstallation.h"

#include "HelperLog.h"
#include "PolicyKitAction.h"
#include "ServicePaths.h"
#include "SignedPackage.h"
#include "StagedCopy.h"
#include "TrustedKeys.h"
#include "TrustedProgram.h"

#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

namespace Velmora::Helper
{

namespace
{

// How long an administrator has to answer polkit's question about a first install.
constexpr std::chrono::minutes kAdministratorWait{5};

} // namespace

PackageInstallation::PackageInstallation(Platform::HelperFiles files)
    : m_files(std::move(files)), m_policy(m_files.receiptsDirectory), m_staging(m_files.stagingDirectory)
{
}

IPC::HelperReply PackageInstallation::Install(const Platform::PeerCredentials& peer, const std::string& packagePath)
{
    std::string reason;
    const std::unique_ptr<StagedCopy> copy = m_staging.MakeCopy(reason);
    if (!copy)
        return IPC::HelperReply::Refused(reason);
    // Read, verify and ask before the install lock: the caller can stall its reader or leave
    // polkit's question open, and must then hold up no one but itself.
    if (const Result read = m_reader.Read(peer, packagePath, *copy); !read)
        return IPC::HelperReply::Refused(read.reason);
    Signing::TrustedKeys keys;
    if (!keys.Load(m_files.trustedKeys))
        return IPC::HelperReply::Refused("the helper has no trusted keys");
    Signing::PackageSeal seal;
    if (const Result verified = Signing::SignedPackage::Verify(copy->Fd(), keys, seal); !verified)
        return IPC::HelperReply::Refused(verified.reason);
    std::string needs;
    if (m_policy.Judge(peer.uid, seal.product, seal.version, needs) == InstallPolicy::Verdict::NeedsAdministrator &&
        !Platform::IsStillTheConnectedProcess(peer))
    {
        // Its pid may be another process's by now: polkit would be asked about that one.
        return IPC::HelperReply::Refused("the process that asked has ended; " + needs);
    }
    const bool administratorAllowed = AskAdministratorIfNeeded(peer, seal);
    if (const Result admitted = Admits(peer, seal, administratorAllowed); !admitted)
        return IPC::HelperReply::Refused(admitted.reason);

    std::lock_guard<std::mutex> one(m_installing);
    // Judged again: another install may have written the product's receipt meanwhile.
    if (const Result admitted = Admits(peer, seal, administratorAllowed); !admitted)
        return IPC::HelperReply::Refused(admitted.reason);
    // The installer gets the copy with its seal: it installs only the archive the seal covers
    // and writes the product's receipt from the seal, which the next request is judged by.
    HelperSyslogForCaller(peer, LOG_NOTICE, "installing", {{"product", seal.product}, {"version", seal.version}});
    return RunInstaller(copy->Path());
}

std::size_t PackageInstallation::RemoveStaleCopies()
{
    return m_staging.RemoveStale();
}

void PackageInstallation::StopReading()
{
    m_reader.Stop();
}

bool PackageInstallation::AskAdministratorIfNeeded(const Platform::PeerCredentials& peer,
                                                   const Signing::PackageSeal& seal) const
{
    std::string ignored;
    if (m_policy.Judge(peer.uid, seal.product, seal.version, ignored) != InstallPolicy::Verdict::NeedsAdministrator)
        return false;
    HelperSyslogForCaller(peer, LOG_NOTICE, "asking an administrator", {{"product", seal.product}});
    return Platform::PolicyKitAllows(Platform::kInstallNewProductActionId, peer, kAdministratorWait);
}

Result PackageInstallation::Admits(const Platform::PeerCredentials& peer, const Signing::PackageSeal& seal,
                                   bool administratorAllowed) const
{
    std::string reason;
    const InstallPolicy::Verdict verdict = m_policy.Judge(peer.uid, seal.product, seal.version, reason);
    if (verdict == InstallPolicy::Verdict::Allowed ||
        (verdict == InstallPolicy::Verdict::NeedsAdministrator && administratorAllowed))
        return Result::Success();
    return Result::Failure(reason);
}

IPC::HelperReply PackageInstallation::RunInstaller(const std::string& packageCopy) const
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
        return IPC::HelperReply::Installed();
    if (!end.started)
        return IPC::HelperReply::Failed("cannot start the installer");
    return IPC::HelperReply::Failed("the installer " + end.Describe());
}

} // namespace Velmora::Helper
