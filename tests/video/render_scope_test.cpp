// The deferral of work asked for inside a renderer's Render (a window change from the draw
// callback) to the end of the outermost Render on that thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "video/RenderScope.h"

TEST(RenderScope, WorkWaitsForTheOutermostRenderOfItsThread) {
    std::vector<int> order;
    EXPECT_FALSE(CRenderScope::Inside());
    EXPECT_FALSE(CRenderScope::Defer([&] { order.push_back(99); })); // not inside: not taken
    {
        CRenderScope outer;
        EXPECT_TRUE(CRenderScope::Inside());
        {
            CRenderScope inner;
            EXPECT_TRUE(CRenderScope::Defer([&] {
                order.push_back(1);
                // Outside every scope now: more work is not deferred (the caller runs it).
                EXPECT_FALSE(CRenderScope::Inside());
                EXPECT_FALSE(CRenderScope::Defer([] {}));
            }));
        }
        EXPECT_TRUE(order.empty()); // the inner end is not the end of the Render
        EXPECT_TRUE(CRenderScope::Defer([&] { order.push_back(2); }));
        EXPECT_TRUE(CRenderScope::Defer([&] { throw 1; })); // a failing item does not stop the rest
        EXPECT_TRUE(CRenderScope::Defer([&] { order.push_back(3); }));
        // Another thread is not inside this Render.
        std::thread([] { EXPECT_FALSE(CRenderScope::Inside()); }).join();
        order.push_back(0);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(CRenderScope::Inside());
}
