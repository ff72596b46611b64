/*
 * Makes the reservoirs available to Python: a base class with the stepping and state calls, and
 * two concrete kinds that inherit them and add a constructor and getters for their parameters. The
 * base is registered first, because pybind11 refuses a derived class whose base it does not know
 * yet.
 */
#include <memory>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

#include "core/reservoir.hpp"
#include "python/src/bindings.hpp"
#include "reservoirs/nvar_reservoir.hpp"
#include "reservoirs/random_sparse_reservoir.hpp"

namespace py = pybind11;

void bindReservoirs(py::module_& m) {
    // Bound once on the base and dispatched virtually; advance and getState return a
    // reference to the reservoir's own state, so Python gets a copy that later steps
    // cannot change.
    py::class_<Reservoir, std::shared_ptr<Reservoir>>(m, "Reservoir")
        .def("advance", &Reservoir::advance, py::return_value_policy::copy)
        .def("resetState", &Reservoir::resetState)
        .def("getState", &Reservoir::getState, py::return_value_policy::copy)
        .def("getOutputDim", &Reservoir::getOutputDim)
        .def("getInputDim", &Reservoir::getInputDim);

    // Integers are accepted for the double parameters, but a float for n_neurons or a negative
    // seed raises TypeError before the constructor runs. Leaving out the seed gives 42 each time,
    // not a fresh random value.
    py::class_<RandomSparseReservoir, Reservoir, std::shared_ptr<RandomSparseReservoir>>(
        m, "RandomSparseReservoir")
        .def(py::init<int, double, double, double, double, bool, unsigned int>(),
             py::arg("n_neurons"), py::arg("spectral_radius"), py::arg("sparsity"),
             py::arg("leak_rate"), py::arg("input_scaling"), py::arg("include_bias") = false,
             py::arg("seed") = 42u)
        .def("getNNeurons", &RandomSparseReservoir::getNNeurons)
        .def("getSpectralRadius", &RandomSparseReservoir::getSpectralRadius)
        .def("getSparsity", &RandomSparseReservoir::getSparsity)
        .def("getLeakRate", &RandomSparseReservoir::getLeakRate)
        .def("getInputScaling", &RandomSparseReservoir::getInputScaling)
        .def("getIncludeBias", &RandomSparseReservoir::getIncludeBias)
        .def("getSeed", &RandomSparseReservoir::getSeed);

    // NvarReservoir(3) means num_lags 3 with polynomial_order 1. The shared_ptr holder matches the
    // base's, so either kind can be passed wherever a shared Reservoir is expected.
    py::class_<NvarReservoir, Reservoir, std::shared_ptr<NvarReservoir>>(m, "NvarReservoir")
        .def(py::init<int, int>(), py::arg("num_lags"), py::arg("polynomial_order") = 1)
        .def("getNumLags", &NvarReservoir::getNumLags)
        .def("getPolynomialOrder", &NvarReservoir::getPolynomialOrder);
}
