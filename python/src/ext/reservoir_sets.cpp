/*
 * Decides whether a run steps the model's own reservoirs or private copies, and later passes state
 * back. `pointers` hides that choice from the run, and adopting does nothing when no copies exist.
 */
#include "python/src/ext/reservoir_sets.hpp"

#include <algorithm>

#include "core/capabilities.hpp"

ReservoirSets::ReservoirSets(const Model& model, int threads, std::size_t series_count, Use use) {
    for (std::size_t r = 0; r < model.getNumReservoirs(); ++r) originals.push_back(model.getReservoir(r));
    // Clamped to between 1 and the number of series: 8 threads for 3 series give 3 sets.
    const auto count = std::max<std::size_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), series_count), 1);
    bool copyable = (count > 1 || use == Use::PRIVATE_COPIES) && !holdsDuplicate(originals);
    for (const auto& reservoir : originals) {
        copyable = copyable && dynamic_cast<const ReservoirCopying*>(reservoir.get()) != nullptr;
    }
    if (!copyable) {
        pointers.push_back(&originals);
        return;
    }
    // Sized before the loop because `pointers` stores element addresses, which later growth would
    // invalidate.
    copies.resize(count);
    for (auto& set : copies) {
        for (const auto& reservoir : originals) {
            set.push_back(dynamic_cast<const ReservoirCopying&>(*reservoir).copyReservoir());
        }
        pointers.push_back(&set);
    }
}

void ReservoirSets::adoptStateOf(std::size_t set) {
    if (copies.empty()) return;
    for (std::size_t r = 0; r < originals.size(); ++r) {
        dynamic_cast<ReservoirCopying&>(*originals[r]).adoptStateOf(*copies[set][r]);
    }
}

void ReservoirSets::adoptLastState() {
    if (last_set >= 0) adoptStateOf(static_cast<std::size_t>(last_set));
}
