/*
 * Fetches the answers for several product groups one after another on one thread, while others may
 * stop the pass or wait for it. RunGroups fills the groups without a lock; m_done, set and read
 * under m_mutex, is what hands them over. A standard exception ends the pass but is logged, so
 * waiters are still released.
 */
#include "net/ProductQuery.h"

#include "CLog.h"
#include "net/ResourcesQuery.h"

#include <boost/algorithm/string/join.hpp>

#include <exception>
#include <utility>

namespace Velmora::UpdateManager
{

namespace
{

const char* const LogCategory = "update_manager";

} // namespace

ProductQuery::ProductQuery(std::vector<Group> groups, HttpClient::Headers headers)
    : m_groups(std::move(groups)), m_headers(std::move(headers))
{
}

void ProductQuery::Run()
{
    try
    {
        RunGroups();
    }
    catch (const std::exception& error)
    {
        VELMORA_LOG(LogCategory, LogLevel::Error, " Getting product descriptions failed: " << error.what());
    }
    {
        // Set under the mutex, so that a waiter between its test of m_done and its sleep cannot
        // miss the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_doneChanged.notify_all();
}

void ProductQuery::RunGroups()
{
    for (Group& group : m_groups)
    {
        if (m_aborted.load())
            return;
        if (GetResources(m_client, group.url, group.answer, m_headers))
        {
            group.answered = true;
            continue;
        }
        // Drops whatever the failed attempt stored, so an unanswered group has an empty tree.
        group.answer.clear();
        // Whoever aborted has stopped waiting for the answers.
        if (m_aborted.load())
            return;
        // The groups after this one are not tried: they stay unanswered, with no connectionError
        // of their own.
        if (m_client.GetStatus() == TransferStatus::ConnectionFailed)
        {
            group.connectionError = m_client.GetConnectionError();
            VELMORA_LOG(LogCategory, LogLevel::Error, " Could not connect to resources server.");
            return;
        }
        if (m_client.GetStatusCode() < 400)
            group.failureReason = m_client.GetFailureReason();
        VELMORA_LOG(LogCategory, LogLevel::Error,
                    " Could not get product information for "
                        << boost::algorithm::join(group.skus, ";")
                        << ": invalid response (no response or invalid json format");
    }
}

void ProductQuery::Abort()
{
    // The flag goes up first: when the cut request returns in RunGroups, no next group is started.
    m_aborted = true;
    m_client.Abort();
}

bool ProductQuery::IsDone() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

bool ProductQuery::WaitUntilDone(std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before sleeping too, so a pass that has already finished returns at
    // once.
    return m_doneChanged.wait_for(lock, limit, [this] { return m_done; });
}

} // namespace Velmora::UpdateManager
