#pragma once

#include "records/ProductKey.h"

#include <functional>
#include <set>

namespace Velmora
{

// Receives events of one type. Listeners are not owned by their source: a listener
// unsubscribes before it goes away.
template <typename E>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void OnEvent(const E& event) = 0;
};

// Synchronous publisher: Notify calls every subscribed listener on the caller's thread,
// in increasing address order. No locking: sources and listeners live on one thread.
template <typename E>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void Subscribe(IEventListener<E>* listener) { m_listeners.insert(listener); }

    void Unsubscribe(IEventListener<E>* listener) { m_listeners.erase(listener); }

    // A listener must not subscribe or unsubscribe on this source from inside OnEvent.
    void Notify(const E& event)
    {
        for (IEventListener<E>* listener : m_listeners)
        {
            if (listener)
                listener->OnEvent(event);
        }
    }

private:
    // std::less gives a total order on pointers, which the built-in < does not promise.
    std::set<IEventListener<E>*, std::less<IEventListener<E>*>> m_listeners;
};

namespace UpdateManager
{

// Raised once at the end of every product refresh.
struct ProductListChangedEvent
{
};

// A product's record changed (status, set-up, finished install). Progress is not announced:
// whoever shows it reads it (GetDownloadProgress, the installer's progress) when it draws.
struct ProductChangedEvent
{
    ProductKey key;
};

} // namespace UpdateManager

// The events are also reachable from the Velmora namespace, beside their sources.
using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductListChangedEvent;

} // namespace Velmora
