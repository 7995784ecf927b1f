/*
 * Merges local product information with a resources server's answers into one table, then derives
 * from a merged record which installer file belongs to it and what state it is in. Local
 * information creates or updates the record, a matching answer fills in the description, and
 * RefreshInstallers turns the result into installer records and change events. That order matters,
 * since answers for a product without a record are dropped. A record held by the install thread is
 * skipped by the refresh and reported as being installed.
 */
#include "engine/UpdateManager.h"

#include "CLog.h"
#include "CTiming.h"
#include "install/ArchiveUnpacker.h"
#include "install/InstallThread.h"
#include "engine/ProductDescriptionReader.h"
#include "Resources.h"
#include "net/HttpClient.h"
#include "net/ResourcesQuery.h"
#include "TrustedKeys.h"
#include "engine/UpdateStatus.h"
#include "VersionNumber.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace Velmora::UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

const char* const LogCategory = "update_manager";

// Creates a record for a new key and overwrites the ProductInfo part of an existing one; of two
// entries with the same key the later wins. The cast limits the assignment to that base part, so
// what ProductDescription adds to it survives a new local pass.
void MergeLocalInfo(UpdateManager::ProductMap& table, const std::vector<ProductInfo>& products)
{
    for (const ProductInfo& info : products)
    {
        ProductData& record = table[info.GetKey()];
        static_cast<ProductInfo&>(record.description) = info;
    }
}

// Each answered group's entries go to the products of its type that they name.
void MergeDescriptions(UpdateManager::ProductMap& table, const ProductQuery& answers)
{
    for (const ProductQuery::Group& group : answers.GetGroups())
    {
        // A group without an answer changes nothing, so its products keep the description an
        // earlier query gave them.
        if (!group.answered)
            continue;
        const boost::property_tree::ptree noResources;
        // get_child returns a reference, to the default when the key is absent, so the default
        // must be a named object that outlives the loop. An answer without resources thus reads as
        // an empty list.
        const boost::property_tree::ptree& resources = group.answer.get_child("resources", noResources);
        for (const auto& entry : resources)
        {
            const boost::property_tree::ptree& element = entry.second;
            const std::string sku = element.get<std::string>("product_sku", "");
            const std::string id = element.get<std::string>("product_id", "");
            if (sku.empty() && id.empty())
                continue;

            // The id is tried before the SKU, both with the type that was asked about. An entry
            // with id 12 and SKU abc in a group of type app is looked up as 12/app, then as
            // abc/app, so a product of another type with the same SKU is not touched.
            auto found = table.find(ProductKey(id, group.type));
            if (found == table.end())
                found = table.find(ProductKey(sku, group.type));
            if (found == table.end())
            {
                VELMORA_LOG(LogCategory, LogLevel::Error,
                            "Server gave an unknown sku/product_id: "
                                << "\n[LOG] ## "
                                << "sku"
                                << " = " << sku << "\n[LOG] ## "
                                << "product_id"
                                << " = " << id);
                continue;
            }

            ProductDescription& description = found->second.description;
            if (!ReadProductDescription(description, element))
            {
                VELMORA_LOG(LogCategory, LogLevel::Warning,
                            " Could not get product information for " << description.sku
                                                                      << ": invalid description data");
            }
        }
    }
}

} // namespace

UpdateManager::UpdateManager(const std::string& scannerDefinitionPath, const std::string& server,
                             const std::string& platform, const std::string& workingDirectory)
    : SSLContextInitializer(Setup::OnFirstHttpsRequest),
      m_server(server),
      m_scannerDefinitionPath(scannerDefinitionPath),
      m_queryServer(true),
      m_silentInstall(false),
      m_platform(platform),
      m_workingDirectory(workingDirectory)
{
    VELMORA_LOG(LogCategory, LogLevel::Info, " Initialize UpdateManager");
    // Not created here: launching a download creates (and checks) what it needs.
}

UpdateManager::~UpdateManager()
{
    VELMORA_LOG(LogCategory, LogLevel::Info, " Terminate UpdateManager");
    // Workers still ending call nobody: the one who stepped this engine may be gone.
    if (m_wakeUp)
        m_wakeUp->Clear();
    // The worker may hold a pointer into a record: join it before the table goes.
    InstallThread::Kill();
    m_withInstallThread.clear();
    // Each record's downloader stops and awaits its task as the table is destroyed.
}

// Blocks the calling thread while the query runs; the overload that takes answers leaves the
// waiting to its caller. Exceptions end here: local information merged before the failure stays in
// the table, and the log is the one sign of what went wrong.
void UpdateManager::ProcessProductInfo(const std::vector<ProductInfo>& products)
{
    try
    {
        CTiming timing("ProcessProductInfo", 2, TimingUnit::Milliseconds);
        VELMORA_LOG(LogCategory, LogLevel::Info, " Getting descriptions for all products");
        MergeLocalInfo(m_products, products);
        if (!m_queryServer)
            return;
        const std::shared_ptr<ProductQuery> query = PrepareProductQuery(products);
        query->Run();
        MergeDescriptions(m_products, *query);
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Getting product descriptions failed: " << error.what());
    }
}

// Products A and C of type app and B of type lib give two groups: app with A and C, then lib with
// B. With the server switched off the query has no groups, so processing it merges local
// information alone.
std::shared_ptr<ProductQuery> UpdateManager::PrepareProductQuery(const std::vector<ProductInfo>& products) const
{
    std::vector<ProductQuery::Group> groups;
    if (m_queryServer)
    {
        // One query per product type, in type order; SKUs in list order.
        std::map<std::string, std::vector<std::string>> skusByType;
        for (const ProductInfo& info : products)
        {
            // A product that wants no resources enters no group; ExplainUnusableDescription then
            // reports it as not asked for.
            if (info.getResources)
                skusByType[info.type].push_back(info.sku);
        }
        for (const auto& [type, skus] : skusByType)
        {
            ProductQuery::Group group;
            group.type = type;
            group.skus = skus;
            group.url = ComposeResourcesUrl(m_server, type, skus, m_platform, "latest");
            groups.push_back(std::move(group));
        }
    }
    return std::make_shared<ProductQuery>(std::move(groups), m_requestHeaders);
}

void UpdateManager::ProcessProductInfo(const std::vector<ProductInfo>& products, const ProductQuery& answers)
{
    try
    {
        VELMORA_LOG(LogCategory, LogLevel::Info, " Getting descriptions for all products");
        MergeLocalInfo(m_products, products);
        MergeDescriptions(m_products, answers);
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Getting product descriptions failed: " << error.what());
    }
}

void UpdateManager::ProcessSingleProduct(const ProductInfo& info)
{
    ProcessProductInfo(std::vector<ProductInfo>{info});
    auto found = m_products.find(info.GetKey());
    if (found != m_products.end())
        RefreshInstallers(found, std::next(found));
}

// Success means more than that the answers were read: after the refresh the product must report a
// status other than Unknown or Error. One that is being installed reports InstallInProgress and so
// passes.
Result UpdateManager::ProcessSingleProduct(const ProductInfo& info, const ProductQuery& answers)
{
    ProcessProductInfo(std::vector<ProductInfo>{info}, answers);
    const ProductKey key = info.GetKey();
    auto found = m_products.find(key);
    if (found == m_products.end())
        return Result::Failure("product " + info.sku + " is not in the product table");
    RefreshInstallers(found, std::next(found));
    const ProductStatus status = ReportedStatus(key, found->second);
    if (status != ProductStatus::Unknown && status != ProductStatus::Error)
        return Result::Success();
    return ExplainUnusableDescription(found->second, answers);
}

// Tests the causes from the outside in: not asked, not reached, not answered, not named, no
// version, no version number, files not examined. The order matters because a later test presumes
// the earlier ones passed; an empty latest version, for one, says little until an answer is known
// to have named the product.
Result UpdateManager::ExplainUnusableDescription(const ProductData& record, const ProductQuery& answers) const
{
    const ProductDescription& description = record.description;
    const std::string& sku = description.sku;
    const ProductQuery::Group* asked = nullptr;
    for (const ProductQuery::Group& group : answers.GetGroups())
    {
        if (group.type == description.type && std::find(group.skus.begin(), group.skus.end(), sku) != group.skus.end())
            asked = &group;
    }
    if (asked == nullptr)
        return Result::Failure("the server was not asked for product " + sku);
    if (!asked->answered && !asked->connectionError.empty())
        return Result::Failure("cannot reach " + HttpClient::Displayed(asked->url) + ": " + asked->connectionError);
    if (!asked->answered)
        return Result::Failure("no usable answer from " + HttpClient::Displayed(asked->url) +
                               (asked->failureReason.empty() ? std::string() : ": " + asked->failureReason));

    const boost::property_tree::ptree noResources;
    bool named = false;
    for (const auto& entry : asked->answer.get_child("resources", noResources))
    {
        // Either field may carry the name, in line with the two lookups in MergeDescriptions.
        if (entry.second.get<std::string>("product_sku", "") == sku ||
            entry.second.get<std::string>("product_id", "") == sku)
            named = true;
    }
    if (!named)
        return Result::Failure("the server does not know product " + sku);
    if (description.latestVersion.empty())
        return Result::Failure("the server's description of product " + sku + " is not usable");
    if (ToVersionNumber(description.latestVersion) == 0)
        return Result::Failure("the server's release of product " + sku + " has version \"" +
                               description.latestVersion + "\", which is not a version number");
    // RunUpdateStatus sets Error when the working directory cannot be used, so with the server's
    // answer found good the message names the folder.
    if (record.installer.status.load() == ProductStatus::Error)
        return Result::Failure("cannot examine the installer files of product " + sku + " in " + GetWorkingDirectory());
    return Result::Failure("no usable description of product " + sku);
}

// Feeds the stored local information back through ProcessProductInfo, which asks the server again
// and blocks meanwhile. The entry is copied out first because the merge writes to the same record.
// An unknown key gives an empty list, and the result is true there too.
bool UpdateManager::RefreshProduct(const ProductKey& key)
{
    // No scanner: the stored local information stands for what is installed.
    std::vector<ProductInfo> products;
    auto found = m_products.find(key);
    if (found != m_products.end())
        products.push_back(static_cast<const ProductInfo&>(found->second.description));
    ProcessProductInfo(products);
    found = m_products.find(key);
    if (found != m_products.end())
        RefreshInstallers(found, std::next(found));
    return true;
}

void UpdateManager::SetUpInstaller(ProductData& record, const ProductKey& key, const std::string& installerPath)
{
    Installer& installer = record.installer;
    installer.productKey = key;
    installer.installerUrl = record.description.permalink;
    installer.installerPath = installerPath;
    installer.status = ProductStatus::Unknown;
    installer.downloadedSize = 0;
    RunUpdateStatus(record);
    // Set last, so that an exception escaping the steps above leaves the record to be set up again
    // by the next refresh.
    installer.initialised = true;
}

// Stands in front of the status decision. An unusable working directory gives Error without a look
// at the files; an exception from UpdateStatus is logged, and the status stays as it was at that
// moment.
void UpdateManager::RunUpdateStatus(ProductData& record)
{
    // Deciding reads the confirmation files and deletes those that do not match.
    if (!m_workingDirectory.Use(WorkingDirectory::WhenMissing::Skip))
    {
        record.installer.status = ProductStatus::Error;
        return;
    }
    // A run killed while unpacking here left its product half replaced: put back before
    // anything decides on the product or starts it.
    if (!m_unpacksRecovered)
    {
        // Marked before the attempt, so the recovery is tried once per engine even if it throws.
        m_unpacksRecovered = true;
        RecoverInterruptedUnpacks(m_workingDirectory.Path());
    }
    try
    {
        UpdateStatus(record.installer, record.description.localVersion, record.description.latestVersion);
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    " Could not check the files of " << record.description.sku << ": " << error.what());
    }
}

ProductStatus UpdateManager::ReportedStatus(const ProductKey& key, const ProductData& record) const
{
    // The worker's own statuses are not settled yet: "install complete" may still turn into a
    // failure, and acting on it early would rewrite a record the worker is handing back.
    return WithInstallThread(key) ? ProductStatus::InstallInProgress : record.installer.status.load();
}

// Brings the installer records from first up to, but not including, last in line with their
// descriptions. The first visit sets a record up and announces it; later visits read the
// components again, follow a changed permalink and decide the status anew.
void UpdateManager::RefreshInstallers(ProductMap::iterator first, ProductMap::iterator last)
{
    try
    {
        for (auto it = first; it != last; ++it)
        {
            const ProductKey& key = it->first;
            ProductData& record = it->second;
            Installer& installer = record.installer;

            if (WithInstallThread(key))
            {
                VELMORA_LOG(LogCategory, LogLevel::Debug,
                            " Installer of " << key.sku << " is being installed; refreshed when it is back");
                continue;
            }

            if (!installer.initialised)
            {
                // SetUpInstaller has to come first: it stores the product key by which
                // ReadComponentInfo asks whether the install thread has the record.
                SetUpInstaller(record, key, GetInstallerPath(record.description.permalink));
                installer.silent = m_silentInstall;
                ReadComponentInfo(record);
                EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
                continue;
            }

            ReadComponentInfo(record);
            const std::string& permalink = record.description.permalink;
            const std::string path = GetInstallerPath(permalink);
            // The URL is compared as well as the path, because two releases can share a file name:
            // v1/setup.bin and v2/setup.bin give the same path but are different downloads.
            if (permalink != installer.installerUrl || fs::path(path) != fs::path(installer.installerPath))
            {
                // A download or install under way keeps its file.
                switch (installer.status.load())
                {
                case ProductStatus::DownloadInProgress:
                case ProductStatus::DownloadPaused:
                case ProductStatus::DownloadInterrupted:
                case ProductStatus::InstallerStart:
                case ProductStatus::InstallInProgress:
                    break;
                default:
                    installer.installerUrl = permalink;
                    installer.installerPath = path;
                    break;
                }
            }
            RunUpdateStatus(record);
        }
        DumpProducts();
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Refreshing installers failed: " << error.what());
    }
    // Stands outside the try, so listeners are told even when an exception cut the refresh short.
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

// Rebuilds the component list from the description, pairing a component's published hash with the
// one found installed. The old entries and their statuses are discarded, so nothing is done while
// the worker may be using them.
void UpdateManager::ReadComponentInfo(ProductData& record)
{
    Installer& installer = record.installer;
    if (WithInstallThread(installer.productKey))
        return;
    installer.components.clear();

    const fs::path localFolder(GetParentDirectory(record.description.prefsPath));
    const fs::path sharedFolder(Resources::Instance().GetProgramDataPath() + "/" + "Velmora" + "/" + "Shared");

    for (const ComponentDescription& component : record.description.components)
    {
        const std::string fileName = "Install" + component.kind + ".info";
        boost::system::error_code error;
        fs::path infoPath = localFolder / fileName;
        bool shared = false;
        // The folder of the product's preferences wins over the shared one. For kind Core,
        // InstallCore.info is looked for there first; if neither folder has it, shared stays
        // false, the stream does not open and the installed hash stays empty.
        if (!fs::exists(infoPath, error))
        {
            infoPath = sharedFolder / fileName;
            shared = fs::exists(infoPath, error);
        }

        // Only the second line counts: the hash of the installed component.
        std::string firstLine;
        std::string installedHash;
        std::ifstream info(infoPath.string());
        if (info && std::getline(info, firstLine))
            std::getline(info, installedHash);
        // getline drops the line feed but keeps a carriage return, which would make a hash from a
        // CRLF file differ from the published one.
        installedHash.erase(std::remove(installedHash.begin(), installedHash.end(), '\r'), installedHash.end());

        installer.components.emplace_back(component.permalink, GetInstallerPath(component.permalink), installedHash,
                                          component.hash, shared);
    }
}

// The query is cut off before the last slash is sought, since a token may contain slashes:
// rel/setup.bin?t=a/b gives setup.bin, not b. A URL ending in a slash has no file name and gives
// an empty path, which LaunchDownloadUnguarded refuses.
std::string UpdateManager::GetInstallerPath(const std::string& url) const
{
    // A query or fragment (a CDN's token) is no part of the file's name.
    const std::string path = url.substr(0, url.find_first_of("?#"));
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Such a name would make the working directory or its parent the "installer", which a
    // download would write into and a cancellation would delete.
    if (name.empty() || name == "." || name == "..")
        return std::string();
    return (fs::path(GetWorkingDirectory()) / name).string();
}

// Caches what the first call loads, even an empty set, so the bundle is not read again and the
// warning is not repeated.
const std::shared_ptr<const Signing::TrustedKeys>& UpdateManager::GetReleaseKeys()
{
    if (!m_releaseKeys)
    {
        auto keys = std::make_shared<const Signing::TrustedKeys>(Signing::TrustedKeys::FromBundle());
        if (keys->Empty())
            VELMORA_LOG(LogCategory, LogLevel::Warning,
                        " No release keys in the bundle: signed releases cannot be verified");
        else
            VELMORA_LOG(LogCategory, LogLevel::Info, " Loaded " << keys->Size() << " release key(s)");
        m_releaseKeys = std::move(keys);
    }
    return m_releaseKeys;
}

// A null argument becomes an empty set, because a null m_releaseKeys means "not loaded yet" and
// would send GetReleaseKeys to the bundle.
void UpdateManager::SetReleaseKeys(std::shared_ptr<const Signing::TrustedKeys> keys)
{
    m_releaseKeys = keys ? std::move(keys) : std::make_shared<const Signing::TrustedKeys>();
}

ProductData& UpdateManager::GetProduct(const ProductKey& key)
{
    return m_products.at(key);
}

ProductStatus UpdateManager::GetProductStatus(const ProductKey& key) const
{
    return ReportedStatus(key, m_products.at(key));
}

// Returns before any text is built unless debug logging is on, since a refresh of even one product
// dumps the whole table.
void UpdateManager::DumpProducts()
{
    CLog& log = CLog::Instance();
    if (!log.IsEnabled(LogCategory, LogLevel::Debug))
        return;
    {
        std::ostringstream line;
        line << "  Local computed data:";
        log.Write(LogCategory, LogLevel::Debug, line);
    }
    for (const auto& [key, record] : m_products)
    {
        const ProductDescription& description = record.description;
        std::ostringstream entry;
        entry << "Data for " << description.name << ":"
              << "\n[LOG] ## "
              << "  URL:            " << description.permalink << "\n[LOG] ## "
              << "  SKU:            " << description.sku << "\n[LOG] ## "
              << "  Type:           " << description.type << "\n[LOG] ## "
              << "  Local version:  " << description.localVersion << "\n[LOG] ## "
              << "  Latest Version: " << description.latestVersion << "\n[LOG] ## "
              << "  Installer File: " << record.installer.installerPath << "\n[LOG] ## "
              << "  Status:         " << ProductStatusText(ReportedStatus(key, record));
        log.Write(LogCategory, LogLevel::Debug, entry);
    }
}

} // namespace Velmora::UpdateManager
