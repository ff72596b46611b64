/*
 * Makes the readouts available to Python as one base class with three trainable kinds under it.
 * Training and prediction are bound on the base alone and inherited, so each kind adds just its
 * constructor, its parameter getters and, for two of them, a solver enum. The order of
 * registration matters: the base comes before the kinds, and an enum before the constructor that
 * uses it as a default.
 */
#include <memory>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

#include "core/readout.hpp"
#include "python/src/bindings.hpp"
#include "readouts/lms_readout.hpp"
#include "readouts/ridge_readout.hpp"
#include "readouts/rls_readout.hpp"

namespace py = pybind11;

void bindReadouts(py::module_& m) {
    // No constructor is bound, so Python cannot create a bare Readout. The holder is shared_ptr
    // here and in each derived class, since pybind11 needs the same kind of holder throughout a
    // hierarchy, and a model shares ownership through it.
    py::class_<Readout, std::shared_ptr<Readout>>(m, "Readout")
        .def("fit", &Readout::fit)
        .def("partialFit", &Readout::partialFit)
        .def("predict", &Readout::predict)
        .def("getInputDim", &Readout::getInputDim);

    // Each Solver enum is registered right after its class and before the constructor,
    // whose default argument has to be converted through the registered enum.
    py::class_<RidgeReadout, Readout, std::shared_ptr<RidgeReadout>> ridge(m, "RidgeReadout");
    // Scoped to the class, so the Solver of another readout does not clash with it. export_values
    // also puts each value on the class itself, beside the enum.
    py::enum_<RidgeReadout::Solver>(ridge, "Solver")
        .value(RidgeReadout::solverName(RidgeReadout::AUTO), RidgeReadout::AUTO)
        .value(RidgeReadout::solverName(RidgeReadout::CHOLESKY), RidgeReadout::CHOLESKY)
        .value(RidgeReadout::solverName(RidgeReadout::DUAL_CHOLESKY), RidgeReadout::DUAL_CHOLESKY)
        .value(RidgeReadout::solverName(RidgeReadout::CONJUGATE_GRADIENT), RidgeReadout::CONJUGATE_GRADIENT)
        .value(RidgeReadout::solverName(RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT),
               RidgeReadout::CONJUGATE_GRADIENT_IMPLICIT)
        .export_values();
    // The init types must match a C++ constructor in order. RidgeReadout(1e-7, True) from Python
    // therefore gets solver AUTO and tolerance 1e-10.
    ridge
        .def(py::init<double, bool, RidgeReadout::Solver, double>(), py::arg("alpha"),
             py::arg("include_bias"), py::arg("solver") = RidgeReadout::AUTO,
             py::arg("tolerance") = 1e-10)
        .def("getAlpha", &RidgeReadout::getAlpha)
        .def("getTolerance", &RidgeReadout::getTolerance)
        .def("getSolver", &RidgeReadout::getSolver)
        .def("getEffectiveSolver", &RidgeReadout::getEffectiveSolver)
        .def("getIncludeBias", &RidgeReadout::getIncludeBias)
        .def("getWeights", &RidgeReadout::getWeights, py::return_value_policy::copy,
             "The fitted weights as a copy: shape (n_features + include_bias, n_outputs), bias "
             "row last.");

    py::class_<RlsReadout, Readout, std::shared_ptr<RlsReadout>> rls(m, "RlsReadout");
    py::enum_<RlsReadout::Solver>(rls, "Solver")
        .value(RlsReadout::solverName(RlsReadout::RANK1_UPDATE), RlsReadout::RANK1_UPDATE)
        .value(RlsReadout::solverName(RlsReadout::RANK_K_UPDATE), RlsReadout::RANK_K_UPDATE)
        .export_values();
    // The keyword is lambda_ with an underscore because lambda is a reserved word in Python and
    // could not be written as a keyword argument.
    rls.def(py::init<double, double, bool, RlsReadout::Solver>(), py::arg("lambda_"),
            py::arg("delta"), py::arg("include_bias"), py::arg("solver") = RlsReadout::RANK1_UPDATE)
        .def("getLambda", &RlsReadout::getLambda)
        .def("getDelta", &RlsReadout::getDelta)
        .def("getIncludeBias", &RlsReadout::getIncludeBias)
        .def("getSolver", &RlsReadout::getSolver);

    py::class_<LmsReadout, Readout, std::shared_ptr<LmsReadout>>(m, "LmsReadout")
        .def(py::init<double, bool>(), py::arg("learning_rate"), py::arg("include_bias"))
        .def("getLearningRate", &LmsReadout::getLearningRate)
        .def("getIncludeBias", &LmsReadout::getIncludeBias);
}
