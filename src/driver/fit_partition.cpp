/*
 * Fits a prior-only partition model: no data reaches the kernels, only the allocation and the
 * concentration, discount and slice-sampler settings. K = 0 selects the Pitman-Yor kernel and
 * run_infinite_chain. Any other K selects the finite K-component kernel and run_finite_chain.
 */
#include "driver/finite_chain.h"
#include "driver/infinite_chain.h"
#include "kernels/partition.h"

void fit_partition(chain_context& ctx) {
  const fit_settings& st = ctx.settings;
  if (st.K == 0) {
    inf_Partition kernel(ctx.cluster_members, ctx.label2atom, ctx.atom2label, ctx.free_labels, st.alpha, st.delta,
                         ctx.allocation, inf_constructor_flag(st), st.hyperpar_alpha, st.hyperpar_delta,
                         st.hyperpar_baseline, st.a0, st.b0, st.lwr_bound, st.upr_bound, st.scale,
                         static_cast<double>(st.slice_max_iter));
    run_infinite_chain<inf_Partition>(kernel, ctx);
    return;
  }
  Partition kernel(ctx.cluster_members, st.K, st.alpha_vec, ctx.allocation, st.gibbs, st.hyperpar_alpha,
                   st.hyperpar_baseline, st.a0, st.b0, st.scale, static_cast<double>(st.slice_max_iter));
  run_finite_chain<Partition>(kernel, ctx);
}
