/*
 * Fits a binomial mixture from the shared chain context. With K = 0 the Pitman-Yor kernel also
 * takes the context's label maps and free-label pool and goes to run_infinite_chain. Otherwise a
 * K-component kernel with the Dirichlet vector alpha_vec goes to run_finite_chain.
 */
#include "driver/finite_chain.h"
#include "driver/infinite_chain.h"
#include "kernels/binomial.h"

void fit_binomial(chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  if (st.K == 0) {
    inf_Binom kernel(ctx.cluster_members, ctx.label2atom, ctx.atom2label, ctx.free_labels, ctx.data.successes,
                     ctx.data.trials, st.alpha, st.delta, st.alpha0, st.beta0, ctx.allocation,
                     inf_constructor_flag(st), st.hyperpar_alpha, st.hyperpar_delta, st.hyperpar_baseline, st.a0,
                     st.b0, st.lwr_bound, st.upr_bound, st.A1, st.A2, st.B1, st.B2, st.scale,
                     static_cast<double>(st.slice_max_iter));
    run_infinite_chain<inf_Binom>(kernel, ctx);
    // Returning here keeps the finite kernel from being built for a K = 0 fit.
    return;
  }
  Binom kernel(ctx.cluster_members, ctx.data.successes, ctx.data.trials, st.K, st.alpha_vec, st.alpha0, st.beta0,
               ctx.allocation, st.gibbs, st.hyperpar_alpha, st.hyperpar_baseline, st.a0, st.b0, st.A1, st.A2, st.B1,
               st.B2, st.scale, static_cast<double>(st.slice_max_iter));
  run_finite_chain<Binom>(kernel, ctx);
}
