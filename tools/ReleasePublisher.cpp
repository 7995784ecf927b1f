#include "ReleasePublisher.h"

#include "ReleaseStore.h"
#include "SigningKey.h"
#include "TrustedKeys.h"
#include "VersionNumber.h"

#include <Poco/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/MD5Engine.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Velmora::Tools {

namespace {

// Writes next to the target and renames over it, so a running server never
// reads a half-written file.
bool WriteAtomically(const std::string& path, const std::string& text, std::string& error)
{
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool CopyFile(const std::string& from, const std::string& to, std::string& error)
{
    const std::string temporary = to + ".tmp" + std::to_string(::getpid());
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        error = "cannot read " + from;
        return false;
    }
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        Poco::StreamCopier::copyStream64(in, out);
        out.close();
        if (!out || in.bad()) {
            error = "cannot copy " + from + " to " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), to.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + to;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string ReleasePublisher::FileChecksum(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    Poco::MD5Engine md5;
    Poco::DigestOutputStream digest(md5);
    Poco::StreamCopier::copyStream64(in, digest);
    digest.close();
    if (in.bad())
        return {};
    return Poco::DigestEngine::digestToHex(md5.digest());
}

bool ReleasePublisher::Publish(const PublishRequest& request, PublishResult& result, std::string& error)
{
    if (request.root.empty() || request.sku.empty() || request.version.empty() || request.installer.empty()) {
        error = "root, SKU, version and installer file are all required";
        return false;
    }
    if (!ReleaseStore::IsSafeName(request.sku)) {
        error = "SKU \"" + request.sku + "\" may hold only letters, digits, '.', '_', '-' and '+'";
        return false;
    }
    // The updater treats a version it cannot read as no release at all.
    if (UpdateManager::ToVersionNumber(request.version) == 0) {
        error = "version \"" + request.version + "\" is not one the updater reads: give two to four"
                " dot-separated numbers up to 65535, not all zero (e.g. 1.0 or 2.0.1)";
        return false;
    }
    const std::string fileName = Poco::Path(request.installer).getFileName();
    if (!ReleaseStore::IsSafeName(fileName)) {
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
    try {
        Poco::File installer(request.installer);
        if (!installer.exists() || !installer.isFile()) {
            error = request.installer + " is not a file";
            return false;
        }
        Poco::File(store.FilesDirectory()).createDirectories();
        Poco::File(store.ReleasesDirectory()).createDirectories();

        result.installerPath = store.InstallerPath(fileName);
        const bool alreadyThere = Poco::File(result.installerPath).exists()
            && Poco::Path(request.installer).absolute().toString() == Poco::Path(result.installerPath).absolute().toString();
        if (!alreadyThere && !CopyFile(request.installer, result.installerPath, error))
            return false;
        result.size = Poco::File(result.installerPath).getSize();
    } catch (const Poco::Exception& e) {
        error = e.displayText();
        return false;
    }

    result.checksum = FileChecksum(result.installerPath);
    if (result.checksum.empty()) {
        error = "cannot read " + result.installerPath;
        return false;
    }
    if (!request.signingKey.empty()) {
        // Signed as published: the copy under ROOT/files is what the updater downloads.
        std::string raw;
        if (!key.SignFile(result.installerPath, raw, error))
            return false;
        result.signature = Signing::EncodeSignature(raw);
    }
    std::string base = request.baseUrl;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    result.permalink = base + "/files/" + fileName;
    result.descriptionPath = store.DescriptionPath(request.sku);

    Poco::JSON::Object description(Poco::JSON_PRESERVE_KEY_ORDER);
    description.set("product_sku", request.sku);
    description.set("name", request.name.empty() ? request.sku : request.name);
    description.set("version", request.version);
    description.set("permalink", result.permalink);
    description.set("size", static_cast<Poco::UInt64>(result.size));
    description.set("checksum", result.checksum);
    if (!result.signature.empty())
        description.set("signature", result.signature);
    // The updater rejects a description without a product page link.
    Poco::JSON::Object::Ptr productPage = new Poco::JSON::Object;
    productPage->set("href", request.productPage.empty() ? base + "/products/" + request.sku : request.productPage);
    Poco::JSON::Object::Ptr links = new Poco::JSON::Object;
    links->set("product_page", productPage);
    description.set("links", links);
    std::ostringstream text;
    description.stringify(text, 2);
    text << '\n';
    return WriteAtomically(result.descriptionPath, text.str(), error);
}

} // namespace Velmora::Tools
