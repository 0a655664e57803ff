#' larkspur: plan the field work of sample surveys
#'
#' Allocation, sample selection, estimation, interviewer routing and
#' call-back modelling, computed by a seeded C++ engine whose results are
#' reproducible to the last bit.
#'
#' The main entry points: [allocate()] and its relatives for sample sizes;
#' [inclusion_probabilities()], [sample_local_pivotal()], [sample_cube()] and
#' [sample_systematic()] for samples; [ht_total()], [local_mean_variance()]
#' and [spatial_balance()] for estimation; [travel_matrix()], [plan_routes()]
#' and [plan_calls()] for field routes; [simulate_calls()] and
#' [callback_factors()] for call-backs. `vignette("field-work", package =
#' "larkspur")` plans one survey end to end.
#'
#' @section Options:
#' `larkspur.verbose`: set by `plan_routes(verbose = )` for the duration of
#' a search; the native route search reads it to decide whether to report
#' progress.
#'
#' @keywords internal
#' @useDynLib larkspur, .registration = TRUE
"_PACKAGE"
