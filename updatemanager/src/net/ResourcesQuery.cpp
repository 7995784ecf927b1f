/*
 * Builds the address of a resources query and fetches its JSON answer through an HttpClient that
 * the caller owns. GetResources sends the request, collects the body in pieces up to a size limit,
 * asks the client how the transfer ended, and only then checks the nesting and parses. Each stage
 * returns false on failure, so the parser sees only a complete answer of bounded size and depth.
 */
#include "net/ResourcesQuery.h"
#include "net/ProgressFloor.h"

#include "CLog.h"
#include "json_limits.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <sstream>
#include <vector>

namespace Velmora::UpdateManager
{

namespace
{

constexpr const char* LogCategory = "web";

// Pieces the answer is read in.
constexpr std::size_t ReadBufferSize = 64 * 1024;

// Closes the connection instead of reading the unwanted rest, and sets Failed so that the caller
// can tell a refused size from an unreachable server.
void RefuseSize(HttpClient& client)
{
    VELMORA_LOG(LogCategory, LogLevel::Error,
                "Failed to get resources, answer larger than " << MaxResourcesAnswer << " bytes refused.");
    client.ReleaseBody(HttpClient::AfterBody::CloseConnection);
    client.SetStatus(TransferStatus::Failed);
}

void DumpReceived(const std::string& text)
{
    VELMORA_LOG(LogCategory, LogLevel::Debug, "Received:\n" << text);
}

} // namespace

std::string ComposeResourcesUrl(const std::string& base, const std::string& productType,
                                const std::vector<std::string>& skus, const std::string& platform,
                                const std::string& selector)
{
    // SKUs A and B become the single path segment "A;B"; an empty list leaves that segment empty,
    // with two slashes in a row.
    return base + "/api/resources/" + productType + "/" + boost::algorithm::join(skus, ";") + "/" + platform + "/" +
           selector;
}

bool GetResources(HttpClient& client, const std::string& url, boost::property_tree::ptree& result,
                  const HttpClient::Headers& headers)
{
    // The user waits for the answer with the window up: a slow server must not hold the run.
    client.LimitNextTransfer(ProgressFloor::DefaultQueryLimit());
    client.Request(url, headers);
    if (!client.IsSuccess())
        return false;

    // An answer that declares too large a length is refused before its body is read. The signed
    // comparison lets a negative length through, and the loop below still counts what really
    // arrives.
    if (client.GetContentLength() > static_cast<std::int64_t>(MaxResourcesAnswer))
    {
        RefuseSize(client);
        return false;
    }
    // Read in bounded pieces: a server sending without end must not fill the memory.
    std::string text;
    std::vector<char> piece(ReadBufferSize);
    while (client.IsBodyPending())
    {
        const std::size_t count = client.ReadSome(piece.data(), piece.size());
        // Checked before appending, so text never grows past the limit: 64 full pieces of 65536
        // bytes make exactly 4194304 and pass, one byte more is refused.
        if (text.size() + count > MaxResourcesAnswer)
        {
            RefuseSize(client);
            return false;
        }
        text.append(piece.data(), count);
    }

    // The loop also ends when the connection breaks, so only the status tells a whole answer from
    // a cut one.
    switch (client.GetStatus())
    {
    case TransferStatus::Complete:
        break;
    case TransferStatus::Interrupted:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to get resources, connection interrupted.");
        return false;
    case TransferStatus::ConnectionFailed:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to get resources, connection failed.");
        return false;
    default:
        VELMORA_LOG(LogCategory, LogLevel::Error, "Failed to get resources. Unknown error.");
        return false;
    }

    // The JSON reader recurses once per level: deep nesting would overflow the stack.
    if (!IsJsonNestingWithin(text))
    {
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    "Failed to get resources, answer nested deeper than " << MaxJsonNesting << " levels refused.");
        return false;
    }
    try
    {
        std::istringstream in(text);
        boost::property_tree::read_json(in, result);
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Invalid json format Response: " << e.what());
        DumpReceived(text);
        return false;
    }
    catch (...)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, "Fatal error reading json response.");
        DumpReceived(text);
        return false;
    }
    return true;
}

} // namespace Velmora::UpdateManager
