/*
 * Exposes the engine's model to Python: assembling it from reservoirs and a readout, training,
 * forecasting, saving and loading. The entries bind member functions directly, with pybind11
 * converting matrices to and from NumPy arrays, except for the byte-string pair, which runs the
 * stream overloads of save and load over an in-memory buffer.
 */
#include <sstream>
#include <string>

#include <pybind11/eigen/matrix.h>
#include <pybind11/pybind11.h>

#include "core/model.hpp"
#include "python/src/bindings.hpp"

namespace py = pybind11;

// The only defaults here are a number and a bool, so nothing has to be registered before this
// runs; the reservoir and readout types must be registered by the time Python passes one in.
void bindModel(py::module_& m) {
    // Parameters without py::arg are positional-only.
    py::class_<Model>(m, "Model")
        .def(py::init<>())
        .def("addReservoir", &Model::addReservoir)
        .def("setReadout", &Model::setReadout)
        .def("fit", &Model::fit, py::arg("inputs"), py::arg("targets"), py::arg("washout_len") = 0)
        .def("partialFit", &Model::partialFit, py::arg("input"), py::arg("target"))
        .def("predict", &Model::predict, py::arg("inputs"),
             py::arg("reset_state_before_predict") = true)
        .def("getReservoir", &Model::getReservoir)
        .def("getReadout", &Model::getReadout)
        .def("getNumReservoirs", &Model::getNumReservoirs)
        .def("getConnectionType", &Model::getConnectionType)
        .def("predictOnline", &Model::predictOnline)
        .def("predictGenerative", &Model::predictGenerative, py::arg("prime_inputs"),
             py::arg("n_steps"))
        .def("resetReservoirs", &Model::resetReservoirs)
        .def("save", py::overload_cast<const std::string&>(&Model::save, py::const_),
             py::arg("path"), "Save the model to a file, replacing any existing file atomically.")
        .def_static("load", py::overload_cast<const std::string&>(&Model::load), py::arg("path"),
                    "Load a model file written by Model.save.")
        .def(
            "dumps",
            [](const Model& model) {
                std::ostringstream out;
                model.save(out);
                // Built as bytes because a returned std::string would be decoded as UTF-8 text,
                // which fails on arbitrary binary data.
                return py::bytes(out.str());
            },
            "Serialize the model to bytes in the model file format.")
        .def_static(
            "loads",
            [](const py::bytes& data) {
                // The conversion takes the length from the bytes object, so embedded zero bytes do
                // not cut the data short.
                std::istringstream in(static_cast<std::string>(data));
                return Model::load(in);
            },
            py::arg("data"), "Load a model from bytes produced by Model.dumps.");
}
