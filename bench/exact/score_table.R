# Checks of a score table (the harness's h_mgd_scores_state, or the probe's) against
# exact scores: which queries to ask nw_exact.py, and the largest error of each kind.

# The queries that check every score of a score table (h_mgd_scores_state's, or the
# probe's): each row against every other component ("other"), each member against its
# own component without it ("own"), and for a Pitman-Yor kernel every row against a new
# cluster ("prior"); `idx` gives the table cells each query answers. n: the rows.
score_queries <- function(r, n, pitman_yor) {
  J <- ncol(r$other)
  members <- lapply(seq_len(J) - 1, function(j) which(r$slot == j))
  q <- list(); what <- character(0); idx <- list()
  for (j in seq_len(J)) {
    others <- which(r$slot != j - 1)
    if (length(others)) {
      q[[length(q) + 1]] <- list(members = members[[j]] - 1, rows = others - 1)
      what <- c(what, "other"); idx[[length(idx) + 1]] <- cbind(others, j)
    }
  }
  for (i in seq_len(n)) {
    own <- setdiff(members[[r$slot[i] + 1]], i)
    if (length(own)) {
      q[[length(q) + 1]] <- list(members = own - 1, rows = i - 1)
      what <- c(what, "own"); idx[[length(idx) + 1]] <- cbind(i, r$slot[i] + 1)
    }
  }
  if (pitman_yor) {
    q[[length(q) + 1]] <- list(members = numeric(0), rows = seq_len(n) - 1)
    what <- c(what, "prior"); idx[[length(idx) + 1]] <- cbind(seq_len(n), NA)
  }
  list(q = q, what = what, idx = idx, members = members)
}

# The largest error of each kind of score in the table r against the exact scores `ex`
# of the queries `qs` (score_queries), relative to max(1, |score|), and how many scores
# were checked.
score_errors <- function(r, qs, ex) {
  rel <- function(a, b) abs(a - b) / pmax(1, abs(b))
  worst <- c(other = 0, in_place = 0, taken_out = 0, prior = 0)
  for (u in seq_along(qs$q)) {
    e <- as.numeric(ex[[u]]$scores); ii <- qs$idx[[u]]
    if (qs$what[u] == "other") worst["other"] <- max(worst["other"], rel(r$other[ii], e))
    if (qs$what[u] == "own") {
      worst["taken_out"] <- max(worst["taken_out"], rel(r$taken_out[ii[1]], e))
      if (!is.na(r$in_place[ii[1]])) worst["in_place"] <- max(worst["in_place"], rel(r$in_place[ii[1]], e))
    }
    if (qs$what[u] == "prior") worst["prior"] <- max(worst["prior"], max(rel(r$prior, e)))
  }
  c(worst, scores = sum(lengths(lapply(qs$q, `[[`, "rows"))) + sum(!is.na(r$in_place)))
}
