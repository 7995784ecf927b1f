/*
 * Checks the .confirm file that lies beside a download and records its size, checksum and
 * extension as JSON. WriteConfirmFile produces it, ValidateConfirmFile accepts the download only
 * if the recorded size fits the file, and GetInstallerType reads the extension from it. Validation
 * deletes a confirmation it does not accept, so a test that uses both readers must ask for the
 * type first. Later tests feed both readers oversized, deeply nested or non-regular confirmations,
 * which must be refused before parsing and without blocking.
 */
#include "records/DownloadConfirmation.h"

#include "install/DiskImage.h"
#include "records/Installer.h"
#include "LogCapture.h"
#include "TemporaryDirectory.h"
#include "json_limits.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

using namespace Velmora::UpdateManager;
using namespace Velmora::Test;

namespace
{

namespace fs = boost::filesystem;

// GoogleTest builds a new fixture for each test, so the log, the folder and the installer start
// fresh. The log capture runs from construction, which lets tests search it without starting one.
class DownloadConfirmationTest : public ::testing::Test
{
protected:
    // Creates the file but leaves installer.installerPath alone; tests that call WriteConfirmFile
    // set it themselves. The size of 5000 is what the confirmations below are written against.
    std::string Installer5000()
    {
        const std::string path = directory / "Setup.dmg";
        WriteFile(path, PatternBytes(5000));
        return path;
    }

    LogCapture log;
    TemporaryDirectory directory;
    Installer installer;
};

// The suffix is simply appended, so the original extension stays and an empty path still yields a
// name.
TEST_F(DownloadConfirmationTest, ConfirmationLiesNextToTheFile)
{
    EXPECT_EQ(ConfirmPathFor("/tmp/Velmora/Setup.dmg"), "/tmp/Velmora/Setup.dmg.confirm");
    EXPECT_EQ(ConfirmPathFor(""), ".confirm");
}

TEST_F(DownloadConfirmationTest, WritesIndentedJsonOfTheInstaller)
{
    installer.installerPath = directory / "Setup_1_2.dmg";
    const std::string content = "hello";
    WriteFile(installer.installerPath, content);
    // Empty checksum and extension arguments ask for derived values: the MD5 of the content and
    // the suffix of the file name. The size is written as a JSON string, not a number.
    ASSERT_TRUE(WriteConfirmFile(installer, "", ""));
    EXPECT_EQ(ReadFile(installer.installerPath + ".confirm"), "{\n"
                                                              "    \"size\": \"5\",\n"
                                                              "    \"checksum\": \"" +
                                                                  Md5Hex(content) +
                                                                  "\",\n"
                                                                  "    \"extension\": \".dmg\"\n"
                                                                  "}\n");
}

// The last argument names another file to confirm. Size and location then come from that file, and
// nothing is written beside installerPath. The checksum is stored as given, without being compared
// with the content.
TEST_F(DownloadConfirmationTest, GivenValuesAreWrittenEscaped)
{
    installer.installerPath = directory / "ignored.dmg";
    const std::string component = directory / "part";
    WriteFile(component, "12345678");
    ASSERT_TRUE(WriteConfirmFile(installer, "abc", ".a/b\"\t", component));
    // The slash, the quote and the tab are escaped as \/, \" and \t, so an odd extension cannot
    // break the JSON.
    EXPECT_EQ(ReadFile(component + ".confirm"), "{\n"
                                                "    \"size\": \"8\",\n"
                                                "    \"checksum\": \"abc\",\n"
                                                "    \"extension\": \".a\\/b\\\"\\t\"\n"
                                                "}\n");
    EXPECT_FALSE(fs::exists(installer.installerPath + ".confirm"));
}

// Writing succeeds even without a file: size 0 and an empty checksum, with the extension still
// taken from the name. Success here therefore does not mean the download exists; validation
// refuses a missing file.
TEST_F(DownloadConfirmationTest, MissingFileIsRecordedWithSizeZero)
{
    installer.installerPath = directory / "absent.zip";
    ASSERT_TRUE(WriteConfirmFile(installer, "", ""));
    EXPECT_EQ(ReadFile(installer.installerPath + ".confirm"),
              "{\n    \"size\": \"0\",\n    \"checksum\": \"\",\n    \"extension\": \".zip\"\n}\n");
}

// The parent folder does not exist, so the confirmation cannot be created. The failure is returned
// and logged, and a later validation finds nothing to accept.
TEST_F(DownloadConfirmationTest, UnwritableConfirmationLeavesTheDownloadUnconfirmed)
{
    installer.installerPath = directory / "no-such-folder/Setup.dmg";
    EXPECT_FALSE(WriteConfirmFile(installer, "abc", ".dmg"));
    EXPECT_TRUE(log.Contains("Error writing confirm file " + installer.installerPath + ".confirm"));
    EXPECT_FALSE(ValidateConfirmFile(installer.installerPath, installer.installerPath + ".confirm"));
}

TEST_F(DownloadConfirmationTest, WrittenConfirmationValidates)
{
    installer.installerPath = Installer5000();
    ASSERT_TRUE(WriteConfirmFile(installer, "", ""));
    EXPECT_TRUE(ValidateConfirmFile(installer.installerPath, ConfirmPathFor(installer.installerPath)));
    // A successful validation keeps the confirmation, so the same download can be checked again
    // later.
    EXPECT_TRUE(fs::exists(ConfirmPathFor(installer.installerPath)));
}

// Plain pointers suffice, as the rows are string literals.
struct ValidationCase
{
    // Becomes part of the test's name, so it must be unique within the table and free of spaces
    // and punctuation.
    const char* name;
    const char* confirmation;
    bool valid;
};

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside the one from the fixture.
class DownloadConfirmationValidationTest : public DownloadConfirmationTest,
                                           public ::testing::WithParamInterface<ValidationCase>
{
};

TEST_P(DownloadConfirmationValidationTest, OnlyAMatchingSizeConfirms)
{
    const std::string file = Installer5000();
    const std::string confirm = ConfirmPathFor(file);
    WriteFile(confirm, GetParam().confirmation);
    // This call has to come before the exists check below, since it is what deletes a confirmation
    // that fails.
    EXPECT_EQ(ValidateConfirmFile(file, confirm), GetParam().valid);
    // A confirmation that does not match is gone afterwards.
    EXPECT_EQ(fs::exists(confirm), GetParam().valid);
}

// The size counts as text or as a number, and it alone decides: an empty or absent checksum does
// not stop a match. A different, missing or non-numeric size, or text that is not JSON, fails.
INSTANTIATE_TEST_SUITE_P(Confirmations, DownloadConfirmationValidationTest,
                         ::testing::Values(ValidationCase{"SizeAsString",
                                                          R"({"size": "5000", "checksum": "", "extension": ""})", true},
                                           ValidationCase{"SizeAsNumber", R"({"size": 5000})", true},
                                           ValidationCase{"OtherSize", R"({"size": "4999"})", false},
                                           ValidationCase{"NoSize", R"({"checksum": "x"})", false},
                                           ValidationCase{"SizeNotANumber", R"({"size": "many"})", false},
                                           ValidationCase{"NotJson", "size=5000", false}),
                         [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST_F(DownloadConfirmationTest, ConfirmationThatIsNotJsonIsLoggedAndDeleted)
{
    const std::string file = Installer5000();
    const std::string confirm = ConfirmPathFor(file);
    WriteFile(confirm, "<xml/>");
    EXPECT_FALSE(ValidateConfirmFile(file, confirm));
    // The open parenthesis marks the variant that carries a reason; the reason itself is left out
    // of the comparison.
    EXPECT_TRUE(log.Contains("Error reading confirm file " + confirm + "("));
    EXPECT_FALSE(fs::exists(confirm));
}

TEST_F(DownloadConfirmationTest, MissingConfirmationIsLogged)
{
    const std::string file = Installer5000();
    EXPECT_FALSE(ValidateConfirmFile(file, ConfirmPathFor(file)));
    // The line end directly after the path shows that a missing confirmation is logged without a
    // reason in parentheses.
    EXPECT_TRUE(log.Contains("Error reading confirm file " + ConfirmPathFor(file) + "\n"));
}

// The recorded size 0 equals the length of the empty file and is still refused, so an empty
// download never passes as complete. In both halves the useless confirmation is removed.
TEST_F(DownloadConfirmationTest, EmptyOrMissingFileIsNeverConfirmed)
{
    const std::string file = directory / "empty.dmg";
    WriteFile(file, "");
    WriteFile(ConfirmPathFor(file), R"({"size": "0"})");
    EXPECT_FALSE(ValidateConfirmFile(file, ConfirmPathFor(file)));
    EXPECT_FALSE(fs::exists(ConfirmPathFor(file)));

    const std::string gone = directory / "gone.dmg";
    WriteFile(ConfirmPathFor(gone), R"({"size": "5000"})");
    EXPECT_FALSE(ValidateConfirmFile(gone, ConfirmPathFor(gone)));
    EXPECT_FALSE(fs::exists(ConfirmPathFor(gone)));
}

// 3000000000 exceeds 2147483647, the largest signed 32-bit value, so a size squeezed into a 32-bit
// int on either side would not survive.
TEST_F(DownloadConfirmationTest, SizesAbove2GiBValidate)
{
    const std::string file = directory / "huge.dmg";
    WriteFile(file, "");
    fs::resize_file(file, 3000000000ULL); // sparse: no real disk use
    WriteFile(ConfirmPathFor(file), R"({"size": "3000000000"})");
    EXPECT_TRUE(ValidateConfirmFile(file, ConfirmPathFor(file)));
}

TEST_F(DownloadConfirmationTest, UndeletableConfirmationIsLogged)
{
    const std::string file = Installer5000();
    // A directory in place of the confirmation can be neither read as JSON nor removed.
    const std::string confirm = ConfirmPathFor(file);
    // The inner folder matters: an empty directory could be removed by a plain remove, a filled
    // one cannot.
    fs::create_directories(fs::path(confirm) / "inside");
    EXPECT_FALSE(ValidateConfirmFile(file, confirm));
    EXPECT_TRUE(log.Contains("Failed to remove " + confirm + "("));
}

// Both readers of a confirmation (the download check and the installer type) against files
// that are valid for neither: each is refused before a JSON parser sees it, the download stays
// unconfirmed and the file name decides the type.
struct RefusedCase
{
    // Used as the test name suffix, under the same limits as in ValidationCase.
    const char* name;
    // A std::string rather than a pointer, because these texts are built at run time.
    std::string confirmation;
    // A fragment that must occur in the reported reason; it shows which of the limits was hit.
    const char* reason;
};

// Repeats open, then inner, then close: depth 2 with brackets and an empty inner gives [[]]. Depth
// 0 gives inner alone.
std::string Nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// A confirmation that would confirm the 5000-byte installer, padded to the given size.
std::string PaddedConfirmation(std::size_t size)
{
    // The padding sits inside a string value, so the text stays valid JSON and is exactly size
    // bytes long. The size must be at least that of head and tail together, as the unsigned
    // subtraction would otherwise wrap to a huge count.
    const std::string head = R"({"size": "5000", "extension": ".dmg", "pad": ")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

class RefusedConfirmationTest : public DownloadConfirmationTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedConfirmationTest, IsRefusedByBothReadersWithoutParsing)
{
    const std::string file = Installer5000();
    const std::string confirm = ConfirmPathFor(file);
    WriteFile(confirm, GetParam().confirmation);

    // Filled beforehand so that the check for empty text proves a refusal clears it.
    std::string text = "stale";
    std::string reason;
    EXPECT_EQ(ReadConfirmText(confirm, text, reason), ConfirmTextRead::Refused);
    EXPECT_EQ(text, "");
    EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << reason;

    // Has to run before ValidateConfirmFile, which deletes the confirmation. In the case that
    // names .zip, the answer .dmg shows that the refused content was not used.
    EXPECT_EQ(GetInstallerType(file), ".dmg");
    EXPECT_TRUE(log.Contains("Ignoring confirm file " + confirm + "(" + reason + ")")) << log.Text();
    EXPECT_FALSE(ValidateConfirmFile(file, confirm));
    EXPECT_TRUE(log.Contains("Error reading confirm file " + confirm + "(" + reason + ")")) << log.Text();
    EXPECT_FALSE(fs::exists(confirm));
}

// The size limit is checked ahead of the nesting: 100000 brackets are reported as too large, while
// 60000 fit into 65536 bytes and are reported as too deep. The 5000 nested objects take 5000 * 6 +
// 1 = 30001 bytes. In the case beside a valid size, 64 arrays inside the outer object make 65
// levels, one too many.
INSTANTIATE_TEST_SUITE_P(
    Confirmations, RefusedConfirmationTest,
    ::testing::Values(
        // 100 KB of brackets once overflowed the stack of the recursive readers.
        RefusedCase{"HundredKilobytesOfBrackets", std::string(100000, '['), "larger than 65536 bytes"},
        RefusedCase{"DeepArrays", std::string(60000, '['), "nested deeper than 64 levels"},
        RefusedCase{"DeepObjects", Nested(5000, R"({"a":)", "1", "}"), "nested deeper than 64 levels"},
        RefusedCase{"DeepValueBesideAValidSize",
                    R"({"size": "5000", "extension": ".zip", "x": )" + Nested(64, "[", "", "]") + "}",
                    "nested deeper than 64 levels"},
        RefusedCase{"ValidButTooLarge", PaddedConfirmation(MaxConfirmFileSize + 1), "larger than 65536 bytes"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(DownloadConfirmationTest, ConfirmationAtBothLimitsIsRead)
{
    // Exactly as large and as deep as allowed: read, it confirms and its extension counts.
    const std::string file = Installer5000();
    const std::string confirm = ConfirmPathFor(file);
    // The outer object is a level of its own, so MaxJsonNesting - 1 arrays reach the limit
    // exactly.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {PaddedConfirmation(MaxConfirmFileSize), ".dmg"},
        {R"({"size": "5000", "extension": ".zip", "x": )" + Nested(Velmora::MaxJsonNesting - 1, "[", "", "]") + "}",
         ".zip"},
    };
    for (const auto& [confirmation, type] : cases)
    {
        WriteFile(confirm, confirmation);
        std::string text;
        std::string reason;
        ASSERT_EQ(ReadConfirmText(confirm, text, reason), ConfirmTextRead::Read) << reason;
        EXPECT_EQ(text, confirmation);
        // In the second case .zip must win over the .dmg of the file name, which proves that the
        // confirmation was really read.
        EXPECT_EQ(GetInstallerType(file), type);
        EXPECT_TRUE(ValidateConfirmFile(file, confirm));
    }
}

// Opening a FIFO for reading normally blocks until a writer opens it, so a reader that did not
// look at the file kind could hang for good.
TEST_F(DownloadConfirmationTest, FifoInPlaceOfTheConfirmationIsNotWaitedFor)
{
    const std::string file = Installer5000();
    const std::string confirm = ConfirmPathFor(file);
    ASSERT_EQ(::mkfifo(confirm.c_str(), 0600), 0);
    // Both readers run on another thread, so the test can notice a hang. The type comes first
    // because validation removes the FIFO.
    auto check = std::async(std::launch::async, [&] {
        const std::string type = GetInstallerType(file);
        return type + (ValidateConfirmFile(file, confirm) ? "|confirmed" : "|unconfirmed");
    });
    // Only a hang guard: a reader blocked on the FIFO is let go by opening its other end.
    if (check.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        ADD_FAILURE() << "a reader waited for a writer of the FIFO";
        // Repeats because each of the two readers may block in turn, and each needs its own
        // writer.
        while (check.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        {
            // With O_NONBLOCK the open fails at once when no reader holds the FIFO, instead of
            // blocking this thread. Closing the descriptor then gives a waiting reader end of
            // file.
            const int writer = ::open(confirm.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
    }
    EXPECT_EQ(check.get(), ".dmg|unconfirmed");
    EXPECT_TRUE(log.Contains("Error reading confirm file " + confirm + "(not a regular file)")) << log.Text();
    // The refused FIFO is removed just like a confirmation with bad content.
    EXPECT_FALSE(fs::exists(confirm));
}

} // namespace
