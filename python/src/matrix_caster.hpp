#pragma once

// The conversion of numpy arrays into the core's column-major Matrix. It behaves exactly
// as pybind11's own caster for dense Eigen matrices (same accepted inputs, same results,
// same conversions back to numpy), except that a C-ordered float64 matrix, the usual numpy
// array, is copied by a cache-blocked transpose, and a Fortran-ordered one by one memcpy,
// both into memory with the huge-page hint: numpy's copies into the fresh column-major
// matrix run at a fraction of memory speed (measured 3-5x slower).

#include <pybind11/eigen/matrix.h>
#include <pybind11/numpy.h>

#include "core/types.hpp"

// destination (rows x cols, column-major) <- source (rows x cols, row-major).
void transposeRowMajorInto(const double* source, Eigen::Index rows, Eigen::Index cols, Matrix& destination);
// destination (rows x cols) <- source (rows x cols, column-major).
void copyColumnMajorInto(const double* source, Eigen::Index rows, Eigen::Index cols, Matrix& destination);

namespace pybind11::detail {

template <>
struct type_caster<Matrix> {
    using props = EigenProps<Matrix>;

    bool load(handle src, bool convert) {
        if (isinstance<array_t<double>>(src)) {
            const auto array = reinterpret_borrow<pybind11::array>(src);
            const int flags = array.flags();
            if (array.ndim() == 2 && array.shape(0) > 0 && array.shape(1) > 0 &&
                (flags & npy_api::NPY_ARRAY_ALIGNED_) != 0) {
                // A Fortran-ordered array (a single row or column is both) is the matrix's
                // own layout: one straight copy.
                const auto* data = static_cast<const double*>(array.data());
                if ((flags & npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0) {
                    copyColumnMajorInto(data, array.shape(0), array.shape(1), value);
                    return true;
                }
                if ((flags & npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0) {
                    transposeRowMajorInto(data, array.shape(0), array.shape(1), value);
                    return true;
                }
            }
        }
        return loadGeneric(src, convert);
    }

private:
    // pybind11's own load (pybind11/eigen/matrix.h) for every other input.
    bool loadGeneric(handle src, bool convert) {
        if (!convert && !isinstance<array_t<double>>(src)) return false;
        auto buf = array::ensure(src);
        if (!buf) return false;
        const auto dims = buf.ndim();
        if (dims < 1 || dims > 2) return false;
        auto fits = props::conformable(buf);
        if (!fits) return false;
        value = Matrix(fits.rows, fits.cols);
        auto ref = reinterpret_steal<array>(eigen_ref_array<props>(value));
        if (dims == 1) {
            ref = ref.squeeze();
        } else if (ref.ndim() == 1) {
            buf = buf.squeeze();
        }
        if (npy_api::get().PyArray_CopyInto_(ref.ptr(), buf.ptr()) < 0) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    // The conversions back to numpy, as pybind11's.
    template <typename CType>
    static handle cast_impl(CType* src, return_value_policy policy, handle parent) {
        switch (policy) {
            case return_value_policy::take_ownership:
            case return_value_policy::automatic:
                return eigen_encapsulate<props>(src);
            case return_value_policy::move:
                return eigen_encapsulate<props>(new CType(std::move(*src)));
            case return_value_policy::copy:
                return eigen_array_cast<props>(*src);
            case return_value_policy::reference:
            case return_value_policy::automatic_reference:
                return eigen_ref_array<props>(*src);
            case return_value_policy::reference_internal:
                return eigen_ref_array<props>(*src, parent);
            default:
                throw cast_error("unhandled return_value_policy: should not happen!");
        }
    }

public:
    static handle cast(Matrix&& src, return_value_policy, handle parent) {
        return cast_impl(&src, return_value_policy::move, parent);
    }
    static handle cast(const Matrix&& src, return_value_policy, handle parent) {
        return cast_impl(&src, return_value_policy::move, parent);
    }
    static handle cast(Matrix& src, return_value_policy policy, handle parent) {
        if (policy == return_value_policy::automatic || policy == return_value_policy::automatic_reference) {
            policy = return_value_policy::copy;
        }
        return cast_impl(&src, policy, parent);
    }
    static handle cast(const Matrix& src, return_value_policy policy, handle parent) {
        if (policy == return_value_policy::automatic || policy == return_value_policy::automatic_reference) {
            policy = return_value_policy::copy;
        }
        return cast(&src, policy, parent);
    }
    static handle cast(Matrix* src, return_value_policy policy, handle parent) {
        return cast_impl(src, policy, parent);
    }
    static handle cast(const Matrix* src, return_value_policy policy, handle parent) {
        return cast_impl(src, policy, parent);
    }

    static constexpr auto name = props::descriptor;

    operator Matrix*() { return &value; }
    operator Matrix&() { return value; }
    operator Matrix&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    Matrix value;
};

}  // namespace pybind11::detail
