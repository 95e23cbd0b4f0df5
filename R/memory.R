# Structures that grow as n x n or n x draws (a similarity matrix, the estimate's
# counts, pooled partitions, per-draw densities) are sized here before they are
# asked for. The system grants a large allocation lazily and fails only when it is
# filled, and the operating system then kills the whole R session, with every
# object in it: a refusal that names the size and a remedy is the better answer.

# The machine's physical memory in bytes, NA when the system does not say.
physical_memory <- function() {
  bytes <- .Call(`_torvane_physical_memory`)
  if (bytes > 0) bytes else NA_real_
}

# The bytes one structure may take: options(torvane.memory_limit = bytes) when set,
# else half the physical memory (the session, R's copies and the rest of the machine
# need the other half); Inf where the machine does not say.
memory_limit <- function() {
  limit <- getOption("torvane.memory_limit")
  if (!is.null(limit)) {
    if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit <= 0)
      stop("options(torvane.memory_limit) must be one positive number of bytes; it is ",
           paste(format(limit), collapse = " "), ".", call. = FALSE)
    return(as.numeric(limit))
  }
  physical <- physical_memory()
  if (is.na(physical)) Inf else physical / 2
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  i <- if (bytes < 1000) 1L else min(length(units), floor(log10(bytes) / 3) + 1L)
  paste(format(signif(bytes / 1000^(i - 1L), 3), big.mark = ","), units[i])
}

# Stops, before anything is allocated, where `bytes` exceed the limit. `what` names
# the structure (a noun phrase), `remedy` says what the user can do instead.
check_memory <- function(bytes, what, remedy) {
  limit <- memory_limit()
  if (is.na(bytes) || bytes <= limit) return(invisible(bytes))
  physical <- physical_memory()
  whose <- if (!is.null(getOption("torvane.memory_limit"))) "set by options(torvane.memory_limit)"
           else sprintf("half of this machine's %s of physical memory; options(torvane.memory_limit = bytes) sets it",
                        format_bytes(physical))
  stop(sprintf("%s would take %s, more than the %s this session allows (%s). %s", what,
               format_bytes(bytes), format_bytes(limit), whose, remedy), call. = FALSE)
}
