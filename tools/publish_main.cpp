// publish --root DIR --sku SKU --version VERSION --file INSTALLER [--base-url URL] [--name NAME]
//         [--product-page URL]
#include "ReleasePublisher.h"

#include <iostream>
#include <string>

namespace {

const char* const Usage =
    "Usage: publish --root DIR --sku SKU --version VERSION --file INSTALLER [--base-url URL] [--name NAME]\n"
    "               [--product-page URL]\n"
    "  Copies INSTALLER into DIR/files/ and writes DIR/releases/SKU.json, the release\n"
    "  description (product_sku, name, version, permalink, size, checksum) that\n"
    "  resources-server answers for SKU.\n"
    "  --base-url URL  where DIR/files is served; default {{SERVER}}, which the\n"
    "                  resources server replaces with its own address\n"
    "  --name NAME     display name of the product; default SKU\n"
    "  --product-page URL  the product's web page (links.product_page.href);\n"
    "                  default URL/products/SKU with the base URL above\n";

int UsageError(const std::string& message)
{
    std::cerr << "publish: " << message << "\n" << Usage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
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
    return 0;
}
