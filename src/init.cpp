/*
 * Registers the package's native routines with R. The extern "C" block declares each entry point,
 * taking one SEXP per R argument and returning a SEXP. CallEntries pairs each routine's name with
 * its function pointer and argument count. R calls R_init_torvane when it loads the shared
 * library, and that function hands the table to R so that .Call can find these routines by name.
 */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP _torvane_priorK(SEXP, SEXP, SEXP);
SEXP _torvane_specify_model(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_specify_sampler(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                              SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_torvane(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_torvane_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_compute_similarity_matrix(SEXP);
SEXP _torvane_posterior_density1(SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_posterior_density2(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_generate_data(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_partition_estimate(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_expected_loss(SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_credible_ball(SEXP, SEXP, SEXP, SEXP);
// Takes no arguments, so its table entry below records 0.
SEXP _torvane_physical_memory();
SEXP _torvane_predict(SEXP, SEXP, SEXP, SEXP);
SEXP _torvane_digest(SEXP);
}

// Each count must equal the number of SEXP parameters declared above; R checks it against the
// arguments passed at .Call and refuses a mismatch. For example, _torvane_specify_model declares
// 27 and is registered with 27. The order of the entries does not matter, but the final all-NULL
// entry marks where the table ends.
static const R_CallMethodDef CallEntries[] = {
    {"_torvane_priorK", (DL_FUNC)&_torvane_priorK, 3},
    {"_torvane_specify_model", (DL_FUNC)&_torvane_specify_model, 27},
    {"_torvane_specify_sampler", (DL_FUNC)&_torvane_specify_sampler, 15},
    {"_torvane_torvane", (DL_FUNC)&_torvane_torvane, 12},
    {"_torvane_compute_similarity_matrix", (DL_FUNC)&_torvane_compute_similarity_matrix, 1},
    {"_torvane_posterior_density1", (DL_FUNC)&_torvane_posterior_density1, 4},
    {"_torvane_posterior_density2", (DL_FUNC)&_torvane_posterior_density2, 6},
    {"_torvane_generate_data", (DL_FUNC)&_torvane_generate_data, 5},
    {"_torvane_partition_estimate", (DL_FUNC)&_torvane_partition_estimate, 5},
    {"_torvane_expected_loss", (DL_FUNC)&_torvane_expected_loss, 4},
    {"_torvane_credible_ball", (DL_FUNC)&_torvane_credible_ball, 4},
    {"_torvane_physical_memory", (DL_FUNC)&_torvane_physical_memory, 0},
    {"_torvane_predict", (DL_FUNC)&_torvane_predict, 4},
    {"_torvane_digest", (DL_FUNC)&_torvane_digest, 1},
    {"_torvane_torvane_chain", (DL_FUNC)&_torvane_torvane_chain, 13},
    {NULL, NULL, 0}};

extern "C" void R_init_torvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
  // Turning off dynamic symbol lookup means .Call finds only the routines registered in this
  // table.
  R_useDynamicSymbols(dll, FALSE);
}
