/*
 * Decides whether a caller may install a given version of a product, by comparing it with the
 * receipt of the installed one. Judge checks the name and version, lets root through, and for
 * everyone else reads the receipt with FindReceipt and requires a strictly newer version. A
 * missing receipt asks for an administrator, while one that cannot be relied on leads to refusal.
 */
#include "InstallPolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <vector>

namespace Velmora::Helper
{

namespace
{

constexpr std::size_t kMaxReceiptSize = 4096;

// A name a receipt's file may carry.
bool IsPlainName(const std::string& name)
{
    // The name is later opened as a file inside the receipts directory. Refusing a leading dot
    // rules out "." and "..", and the character list below has no slash, so the name stays a
    // single path component.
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

// Only root can have written what root trusts.
bool IsRootsOwn(const struct stat& info)
{
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Splits a dotted version into digit strings without leading zeros, so "1.05.0" gives "1", "5" and
// "". Keeping text rather than integers means a long number cannot overflow.
bool SplitPieces(const std::string& version, std::vector<std::string>& pieces)
{
    std::string piece;
    std::istringstream in(version);
    while (std::getline(in, piece, '.'))
    {
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const std::size_t first = piece.find_first_not_of('0');
        pieces.push_back(first == std::string::npos ? std::string() : piece.substr(first));
    }
    // getline reports no empty piece after a final dot, so "1.2." would otherwise pass as "1.2";
    // empty text never enters the loop and is refused here too.
    return !version.empty() && version.back() != '.';
}

// Owns one file descriptor and closes it on every return path. A negative value from a failed open
// is accepted and left alone, and copying is disabled because two owners would close the same
// number twice.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

InstallPolicy::InstallPolicy(std::string receiptsDirectory) : m_receiptsDirectory(std::move(receiptsDirectory))
{
}

bool InstallPolicy::CompareVersions(const std::string& left, const std::string& right, int& order)
{
    std::vector<std::string> a;
    std::vector<std::string> b;
    if (!SplitPieces(left, a) || !SplitPieces(right, b))
        return false;
    order = 0;
    // The first differing piece decides. A missing piece counts as empty, just like a zero, so
    // "1.2" equals "1.2.0"; "1.10" beats "1.9" because "10" has more digits than "9".
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) && order == 0; ++i)
    {
        // Leading zeros are gone, so the longer number is the larger.
        const std::string& x = i < a.size() ? a[i] : std::string();
        const std::string& y = i < b.size() ? b[i] : std::string();
        if (x.size() != y.size())
            order = x.size() < y.size() ? -1 : 1;
        else if (x != y)
            order = x < y ? -1 : 1;
    }
    return true;
}

InstallPolicy::Verdict InstallPolicy::Judge(uid_t caller, const std::string& product, const std::string& version,
                                            std::string& reason) const
{
    int ignored = 0;
    // Comparing the version with itself serves only to check that it is well formed. This comes
    // before the root exception, so root's packages need a usable name and version as well.
    if (!IsPlainName(product) || !CompareVersions(version, version, ignored))
    {
        reason = "the package names no usable product and version";
        return Verdict::Refused;
    }
    if (caller == 0)
        return Verdict::Allowed;

    std::string installed;
    switch (FindReceipt(product, installed))
    {
    case Receipt::Missing:
        reason = product + " is not installed on this computer; a first install needs an administrator";
        return Verdict::NeedsAdministrator;
    case Receipt::Unusable:
        reason = "the receipt of the installed " + product + " is unusable";
        return Verdict::Refused;
    case Receipt::Found:
        break;
    }
    int order = 0;
    if (!CompareVersions(version, installed, order))
    {
        reason = "the receipt of the installed " + product + " names no usable version";
        return Verdict::Refused;
    }
    // An equal version is refused along with older ones, so a caller other than root can neither
    // reinstall nor downgrade.
    if (order <= 0)
    {
        reason = "version " + version + " of " + product + " is not newer than the installed " + installed;
        return Verdict::Refused;
    }
    return Verdict::Allowed;
}

InstallPolicy::Receipt InstallPolicy::FindReceipt(const std::string& product, std::string& version) const
{
    const Descriptor directory(::open(m_receiptsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.Get() < 0)
        return errno == ENOENT ? Receipt::Missing : Receipt::Unusable;
    struct stat info
    {
    };
    // The directory needs the same ownership check as the file, since whoever can write to it
    // could swap the entries inside.
    if (::fstat(directory.Get(), &info) != 0 || !IsRootsOwn(info))
        return Receipt::Unusable;

    // Opening relative to the checked descriptor keeps the lookup in that very directory.
    // O_NONBLOCK stops a FIFO of this name from hanging the open; the S_ISREG test then rejects
    // it.
    const Descriptor file(::openat(directory.Get(), product.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
        return errno == ENOENT ? Receipt::Missing : Receipt::Unusable;
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !IsRootsOwn(info) ||
        info.st_size > static_cast<off_t>(kMaxReceiptSize))
        return Receipt::Unusable;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (::read(file.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return Receipt::Unusable;

    // "product: P\nversion: V\ninstalled: WHEN\n", as the installer tool writes it.
    std::istringstream lines(text);
    std::string line;
    std::string named;
    while (std::getline(lines, line))
    {
        if (line.rfind("product: ", 0) == 0)
            named = line.substr(9);
        else if (line.rfind("version: ", 0) == 0)
            version = line.substr(9);
    }
    // The receipt must name the product itself, not merely sit under its file name. If a line is
    // repeated, the last one counts.
    return named == product && !version.empty() ? Receipt::Found : Receipt::Unusable;
}

} // namespace Velmora::Helper
