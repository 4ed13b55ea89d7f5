// Multimedia timers: each timeSetEvent runs its own thread that calls the callback at the
// period (or once). timeKillEvent stops the timer and waits for a tick that is running, except
// when called from inside that very tick, which cannot wait for itself: the timer then ends
// after its callback returns and its thread is joined later (next timer call or unload).
// Resolution requests (timeBeginPeriod/timeEndPeriod) are counted per period.
#include "internal.h"
#include "orvane_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

namespace orvane_platform {
namespace {

constexpr UINT kPeriodMin = 1;
std::atomic<int> g_failStarts{0}, g_failPeriods{0};

// True (and one step used) while the counter is above 0.
bool TakeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
constexpr UINT kPeriodMax = 1000000;

struct Timer {
    UINT id = 0;
    UINT delay = 0;
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    bool periodic = false;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;     // under mutex
    std::thread thread;
};

class TimerService {
public:
    // Never destroyed: the product stops its timers from its own static destructors, which may
    // run after this library's at process exit. Timers still running then end with the process.
    static TimerService& instance() {
        static TimerService* service = new TimerService();
        return *service;
    }

    UINT start(UINT delay, LPTIMECALLBACK callback, DWORD_PTR user, bool periodic) {
        reap();
        auto timer = std::make_shared<Timer>();
        timer->delay = delay;
        timer->callback = callback;
        timer->user = user;
        timer->periodic = periodic;
        std::lock_guard<std::mutex> lock(mutex_);
        do {
            if (++nextId_ == 0) nextId_ = 1;
        } while (timers_.count(nextId_));
        timer->id = nextId_;
        timers_[timer->id] = timer;
        try {
            timer->thread = std::thread(&TimerService::run, this, timer);
        } catch (...) {
            timers_.erase(timer->id);
            throw;
        }
        return timer->id;
    }

    MMRESULT kill(UINT id) {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = timers_.find(id);
            if (it == timers_.end()) return MMSYSERR_INVALPARAM;
            timer = it->second;
            timers_.erase(it);
        }
        requestStop(*timer);
        if (timer->thread.get_id() == std::this_thread::get_id()) {
            // Inside the timer's own callback: it ends once the callback returns.
            std::lock_guard<std::mutex> lock(mutex_);
            zombies_.push_back(timer);
            return TIMERR_NOERROR;
        }
        timer->thread.join(); // waits for a running tick
        reap();
        return TIMERR_NOERROR;
    }

    MMRESULT beginPeriod(UINT period) {
        if (period < kPeriodMin || period > kPeriodMax) return TIMERR_NOCANDO;
        std::lock_guard<std::mutex> lock(mutex_);
        ++periods_[period];
        return TIMERR_NOERROR;
    }

    MMRESULT endPeriod(UINT period) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = periods_.find(period);
        if (it == periods_.end()) return TIMERR_NOCANDO;
        if (--it->second == 0) periods_.erase(it);
        return TIMERR_NOERROR;
    }

    int periodRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        int total = 0;
        for (auto& entry : periods_) total += entry.second;
        return total;
    }

private:
    static void requestStop(Timer& timer) {
        {
            std::lock_guard<std::mutex> lock(timer.mutex);
            timer.stop = true;
        }
        timer.cv.notify_all();
    }

    // Joins the threads of timers killed from their own callbacks and of one-shot timers that
    // have fired, except the calling thread's own.
    void reap() {
        std::vector<std::shared_ptr<Timer>> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = zombies_.begin(); it != zombies_.end();) {
                if ((*it)->thread.get_id() != std::this_thread::get_id()) {
                    done.push_back(*it);
                    it = zombies_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& timer : done)
            if (timer->thread.joinable()) timer->thread.join();
    }

    void run(std::shared_ptr<Timer> timer) {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::milliseconds(timer->delay);
        auto due = Clock::now() + period;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(timer->mutex);
                if (timer->cv.wait_until(lock, due, [&] { return timer->stop; })) return;
            }
            try {
                timer->callback(timer->id, 0, timer->user, 0, 0);
            } catch (...) {
                // A callback's exception ends at the timer thread's edge.
            }
            if (!timer->periodic) break;
            due += period;
            auto now = Clock::now();
            if (due < now) due = now; // a slow tick delays the next one instead of bursting
        }
        // A one-shot timer has fired: it no longer exists for timeKillEvent.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timers_.find(timer->id);
        if (it != timers_.end() && it->second == timer) {
            timers_.erase(it);
            zombies_.push_back(timer);
        }
    }

    std::mutex mutex_;
    std::map<UINT, std::shared_ptr<Timer>> timers_;
    std::vector<std::shared_ptr<Timer>> zombies_;
    std::map<UINT, int> periods_;
    UINT nextId_ = 0;
};

} // namespace
} // namespace orvane_platform

using namespace orvane_platform;

extern "C" {

WINAPI_EXPORT MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
    if (!caps || size < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
    caps->wPeriodMin = kPeriodMin;
    caps->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

WINAPI_EXPORT MMRESULT timeBeginPeriod(UINT period) {
    if (TakeFailure(g_failPeriods)) return TIMERR_NOCANDO;
    return TimerService::instance().beginPeriod(period);
}
WINAPI_EXPORT MMRESULT timeEndPeriod(UINT period) { return TimerService::instance().endPeriod(period); }
WINAPI_EXPORT int OrvPlatform_TimerPeriodRequests() { return TimerService::instance().periodRequests(); }
WINAPI_EXPORT void OrvPlatform_FailTimerStarts(int count) { g_failStarts.store(count); }
WINAPI_EXPORT void OrvPlatform_FailTimerPeriods(int count) { g_failPeriods.store(count); }

WINAPI_EXPORT MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
    if (!callback || delay < kPeriodMin || delay > kPeriodMax || resolution > kPeriodMax) return 0;
    if (TakeFailure(g_failStarts)) return 0;
    // Only function callbacks: the event-signalling kinds would take the callback for a handle.
    if (flags & (TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE)) return 0;
    try {
        return TimerService::instance().start(delay, callback, user, (flags & TIME_PERIODIC) != 0);
    } catch (...) {
        return 0; // no thread could be started
    }
}

WINAPI_EXPORT MMRESULT timeKillEvent(UINT timerId) {
    if (timerId == 0) return MMSYSERR_INVALPARAM;
    return TimerService::instance().kill(timerId);
}

} // extern "C"
