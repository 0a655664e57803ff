#' Simulate the call that completes each unit
#'
#' Each call completes a unit not yet completed with the unit's contact
#' probability; calling stops at completion or after `max_calls` calls. The
#' result is the `completed_at` input of [plan_calls()].
#'
#' @param contact Contact probability of each unit, in \[0, 1\].
#' @param max_calls Number of calls made at most, from 1 to 1e6.
#' @inheritParams sample_systematic
#' @return An integer vector, one entry per unit: the call (1, 2, ...) that
#'   completes it, or 0 when it is never completed. The engine seed used is
#'   attached as attribute `"seed"`.
#' @export
#' @examples
#' set.seed(11)
#' done <- simulate_calls(rep(0.4, 1000), max_calls = 4)
#' table(done)
#' simulate_calls(c(1, 0, 0.5), max_calls = 3, seed = 2024)
simulate_calls <- function(contact, max_calls = 3L, seed = NULL) {
  labels <- names(contact)
  contact <- check_numeric(contact, "contact", min = 0, max = 1)
  max_calls <- check_whole(max_calls, "max_calls", scalar = TRUE, max = max_simulated_calls)
  if (max_calls < 1L) stop_arg("`max_calls` must be at least 1")
  seed <- resolve_seed(seed)
  out <- engine(simulate_calls_rs(contact, max_calls, seed))
  names(out) <- labels
  attr(out, "seed") <- seed
  out
}

#' Call-back multipliers of Hansen, Hurwitz and Madow
#'
#' For a contact probability `p` per call and at most `c` calls: the expected
#' number of calls per unit (`visits`, \eqn{\sum_{k<c} (1-p)^k}), a travel
#' multiplier (`travel`, \eqn{\sum_{k<c} \sqrt{(1-p)^k}}) and the share of
#' units completed (`completed`, \eqn{1 - (1-p)^c}).
#'
#' @param contact Contact probabilities in \[0, 1\] (one row of the result
#'   each).
#' @param max_calls Number of calls made at most, from 1 to 1e6 (recycled
#'   against `contact`).
#' @return A data frame with columns `contact`, `max_calls`, `visits`,
#'   `travel` and `completed`.
#' @export
#' @examples
#' callback_factors(c(0.3, 0.5, 0.8), max_calls = 4)
callback_factors <- function(contact, max_calls = 3L) {
  contact <- check_numeric(contact, "contact", min = 0, max = 1)
  max_calls <- check_whole(max_calls, "max_calls", min = 1, max = max_simulated_calls)
  k <- max(length(contact), length(max_calls))
  if (length(contact) == 0L || length(max_calls) == 0L) k <- 0L
  if (k > 0L && (k %% length(contact) != 0L || k %% length(max_calls) != 0L)) {
    stop_arg("`contact` and `max_calls` must have matching lengths")
  }
  contact <- rep_len(contact, k)
  max_calls <- rep_len(max_calls, k)
  rows <- lapply(seq_len(k), function(i) engine(callback_factors_rs(contact[i], max_calls[i])))
  data.frame(contact = contact, max_calls = max_calls,
             visits = vapply(rows, function(r) r$visits, numeric(1)),
             travel = vapply(rows, function(r) r$travel, numeric(1)),
             completed = vapply(rows, function(r) r$completed, numeric(1)))
}
