# Cost of storing one parameter draw per stored iteration (return_atoms = TRUE): the
# time of a fit with and without the draws at n_iter = 5e3 .. 8e4 on a small data set,
# where the chain itself is cheap and storage dominates. The extra time per stored
# iteration must stay flat as n_iter grows (the atoms list is sized once; appending to
# it would copy the whole list every iteration and grow quadratically). At the largest
# sizes R's garbage collector, whose full collections visit every draw kept so far,
# adds a little on top.
#
# Run: make bench   (or R_LIBS=<lib> Rscript bench/bench_atoms.R)
# Timings are medians of three runs; the machine is shared, so expect some noise.
suppressPackageStartupMessages(library(torvane))

set.seed(1)
y <- c(rnorm(10, -2), rnorm(10, 2))
model <- specify_model("Gaussian", hyperpar_alpha = TRUE, hyperpar_baseline = TRUE)
sampler <- specify_sampler(gibbs = TRUE)

fit_time <- function(n_iter, atoms) {
  median(replicate(3, {
    gc()
    system.time(invisible(torvane(y, 3, model, sampler, n_iter = n_iter, burnin = 0, step = 0,
                                  return_atoms = atoms)))[["elapsed"]]
  }))
}

rows <- lapply(c(5e3, 1e4, 2e4, 4e4, 8e4), function(n_iter) {
  with_atoms <- fit_time(n_iter, TRUE)
  without <- fit_time(n_iter, FALSE)
  data.frame(n_iter = n_iter, with_atoms_s = with_atoms, without_s = without,
             atoms_us_per_iter = 1e6 * (with_atoms - without) / n_iter)
})
res <- do.call(rbind, rows)
print(res, row.names = FALSE, digits = 3)
growth <- res$atoms_us_per_iter[nrow(res)] / res$atoms_us_per_iter[1]
cat(sprintf("\nstorage cost per stored iteration at n_iter = %g relative to %g: %.2f (1 = linear growth)\n",
            res$n_iter[nrow(res)], res$n_iter[1], growth))
