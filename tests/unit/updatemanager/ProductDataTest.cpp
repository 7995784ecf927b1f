/*
 * Pins down the value semantics of the update manager's product records: what a fresh record
 * holds, what a copy shares and what it duplicates, how a component's status follows from its
 * hashes and addresses, and when an installer is in component mode. The tests fill records by hand
 * and then compare fields, and they look at the downloader only as a pointer whose owners can be
 * counted. The component mode tests set the components and the silent flag before asking for the
 * mode, because the answer depends on both.
 */
#include "net/BackgroundDownloader.h"
#include "engine/ProductData.h"

#include <gtest/gtest.h>

#include <string>

using Velmora::UpdateManager::Installer;
using Velmora::UpdateManager::InstallerComponent;
using Velmora::UpdateManager::ProductData;
using Velmora::UpdateManager::ProductInfo;
using Velmora::UpdateManager::ProductStatus;

TEST(ProductDataTest, ANewRecordStartsEmptyWithItsOwnDownloader)
{
    const ProductData record;
    EXPECT_EQ(record.description.sku, "");
    EXPECT_TRUE(record.description.getResources);
    EXPECT_TRUE(record.description.properties.empty());
    EXPECT_EQ(record.description.size, 0u);
    EXPECT_FALSE(record.description.only64Bit);
    EXPECT_EQ(record.description.majorVersion, 0);
    EXPECT_TRUE(record.description.components.empty());

    EXPECT_FALSE(record.installer.initialised);
    // An untouched installer reports Error rather than Unknown, and its progress is -1.0 rather
    // than 0.0, so code that shows progress must cope with a negative value.
    EXPECT_EQ(record.installer.status.load(), ProductStatus::Error);
    EXPECT_EQ(record.installer.progress.load(), -1.0);
    EXPECT_FALSE(record.installer.silent);
    EXPECT_EQ(record.installer.downloadedSize, 0);
    EXPECT_TRUE(record.installer.components.empty());

    ASSERT_NE(record.downloader, nullptr);
    // A count of 1 proves sole ownership: a default downloader shared between records would show a
    // higher number here.
    EXPECT_EQ(record.downloader.use_count(), 1);
    // Both records are alive while the pointers are compared, so different addresses really mean
    // different objects.
    EXPECT_NE(ProductData().downloader, record.downloader);
}

TEST(ProductDataTest, CopiesShareTheDownloaderAndCopyTheInstaller)
{
    ProductData record;
    record.installer.status = ProductStatus::InstallerAvailable;
    record.installer.progress = 0.5;
    record.installer.installerPath = "/tmp/x.dmg";
    // The hashes "1" and "2" differ while URL and path are set, so the constructor derives
    // UpdateNeeded, which the checks on the copy rely on. The last argument ends up in infoFound.
    record.installer.components.emplace_back("https://h/a.zip", "/tmp/a.zip", "1", "2", true);

    ProductData copy = record;
    EXPECT_EQ(copy.downloader, record.downloader);
    // Copying adds an owner instead of creating a downloader, so the count goes from 1 to 2.
    EXPECT_EQ(record.downloader.use_count(), 2);
    EXPECT_EQ(copy.installer.status.load(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(copy.installer.progress.load(), 0.5);
    EXPECT_EQ(copy.installer.installerPath, "/tmp/x.dmg");
    ASSERT_EQ(copy.installer.components.size(), 1u);
    EXPECT_EQ(copy.installer.components[0].status.load(), ProductStatus::UpdateNeeded);
    EXPECT_TRUE(copy.installer.components[0].infoFound);

    // The copy is independent apart from the downloader.
    copy.installer.status = ProductStatus::Error;
    copy.installer.components[0].status = ProductStatus::InstallComplete;
    EXPECT_EQ(record.installer.status.load(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(record.installer.components[0].status.load(), ProductStatus::UpdateNeeded);
}

TEST(ProductDataTest, LocalInformationCanBeOverwrittenAlone)
{
    ProductData record;
    record.description.latestVersion = "2.0";
    record.description.permalink = "https://h/p.dmg";
    ProductInfo info;
    info.sku = "PX";
    info.type = "soft";
    info.name = "PX";
    info.localVersion = "0.0";
    // The cast selects the assignment of the base class, so just the ProductInfo part is replaced.
    // What the description adds to it, here latestVersion and permalink, keeps its value.
    static_cast<ProductInfo&>(record.description) = info;
    EXPECT_EQ(record.description.sku, "PX");
    EXPECT_EQ(record.description.localVersion, "0.0");
    EXPECT_EQ(record.description.latestVersion, "2.0");
    EXPECT_EQ(record.description.permalink, "https://h/p.dmg");
    EXPECT_EQ(record.description.GetKey(), (Velmora::UpdateManager::ProductKey{"PX", "soft"}));
}

TEST(ProductDataTest, ComponentStatusIsDerivedWhenAdded)
{
    struct Case
    {
        const char* url;
        const char* path;
        const char* installedHash;
        const char* hash;
        ProductStatus expected;
    };
    // Equal hashes win over everything else, so even a wholly empty component is UpToDate. With
    // different hashes, URL and path must both be present for UpdateNeeded, otherwise the status
    // is Unknown. The comparison is case-sensitive: "ABC" against "abc" counts as a difference.
    const Case cases[] = {
        {"https://h/a.zip", "/tmp/a.zip", "abc", "abc", ProductStatus::UpToDate},
        {"", "", "", "", ProductStatus::UpToDate},
        {"https://h/a.zip", "/tmp/a.zip", "", "abc", ProductStatus::UpdateNeeded},
        {"https://h/a.zip", "/tmp/a.zip", "ABC", "abc", ProductStatus::UpdateNeeded},
        {"", "/tmp/a.zip", "old", "new", ProductStatus::Unknown},
        {"https://h/a.zip", "", "old", "new", ProductStatus::Unknown},
    };
    for (const Case& c : cases)
    {
        const InstallerComponent component(c.url, c.path, c.installedHash, c.hash, false);
        EXPECT_EQ(component.status.load(), c.expected) << c.url << " " << c.path << " " << c.installedHash;
    }
}

TEST(ProductDataTest, ComponentModeNeedsSilentCompleteAndStartedComponents)
{
    struct Case
    {
        const char* name;
        bool silent;
        std::vector<std::pair<const char*, ProductStatus>> components; // URL, status
        bool expected;
    };
    // The mode needs the silent flag, at least one component, a URL on every component, and at
    // least one status other than UpdateNeeded and InstallerAvailable. Unknown is enough for that
    // last condition, as the row "one unknown" shows.
    const std::vector<Case> cases = {
        {"no components", true, {}, false},
        {"not silent", false, {{"u1", ProductStatus::UpToDate}}, false},
        {"one up to date", true, {{"u1", ProductStatus::UpToDate}, {"u2", ProductStatus::UpdateNeeded}}, true},
        {"all waiting", true, {{"u1", ProductStatus::UpdateNeeded}, {"u2", ProductStatus::InstallerAvailable}}, false},
        {"one unknown", true, {{"u1", ProductStatus::Unknown}}, true},
        {"one without URL", true, {{"u1", ProductStatus::UpToDate}, {"", ProductStatus::UpToDate}}, false},
    };
    for (const Case& c : cases)
    {
        Installer installer;
        installer.silent = c.silent;
        for (const auto& [url, status] : c.components)
        {
            // Built empty and filled field by field, so the status is the one in the row and not
            // one derived from hashes.
            InstallerComponent component;
            component.downloadUrl = url;
            component.status = status;
            installer.components.push_back(component);
        }
        EXPECT_EQ(installer.IsComponentMode(), c.expected) << c.name;
    }
}

TEST(ProductDataTest, KeptComponentModeOutlastsChangesOfSilent)
{
    struct Case
    {
        const char* name;
        bool silentWhenKept;
        bool silentAfter;
        // Applied after the mode is kept.
        void (*change)(Installer&);
        bool expected;
    };
    // A kept mode replaces the silent flag in the decision, in both directions. It does not
    // replace the checks on the components: losing them, or the URL of one, still ends component
    // mode.
    const std::vector<Case> cases = {
        {"whole kept, then silent", false, true, [](Installer&) {}, false},
        {"components kept, then not silent", true, false, [](Installer&) {}, true},
        {"components kept, components gone", true, true, [](Installer& i) { i.components.clear(); }, false},
        {"components kept, a URL gone", true, true, [](Installer& i) { i.components[1].downloadUrl.clear(); }, false},
    };
    for (const Case& c : cases)
    {
        Installer installer;
        // Equal hashes make this component UpToDate, so the installer qualifies for component mode
        // as soon as it is silent. The second one stays at UpdateNeeded.
        installer.components.emplace_back("https://h/a.zip", "/tmp/a.zip", "1", "1", true);
        installer.components.emplace_back("https://h/b.zip", "/tmp/b.zip", "1", "2", false);
        installer.silent = c.silentWhenKept;
        // Must come after the components and the flag are in place, since it fixes the answer that
        // holds at this moment.
        installer.KeepComponentMode();
        installer.silent = c.silentAfter;
        c.change(installer);
        EXPECT_EQ(installer.IsComponentMode(), c.expected) << c.name;
        // Copies keep it too.
        const Installer copy = installer;
        EXPECT_EQ(copy.IsComponentMode(), c.expected) << c.name;
    }
}
