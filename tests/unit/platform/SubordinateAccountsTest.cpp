/*
 * Checks how a uid from a subordinate range is traced back to the account that owns the range. A
 * subuid file is written to a temporary directory and read with a fixed user table in place of the
 * system's accounts. A uid that no usable range covers has to come back unchanged.
 */
#include "SubordinateAccounts.h"

#include "TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Velmora::Platform;
using Velmora::Test::TemporaryDirectory;
using Velmora::Test::WriteFile;

namespace
{

const std::map<std::string, uid_t> kUsers = {{"ann", 1000}, {"bob", 1001}, {"root", 0}};

// Leaves uid untouched for an unknown name, such as "ghost" below.
bool LookUp(const std::string& name, uid_t& uid)
{
    const auto found = kUsers.find(name);
    if (found == kUsers.end())
        return false;
    uid = found->second;
    return true;
}

} // namespace

TEST(SubordinateAccounts, UidsOfARangeCountAsItsAccount)
{
    TemporaryDirectory dir;
    const std::string file = dir / "subuid";
    WriteFile(file, "ann:100000:65536\n"
                    "1001:165536:65536\n"  // by uid, as useradd may write it
                    "ghost:300000:65536\n" // an account that is gone
                    "root:400000:65536\n"  // root's containers
                    "bad line\n"
                    "bob:500000\n"
                    "bob:x:10\n"
                    "bob:600000:0\n"
                    "bob:700000:99999999999\n");
    SubordinateAccounts accounts(file, LookUp);

    struct Case
    {
        uid_t uid;
        uid_t account;
    };
    // Ranges are half-open: ann's 100000 + 65536 ends at 165535, and 165536 is already uid 1001's.
    // Root's range is ignored, so 400001 does not become 0. The count 99999999999 exceeds a 32-bit
    // uid, so 700001 stays as it is.
    const std::vector<Case> cases = {
        {0, 0},           {1000, 1000},     {65534, 65534},   {99999, 99999},   {100000, 1000},
        {165535, 1000},   {165536, 1001},   {231071, 1001},   {231072, 231072}, {300001, 300001},
        {400001, 400001}, {500001, 500001}, {600000, 600000}, {700001, 700001},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.account, accounts.AccountOf(c.uid)) << c.uid;

    // The file is read again once it changed.
    WriteFile(file, "bob:100000:10\n");
    // Ten uids from 100000 end at 100009, so 100010 stands for itself.
    EXPECT_EQ(1001u, accounts.AccountOf(100005));
    EXPECT_EQ(100010u, accounts.AccountOf(100010));
    WriteFile(file, "");
    EXPECT_EQ(100005u, accounts.AccountOf(100005));
}

TEST(SubordinateAccounts, NoFileMeansNoRanges)
{
    TemporaryDirectory dir;
    SubordinateAccounts accounts(dir / "missing", LookUp);
    EXPECT_EQ(100000u, accounts.AccountOf(100000));
    EXPECT_EQ(0u, accounts.AccountOf(0));
}
