#include "ReleasePublisher.h"

#include "FileUtilities.h"
#include "ReleaseStatement.h"
#include "ReleaseStore.h"
#include "SigningKey.h"
#include "VersionNumber.h"
#include "records/ReleaseDescriptionSchema.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Velmora::Tools
{

namespace
{

// Written beside the target and renamed over it, so a running server never reads a
// half-written file.
bool WriteAtomically(const std::string& path, const std::string& text, std::string& error)
{
    return ReplaceFile(path, text, 0644, error);
}

bool CopyFile(const std::string& from, const std::string& to, std::string& error)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
    {
        error = "cannot read " + from;
        return false;
    }
    return ReplaceFile(to, in, 0644, error);
}

} // namespace

std::string ReleasePublisher::FileChecksum(const std::string& path)
{
    return HexDigestOfFile(path, "MD5");
}

bool ReleasePublisher::Publish(const PublishRequest& request, PublishResult& result, std::string& error)
{
    if (request.root.empty() || request.sku.empty() || request.version.empty() || request.installer.empty())
    {
        error = "root, SKU, version and installer file are all required";
        return false;
    }
    if (!ReleaseStore::IsSafeName(request.sku))
    {
        error = "SKU \"" + request.sku + "\" may hold only letters, digits, '.', '_', '-' and '+'";
        return false;
    }
    // The updater treats a version it cannot read as no release at all.
    if (ToVersionNumber(request.version) == 0)
    {
        error = "version \"" + request.version +
                "\" is not one the updater reads: give two to four"
                " dot-separated numbers up to 65535, not all zero (e.g. 1.0 or 2.0.1)";
        return false;
    }
    const std::string fileName = Poco::Path(request.installer).getFileName();
    if (!ReleaseStore::IsSafeName(fileName))
    {
        // The name becomes the last segment of the download URL and the file
        // name the updater stores; plain names need no escaping anywhere.
        error = "installer file name \"" + fileName + "\" may hold only letters, digits, '.', '_', '-' and '+'";
        return false;
    }

    // The key is read before anything is written, so a bad key publishes nothing.
    Signing::SigningKey key;
    if (!request.signingKey.empty() && !key.Load(request.signingKey, error))
        return false;

    ReleaseStore store(request.root);
    try
    {
        Poco::File installer(request.installer);
        if (!installer.exists() || !installer.isFile())
        {
            error = request.installer + " is not a file";
            return false;
        }
        Poco::File(store.FilesDirectory()).createDirectories();
        Poco::File(store.ReleasesDirectory()).createDirectories();

        result.installerPath = store.InstallerPath(fileName);
        const bool alreadyThere =
            Poco::File(result.installerPath).exists() && Poco::Path(request.installer).absolute().toString() ==
                                                             Poco::Path(result.installerPath).absolute().toString();
        if (!alreadyThere && !CopyFile(request.installer, result.installerPath, error))
            return false;
        result.size = Poco::File(result.installerPath).getSize();
    }
    catch (const Poco::Exception& e)
    {
        error = e.displayText();
        return false;
    }

    result.checksum = FileChecksum(result.installerPath);
    if (result.checksum.empty())
    {
        error = "cannot read " + result.installerPath;
        return false;
    }
    if (!request.signingKey.empty())
    {
        // Stated as published: the copy under ROOT/files is what the updater downloads, under
        // the name the permalink ends in, as this release of this product.
        Signing::ReleaseStatement statement;
        statement.sku = request.sku;
        statement.version = request.version;
        statement.file = fileName;
        statement.size = result.size;
        statement.sha256 = HexDigestOfFile(result.installerPath, "SHA256");
        if (statement.sha256.empty())
        {
            error = "cannot read " + result.installerPath;
            return false;
        }
        if (!statement.Sign(key, result.signature, error))
            return false;
    }
    std::string base = request.baseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    result.permalink = base + "/files/" + fileName;
    result.descriptionPath = store.DescriptionPath(request.sku);

    using Schema = UpdateManager::ReleaseDescriptionSchema;
    Poco::JSON::Object description(Poco::JSON_PRESERVE_KEY_ORDER);
    Schema::Put(description, Schema::ProductSku, request.sku);
    Schema::Put(description, Schema::Name, request.name.empty() ? request.sku : request.name);
    Schema::Put(description, Schema::Version, request.version);
    Schema::Put(description, Schema::Permalink, result.permalink);
    Schema::Put(description, Schema::Size, static_cast<Poco::UInt64>(result.size));
    Schema::Put(description, Schema::Checksum, result.checksum);
    if (!result.signature.empty())
        Schema::Put(description, Schema::Signature, result.signature);
    // The updater rejects a description without a product page link.
    Schema::Put(description, Schema::ProductPage,
                request.productPage.empty() ? base + "/products/" + request.sku : request.productPage);
    std::ostringstream text;
    description.stringify(text, 2);
    text << '\n';
    return WriteAtomically(result.descriptionPath, text.str(), error);
}

} // namespace Velmora::Tools
