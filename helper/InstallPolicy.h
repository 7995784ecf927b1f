#pragma once

#include <sys/types.h>

#include <string>

namespace Velmora::Helper
{

// Who may have what installed, decided from what the machine has: the receipts the installer
// tool writes per product, whoever runs it. Root may install any package the maker signed.
// Anyone else may update a product the machine has to a version newer than its receipt, as
// package managers allow updates but not downgrades; a first install is the administrator's.
class InstallPolicy
{
public:
    enum class Verdict
    {
        Allowed,
        NeedsAdministrator, // the machine has no receipt of the product
        Refused,
    };

    explicit InstallPolicy(std::string receiptsDirectory);

    // Never asks anyone; reason says why when the verdict is not Allowed.
    Verdict Judge(uid_t caller, const std::string& product, const std::string& version, std::string& reason) const;

    // Compares dotted decimal versions piece by piece, every piece, numerically; a missing
    // piece counts as 0 (2.0 == 2.0.0). False when either is not dotted decimal.
    static bool CompareVersions(const std::string& left, const std::string& right, int& order);

private:
    enum class Receipt
    {
        Found,
        Missing,
        Unusable,
    };
    Receipt FindReceipt(const std::string& product, std::string& version) const;

    const std::string m_receiptsDirectory;
};

} // namespace Velmora::Helper
