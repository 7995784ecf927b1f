#include "TestPackage.h"

#include "SignedPackage.h"
#include "SigningKey.h"

#include <Poco/Process.h>
#include <boost/filesystem.hpp>

#include <fstream>

namespace fs = boost::filesystem;

namespace Velmora::Test
{

namespace
{

bool Write(const fs::path& path, const std::string& contents)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

} // namespace

bool MakePackage(const std::string& packagePath, const PackageContents& contents, std::string& error)
{
    const fs::path root = fs::temp_directory_path() / fs::unique_path("velmora-pkgroot-%%%%%%%%");
    bool ok = fs::create_directories(root / "payload");
    for (const auto& [name, text] : contents.payload)
        ok = ok && Write(root / "payload" / name, text);
    std::vector<std::string> arguments{"-cf", packagePath, "-C", root.string(), "payload"};
    if (!contents.postinstall.empty())
    {
        ok = ok && Write(root / "scripts" / "postinstall", contents.postinstall);
        fs::permissions(root / "scripts" / "postinstall", fs::owner_all | fs::group_read | fs::others_read);
        arguments.push_back("scripts");
    }
    ok = ok && Poco::Process::launch("/bin/tar", arguments).wait() == 0;
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
    if (!ok)
        error = "cannot make the package " + packagePath;
    return ok;
}

bool SealPackage(const std::string& packagePath, const std::string& product, const std::string& version,
                 const std::string& keyPath, std::string& error)
{
    Signing::SigningKey key;
    Result sealed = key.Load(keyPath);
    if (sealed)
        sealed = Signing::SignedPackage::Seal(packagePath, product, version, key);
    error = sealed.reason;
    return sealed.ok;
}

bool MakeSignedPackage(const std::string& packagePath, const PackageContents& contents, const std::string& product,
                       const std::string& version, const std::string& keyPath, std::string& error)
{
    return MakePackage(packagePath, contents, error) && SealPackage(packagePath, product, version, keyPath, error);
}

} // namespace Velmora::Test
