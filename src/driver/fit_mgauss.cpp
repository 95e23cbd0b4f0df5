/*
 * Fits a multivariate Gaussian mixture over the data matrix X. K = 0 selects the Pitman-Yor kernel
 * with its label maps, discount and bounds, run by run_infinite_chain. Otherwise a K-component
 * kernel takes alpha_vec and is run by run_finite_chain. In both branches the kernel's
 * held.truncated is passed to nw_report_truncation once the chain ends.
 */
#include "driver/finite_chain.h"
#include "driver/infinite_chain.h"
#include "kernels/normal_wishart/mgauss.h"

void fit_mgauss(chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  const arma::Mat<double>& X = ctx.data.X;
  if (st.K == 0) {
    inf_MGauss kernel(ctx.cluster_members, ctx.label2atom, ctx.atom2label, ctx.free_labels, X, st.alpha, st.delta,
                      st.mu0_vec, st.lambda0, st.alpha0, st.B0, ctx.allocation, inf_constructor_flag(st),
                      st.hyperpar_alpha, st.hyperpar_delta, st.hyperpar_baseline, st.a0, st.b0, st.lwr_bound,
                      st.upr_bound, st.m0_vec, st.V0, st.L1, st.L2, st.A1, st.A2, st.nu0, st.Psi0, st.scale,
                      static_cast<double>(st.slice_max_iter));
    run_infinite_chain<inf_MGauss>(kernel, ctx);
    // This is read from the kernel that ran the chain, so it covers every draw of the fit.
    nw_report_truncation(kernel.held.truncated);
    return;
  }
  MGauss kernel(ctx.cluster_members, X, st.K, st.alpha_vec, st.mu0_vec, st.lambda0, st.alpha0, st.B0,
                ctx.allocation, st.gibbs, st.hyperpar_alpha, st.hyperpar_baseline, st.a0, st.b0, st.m0_vec, st.V0,
                st.L1, st.L2, st.A1, st.A2, st.nu0, st.Psi0, st.scale, static_cast<double>(st.slice_max_iter));
  run_finite_chain<MGauss>(kernel, ctx);
  nw_report_truncation(kernel.held.truncated);
}
