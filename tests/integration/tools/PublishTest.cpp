/*
 * Runs the publish tool as a separate process and inspects what it leaves on disk: the copied
 * installer, the JSON description, the chunk index, signatures, key files and package seals.
 * Results are read back with the updater's own classes where these exist, so the tests tie the
 * tool to its reader and not just to itself. Each test works in its own temporary directory, and
 * the refusal tests check both the exit status and that nothing was published or changed. In the
 * cases below, status 1 stands for input that was refused and 2 for wrong usage.
 */
#include "ToolProcess.h"

#include "ReleaseStatement.h"
#include "SignedPackage.h"
#include "TrustedKeys.h"
#include "KeepReason.h"
#include "chunks/ChunkIndex.h"

#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/SHA2Engine.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Velmora::Test::KeepReason;

namespace
{

// Throws when the text is no JSON or its root is no object, which fails the calling test without a
// check of its own.
Poco::JSON::Object::Ptr ReadJson(const std::string& path)
{
    Poco::JSON::Parser parser;
    return parser.parse(ReadFile(path)).extract<Poco::JSON::Object::Ptr>();
}

// Computes the digest apart from the tool, in lower-case hex as the description and the statement
// write it.
std::string Sha256Hex(const std::string& bytes)
{
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

TEST(PublishTest, WritesTheReleaseDescriptionWithSizeAndMd5)
{
    TempDir dir;
    // A text whose MD5 is well known.
    const std::string installer = WriteIn(dir, "in/Demo_1.2.zip", "The quick brown fox jumps over the lazy dog");
    // Only a name so far: the tool has to create the root and the directories below it.
    const std::string root = dir.Path() + "/root";

    std::string output;
    // Without the chunk index, which the next test covers: the layout of before, unchanged.
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.2", "--file", installer, "--name",
                          "Demo Product", "--no-chunks"},
                         &output),
              0);
    EXPECT_NE(output.find("published demo 1.2"), std::string::npos);
    EXPECT_FALSE(Poco::File(root + "/files/Demo_1.2.zip.chunks").exists());
    EXPECT_EQ(ReadFile(root + "/files/Demo_1.2.zip"), ReadFile(installer));

    auto description = ReadJson(root + "/releases/demo.json");
    EXPECT_EQ(description->getValue<std::string>("product_sku"), "demo");
    EXPECT_EQ(description->getValue<std::string>("name"), "Demo Product");
    EXPECT_EQ(description->getValue<std::string>("version"), "1.2");
    // Without --base-url the address starts with a placeholder in place of a server.
    EXPECT_EQ(description->getValue<std::string>("permalink"), "{{SERVER}}/files/Demo_1.2.zip");
    // The sentence above is 43 characters long and WriteIn adds no newline to it.
    EXPECT_EQ(description->getValue<Poco::UInt64>("size"), 43u);
    EXPECT_EQ(description->getValue<std::string>("checksum"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(description->getObject("links")->getObject("product_page")->getValue<std::string>("href"),
              "{{SERVER}}/products/demo");
    // Byte for byte what servers and mirrors already hold: the layout is part of the wire format.
    EXPECT_EQ(ReadFile(root + "/releases/demo.json"), R"({
  "product_sku": "demo",
  "name": "Demo Product",
  "version": "1.2",
  "permalink": "{{SERVER}}/files/Demo_1.2.zip",
  "size": 43,
  "checksum": "9e107d9d372bb6826bd81d3542a419d6",
  "links": {
    "product_page": {
      "href": "{{SERVER}}/products/demo"
    }
  }
}
)");
}

TEST(PublishTest, WritesTheChunkIndexBesideTheInstallerAndNamesIt)
{
    TempDir dir;
    std::string bytes(300000, '\0');
    // A fixed seed gives the same bytes, and so the same chunks, on each run. Unsigned arithmetic
    // wraps by definition, which the multiplication relies on.
    unsigned state = 1;
    for (char& c : bytes)
    {
        state = state * 1103515245u + 12345u;
        // The top byte of the 32-bit state is used. The first step gives 1 * 1103515245 + 12345 =
        // 1103527590, or 0x41C67EA6, so the first byte is 0x41, the letter A.
        c = static_cast<char>(state >> 24);
    }
    const std::string installer = WriteIn(dir, "in/Demo_1.2.zip", bytes);
    const std::string root = dir.Path() + "/root";
    std::string output;
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.2", "--file", installer, "--base-url",
                          "https://cdn.example.com/x/"},
                         &output),
              0)
        << output;

    const std::string index = ReadFile(root + "/files/Demo_1.2.zip.chunks");
    auto chunks = ReadJson(root + "/releases/demo.json")->getObject("chunks");
    ASSERT_FALSE(chunks.isNull());
    // The base URL ends in a slash, and the joined address must not contain a doubled one.
    EXPECT_EQ(chunks->getValue<std::string>("href"), "https://cdn.example.com/x/files/Demo_1.2.zip.chunks");
    // Size and digest describe the index file itself, not the installer, so a download of the
    // index can be checked before it is parsed.
    EXPECT_EQ(chunks->getValue<Poco::UInt64>("size"), index.size());
    EXPECT_EQ(chunks->getValue<std::string>("sha256"), Sha256Hex(index));
    // Exactly the three members checked above; an added one has to be a deliberate change to the
    // format.
    EXPECT_EQ(chunks->size(), 3u);

    // The index the updater reads: of this installer, cut as the downloader cuts a seed.
    Velmora::UpdateManager::ChunkIndex read;
    ASSERT_TRUE(Velmora::UpdateManager::ChunkIndex::Parse(index, read));
    EXPECT_EQ(read.totalSize, bytes.size());
    // Guards the comparisons below: an index with one or two chunks would say little about where
    // the cuts fall.
    EXPECT_GT(read.chunks.size(), 5u);
    Velmora::UpdateManager::ChunkIndex own;
    // Cuts the installer again with the parameters and hash length taken from the index, so the
    // test holds no copy of the tool's settings.
    ASSERT_TRUE(Velmora::UpdateManager::ChunkIndex::OfFile(installer, read.parameters, read.hashLength, own));
    EXPECT_EQ(own.Serialize(), index);
    // 16 bytes per chunk of 16 KiB or more on average: under a thousandth of the installer.
    EXPECT_EQ(index.size(), Velmora::UpdateManager::ChunkIndex::HeaderSize + 16 * read.chunks.size());
    // Integer division, so at most 18 chunks pass: 300000 / 18 is 16666, but 300000 / 19 is 15789.
    // With the check above, 6 to 18 are allowed.
    EXPECT_GE(bytes.size() / read.chunks.size(), 16384u);
}

TEST(PublishTest, ReplacesAnEarlierReleaseAndUsesTheBaseUrl)
{
    TempDir dir;
    const std::string root = dir.Path() + "/root";
    // An empty installer is accepted; this first release only has to exist so that the second can
    // replace it.
    const std::string first = WriteIn(dir, "Demo_1.0.zip", "");
    const std::string second = WriteIn(dir, "Demo_1.1.zip", std::string(70000, 'x'));

    // The description is named after the SKU alone, so both versions write to the same
    // releases/demo.json.
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.0", "--file", first}), 0);
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "1.1", "--file", second, "--base-url",
                          "https://updates.example.test/", "--product-page", "https://example.test/demo"}),
              0);

    auto description = ReadJson(root + "/releases/demo.json");
    // No --name was given, so the SKU takes its place.
    EXPECT_EQ(description->getValue<std::string>("name"), "demo");
    EXPECT_EQ(description->getValue<std::string>("version"), "1.1");
    EXPECT_EQ(description->getValue<std::string>("permalink"), "https://updates.example.test/files/Demo_1.1.zip");
    EXPECT_EQ(description->getValue<Poco::UInt64>("size"), 70000u);
    EXPECT_EQ(description->getValue<std::string>("checksum"), "bbe08e77a44b51de811b3d30272b9916");
    EXPECT_EQ(description->getObject("links")->getObject("product_page")->getValue<std::string>("href"),
              "https://example.test/demo");
}

TEST(PublishTest, RefusesUnusableInput)
{
    TempDir dir;
    const std::string root = dir.Path() + "/root";
    const std::string good = WriteIn(dir, "Demo_1.0.zip", "data");
    const std::string spaced = WriteIn(dir, "Demo 1.0.zip", "data");

    // In order: no file, no version, a SKU that climbs out of its directory, a file name with a
    // space, a missing file, a directory in place of a file, and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"--root", root, "--sku", "demo", "--version", "1.0"},
        {"--root", root, "--sku", "demo", "--file", good},
        {"--root", root, "--sku", "../demo", "--version", "1.0", "--file", good},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", spaced},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", dir.Path() + "/missing.zip"},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", dir.Path()},
        {"--root", root, "--sku", "demo", "--version", "1.0", "--file", good, "--colour", "blue"},
    };
    for (const auto& args : cases)
    {
        EXPECT_NE(RunPublish(args), 0);
        // The root is shared by all cases, so a description left by one would also fail those
        // after it.
        EXPECT_FALSE(Poco::File(root + "/releases/demo.json").exists());
    }
}

// publish with its standard error joined to standard output, which RunPublish reads.
int RunPublishWithErrors(const std::vector<std::string>& arguments, std::string& output)
{
    // With sh -c, the word after the script becomes $0 and the rest become "$@". Arguments
    // therefore need no quoting, and an empty one is still passed on. Because of exec, the exit
    // status is the tool's own and not the shell's.
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>&1", PUBLISH_PATH};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    ToolProcess publish("/bin/sh", shell);
    // Read before waiting: a child that fills the pipe blocks until someone reads, and would not
    // exit.
    output = publish.ReadRest();
    return publish.Wait();
}

TEST(PublishTest, PublishesOnlyVersionsTheUpdaterReads)
{
    struct Case
    {
        std::string version;
        // Also decides what must be on disk: 0 means both description and installer exist, any
        // other value means neither does.
        int status;
        std::string message; // part of what publish says; empty: nothing to check
    };
    const std::vector<Case> cases = {
        {"1.0", 0, "published demo 1.0"},
        {"2.0.1", 0, "published demo 2.0.1"},
        {"1.2.3.4", 0, "published demo 1.2.3.4"},
        // One piece, letters, a piece that is no number, nothing, nothing but zeros.
        {"2", 1, "version \"2\" is not one the updater reads"},
        {"abc", 1, "version \"abc\" is not one the updater reads"},
        {"1.x", 1, "version \"1.x\" is not one the updater reads"},
        {"0.0", 1, "version \"0.0\" is not one the updater reads"},
        {"", 2, "--root, --sku, --version and --file are required"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("version \"" + c.version + "\"");
        // A new directory per case, so files of an accepted version cannot be taken for those of a
        // refused one.
        TempDir dir;
        const std::string root = dir.Path() + "/root";
        const std::string installer = WriteIn(dir, "Demo.zip", "data");
        std::string output;
        EXPECT_EQ(RunPublishWithErrors({"--root", root, "--sku", "demo", "--version", c.version, "--file", installer},
                                       output),
                  c.status);
        // An empty message is found at position 0, so such a case passes this check whatever the
        // tool prints.
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(Poco::File(root + "/releases/demo.json").exists(), c.status == 0);
        EXPECT_EQ(Poco::File(root + "/files/Demo.zip").exists(), c.status == 0);
        if (c.status == 0)
        {
            EXPECT_EQ(ReadJson(root + "/releases/demo.json")->getValue<std::string>("version"), c.version);
        }
    }
}

// A key pair made by "publish keygen" in dir; the paths of its two files.
struct KeyPair
{
    std::string privateKey;
    std::string publicKey;
};

KeyPair Keygen(const TempDir& dir, const std::string& name)
{
    // Names the two files; the tool creates them in the next step.
    KeyPair pair{dir / (name + ".key"), dir / (name + ".pub")};
    // EXPECT, since a function that returns a value cannot use ASSERT. After a failure the test
    // goes on with paths that may not exist.
    EXPECT_EQ(RunPublish({"keygen", "--private-key", pair.privateKey, "--public-key", pair.publicKey}), 0);
    return pair;
}

// Builds a key set from one public key file, as the verifying side holds it. A failed load is
// reported here, and the set is still returned.
Velmora::Signing::TrustedKeys Trusting(const std::string& publicKeyFile)
{
    Velmora::Signing::TrustedKeys keys;
    EXPECT_TRUE(keys.Load(publicKeyFile));
    return keys;
}

TEST(PublishTest, KeygenMakesAPairAndNeverOverwritesAPrivateKey)
{
    TempDir dir;
    const KeyPair pair = Keygen(dir, "maker");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(pair.privateKey.c_str(), &info), 0);
    // The mask drops the file type bits. Owner read and write is required exactly, so access for
    // group or others fails the test.
    EXPECT_EQ(info.st_mode & 0777u, 0600u);
    EXPECT_EQ(Trusting(pair.publicKey).Size(), 1u);

    const std::string before = ReadFile(pair.privateKey);
    // The public path is new, so only the existing private key can be the reason for the refusal.
    EXPECT_EQ(RunPublish({"keygen", "--private-key", pair.privateKey, "--public-key", dir / "other.pub"}), 1);
    EXPECT_EQ(ReadFile(pair.privateKey), before);

    const std::vector<std::vector<std::string>> usageErrors = {
        {"keygen"},
        {"keygen", "--private-key", dir / "a.key"},
        {"keygen", "--public-key", dir / "a.pub"},
        {"keygen", "--private-key", dir / "a.key", "--public-key", dir / "a.pub", "extra"},
        {"keygen", "--private-key", dir / "a.key", "--public-key", dir / "a.pub", "--colour", "blue"},
    };
    for (const auto& args : usageErrors)
        EXPECT_EQ(RunPublish(args), 2);
    // The last two cases do name both paths, so this shows that the arguments are checked before a
    // key is written.
    EXPECT_FALSE(Poco::File(dir / "a.key").exists());
}

// Opens the description's signature with the keys of publicKeyFile.
Velmora::Signing::ReleaseStatement::Check OpenSignature(const std::string& descriptionPath,
                                                        const std::string& publicKeyFile,
                                                        Velmora::Signing::ReleaseStatement& statement)
{
    // The reason for a failure is dropped; callers compare only the returned check. A description
    // without a signature makes getValue throw.
    std::string error;
    return Velmora::Signing::ReleaseStatement::Open(ReadJson(descriptionPath)->getValue<std::string>("signature"),
                                                    Trusting(publicKeyFile), statement, error);
}

TEST(PublishTest, SigningKeyAddsASignedStatementOfTheRelease)
{
    using Check = Velmora::Signing::ReleaseStatement::Check;
    TempDir dir;
    const KeyPair maker = Keygen(dir, "maker");
    const KeyPair stranger = Keygen(dir, "stranger");
    const std::string bytes = Velmora::Test::PatternBytes(100000, 3);
    const std::string installer = WriteIn(dir, "in/Demo_2.0.dmg", bytes);
    const std::string root = dir.Path() + "/root";

    std::string output;
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "2.0", "--file", installer, "--signing-key",
                          maker.privateKey},
                         &output),
              0);
    EXPECT_NE(output.find("signed with " + maker.privateKey), std::string::npos) << output;

    // Beside the checksum: the maker's statement of SKU, version, file name, size and SHA-256 of
    // the published file, signed.
    const std::string text = ReadFile(root + "/releases/demo.json");
    // If the checksum were missing, find would return npos, the largest value, and the comparison
    // would fail. A missing signature passes here but is caught when it is opened below.
    EXPECT_LT(text.find("\"checksum\""), text.find("\"signature\""));
    Velmora::Signing::ReleaseStatement statement;
    ASSERT_EQ(OpenSignature(root + "/releases/demo.json", maker.publicKey, statement), Check::Verified);
    EXPECT_EQ(statement.Text(), "velmora-release 1\nsku=demo\nversion=2.0\nfile=Demo_2.0.dmg\nsize=100000\nsha256=" +
                                    Sha256Hex(bytes) + "\n");
    // A separate object, so the statement verified above is not mixed up with the result of the
    // wrong key.
    Velmora::Signing::ReleaseStatement untouched;
    EXPECT_EQ(OpenSignature(root + "/releases/demo.json", stranger.publicKey, untouched), Check::NotVerified);

    // The same file published as another release is stated anew.
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "other", "--version", "2.1", "--file", installer, "--signing-key",
                          maker.privateKey}),
              0);
    // The same statement object is used again, so its fields must be replaced by those of the
    // second release.
    ASSERT_EQ(OpenSignature(root + "/releases/other.json", maker.publicKey, statement), Check::Verified);
    EXPECT_EQ(statement.sku, "other");
    EXPECT_EQ(statement.version, "2.1");

    // Without a key there is no signature; with an unusable one nothing is published.
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "2.0", "--file", installer}), 0);
    // The root already held a signed description of this release; publishing again without a key
    // must not carry the old signature over.
    EXPECT_FALSE(ReadJson(root + "/releases/demo.json")->has("signature"));
    // A public key is a readable file but cannot sign; the second path does not exist.
    for (const std::string& key : {maker.publicKey, dir / "missing.key"})
    {
        // A separate root is needed, because the first one already holds demo.json and the check
        // below would find it.
        ASSERT_EQ(RunPublish({"--root", dir / "other-root", "--sku", "demo", "--version", "2.0", "--file", installer,
                              "--signing-key", key}),
                  1);
        EXPECT_FALSE(Poco::File(dir / "other-root/releases/demo.json").exists());
    }
}

// A CDN's tokenised address is signed under the name its path ends in, and a statement can be
// made to expire; both only as far as publish can state them.
TEST(PublishTest, PermalinkAndExpiryAreStatedAsTheUpdaterReadsThem)
{
    using Check = Velmora::Signing::ReleaseStatement::Check;
    TempDir dir;
    const KeyPair maker = Keygen(dir, "maker");
    const std::string installer = WriteIn(dir, "in/Demo_2.0.zip", Velmora::Test::PatternBytes(5000, 4));
    const std::string root = dir.Path() + "/root";
    // Chosen to be awkward: an escaped space in the file name, a slash inside the query that must
    // not count as part of the path, and a fragment.
    const std::string permalink = "https://cdn.example/r/Demo%202.0.zip?token=a/b#x";

    // The tool reads the clock somewhere between the two readings, so they bound the moment from
    // which it counts.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(RunPublish({"--root", root, "--sku", "demo", "--version", "2.0", "--file", installer, "--signing-key",
                          maker.privateKey, "--permalink", permalink, "--expires-in", "30"}),
              0);
    const std::time_t after = std::time(nullptr);
    const Poco::JSON::Object::Ptr description = ReadJson(root + "/releases/demo.json");
    EXPECT_EQ(description->getValue<std::string>("permalink"), permalink);
    // The suffix belongs to the path, so it goes before the query; added at the end, it would land
    // in the fragment.
    EXPECT_EQ(description->getObject("chunks")->getValue<std::string>("href"),
              "https://cdn.example/r/Demo%202.0.zip.chunks?token=a/b#x");
    Velmora::Signing::ReleaseStatement statement;
    ASSERT_EQ(OpenSignature(root + "/releases/demo.json", maker.publicKey, statement), Check::Verified);
    // The name comes from the permalink with %20 decoded, not from the local file, which is called
    // Demo_2.0.zip.
    EXPECT_EQ(statement.file, "Demo 2.0.zip");
    // Thirty days from the run, to the second.
    const std::int64_t days30 = 30 * 86400;
    // Thirty days are 2592000 seconds. If the tool ran at t, then before <= t <= after, so one
    // second short of before plus thirty days is not yet expired, while after plus thirty days is.
    EXPECT_FALSE(statement.HasExpired(before + days30 - 1));
    EXPECT_TRUE(statement.HasExpired(after + days30));

    // Zero, negative, suffixed and far too long periods are refused. So are an expiry without a
    // key, as there is then no statement to hold it, and a permalink whose path ends in a slash
    // and so names no file.
    const std::vector<std::vector<std::string>> refused = {
        {"--expires-in", "0", "--signing-key", maker.privateKey},
        {"--expires-in", "-3", "--signing-key", maker.privateKey},
        {"--expires-in", "7d", "--signing-key", maker.privateKey},
        {"--expires-in", "36501", "--signing-key", maker.privateKey},
        {"--expires-in", "30"},
        {"--permalink", "https://cdn.example/r/?token=x", "--signing-key", maker.privateKey},
    };
    for (const std::vector<std::string>& extra : refused)
    {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        // These arguments suffice for an unsigned release, so a refusal must come from the extra
        // ones.
        std::vector<std::string> arguments = {"--root",    dir / "refused", "--sku",  "demo",
                                              "--version", "2.0",           "--file", installer};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        EXPECT_NE(RunPublish(arguments), 0);
        EXPECT_FALSE(Poco::File(dir / "refused/releases/demo.json").exists());
    }
}

// The commands tools/README.md gives for checking a signature with openssl, run as written there
// on a published release.
TEST(PublishTest, TheReadmesOpensslCommandsCheckAPublishedSignature)
{
    std::ifstream readme(VELMORA_SOURCE_DIR "/tools/README.md");
    ASSERT_TRUE(readme);
    std::string line;
    // Stops at the heading or at the end of the README; the checks below tell the two apart.
    while (std::getline(readme, line) && line != "Checking one with `openssl`:")
    {
    }
    std::getline(readme, line);
    ASSERT_EQ(line, "");
    std::string script;
    // Takes the indented block after the blank line, up to the first line without four leading
    // spaces, and strips that indentation.
    while (std::getline(readme, line) && line.rfind("    ", 0) == 0)
        script += line.substr(4) + "\n";
    // Also catches a changed heading: the stream is then at its end and the script stays empty.
    ASSERT_NE(script.find("openssl pkeyutl -verify"), std::string::npos) << script;

    TempDir dir;
    // The README's maker.pub is one of these, in turn.
    const KeyPair maker = Keygen(dir, "publisher");
    const KeyPair stranger = Keygen(dir, "stranger");
    const std::string bytes = Velmora::Test::PatternBytes(5000, 9);
    const std::string installer = WriteIn(dir, "Demo_3.0.zip", bytes);
    // ROOT and SKU are passed literally, so that the README's commands find their files without
    // being edited.
    ASSERT_EQ(RunPublish({"--root", dir / "ROOT", "--sku", "SKU", "--version", "3.0", "--file", installer,
                          "--signing-key", maker.privateKey}),
              0);
    // Only the copy on disk takes the README's placeholder name. The signed statement still says
    // Demo_3.0.zip, as the check on the output expects.
    ASSERT_EQ(::rename((dir / "ROOT/files/Demo_3.0.zip").c_str(), (dir / "ROOT/files/NAME").c_str()), 0);

    const auto run = [&](const std::string& publicKey) {
        // Overwrites maker.pub on each call, so the same script runs first with the right key and
        // then with the wrong one.
        WriteIn(dir, "maker.pub", ReadFile(publicKey));
        // The braces send the output of all the commands to one file. The script ends in a
        // newline, which the shell needs before the closing brace.
        const std::string command = "cd '" + dir.Path() + "' && { " + script + "} > out.txt 2>&1";
        // system returns a wait status and not a plain exit code, so it is compared only with
        // zero. It reflects the last command of the group.
        const int status = std::system(command.c_str());
        return std::make_pair(status, ReadFile(dir / "out.txt"));
    };
    const auto [status, out] = run(maker.publicKey);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
    EXPECT_NE(out.find("sku=SKU\nversion=3.0\nfile=Demo_3.0.zip\nsize=5000\nsha256=" + Sha256Hex(bytes)),
              std::string::npos)
        << out;
    // The first and last match differ only if the digest occurs twice: once in the statement and
    // once as computed by openssl.
    EXPECT_NE(out.find(Sha256Hex(bytes)), out.rfind(Sha256Hex(bytes))) << "openssl dgst shows the same digest";

    const auto [strangerStatus, strangerOut] = run(stranger.publicKey);
    // The verdict is read from the text and not from the status, which belongs to the last command
    // and need not be that of the verification.
    EXPECT_EQ(strangerOut.find("Signature Verified Successfully"), std::string::npos) << strangerOut;
    EXPECT_NE(strangerOut.find("Signature Verification Failure"), std::string::npos) << strangerOut;
}

TEST(PublishTest, TheBuildsDevelopmentKeySignsForTheBundledKeys)
{
    const std::string developmentKey = VELMORA_DEV_SIGNING_KEY;
    // The key's path is fixed when the test is built, so the skip depends on the build and not on
    // the machine that runs it.
    if (developmentKey.empty())
        GTEST_SKIP() << "built with the maker's keys: there is no development signing key";
    TempDir dir;
    const std::string installer = WriteIn(dir, "Demo_1.0.zip", "demo");
    ASSERT_EQ(RunPublish({"--root", dir / "root", "--sku", "demo", "--version", "1.0", "--file", installer,
                          "--signing-key", developmentKey}),
              0);
    Velmora::Signing::ReleaseStatement statement;
    // Verifies with the release keys file named by the build, so the development key must have its
    // public half in that file.
    EXPECT_EQ(OpenSignature(dir / "root/releases/demo.json", VELMORA_RELEASE_KEYS_FILE, statement),
              Velmora::Signing::ReleaseStatement::Check::Verified);
}

TEST(PublishTest, SealPackageSealsInPlaceOnce)
{
    TempDir dir;
    const KeyPair maker = Keygen(dir, "maker");
    const std::string content = Velmora::Test::PatternBytes(5000, 9);
    const std::string package = WriteIn(dir, "Demo.pkg", content);

    std::string output;
    ASSERT_EQ(RunPublish({"seal-package", "--signing-key", maker.privateKey, "--product", "velmora-demo", "--version",
                          "2.0", package},
                         &output),
              0);
    EXPECT_NE(output.find("sealed " + package), std::string::npos) << output;
    const std::string sealed = ReadFile(package);
    // The content stays at the front unchanged, and the seal follows it.
    EXPECT_EQ(sealed.substr(0, content.size()), content);

    {
        // Verification works on an open descriptor and not on a path, so the test opens the
        // package itself and closes it afterwards.
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Velmora::Signing::PackageSeal seal;
        std::string error;
        EXPECT_TRUE(KeepReason(Velmora::Signing::SignedPackage::Verify(fd, Trusting(maker.publicKey), seal), error))
            << error;
        ::close(fd);
        EXPECT_EQ(seal.product, "velmora-demo");
        EXPECT_EQ(seal.version, "2.0");
        // The size before sealing, 5000 bytes; it tells a reader where the content ends and the
        // seal begins.
        EXPECT_EQ(seal.contentSize, content.size());
    }

    // The first entry repeats the call that succeeded above, so it is refused only because the
    // package already has a seal. Status 2 goes to a missing version, a missing package, two
    // packages, and an option that belongs to publishing.
    const std::vector<std::pair<int, std::vector<std::string>>> refused = {
        {1,
         {"seal-package", "--signing-key", maker.privateKey, "--product", "velmora-demo", "--version", "2.0", package}},
        {1, {"seal-package", "--signing-key", maker.publicKey, "--product", "demo", "--version", "2.0", package}},
        {1, {"seal-package", "--signing-key", maker.privateKey, "--product", "../demo", "--version", "2.0", package}},
        {1,
         {"seal-package", "--signing-key", maker.privateKey, "--product", "demo", "--version", "2.0",
          dir / "missing.pkg"}},
        {2, {"seal-package", "--signing-key", maker.privateKey, "--product", "demo", package}},
        {2, {"seal-package", "--signing-key", maker.privateKey, "--product", "demo", "--version", "2.0"}},
        {2,
         {"seal-package", "--signing-key", maker.privateKey, "--product", "demo", "--version", "2.0", package,
          package}},
        {2,
         {"seal-package", "--signing-key", maker.privateKey, "--product", "demo", "--version", "2.0", "--sku", "x",
          package}},
    };
    for (const auto& [status, args] : refused)
    {
        EXPECT_EQ(RunPublish(args), status);
        // Compared after each case, so a refused call may not even append to the package.
        EXPECT_EQ(ReadFile(package), sealed);
    }
}

} // namespace
