#include "ReleasePublisher.h"

#include "FileUtilities.h"
#include "ReleaseStatement.h"
#include "ReleaseStore.h"
#include "SigningKey.h"
#include "VersionNumber.h"
#include "chunks/ChunkIndex.h"
#include "records/ReleaseDescriptionSchema.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Velmora::Tools
{

namespace
{

// Written beside the target and renamed over it, so a running server never reads a
// half-written file.
Result WriteAtomically(const std::string& path, const std::string& text)
{
    return ReplaceFile(path, text, 0644);
}

Result CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
    {
        return Result::Failure("cannot read " + from);
    }
    return ReplaceFile(to, in, 0644);
}

// The index of the published copy, beside it: what lets an updater that kept the previous
// installer fetch only the chunks it lacks.
Result WriteChunkIndex(const std::string& installerPath, PublishResult& result)
{
    UpdateManager::ChunkIndex index;
    if (Result built = UpdateManager::ChunkIndex::OfFile(installerPath, UpdateManager::ChunkParameters(),
                                                         UpdateManager::ChunkIndex::DefaultHashLength, index);
        !built)
        return Result::Failure("cannot index " + installerPath + ": " + built.reason);
    const std::string bytes = index.Serialize();
    result.chunksPath = installerPath + ".chunks";
    if (Result written = WriteAtomically(result.chunksPath, bytes); !written)
        return written;
    result.chunksSize = bytes.size();
    result.chunksSha256 = HexDigestOfFile(result.chunksPath, "SHA256");
    if (result.chunksSha256.empty())
        return Result::Failure("cannot read " + result.chunksPath);
    return Result::Success();
}

// The chunk index's address beside the installer's: ".chunks" ends the path, before any query.
std::string ChunksUrlFor(const std::string& permalink)
{
    const std::size_t pathEnd = std::min(permalink.find_first_of("?#"), permalink.size());
    return permalink.substr(0, pathEnd) + ".chunks" + permalink.substr(pathEnd);
}

// Longer than any release is served: the sum stays far from overflowing a time.
constexpr int MaximumExpiryDays = 36500;

} // namespace

std::string ReleasePublisher::FileChecksum(const std::string& path)
{
    return HexDigestOfFile(path, "MD5");
}

Result ReleasePublisher::Publish(const PublishRequest& request, PublishResult& result)
{
    if (request.root.empty() || request.sku.empty() || request.version.empty() || request.installer.empty())
    {
        return Result::Failure("root, SKU, version and installer file are all required");
    }
    if (!ReleaseStore::IsSafeName(request.sku))
    {
        return Result::Failure("SKU \"" + request.sku + "\" may hold only letters, digits, '.', '_', '-' and '+'");
    }
    // The updater treats a version it cannot read as no release at all.
    if (ToVersionNumber(request.version) == 0)
    {
        return Result::Failure("version \"" + request.version +
                               "\" is not one the updater reads: give two to four"
                               " dot-separated numbers up to 65535, not all zero (e.g. 1.0 or 2.0.1)");
    }
    const std::string fileName = Poco::Path(request.installer).getFileName();
    if (!ReleaseStore::IsSafeName(fileName))
    {
        // The name becomes the last segment of the download URL and the file
        // name the updater stores; plain names need no escaping anywhere.
        return Result::Failure("installer file name \"" + fileName +
                               "\" may hold only letters, digits, '.', '_', '-' and '+'");
    }

    if (request.expiresInDays < 0 || request.expiresInDays > MaximumExpiryDays)
    {
        return Result::Failure("the expiry must be 1 to " + std::to_string(MaximumExpiryDays) + " days");
    }
    if (request.expiresInDays > 0 && request.signingKey.empty())
    {
        return Result::Failure("only a signed release can expire: give --signing-key too");
    }
    std::string base = request.baseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string permalink = request.permalink.empty() ? base + "/files/" + fileName : request.permalink;
    // What an updater compares with the signature: the name the permalink ends in.
    const std::string signedName = Signing::ReleaseStatement::FileNameOf(permalink);
    if (signedName.empty())
    {
        return Result::Failure("the permalink \"" + permalink + "\" names no file at the end of its path");
    }

    // The key is read before anything is written, so a bad key publishes nothing.
    Signing::SigningKey key;
    if (!request.signingKey.empty())
    {
        if (Result loaded = key.Load(request.signingKey); !loaded)
            return loaded;
    }

    ReleaseStore store(request.root);
    try
    {
        Poco::File installer(request.installer);
        if (!installer.exists() || !installer.isFile())
        {
            return Result::Failure(request.installer + " is not a file");
        }
        Poco::File(store.FilesDirectory()).createDirectories();
        Poco::File(store.ReleasesDirectory()).createDirectories();

        result.installerPath = store.InstallerPath(fileName);
        const bool alreadyThere =
            Poco::File(result.installerPath).exists() && Poco::Path(request.installer).absolute().toString() ==
                                                             Poco::Path(result.installerPath).absolute().toString();
        if (!alreadyThere)
        {
            if (Result copied = CopyFile(request.installer, result.installerPath); !copied)
                return copied;
        }
        result.size = Poco::File(result.installerPath).getSize();
    }
    catch (const Poco::Exception& e)
    {
        return Result::Failure(e.displayText());
    }

    result.checksum = FileChecksum(result.installerPath);
    if (result.checksum.empty())
    {
        return Result::Failure("cannot read " + result.installerPath);
    }
    if (!request.signingKey.empty())
    {
        // Stated as published: the copy under ROOT/files is what the updater downloads, under
        // the name the permalink ends in, as this release of this product.
        Signing::ReleaseStatement statement;
        statement.sku = request.sku;
        statement.version = request.version;
        statement.file = signedName;
        if (request.expiresInDays > 0)
            statement.expires = Signing::ReleaseStatement::UtcTime(static_cast<std::int64_t>(std::time(nullptr)) +
                                                                   std::int64_t{request.expiresInDays} * 86400);
        statement.size = result.size;
        statement.sha256 = HexDigestOfFile(result.installerPath, "SHA256");
        if (statement.sha256.empty())
        {
            return Result::Failure("cannot read " + result.installerPath);
        }
        if (Result signedRelease = statement.Sign(key, result.signature); !signedRelease)
            return signedRelease;
    }
    if (request.chunkIndex)
    {
        if (Result indexed = WriteChunkIndex(result.installerPath, result); !indexed)
            return indexed;
    }
    result.permalink = permalink;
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
    if (!result.chunksPath.empty())
    {
        Schema::Put(description, Schema::ChunksHref, ChunksUrlFor(result.permalink));
        Schema::Put(description, Schema::ChunksSize, static_cast<Poco::UInt64>(result.chunksSize));
        Schema::Put(description, Schema::ChunksSha256, result.chunksSha256);
    }
    // The updater rejects a description without a product page link.
    Schema::Put(description, Schema::ProductPage,
                request.productPage.empty() ? base + "/products/" + request.sku : request.productPage);
    std::ostringstream text;
    description.stringify(text, 2);
    text << '\n';
    return WriteAtomically(result.descriptionPath, text.str());
}

} // namespace Velmora::Tools
