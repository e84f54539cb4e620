// Eigen decomposition of a symmetric matrix: Householder reduction to tridiagonal form and
// the implicit QL method. Deterministic (fixed operation order, no threads).
#pragma once

#include <vector>

namespace mienmatch::tools {

// a: n x n symmetric, row-major (destroyed). Eigenvalues in descending order to `values`,
// eigenvector i as row i of `vectors` (n x n). Returns false if QL does not converge.
bool SymmetricEigen(std::vector<double>& a, int n, std::vector<double>* values, std::vector<double>* vectors);

}  // namespace mienmatch::tools

namespace mienmatch::tools {

// The `count` largest eigenpairs of a symmetric positive semi-definite n x n matrix g
// (row-major) by subspace iteration from a fixed pseudo-random start (seeded, so the result
// is reproducible), finished by a full decomposition of the projected matrix. Eigenvector i as
// row i of `vectors` (count x n), eigenvalues descending.
bool TopEigen(const std::vector<double>& g, int n, int count, int threads, std::vector<double>* values,
              std::vector<double>* vectors);

}  // namespace mienmatch::tools
