#include "python/src/ext/model_copy.hpp"

#include <memory>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace {

template <typename Kind, typename Base>
std::shared_ptr<Base> copyAs(const std::shared_ptr<Base>& component) {
    if (const auto* concrete = dynamic_cast<const Kind*>(component.get())) {
        return std::make_shared<Kind>(*concrete);
    }
    return nullptr;
}

}  // namespace

Model copyModel(const Model& model) {
    Model copy;
    for (std::size_t i = 0; i < model.getNumReservoirs(); ++i) {
        const std::shared_ptr<Reservoir> reservoir = model.getReservoir(i);
        std::shared_ptr<Reservoir> twin = copyAs<RandomSparseReservoir>(reservoir);
        if (!twin) twin = copyAs<NvarReservoir>(reservoir);
        if (!twin) throw std::invalid_argument("copy_model copies ilvar's own reservoir kinds only.");
        copy.addReservoir(std::move(twin), model.getConnectionType());
    }
    const std::shared_ptr<Readout> readout = model.getReadout();
    std::shared_ptr<Readout> twin = copyAs<RidgeReadout>(readout);
    if (!twin) twin = copyAs<RlsReadout>(readout);
    if (!twin) twin = copyAs<LmsReadout>(readout);
    if (!twin) throw std::invalid_argument("copy_model copies ilvar's own readout kinds only.");
    copy.setReadout(std::move(twin));
    return copy;
}

namespace py = pybind11;

void registerModelCopy(py::module_& m) {
    m.def("copy_model", &copyModel, py::arg("model"),
          "An independent deep copy of the model (weights, reservoir states, readout state), "
          "without serialisation.");
}
