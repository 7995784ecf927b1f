// publish --root DIR --sku SKU --version VERSION --file INSTALLER [--base-url URL] [--name NAME]
//         [--product-page URL] [--signing-key KEY]
// publish keygen --private-key FILE --public-key FILE
// publish seal-package --signing-key KEY --product PRODUCT --version VERSION PACKAGE
// publish --version | -V | --tool-version
#include "ReleasePublisher.h"
#include "SignedPackage.h"
#include "SigningKey.h"

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const Usage =
    "Usage: publish --root DIR --sku SKU --version VERSION --file INSTALLER [--base-url URL] [--name NAME]\n"
    "               [--product-page URL] [--signing-key KEY]\n"
    "       publish keygen --private-key FILE --public-key FILE\n"
    "       publish seal-package --signing-key KEY --product PRODUCT --version VERSION PACKAGE\n"
    "       publish --version | -V | --tool-version | --help\n"
    "\n"
    "  Copies INSTALLER into DIR/files/ and writes DIR/releases/SKU.json, the release\n"
    "  description (product_sku, name, version, permalink, size, checksum and, when\n"
    "  signed, signature) that resources-server answers for SKU.\n"
    "  --base-url URL  where DIR/files is served; default {{SERVER}}, which the\n"
    "                  resources server replaces with its own address\n"
    "  --name NAME     display name of the product; default SKU\n"
    "  --product-page URL  the product's web page (links.product_page.href);\n"
    "                  default URL/products/SKU with the base URL above\n"
    "  --signing-key KEY  the maker's Ed25519 private key (PEM): adds \"signature\",\n"
    "                  the base64 Ed25519 signature over the installer file\n"
    "\n"
    "  keygen writes a new Ed25519 key pair: the private key (mode 0600; an existing\n"
    "  file is never overwritten) and its public key, both PEM. The public key file is\n"
    "  what the updater is built with (VELMORA_RELEASE_KEYS).\n"
    "\n"
    "  seal-package signs a package for the bundle's installer in place: it appends a\n"
    "  seal naming PRODUCT and VERSION with the signature over the package's content.\n"
    "  PRODUCT: 1 to 64 letters, digits, '.', '_', '-' (not starting with '.');\n"
    "  VERSION: 1 to 64 printable characters without spaces. A sealed package is\n"
    "  refused. Seal the package before putting it into a disk image.\n";

int UsageError(const std::string& message)
{
    std::cerr << "publish: " << message << "\n" << Usage;
    return 2;
}

// Reads "--name value" pairs from argv[first...] into options; every name must be one of
// the allowed ones. Anything not starting with "--" goes to operands.
bool ReadOptions(int argc, char** argv, int first, const std::map<std::string, std::string*>& allowed,
                 std::vector<std::string>& operands, std::string& error)
{
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            operands.push_back(arg);
            continue;
        }
        const auto option = allowed.find(arg);
        if (option == allowed.end()) {
            error = "unknown option " + arg;
            return false;
        }
        if (i + 1 >= argc) {
            error = "missing value after " + arg;
            return false;
        }
        *option->second = argv[++i];
    }
    return true;
}

int Keygen(int argc, char** argv)
{
    std::string privateKey, publicKey, error;
    std::vector<std::string> operands;
    if (!ReadOptions(argc, argv, 2, {{"--private-key", &privateKey}, {"--public-key", &publicKey}}, operands, error))
        return UsageError(error);
    if (!operands.empty())
        return UsageError("unexpected argument " + operands.front());
    if (privateKey.empty() || publicKey.empty())
        return UsageError("keygen needs --private-key and --public-key");
    if (!Velmora::Signing::SigningKey::Generate(privateKey, publicKey, error)) {
        std::cerr << "publish: " << error << std::endl;
        return 1;
    }
    std::cout << "private key " << privateKey << "\npublic key  " << publicKey << std::endl;
    return 0;
}

int SealPackage(int argc, char** argv)
{
    std::string keyPath, product, version, error;
    std::vector<std::string> operands;
    if (!ReadOptions(argc, argv, 2, {{"--signing-key", &keyPath}, {"--product", &product}, {"--version", &version}},
                     operands, error))
        return UsageError(error);
    if (keyPath.empty() || product.empty() || version.empty() || operands.size() != 1)
        return UsageError("seal-package needs --signing-key, --product, --version and one PACKAGE");
    const std::string& package = operands.front();

    Velmora::Signing::SigningKey key;
    if (!key.Load(keyPath, error) || !Velmora::Signing::SignedPackage::Seal(package, product, version, key, error)) {
        std::cerr << "publish: " << error << std::endl;
        return 1;
    }
    std::cout << "sealed " << package << " for " << product << " " << version << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // "--version VERSION" names the release being published, so the program's own version is
    // asked for by "--version" alone or by -V / --tool-version.
    if (argc == 2) {
        const std::string arg = argv[1];
        if (arg == "--version" || arg == "-V" || arg == "--tool-version") {
            std::cout << "publish " << VELMORA_VERSION << "\n";
            return 0;
        }
    }
    if (argc >= 2 && std::string(argv[1]) == "keygen")
        return Keygen(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "seal-package")
        return SealPackage(argc, argv);

    Velmora::Tools::PublishRequest request;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        }
        if (i + 1 >= argc)
            return UsageError("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--root")
            request.root = value;
        else if (arg == "--sku")
            request.sku = value;
        else if (arg == "--version")
            request.version = value;
        else if (arg == "--file")
            request.installer = value;
        else if (arg == "--base-url")
            request.baseUrl = value;
        else if (arg == "--name")
            request.name = value;
        else if (arg == "--product-page")
            request.productPage = value;
        else if (arg == "--signing-key")
            request.signingKey = value;
        else
            return UsageError("unknown option " + arg);
    }
    if (request.root.empty() || request.sku.empty() || request.version.empty() || request.installer.empty())
        return UsageError("--root, --sku, --version and --file are required");

    Velmora::Tools::PublishResult result;
    std::string error;
    if (!Velmora::Tools::ReleasePublisher::Publish(request, result, error)) {
        std::cerr << "publish: " << error << std::endl;
        return 1;
    }
    std::cout << "published " << request.sku << " " << request.version << ": " << result.installerPath << " ("
              << result.size << " bytes, md5 " << result.checksum << ")\n"
              << "  description " << result.descriptionPath << "\n"
              << "  permalink   " << result.permalink << std::endl;
    if (!result.signature.empty())
        std::cout << "  signed with " << request.signingKey << std::endl;
    return 0;
}
