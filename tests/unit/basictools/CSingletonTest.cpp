#include "CException.h"
#include "CSingleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

class SlowSingleton : public CSingleton<SlowSingleton>
{
public:
    SlowSingleton()
    {
        // Widen the window in which a second thread could construct another one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++g_constructed;
    }
    ~SlowSingleton() override { ++g_destroyed; }
};

} // namespace

TEST(CSingletonTest, ConcurrentFirstInstanceConstructsOnce)
{
    g_constructed = 0;
    std::vector<std::thread> threads;
    std::vector<SlowSingleton*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &SlowSingleton::Instance(); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(g_constructed, 1);
    for (SlowSingleton* p : seen)
        EXPECT_EQ(p, seen.front());
    SlowSingleton::Kill();
}

TEST(CSingletonTest, KillDestroysAndInstanceCreatesAnew)
{
    SlowSingleton::Kill(); // nothing held: no effect
    g_constructed = 0;
    g_destroyed = 0;
    SlowSingleton::Instance();
    SlowSingleton::Kill();
    SlowSingleton::Kill();
    EXPECT_EQ(g_destroyed, 1);
    SlowSingleton::Instance();
    EXPECT_EQ(g_constructed, 2);
    SlowSingleton::Kill();
}

TEST(CExceptionTest, AppendsSourceLocation)
{
    const Velmora::CException e("broken", "some/file", 7);
    EXPECT_STREQ(e.what(), "broken(some/file:7)");
}
