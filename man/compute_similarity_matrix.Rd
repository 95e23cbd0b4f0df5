\name{compute_similarity_matrix}
\alias{compute_similarity_matrix}
\title{Posterior similarity (co-clustering) matrix}
\description{For stored partitions, one per row, computes for each pair of
observations the fraction of partitions in which they share a label.}
\usage{compute_similarity_matrix(partitions)}
\arguments{
  \item{partitions}{a numeric matrix of labels, one stored partition per row and one
    observation per column, such as the element \code{c} of a fit with
    \code{return_partitions = TRUE}.}
}
\value{An n x n matrix of co-clustering frequencies with a zero diagonal.}
