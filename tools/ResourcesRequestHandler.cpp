/*
 * Turns GET and HEAD requests into release descriptions or installer bytes. handleRequest hands
 * the request to Route, which picks AnswerResources or ServeFile by the decoded path segments;
 * these send the response themselves and return an Outcome, from which handleRequest writes a log
 * line. The factory makes a new handler for each request, so state that must last between
 * requests, such as the download counter and the log mutex, lives in the shared ServerSettings.
 * Headers must be set before send(), which writes them out.
 */
#include "ResourcesRequestHandler.h"

#include "ByteRangeSet.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace Velmora::Tools
{

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace
{

// Splits before decoding, so an escaped slash stays inside its segment: "/files/a%2Fb" gives
// "files" and "a/b", and the name check in ServeFile then refuses the second. Empty segments
// vanish, so "//files//x" equals "/files/x". A malformed escape makes decode() throw the
// SyntaxException that Route answers with 400.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> segments;
    Poco::StringTokenizer tokens(path, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const auto& token : tokens)
    {
        std::string decoded;
        Poco::URI::decode(token, decoded);
        segments.push_back(decoded);
    }
    return segments;
}

} // namespace

// Keeps a reference to the settings, so they must outlive the handler.
ResourcesRequestHandler::ResourcesRequestHandler(ServerSettings& serverSettings)
    : settings(serverSettings), store(serverSettings.root)
{
}

// Expects text that is already decoded; Route passes a segment from SplitPath, where "%3B" has
// become ";". For example, "A; B;;A" gives "A", "B".
std::vector<std::string> ResourcesRequestHandler::SplitSkus(const std::string& list)
{
    std::vector<std::string> skus;
    Poco::StringTokenizer tokens(list, ";,", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    for (const auto& sku : tokens)
    {
        if (std::find(skus.begin(), skus.end(), sku) == skus.end())
            skus.push_back(sku);
    }
    return skus;
}

void ResourcesRequestHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response)
{
    Outcome outcome;
    try
    {
        outcome = Route(request, response);
    }
    catch (const Poco::Exception& e)
    {
        // Nothing is sent from here, as the response head may already be out; the failure shows
        // only in the log, with status 0.
        outcome = {0, "failed: " + e.displayText()};
    }
    catch (const std::exception& e)
    {
        outcome = {0, std::string("failed: ") + e.what()};
    }
    std::ostringstream line;
    line << request.clientAddress().toString() << ' ' << request.getMethod() << ' ' << request.getURI() << " -> "
         << outcome.status;
    if (!outcome.detail.empty())
        line << ' ' << outcome.detail;
    LogLine(line.str());
}

ResourcesRequestHandler::Outcome ResourcesRequestHandler::Route(HTTPServerRequest& request,
                                                                HTTPServerResponse& response)
{
    const bool isGet = request.getMethod() == Poco::Net::HTTPRequest::HTTP_GET;
    const bool isHead = request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
    if (!isGet && !isHead)
    {
        // Must come before SendText, which sends the head.
        response.set("Allow", "GET, HEAD");
        return SendText(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "text/plain", "method not allowed\n",
                        BodyMode::Send);
    }
    const BodyMode bodyMode = isGet ? BodyMode::Send : BodyMode::Omit;

    // The query is cut off before decoding, so an escaped "%3F" remains part of the path.
    std::string path = request.getURI();
    const auto query = path.find_first_of("?#");
    if (query != std::string::npos)
        path.erase(query);

    std::vector<std::string> segments;
    try
    {
        segments = SplitPath(path);
    }
    catch (const Poco::SyntaxException&)
    {
        return SendText(response, HTTPResponse::HTTP_BAD_REQUEST, "text/plain", "bad request path\n", bodyMode);
    }

    // Segment 2, the TYPE, is accepted whatever it holds; segment 3 is the SKU list.
    // "/api/resources/x/A;B/mac/latest" thus asks for A and B.
    if (segments.size() == 6 && segments[0] == "api" && segments[1] == "resources")
    {
        if (segments[4] != "mac" || segments[5] != "latest")
            return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "application/json",
                            "{\"error\": \"only the platform mac and the selector latest are published\"}\n", bodyMode);
        return AnswerResources(segments[3], bodyMode, response);
    }
    if (segments.size() == 2 && segments[0] == "files")
        return ServeFile(segments[1], request, bodyMode, response);
    return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain", "not found\n", bodyMode);
}

// SKUs without a usable description are left out and the answer is still 200, so a request that
// matches nothing gets an empty "resources" array. Descriptions keep the order of the requested
// list.
ResourcesRequestHandler::Outcome ResourcesRequestHandler::AnswerResources(const std::string& skuList, BodyMode bodyMode,
                                                                          HTTPServerResponse& response)
{
    Poco::JSON::Array::Ptr resources = new Poco::JSON::Array;
    std::string detail;
    int found = 0;
    for (const auto& sku : SplitSkus(skuList))
    {
        Poco::JSON::Object::Ptr description;
        const Result read = store.ReadDescription(sku, settings.baseUrl, description);
        if (read)
        {
            resources->add(description);
            ++found;
        }
        else if (!read.reason.empty())
        {
            // A broken description must not hide the others; say so in the log.
            LogLine("skipping release of " + sku + ": " + read.reason);
        }
    }
    Poco::JSON::Object answer;
    answer.set("resources", resources);
    std::ostringstream body;
    answer.stringify(body, 2);
    body << '\n';
    Outcome outcome = SendText(response, HTTPResponse::HTTP_OK, "application/json", body.str(), bodyMode);
    outcome.detail = "(" + std::to_string(found) + " release" + (found == 1 ? "" : "s") + ")";
    return outcome;
}

ResourcesRequestHandler::Outcome ResourcesRequestHandler::ServeFile(const std::string& name, HTTPServerRequest& request,
                                                                    BodyMode bodyMode, HTTPServerResponse& response)
{
    // The name is already decoded here, so "%2e%2e" is checked as ".." and refused.
    if (!ReleaseStore::IsSafeName(name))
        return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain", "not found\n", bodyMode);
    const std::string path = store.InstallerPath(name);
    Poco::File file(path);
    if (!file.exists() || !file.isFile())
        return SendText(response, HTTPResponse::HTTP_NOT_FOUND, "text/plain", "not found\n", bodyMode);
    const std::int64_t size = static_cast<std::int64_t>(file.getSize());

    ByteRangeSet asked;
    if (request.has("Range"))
        asked = ByteRangeSet::Parse(request.get("Range"), size);

    response.set("Accept-Ranges", "bytes");
    if (asked.kind == ByteRange::Kind::Unsatisfiable)
    {
        response.set("Content-Range", "bytes */" + std::to_string(size));
        response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
        response.setContentLength64(0);
        response.send();
        return {HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE, "(size " + std::to_string(size) + ")"};
    }
    if (asked.kind == ByteRange::Kind::Whole)
    {
        ByteRange whole;
        // Range ends are inclusive, hence the minus one. For an empty file last becomes -1; the
        // clamps to zero below keep a negative length out of the totals.
        whole.last = size - 1;
        asked.ranges = {whole};
    }
    const auto contentRange = [size](const ByteRange& range) {
        return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
    };

    // The body as pieces: text (part heads) or bytes of the file.
    struct Piece
    {
        // When this is non-empty the piece is sent as text and its range is ignored; when empty,
        // the range names the file bytes to copy.
        std::string text;
        ByteRange range;
    };
    std::vector<Piece> pieces;
    Outcome outcome;
    std::int64_t fileBytes = 0;
    // Counts file bytes alone, for the log; the Content-Length computed further down also includes
    // the part heads.
    for (const ByteRange& range : asked.ranges)
        fileBytes += std::max<std::int64_t>(0, range.Length());
    // Multipart is used only for two or more ranges; a single one is sent as a plain 206 body with
    // its own Content-Range header.
    if (asked.ranges.size() > 1)
    {
        // A boundary no part can hold by chance.
        const std::string boundary = "velmora-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        for (const ByteRange& range : asked.ranges)
        {
            // The leading line break ends the previous part's data, so file bytes can be copied
            // without adding anything after them.
            pieces.push_back({"\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
                                  contentRange(range) + "\r\n\r\n",
                              ByteRange()});
            pieces.push_back({std::string(), range});
        }
        // The two dashes after the boundary mark the end of the last part.
        pieces.push_back({"\r\n--" + boundary + "--\r\n", ByteRange()});
        response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.setContentType("multipart/byteranges; boundary=" + boundary);
        outcome = {HTTPResponse::HTTP_PARTIAL_CONTENT, "(" + std::to_string(asked.ranges.size()) + " ranges, " +
                                                           std::to_string(fileBytes) + " bytes of " +
                                                           std::to_string(size) + ")"};
    }
    else
    {
        const ByteRange& range = asked.ranges.front();
        pieces.push_back({std::string(), range});
        response.setContentType("application/octet-stream");
        if (asked.kind == ByteRange::Kind::Partial)
        {
            response.setStatusAndReason(HTTPResponse::HTTP_PARTIAL_CONTENT);
            response.set("Content-Range", contentRange(range));
            outcome = {HTTPResponse::HTTP_PARTIAL_CONTENT, "(" + contentRange(range) + ")"};
        }
        else
        {
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            outcome = {HTTPResponse::HTTP_OK, "(" + std::to_string(size) + " bytes)"};
        }
    }
    // Must add up to exactly what the send loop writes, because the client relies on it to find
    // the end of the body. It is computed for HEAD too, so both methods announce the same length.
    std::int64_t length = 0;
    for (const Piece& piece : pieces)
        length += piece.text.empty() ? std::max<std::int64_t>(0, piece.range.Length()) : piece.text.size();
    response.setContentLength64(length);

    const bool withBody = bodyMode == BodyMode::Send;
    // Zero for HEAD, which makes the send loop stop before its first piece.
    std::int64_t toSend = withBody ? length : 0;
    if (withBody && length > 0)
    {
        // Fault injection: the first N downloads stop early and the connection
        // is closed, as when a network drops in the middle of a transfer.
        const int ordinal = settings.fileDownloads.fetch_add(1);
        if (ordinal < settings.interruptDownloads && length > settings.interruptAfter)
        {
            // Content-Length stays at the full value: with length 1000 and interruptAfter 300, the
            // client is promised 1000 bytes and gets 300. Closing the connection is what lets it
            // notice the shortfall.
            toSend = settings.interruptAfter;
            response.setKeepAlive(false);
            outcome.detail += " cut after " + std::to_string(toSend) + " bytes (interruption " +
                              std::to_string(ordinal + 1) + " of " + std::to_string(settings.interruptDownloads) + ")";
        }
    }

    // Opened before send(), while the status can still be changed to 500.
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        response.setContentLength64(0);
        return SendText(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "text/plain", "cannot read file\n",
                        bodyMode);
    }
    std::ostream& out = response.send();
    char buffer[65536];
    for (const Piece& piece : pieces)
    {
        if (toSend <= 0 || !out)
            break;
        if (!piece.text.empty())
        {
            // A cut can fall inside a part head, so text is limited by toSend as well.
            const auto count = std::min<std::int64_t>(toSend, static_cast<std::int64_t>(piece.text.size()));
            out.write(piece.text.data(), static_cast<std::streamsize>(count));
            toSend -= count;
            continue;
        }
        // seekg() fails on a stream whose fail bit is set, so the state is cleared before each
        // range.
        in.clear();
        in.seekg(piece.range.first);
        std::int64_t left = std::min(toSend, std::max<std::int64_t>(0, piece.range.Length()));
        while (left > 0 && in && out)
        {
            in.read(buffer, static_cast<std::streamsize>(std::min<std::int64_t>(left, sizeof buffer)));
            const std::streamsize got = in.gcount();
            // No bytes means the file ended before the range did, for instance because it shrank
            // after being measured.
            if (got <= 0)
                break;
            out.write(buffer, got);
            left -= got;
            toSend -= got;
        }
        // A gap in this range would shift everything after it, so the remaining pieces are
        // dropped. A planned cut does not end here: left is capped by toSend, so both reach zero
        // together and the check at the top of the loop stops it.
        if (left > 0)
            break;
    }
    out.flush();
    // A planned cut lowered toSend beforehand and so is not reported as stopping early; what
    // remains here is due to a failing file or connection.
    if (toSend > 0)
        outcome.detail += " stopped early";
    return outcome;
}

// Content-Length is the full body size even when the body is omitted, so HEAD reports what GET
// would send. The returned detail is empty for the caller to fill in.
ResourcesRequestHandler::Outcome ResourcesRequestHandler::SendText(HTTPServerResponse& response, int status,
                                                                   const std::string& contentType,
                                                                   const std::string& body, BodyMode bodyMode)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType(contentType);
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::ostream& out = response.send();
    if (bodyMode == BodyMode::Send)
        out << body;
    out.flush();
    return {status, ""};
}

void ResourcesRequestHandler::LogLine(const std::string& line)
{
    // The mutex sits in the shared settings because each request has its own handler; a member
    // mutex would not keep lines from different threads apart.
    std::lock_guard<std::mutex> lock(settings.logMutex);
    std::cerr << line << std::endl;
}

ResourcesHandlerFactory::ResourcesHandlerFactory(ServerSettings& serverSettings) : settings(serverSettings)
{
}

Poco::Net::HTTPRequestHandler* ResourcesHandlerFactory::createRequestHandler(const HTTPServerRequest&)
{
    // The HTTP server takes ownership and deletes the handler after the request.
    return new ResourcesRequestHandler(settings);
}

} // namespace Velmora::Tools
