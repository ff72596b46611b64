// Writes the fuzzer's seed corpus: small valid model files covering every reservoir and
// readout kind, fresh and trained, serial and parallel. Usage: fuzz_seed_corpus DIR
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/model.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

std::shared_ptr<Reservoir> echo(unsigned seed, bool bias) {
    return std::make_shared<RandomSparseReservoir>(6, 0.9, 0.3, 0.5, 1.0, bias, seed);
}

// Kinds 0 to 3 pair each solver or update option with a different bias setting or parameters, and
// every other value falls to the LMS readout. A new case also needs a higher loop bound in main.
std::shared_ptr<Readout> readout(int kind) {
    switch (kind) {
        case 0: return std::make_shared<RidgeReadout>(1e-3, true, RidgeReadout::AUTO);
        case 1: return std::make_shared<RidgeReadout>(1e-2, false, RidgeReadout::CONJUGATE_GRADIENT);
        case 2: return std::make_shared<RlsReadout>(0.99, 1.0, true, RlsReadout::RANK1_UPDATE);
        case 3: return std::make_shared<RlsReadout>(1.0, 0.5, false, RlsReadout::RANK_K_UPDATE);
        default: return std::make_shared<LmsReadout>(0.01, true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Eigen draws these from std::rand, which is not seeded here, so rerunning the same build
    // repeats the same data.
    const Matrix inputs = Matrix::Random(8, 2);
    const Matrix targets = Matrix::Random(8, 2);
    int written = 0;
    // 3 layouts * 5 readout kinds * 2 training states give 30 files; the first write failure ends
    // the run with status 1.
    for (int layout = 0; layout < 3; ++layout) {
        for (int kind = 0; kind < 5; ++kind) {
            for (bool trained : {false, true}) {
                Model model;
                if (layout == 0) {
                    // The bias follows the training flag, so serial files cover a reservoir
                    // without bias when fresh and with one when trained.
                    model.addReservoir(echo(1, trained), "serial");
                } else if (layout == 1) {
                    model.addReservoir(std::make_shared<NvarReservoir>(2, 2), "serial");
                } else {
                    model.addReservoir(echo(2, true), "parallel");
                    model.addReservoir(std::make_shared<NvarReservoir>(1, 2), "parallel");
                }
                model.setReadout(readout(kind));
                if (trained) model.fit(inputs, targets);
                // For example seed-2-4-trained.ilvar. The directory must already exist, and a
                // rerun overwrites files of the same name.
                const std::string path = dir + "/seed-" + std::to_string(layout) + "-" + std::to_string(kind) +
                                         (trained ? "-trained" : "-fresh") + ".ilvar";
                // Binary mode stops newline translation from altering the bytes, which the fuzz
                // target compares exactly after saving again.
                std::ofstream out(path, std::ios::binary);
                model.save(out);
                // Flushing here exposes a failed open or a full disk, which the stream's
                // destructor would pass over silently.
                if (!out.flush()) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    std::printf("wrote %d seed files to %s\n", written, dir.c_str());
    return 0;
}
