#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <vector>

#include "core/parallel_team.hpp"

namespace {

// Runs `steps` steps and returns the threads each was given.
std::vector<int> threadsOfSteps(StepTeam& team, int steps) {
    std::vector<int> threads;
    for (int step = 0; step < steps; ++step) {
        threads.push_back(team.threadsForNextStep());
        team.stepDone();
    }
    return threads;
}

class OpenMpLimit {
public:
    explicit OpenMpLimit(int threads) : saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~OpenMpLimit() { omp_set_num_threads(saved); }

private:
    int saved;
};

}  // namespace

TEST(StepTeam, TriesTheTeamThenOneThreadThenKeepsOneOfThem) {
    const OpenMpLimit limit(2);
    StepTeam team(0.0);  // no time floor: the phases' lengths are their step counts
    const std::vector<int> threads = threadsOfSteps(team, 64 + 64 + 8192 + 64);
    for (int step = 0; step < 64; ++step) ASSERT_EQ(threads[step], 2) << step;
    for (int step = 64; step < 128; ++step) ASSERT_EQ(threads[step], 1) << step;
    // Settled: one choice, 1 or 2 by the timing, for the whole stretch; then a new trial.
    const int chosen = threads[128];
    EXPECT_TRUE(chosen == 1 || chosen == 2);
    for (int step = 128; step < 128 + 8192; ++step) ASSERT_EQ(threads[step], chosen) << step;
    EXPECT_EQ(threads[128 + 8192], 2);
}

TEST(StepTeam, ATrialOfShortStepsLastsUntilItsTimeFloor) {
    const OpenMpLimit limit(2);
    StepTeam team(0.005);
    // 64 steps of 50 us take 3.2 ms: the team's trial must go on until its steps took 5 ms.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int team_steps = 0;
    for (; team.threadsForNextStep() == 2 && team_steps < 100000; ++team_steps) {
        const auto step_start = Clock::now();
        while (Clock::now() - step_start < std::chrono::microseconds(50)) {
        }
        team.stepDone();
    }
    EXPECT_GE(team_steps, 64);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.005);
}

TEST(StepTeam, OneThreadWhenOpenMpAllowsOne) {
    const OpenMpLimit limit(1);
    StepTeam team;
    for (const int threads : threadsOfSteps(team, 300)) ASSERT_EQ(threads, 1);
}
