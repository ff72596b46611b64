/*
 * Hands series indices in order from a shared counter to one thread per reservoir set, the calling
 * thread running set 0. A failure in one loop aborts the others and is rethrown here once they are
 * joined.
 */
#include "core/series_schedule.hpp"

std::size_t runSeries(std::size_t series_count, std::size_t set_count, RunControl& control,
                      const std::function<void(std::size_t, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> last_set{0};
    const bool several = set_count > 1;
    auto loop = [&](std::size_t set) {
        const OpenMpThreads threads(several);
        try {
            for (std::size_t series = next++; series < series_count && !control.isAborted(); series = next++) {
                work(series, set);
                if (series + 1 == series_count) last_set = set;
            }
        } catch (...) {
            // An exception leaving a std::thread would end the process, so it is kept in control.
            control.fail(std::current_exception());
        }
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t set = 1; set < set_count; ++set) threads.emplace_back(loop, set);
    } catch (...) {
        control.fail(std::current_exception());  // no thread to be had: stop the others
    }
    loop(0);
    for (auto& thread : threads) thread.join();
    control.rethrow();
    return last_set.load();
}
