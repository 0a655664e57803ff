#' larkspur: plan the field work of sample surveys
#'
#' Allocation, sample selection, estimation, interviewer routing and
#' call-back modelling, computed by a seeded C++ engine whose results are
#' reproducible to the last bit.
#'
#' @keywords internal
"_PACKAGE"
