// The release signature of a description ("signature", from the server) and the statement it
// carries: ReleaseStatement::Open as the downloader calls it, and ReleaseStatement::Parse on the
// same bytes taken as a statement's text.
#include "FuzzSupport.h"

#include "ReleaseStatement.h"
#include "SigningKey.h"
#include "TrustedKeys.h"

#include <string>

namespace
{

using Velmora::Signing::ReleaseStatement;

// A key pair of this process alone: no input can carry a signature it made.
struct Keys
{
    Keys()
    {
        FUZZ_CHECK(Velmora::Signing::SigningKey::Generate(folder.Path() + "/k.pem", folder.Path() + "/k.pub") &&
                       key.Load(folder.Path() + "/k.pem") && trusted.Load(folder.Path() + "/k.pub"),
                   "the harness can make its key pair");
    }
    VelmoraFuzz::PrivateDirectory folder;
    Velmora::Signing::SigningKey key;
    Velmora::Signing::TrustedKeys trusted;
};

const Keys& TheKeys()
{
    static const Keys keys;
    return keys;
}

bool SameStatement(const ReleaseStatement& a, const ReleaseStatement& b)
{
    return a.Text() == b.Text() && a.FirstDifference(b).empty() && b.FirstDifference(a).empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Keys& keys = TheKeys();

    // As a description's signature value: never verified, since only this process holds the
    // key; the statement is left alone and a refusal says why.
    ReleaseStatement opened;
    opened.sku = "untouched";
    std::string error;
    const ReleaseStatement::Check check = ReleaseStatement::Open(text, keys.trusted, opened, error);
    FUZZ_CHECK(check != ReleaseStatement::Check::Verified, "no input carries a signature of the harness's key");
    FUZZ_CHECK(opened.sku == "untouched", "a refused signature sets no statement");
    FUZZ_CHECK(!error.empty(), "a refused signature says why");

    // As a statement's text: what is read is exactly what would be written, and it signs and
    // opens back to itself.
    ReleaseStatement parsed;
    if (const Velmora::Result read = ReleaseStatement::Parse(text, parsed); !read)
    {
        FUZZ_CHECK(!read.reason.empty(), "a refused statement says why");
        return 0;
    }
    FUZZ_CHECK(parsed.Text() == text, "a statement is read only in its written form");
    FUZZ_CHECK(parsed.IsWellFormed(), "a read statement can be written");
    std::string value;
    FUZZ_CHECK(parsed.Sign(keys.key, value), "a read statement can be signed");
    ReleaseStatement reopened;
    FUZZ_CHECK(ReleaseStatement::Open(value, keys.trusted, reopened, error) == ReleaseStatement::Check::Verified,
               "a signed statement opens with its key");
    FUZZ_CHECK(SameStatement(reopened, parsed), "a signed statement opens to itself");
    return 0;
}
