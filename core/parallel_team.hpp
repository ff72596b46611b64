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

// Threads for a piece of parallel work that recurs many times (a large reservoir's step, a
// block of the Gram matrix): the whole OpenMP team, or the calling thread alone, whichever
// the last measurement found cheaper per unit of work. A team meets at barriers, so on a
// machine where another process holds a core, a descheduled member stalls the others for a
// scheduler time slice, and the team can become several times slower than one thread. The
// choice is re-measured after every settled stretch; the work's results must not depend on
// the thread count.
class TeamChoice {
public:
    // Trials of `trial_calls` calls each, then `settled_calls` calls on the faster choice;
    // each phase also lasts until its calls have taken the given seconds, so that a trial
    // of short calls still spans several scheduler time slices (a trial within one slice
    // measures whether the other process happened to run, not which choice is faster).
    TeamChoice(int trial_calls, int settled_calls, double min_trial_seconds = 0.0,
               double min_settled_seconds = 0.0)
        : trial_calls(trial_calls),
          settled_calls(settled_calls),
          min_trial_seconds(min_trial_seconds),
          min_settled_seconds(min_settled_seconds) {}

    // The threads to run the next call on; its timing starts here.
    int threadsForNextCall() {
        const int team = omp_get_max_threads();
        if (team <= 1) return 1;
        call_start = Clock::now();
        switch (phase) {
            case Phase::TryTeam: return team;
            case Phase::TrySingle: return 1;
            case Phase::Settled: break;
        }
        return team_faster ? team : 1;
    }

    // Called after each call that asked threadsForNextCall, with the call's amount of work.
    void callDone(double work = 1.0) {
        if (omp_get_max_threads() <= 1) return;
        phase_seconds += std::chrono::duration<double>(Clock::now() - call_start).count();
        phase_work += work;
        const bool settled = phase == Phase::Settled;
        if (++calls_in_phase < (settled ? settled_calls : trial_calls)) return;
        if (phase_seconds < (settled ? min_settled_seconds : min_trial_seconds)) return;
        const double cost = phase_work > 0 ? phase_seconds / phase_work : 0.0;
        calls_in_phase = 0;
        phase_seconds = phase_work = 0.0;
        if (phase == Phase::TryTeam) {
            team_cost = cost;
            phase = Phase::TrySingle;
        } else if (phase == Phase::TrySingle) {
            team_faster = team_cost < cost;
            phase = Phase::Settled;
        } else {
            phase = Phase::TryTeam;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { TryTeam, TrySingle, Settled };

    int trial_calls;
    int settled_calls;
    double min_trial_seconds;
    double min_settled_seconds;
    Phase phase = Phase::TryTeam;
    int calls_in_phase = 0;
    Clock::time_point call_start;
    double phase_seconds = 0.0;
    double phase_work = 0.0;
    double team_cost = 0.0;
    bool team_faster = true;
};

// The choice for a loop that runs once per time step. Trials of at least 64 steps and 20 ms
// (a 60 us step took 64 steps, under 4 ms, and the choice then swung between runs); the
// settled stretch at least 8192 steps and 50 times a trial's floor, so that the trials cost
// a few percent of the steps at most.
class StepTeam {
public:
    explicit StepTeam(double min_trial_seconds = 0.02)
        : choice{64, 8192, min_trial_seconds, 50.0 * min_trial_seconds} {}

    int threadsForNextStep() { return choice.threadsForNextCall(); }
    void stepDone() { choice.callDone(); }

private:
    TeamChoice choice;
};
