/*
 * Appends a signed trailer to a package file and reads it back from the file's end. Sealing
 * measures and hashes the open file, signs a statement of product, version, size and hash, and
 * writes a text block and a footer after the last byte. Reading goes backwards: the footer gives
 * the block's length, and what lies before the block is the content. Verification hashes exactly
 * that content and rebuilds the same statement. Writer and reader share Block, Footer and
 * Statement, so a changed byte in one of them makes packages sealed earlier unacceptable.
 */
#include "SignedPackage.h"

#include "CLog.h"
#include "FileUtilities.h"
#include "SigningKey.h"
#include "TrustedKeys.h"

#include <Poco/DigestEngine.h>
#include <Poco/NumberParser.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora::Signing
{

namespace
{

constexpr const char* LogCategory = "signing";

// The seal's layout; see platform/tools/README.md ("Package format").
constexpr const char* BlockMagic = "velmora-package-seal 1\n";
constexpr const char* FooterMagic = "velmora-seal-length: ";
// 21 bytes of magic, 10 digits and a newline make 32. The three must change together, because the
// reader takes the last 32 bytes of the file as the footer.
constexpr std::size_t FooterSize = 32;
constexpr std::size_t FooterDigits = 10;
// A seal names a product, a version and a signature: a few hundred bytes. The
// bound keeps a hostile file from making the reader allocate or parse much.
constexpr std::size_t MaximumBlockSize = 4096;
// Holds for product and version alike. With both at 64 bytes and a signature of 88 base64
// characters, the longest block Seal writes has 271 bytes.
constexpr std::size_t MaximumNameLength = 64;

// Packages are hashed piece by piece, so memory use stays at 1 MiB whatever the package's size.
constexpr std::size_t ReadChunk = 1024 * 1024;

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The zero padding keeps the footer at its fixed size: a block of 271 bytes gives
// "velmora-seal-length: 0000000271" and a newline.
std::string Footer(std::size_t blockSize)
{
    char digits[FooterDigits + 1];
    std::snprintf(digits, sizeof digits, "%010zu", blockSize);
    return std::string(FooterMagic) + digits + "\n";
}

// Nothing is escaped here, so product and version must have passed IsValidProduct and
// IsValidVersion: a newline in either would start a new field.
std::string Block(const std::string& product, const std::string& version, const std::string& signature)
{
    return std::string(BlockMagic) + "product: " + product + "\nversion: " + version +
           "\nsignature: " + EncodeSignature(signature) + "\n";
}

// Lower-case hexadecimal SHA-256 of the first size bytes of the open file.
Result HashContent(int fd, std::uint64_t size, std::string& hex)
{
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    {
        return Result::Failure("cannot start SHA-256");
    }
    // For a size of 0 the buffer is empty and the loop never runs; the result is then the hash of
    // no bytes.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, ReadChunk)));
    std::uint64_t offset = 0;
    while (offset < size)
    {
        // The last chunk is cut to what remains, so bytes after size, such as a seal, stay out of
        // the hash. A size of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, buffer.size()));
        if (!ReadAllAt(fd, static_cast<off_t>(offset), buffer.data(), chunk))
        {
            return Result::Failure("the package cannot be read to its end");
        }
        EVP_DigestUpdate(context.get(), buffer.data(), chunk);
        offset += chunk;
    }
    // Room for the longest digest OpenSSL has; it shrinks below to the 32 bytes SHA-256 yields,
    // which become 64 hexadecimal digits.
    Poco::DigestEngine::Digest digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    {
        return Result::Failure("cannot finish SHA-256");
    }
    digest.resize(length);
    hex = Poco::DigestEngine::digestToHex(digest);
    return Result::Success();
}

// Asks the descriptor, not a path, so the size belongs to the very file that is read and hashed
// even if its name is moved meanwhile.
Result FileSize(int fd, std::uint64_t& size)
{
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
    {
        return Result::Failure(std::string("cannot examine the package: ") + std::strerror(errno));
    }
    // A pipe or a device has no fixed end at which a seal could be found or appended.
    if (!S_ISREG(info.st_mode))
    {
        return Result::Failure("the package is not a regular file");
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return Result::Success();
}

// Whether the file ends in what claims to be a seal footer, well formed or not.
bool EndsInFooter(int fd, std::uint64_t size)
{
    // Also keeps the unsigned subtraction below from wrapping around.
    if (size < FooterSize)
        return false;
    std::string footer(FooterSize, '\0');
    return ReadAllAt(fd, static_cast<off_t>(size - FooterSize), footer.data(), footer.size()) &&
           footer.compare(0, std::strlen(FooterMagic), FooterMagic) == 0;
}

// Fills product, version and signature; contentSize is left to ReadSeal, since the block does not
// carry it. On failure seal may be partly filled, so it should be passed a scratch object.
Result ParseBlock(const std::string& block, PackageSeal& seal)
{
    if (block.compare(0, std::strlen(BlockMagic), BlockMagic) != 0)
    {
        return Result::Failure("the seal does not start with its magic line");
    }
    // With a newline at the end, every search for a line's end in the loop succeeds. Without one,
    // end would be npos and start would wrap to 0.
    if (block.back() != '\n')
    {
        return Result::Failure("the seal's last line is unfinished");
    }
    // The map forgets the order of the lines; the comparison with Block at the end is what refuses
    // a block whose fields are swapped.
    std::map<std::string, std::string> fields;
    std::size_t start = std::strlen(BlockMagic);
    while (start < block.size())
    {
        const std::size_t end = block.find('\n', start);
        const std::string line = block.substr(start, end - start);
        start = end + 1;
        // The first ": " splits the line, so a value may hold a colon itself: "version: 1.0:2"
        // gives the version "1.0:2".
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos)
        {
            return Result::Failure("the seal holds a line that is no field");
        }
        const std::string key = line.substr(0, colon);
        if (key != "product" && key != "version" && key != "signature")
        {
            return Result::Failure("the seal holds an unknown field \"" + key + "\"");
        }
        if (!fields.emplace(key, line.substr(colon + 2)).second)
        {
            return Result::Failure("the seal names " + key + " twice");
        }
    }
    // Once all three are known to be there, the lookups below cannot insert empty entries.
    for (const char* key : {"product", "version", "signature"})
    {
        if (fields.count(key) == 0)
        {
            return Result::Failure(std::string("the seal names no ") + key);
        }
    }
    if (!SignedPackage::IsValidProduct(fields["product"]))
    {
        return Result::Failure("the seal's product is not a plain name");
    }
    if (!SignedPackage::IsValidVersion(fields["version"]))
    {
        return Result::Failure("the seal's version is not a plain version text");
    }
    if (!DecodeSignature(fields["signature"], seal.signature))
    {
        return Result::Failure("the seal's signature is not base64 of 64 bytes");
    }
    seal.product = fields["product"];
    seal.version = fields["version"];
    // One written form only: what Seal would write for these fields, byte for
    // byte.
    if (Block(seal.product, seal.version, seal.signature) != block)
    {
        return Result::Failure("the seal is not in its written form");
    }
    return Result::Success();
}

// The file stays untouched until the signature exists, so a missing key or a read error needs no
// undoing. size returns the content's length before the seal.
Result AppendSeal(int fd, const std::string& product, const std::string& version, const SigningKey& key,
                  std::uint64_t& size)
{
    if (Result sized = FileSize(fd, size); !sized)
        return sized;
    // Only the magic is tested, so a package with a damaged seal is refused too; the old seal
    // would otherwise be signed as part of the content.
    if (EndsInFooter(fd, size))
    {
        return Result::Failure("the package is sealed already");
    }
    std::string hex;
    if (Result hashed = HashContent(fd, size, hex); !hashed)
        return hashed;
    const std::string statement = SignedPackage::Statement(product, version, size, hex);
    std::string signature;
    if (!key.Sign(statement.data(), statement.size(), signature))
    {
        return Result::Failure("cannot sign the package (no usable signing key)");
    }
    const std::string block = Block(product, version, signature);
    // The footer counts the block alone, not itself: a block of 271 bytes makes the file grow by
    // 303.
    const std::string seal = block + Footer(block.size());
    // The fsync belongs to the condition because some write errors only show there, and they must
    // lead to the same rollback.
    if (!WriteAllAt(fd, static_cast<off_t>(size), seal.data(), seal.size()) || ::fsync(fd) != 0)
    {
        // The text is built before ftruncate, which may overwrite errno.
        std::string error = std::string("cannot append the seal: ") + std::strerror(errno);
        // A half-written seal would leave the package unreadable; put it back as it
        // was.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            error += " (and the package could not be restored)";
        return Result::Failure(error);
    }
    return Result::Success();
}

} // namespace

// Without slashes and a leading dot, the name is a single path component and never "." or "..".
// Newlines are refused as well, which Block and Statement rely on.
bool SignedPackage::IsValidProduct(const std::string& product)
{
    if (product.empty() || product.size() > MaximumNameLength || product.front() == '.')
        return false;
    for (const char c : product)
    {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

bool SignedPackage::IsValidVersion(const std::string& version)
{
    if (version.empty() || version.size() > MaximumNameLength)
        return false;
    // Bytes from 0x80 up fail either way: where char is signed they are negative and below the
    // space, where it is unsigned they lie above '~'.
    for (const char c : version)
    {
        // Printable ASCII without the space.
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

// Each value ends at its newline, so two different sets of valid fields cannot give the same text.
// Seal signs these bytes and Verify rebuilds them.
std::string SignedPackage::Statement(const std::string& product, const std::string& version, std::uint64_t contentSize,
                                     const std::string& sha256Hex)
{
    return "velmora-package 1\nproduct=" + product + "\nversion=" + version +
           "\ncontent-size=" + std::to_string(contentSize) + "\ncontent-sha256=" + sha256Hex + "\n";
}

// The names are checked before the file is opened, so a wrong argument never touches the package.
Result SignedPackage::Seal(const std::string& path, const std::string& product, const std::string& version,
                           const SigningKey& key)
{
    if (!IsValidProduct(product))
    {
        return Result::Failure("the product \"" + product +
                               "\" must be 1 to 64 letters, digits, '.', '_' or "
                               "'-', not starting with '.'");
    }
    if (!IsValidVersion(version))
    {
        return Result::Failure("the version \"" + version + "\" must be 1 to 64 printable characters without spaces");
    }
    // Read access is for hashing, write access for the seal. Without O_CREAT a mistyped path fails
    // instead of making an empty file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        return Result::Failure("cannot open " + path + ": " + std::strerror(errno));
    }
    std::uint64_t size = 0;
    const Result appended = AppendSeal(fd, product, version, key, size);
    ::close(fd);
    if (!appended)
    {
        return Result::Failure(path + ": " + appended.reason);
    }
    VELMORA_LOG(LogCategory, LogLevel::Info,
                "Sealed " << path << " (" << product << " " << version << ", " << size << " bytes)");
    return Result::Success();
}

// Works from the end: in a file of 1303 bytes the footer starts at 1271, and a length of 271 puts
// the block at 1000, which is also the content size. The signature is only decoded here, not
// checked, and seal is set on success only.
Result SignedPackage::ReadSeal(int fd, PackageSeal& seal)
{
    std::uint64_t size = 0;
    if (Result sized = FileSize(fd, size); !sized)
        return sized;
    if (!EndsInFooter(fd, size))
    {
        return Result::Failure("the package carries no seal");
    }
    std::string footer(FooterSize, '\0');
    if (!ReadAllAt(fd, static_cast<off_t>(size - FooterSize), footer.data(), footer.size()))
    {
        return Result::Failure("cannot read the seal's footer");
    }
    // Exactly FooterDigits digits: NumberParser alone would also take blanks, a
    // sign or commas.
    const std::string digits = footer.substr(std::strlen(FooterMagic), FooterDigits);
    Poco::UInt64 blockSize = 0;
    if (digits.find_first_not_of("0123456789") != std::string::npos ||
        !Poco::NumberParser::tryParseUnsigned64(digits, blockSize))
    {
        return Result::Failure("the seal's footer gives no length");
    }
    // With magic and digits already checked, this catches a last byte that is not a newline.
    if (Footer(blockSize) != footer)
    {
        return Result::Failure("the seal's footer is malformed");
    }
    if (blockSize < std::strlen(BlockMagic) || blockSize > MaximumBlockSize)
    {
        return Result::Failure("the seal's length is out of bounds");
    }
    // Keeps the subtraction below from wrapping around: a file of 100 bytes has 68 before its
    // footer, so a claimed length of 200 cannot be true.
    if (blockSize > size - FooterSize)
    {
        return Result::Failure("the seal is longer than the package");
    }
    const std::uint64_t contentSize = size - FooterSize - blockSize;
    std::string block(blockSize, '\0');
    if (!ReadAllAt(fd, static_cast<off_t>(contentSize), block.data(), block.size()))
    {
        return Result::Failure("cannot read the seal");
    }
    PackageSeal parsed;
    if (Result read = ParseBlock(block, parsed); !read)
        return read;
    parsed.contentSize = contentSize;
    seal = std::move(parsed);
    return Result::Success();
}

// Does not compare product or version with an expected value; a caller that wants a certain one
// must look at the returned seal.
Result SignedPackage::Verify(int fd, const TrustedKeys& keys, PackageSeal& seal)
{
    PackageSeal read;
    if (Result sealed = ReadSeal(fd, read); !sealed)
        return sealed;
    // Asked before hashing, so that a large package is not read through for nothing.
    if (keys.Empty())
    {
        return Result::Failure("there are no trusted keys to check the seal with");
    }
    std::string hex;
    if (Result hashed = HashContent(fd, read.contentSize, hex); !hashed)
        return hashed;
    const std::string statement = Statement(read.product, read.version, read.contentSize, hex);
    if (!keys.Verify(statement.data(), statement.size(), read.signature))
    {
        const std::string error = "the package's signature does not verify with a trusted key (tampered "
                                  "with, or signed by another maker)";
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Refusing package " << read.product << " " << read.version << ": " << error);
        return Result::Failure(error);
    }
    // Set only after the signature matched; on failure the caller's object keeps its old value.
    seal = std::move(read);
    return Result::Success();
}

} // namespace Velmora::Signing
