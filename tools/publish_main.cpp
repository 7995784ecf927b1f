// publish --root DIR --sku SKU --version VERSION --file INSTALLER [--base-url URL] [--name NAME]
//         [--product-page URL] [--permalink URL] [--signing-key KEY [--expires-in DAYS]] [--no-chunks]
// publish keygen --private-key FILE --public-key FILE
// publish seal-package --signing-key KEY --product PRODUCT --version VERSION PACKAGE
// publish --version | -V | --tool-version
#include "CommandLine.h"
#include "ReleasePublisher.h"
#include "SignedPackage.h"
#include "SigningKey.h"

#include <Poco/NumberParser.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionSet.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace
{

using Poco::Util::Option;
using Poco::Util::OptionSet;
using Velmora::Tools::CommandLine;

const char* const Synopsis =
    "Usage: publish --root DIR --sku SKU --version VERSION --file INSTALLER [--base-url URL] [--name NAME]\n"
    "               [--product-page URL] [--permalink URL] [--signing-key KEY [--expires-in DAYS]]\n"
    "               [--no-chunks]\n"
    "       publish keygen --private-key FILE --public-key FILE\n"
    "       publish seal-package --signing-key KEY --product PRODUCT --version VERSION PACKAGE\n"
    "       publish --version | -V | --tool-version | --help\n"
    "\n"
    "  Copies INSTALLER into DIR/files/ and writes DIR/releases/SKU.json, the release\n"
    "  description (product_sku, name, version, permalink, size, checksum and, when\n"
    "  signed, signature) that resources-server answers for SKU. Unless --no-chunks,\n"
    "  it also writes the chunk index DIR/files/INSTALLER.chunks and names it (chunks).\n";

const char* const KeygenText = "  keygen writes a new Ed25519 key pair: the private key (mode 0600; an existing\n"
                               "  file is never overwritten) and its public key, both PEM. The public key file is\n"
                               "  what the updater is built with (VELMORA_RELEASE_KEYS).\n";

const char* const SealPackageText =
    "  seal-package signs a package for the bundle's installer in place: it appends a\n"
    "  seal naming PRODUCT and VERSION with the signature over the package's content.\n"
    "  A sealed package is refused. Seal the package before putting it into a disk image.\n";

// Every option but --help takes a value; given twice, the last one counts.
Option Valued(const std::string& name, const std::string& argument, const std::string& description)
{
    return Option(name, "", description).argument(argument).repeatable(true);
}

// One set per form of the command, because the same name can mean different things: "version" is a
// release here and a package's version in sealPackage. Each set drives both the parsing and the
// printed help, so the two cannot drift apart.
struct OptionSets
{
    OptionSet publish;
    OptionSet keygen;
    OptionSet sealPackage;
};

// The sets are built on the first call and then shared. The lambda fills a local object, which
// lets the static itself stay const.
const OptionSets& Options()
{
    static const OptionSets sets = [] {
        OptionSets s;
        // Nothing here marks an option as required; main tests the four mandatory values once
        // parsing is over.
        s.publish.addOption(Valued("root", "DIR", "the publisher's directory"));
        s.publish.addOption(Valued("sku", "SKU", "the product"));
        s.publish.addOption(
            Valued("version", "VERSION", "the release's version; one the updater reads as a version number"));
        s.publish.addOption(Valued("file", "INSTALLER", "the installer to publish"));
        s.publish.addOption(Valued("base-url", "URL",
                                   "where DIR/files is served; default {{SERVER}}, which the resources server "
                                   "replaces with its own address"));
        s.publish.addOption(Valued("name", "NAME", "display name of the product; default SKU"));
        s.publish.addOption(Valued("product-page", "URL",
                                   "the product's web page (links.product_page.href); default URL/products/SKU "
                                   "with the base URL above"));
        s.publish.addOption(Valued("signing-key", "KEY",
                                   "the maker's Ed25519 private key (PEM): adds \"signature\", a statement of "
                                   "SKU, version, file name, size and SHA-256 of the installer, signed"));
        s.publish.addOption(Valued("permalink", "URL",
                                   "where updaters download the installer, when not URL/files/INSTALLER (e.g. "
                                   "a CDN's address with a token in its query); the signature names the last "
                                   "segment of its path"));
        s.publish.addOption(Valued("expires-in", "DAYS",
                                   "the signed statement expires DAYS days from now (an \"expires\" line, UTC): "
                                   "updaters then refuse it, so publish again before"));
        // Built without Valued because it takes no value. main's store therefore handles it by
        // name, as it does help, before looking for a string to fill.
        s.publish.addOption(Option("no-chunks", "",
                                   "write no chunk index (files/NAME.chunks, \"chunks\"): updaters then "
                                   "always download the whole installer")
                                .repeatable(true));
        s.publish.addOption(Option("help", "h", "print this usage and exit").repeatable(true));

        s.keygen.addOption(Valued("private-key", "FILE", "where the private key goes"));
        s.keygen.addOption(Valued("public-key", "FILE", "where its public key goes"));

        s.sealPackage.addOption(Valued("signing-key", "KEY", "the maker's Ed25519 private key (PEM)"));
        s.sealPackage.addOption(
            Valued("product", "PRODUCT", "1 to 64 letters, digits, '.', '_', '-' (not starting with '.')"));
        s.sealPackage.addOption(Valued("version", "VERSION", "1 to 64 printable characters without spaces"));
        return s;
    }();
    return sets;
}

// The caller picks the stream: standard output when help was asked for, standard error after
// misuse, so an error never mixes with output that a script reads.
void PrintUsage(std::ostream& out)
{
    out << Synopsis;
    CommandLine(Options().publish).PrintOptions(out);
    out << "\n" << KeygenText;
    CommandLine(Options().keygen).PrintOptions(out);
    out << "\n" << SealPackageText;
    CommandLine(Options().sealPackage).PrintOptions(out);
}

// Returns 2 for a wrong command line. Work that was understood but failed returns 1 instead, so a
// calling script can tell the two apart.
int UsageError(const std::string& message)
{
    std::cerr << "publish: " << message << "\n";
    PrintUsage(std::cerr);
    return 2;
}

// Reads a subcommand's options into the named strings.
Velmora::Result ReadSubcommand(int argc, char** argv, const OptionSet& options,
                               const std::vector<std::pair<std::string, std::string*>>& targets,
                               std::vector<std::string>& operands)
{
    // Compares the option's name with each target and overwrites the matching string, which is how
    // the last of two equal options wins. A name without a target is dropped and still reported as
    // success, so an option added to a subcommand's set also needs an entry in the caller's list.
    const auto store = [&targets](const std::string& name, const std::string& value) {
        for (const auto& [option, target] : targets)
            if (option == name)
                *target = value;
        return Velmora::Result::Success();
    };
    // Reading starts at index 2 because argv[0] is the program and argv[1] the subcommand's own
    // name.
    return CommandLine(options).Read(argc, argv, 2, store, operands);
}

// Checks the whole command line before Generate is called, so misuse creates no key file. Returns
// 0 on success, 1 when the pair could not be made and 2 on misuse.
int Keygen(int argc, char** argv)
{
    std::string privateKey, publicKey;
    std::vector<std::string> operands;
    if (const Velmora::Result read = ReadSubcommand(
            argc, argv, Options().keygen, {{"private-key", &privateKey}, {"public-key", &publicKey}}, operands);
        !read)
        return UsageError(read.reason);
    if (!operands.empty())
        return UsageError("unexpected argument " + operands.front());
    // An option that was left out and one given an empty value look the same here, and both are
    // refused.
    if (privateKey.empty() || publicKey.empty())
        return UsageError("keygen needs --private-key and --public-key");
    if (const Velmora::Result made = Velmora::Signing::SigningKey::Generate(privateKey, publicKey); !made)
    {
        std::cerr << "publish: " << made.reason << std::endl;
        return 1;
    }
    // Prints the two paths, not the keys, so the output can be kept in a build log.
    std::cout << "private key " << privateKey << "\npublic key  " << publicKey << std::endl;
    return 0;
}

// Takes the options and exactly one package path, loads the key and then seals that file in place.
// Exit codes are the same as for Keygen.
int SealPackage(int argc, char** argv)
{
    std::string keyPath, product, version;
    std::vector<std::string> operands;
    if (const Velmora::Result read =
            ReadSubcommand(argc, argv, Options().sealPackage,
                           {{"signing-key", &keyPath}, {"product", &product}, {"version", &version}}, operands);
        !read)
        return UsageError(read.reason);
    // Zero packages and two or more are both refused, so a run never seals just the first of
    // several.
    if (keyPath.empty() || product.empty() || version.empty() || operands.size() != 1)
        return UsageError("seal-package needs --signing-key, --product, --version and one PACKAGE");
    const std::string& package = operands.front();

    Velmora::Signing::SigningKey key;
    // Both steps report through the same Result. Sealing is tried only after the key has loaded,
    // and the branch below prints the reason of whichever step failed, so the package is not
    // touched when the key is unusable.
    Velmora::Result sealed = key.Load(keyPath);
    if (sealed)
        sealed = Velmora::Signing::SignedPackage::Seal(package, product, version, key);
    if (!sealed)
    {
        std::cerr << "publish: " << sealed.reason << std::endl;
        return 1;
    }
    std::cout << "sealed " << package << " for " << product << " " << version << std::endl;
    return 0;
}

} // namespace

// Sorts out the forms of the command first, then reads the publish options into a request, checks
// them and hands the request to ReleasePublisher. Returns 0 on success or help, 1 when publishing
// failed and 2 on misuse.
int main(int argc, char** argv)
{
    // "--version VERSION" names the release being published, so the program's own version is
    // asked for by "--version" alone or by -V / --tool-version.
    if (argc == 2)
    {
        // For example, "publish --version" has argc 2 and prints the program's version, while
        // "publish --version 1.4 --sku A" has argc 5 and goes on to the option parser.
        const std::string arg = argv[1];
        if (arg == "--version" || arg == "-V" || arg == "--tool-version")
        {
            std::cout << "publish " << VELMORA_VERSION << "\n";
            return 0;
        }
    }
    // Only the first argument can name a subcommand, so "--sku keygen" still publishes a product
    // called keygen.
    if (argc >= 2 && std::string(argv[1]) == "keygen")
        return Keygen(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "seal-package")
        return SealPackage(argc, argv);

    Velmora::Tools::PublishRequest request;
    // Kept as text until parsing is over, so that an absent value can be told from a bad one and
    // the message can quote what was typed.
    std::string expiresIn;
    // Maps each option that takes a value to the string it fills. The names must match those in
    // the publish set: store looks them up with at(), which throws std::out_of_range for a name
    // missing here. The pointers refer to locals of main, which outlive the parsing.
    const std::map<std::string, std::string*> fields = {{"root", &request.root},
                                                        {"sku", &request.sku},
                                                        {"version", &request.version},
                                                        {"file", &request.installer},
                                                        {"base-url", &request.baseUrl},
                                                        {"name", &request.name},
                                                        {"product-page", &request.productPage},
                                                        {"signing-key", &request.signingKey},
                                                        {"permalink", &request.permalink},
                                                        {"expires-in", &expiresIn}};
    std::vector<std::string> operands;
    bool helpAsked = false;
    const auto store = [&](const std::string& name, const std::string& value) -> Velmora::Result {
        if (name == "help")
        {
            // Usage at once, whatever follows; a stray argument before it is still misuse.
            if (!operands.empty())
            {
                return Velmora::Result::Failure("unexpected argument " + operands.front());
            }
            // The failure with an empty reason makes the parser stop here; helpAsked tells main
            // that this was no error.
            helpAsked = true;
            return Velmora::Result::Failure("");
        }
        if (name == "no-chunks")
        {
            request.chunkIndex = false;
            return Velmora::Result::Success();
        }
        *fields.at(name) = value;
        return Velmora::Result::Success();
    };
    // Starts at index 1, since this form has no subcommand name to skip.
    const Velmora::Result read = CommandLine(Options().publish).Read(argc, argv, 1, store, operands);
    // Must come before the test of read: help also arrives as a failure, and in the other order it
    // would print an empty error and return 2.
    if (helpAsked)
    {
        PrintUsage(std::cout);
        return 0;
    }
    if (!read)
        return UsageError(read.reason);
    // Catches a stray argument that store did not report, such as one after the last option.
    if (!operands.empty())
        return UsageError("unexpected argument " + operands.front());
    // The other fields are optional, and an empty string in them means not given.
    if (request.root.empty() || request.sku.empty() || request.version.empty() || request.installer.empty())
        return UsageError("--root, --sku, --version and --file are required");
    // Without the option expiresInDays keeps its default, and the last part of the output then
    // leaves the expiry out.
    if (!expiresIn.empty())
    {
        int days = 0;
        // The digit test comes first because the parser alone would also take a sign: "30" gives
        // 30, "+30" and "-5" stop at the digit test, and "0" parses but fails days < 1.
        if (expiresIn.find_first_not_of("0123456789") != std::string::npos ||
            !Poco::NumberParser::tryParse(expiresIn, days) || days < 1)
            return UsageError("--expires-in takes a number of days, 1 or more, not \"" + expiresIn + "\"");
        request.expiresInDays = days;
    }

    // Filled in by Publish and read only after it has succeeded.
    Velmora::Tools::PublishResult result;
    if (const Velmora::Result published = Velmora::Tools::ReleasePublisher::Publish(request, result); !published)
    {
        std::cerr << "publish: " << published.reason << std::endl;
        return 1;
    }
    std::cout << "published " << request.sku << " " << request.version << ": " << result.installerPath << " ("
              << result.size << " bytes, md5 " << result.checksum << ")\n"
              << "  description " << result.descriptionPath << "\n"
              << "  permalink   " << result.permalink << std::endl;
    // The signature and chunk lines appear only when the result has them, so the output shows what
    // was really written and not what was asked for.
    if (!result.signature.empty())
        std::cout << "  signed with " << request.signingKey
                  << (request.expiresInDays > 0 ? ", expires in " + expiresIn + " days" : std::string()) << std::endl;
    if (!result.chunksPath.empty())
        std::cout << "  chunks      " << result.chunksPath << " (" << result.chunksSize << " bytes)" << std::endl;
    return 0;
}
