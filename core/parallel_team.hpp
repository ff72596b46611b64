#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

// Team size of an OpenMP loop over `items` independent work items: the default team, less
// the threads that would get no item. Those would do nothing but wait at the closing
// barrier, and on a busy machine that wait can last a scheduler time slice (milliseconds)
// per call. At least 1.
inline int parallelTeamSize(std::int64_t items) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(items, omp_get_max_threads())));
}

// Threads for a loop that runs once per time step (a large reservoir's recurrent product):
// the whole OpenMP team, or the calling thread alone, whichever the last measurement found
// faster. A team meets at a barrier every step, so on a machine where another process
// holds a core, a descheduled member stalls the step for a scheduler time slice and the
// team becomes several times slower than one thread. The choice is re-measured every few
// thousand steps; the loop's results must not depend on the thread count.
class StepTeam {
public:
    // The threads to run the next step on.
    int threadsForNextStep() {
        const int team = omp_get_max_threads();
        if (team <= 1) return 1;
        if (steps_in_phase == 0) phase_start = Clock::now();
        switch (phase) {
            case Phase::TryTeam: return team;
            case Phase::TrySingle: return 1;
            case Phase::Settled: break;
        }
        return team_faster ? team : 1;
    }

    // Called after each step that asked threadsForNextStep.
    void stepDone() {
        if (++steps_in_phase < (phase == Phase::Settled ? kSettledSteps : kTrialSteps)) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - phase_start).count();
        steps_in_phase = 0;
        if (phase == Phase::TryTeam) {
            team_seconds = elapsed;
            phase = Phase::TrySingle;
        } else if (phase == Phase::TrySingle) {
            team_faster = team_seconds < elapsed;
            phase = Phase::Settled;
        } else {
            phase = Phase::TryTeam;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    // A trial long enough to span several scheduler time slices; the settled stretch long
    // enough that the trials cost about 1 % of the steps.
    static constexpr int kTrialSteps = 64;
    static constexpr int kSettledSteps = 8192;
    enum class Phase { TryTeam, TrySingle, Settled };

    Phase phase = Phase::TryTeam;
    int steps_in_phase = 0;
    Clock::time_point phase_start;
    double team_seconds = 0.0;
    bool team_faster = true;
};
