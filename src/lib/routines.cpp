/*
 * Lists the native routines of the R package in one table and builds three things from it. Each
 * row holds an R name, roxygen text, typed arguments, result kind, hidden flag and C entry point.
 * routine_table builds the table once and always hands out the same vector. wrapper_source turns
 * each visible row into a roxygen block and an R function that forwards its arguments to .Call,
 * wrap__get_larkspur_metadata reports every row as nested named lists, and
 * wrap__make_larkspur_wrappers gives R access to wrapper_source. Names, argument lists and the C
 * symbol "wrap__" + name all come from the table, so a new row also needs a declaration below
 * whose parameters come in the same order.
 */
#include "routines.hpp"

#include "frame.hpp"

// Entry points of the routines, defined in the glue files.
extern "C" {
// Each declaration's parameters match, in number and order, the arguments of the table row with
// the same name. The generated R wrapper passes its arguments to .Call by position, so a mismatch
// would hand values to the wrong parameters, and the cast in entry would not catch it.
SEXP wrap__travel_matrix_rs(SEXP a, SEXP b, SEXP method);
// These sixteen routing parameters are the leading run that the other routing entry points repeat
// before adding their own.
SEXP wrap__route_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost, SEXP units,
                    SEXP service, SEXP demand, SEXP max_length, SEXP max_stops, SEXP capacity, SEXP iterations,
                    SEXP time_limit, SEXP certify_time, SEXP alpha, SEXP seed);
// The sampling, estimation and allocation entry points from here on take plain vectors and scalars
// only; any matrix argument arrives flattened, with its width passed separately (d, p).
SEXP wrap__inclusion_probabilities_rs(SEXP size, SEXP n);
SEXP wrap__local_pivotal_rs(SEXP coords, SEXP d, SEXP pi, SEXP seed);
SEXP wrap__hilbert_order_rs(SEXP coords, SEXP bits);
SEXP wrap__systematic_replicates_rs(SEXP order, SEXP pi, SEXP replicates, SEXP seed);
SEXP wrap__allocate_rs(SEXP size, SEXP sd, SEXP cost, SEXP target, SEXP mode);
SEXP wrap__dual_frame_rs(SEXP size, SEXP mean, SEXP sd, SEXP cost_a, SEXP cost_b, SEXP deff_a, SEXP deff_b,
                         SEXP theta, SEXP target, SEXP mode);
SEXP wrap__two_stage_rs(SEXP n_primary, SEXP m_secondary, SEXP s2_between, SEXP s2_within, SEXP c1, SEXP c2,
                        SEXP target, SEXP mode);
SEXP wrap__allocate_multi_rs(SEXP size, SEXP cost, SEXP sd, SEXP targets);
SEXP wrap__allocate_compromise_rs(SEXP size, SEXP cost, SEXP sd, SEXP budget, SEXP weights, SEXP criterion);
SEXP wrap__simulate_calls_rs(SEXP contact, SEXP max_calls, SEXP seed);
SEXP wrap__callback_factors_rs(SEXP contact, SEXP max_calls);
// The same sixteen parameters as wrap__route_rs, in the same order, followed by completed_at and
// max_calls.
SEXP wrap__route_calls_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                          SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops, SEXP capacity,
                          SEXP iterations, SEXP time_limit, SEXP certify_time, SEXP alpha, SEXP seed,
                          SEXP completed_at, SEXP max_calls);
// The estimator entry points take the sample as a logical indicator, sampled, next to y and pi,
// rather than as a list of unit numbers.
SEXP wrap__ht_total_rs(SEXP y, SEXP pi, SEXP sampled);
SEXP wrap__local_mean_variance_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP k);
SEXP wrap__srs_variance_rs(SEXP y, SEXP sampled, SEXP big_n);
SEXP wrap__spatial_balance_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled);
SEXP wrap__cube_rs(SEXP x, SEXP p, SEXP pi, SEXP seed);
SEXP wrap__spatial_balance_split_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled);
// The sixteen parameters of wrap__route_rs followed by search, so its row lists the route_rs
// arguments plus one string.
SEXP wrap__route_search_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost, SEXP units,
                           SEXP service, SEXP demand, SEXP max_length, SEXP max_stops, SEXP capacity,
                           SEXP iterations, SEXP time_limit, SEXP certify_time, SEXP alpha, SEXP seed,
                           SEXP search);
// The eighteen parameters of wrap__route_calls_rs followed by search.
SEXP wrap__route_calls_search_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost,
                                 SEXP units, SEXP service, SEXP demand, SEXP max_length, SEXP max_stops,
                                 SEXP capacity, SEXP iterations, SEXP time_limit, SEXP certify_time, SEXP alpha,
                                 SEXP seed, SEXP completed_at, SEXP max_calls, SEXP search);
// Unlike the other routing entry points, this one puts earliest and latest between capacity and
// iterations and has no certify_time, so its parameter list does not extend route_rs's.
SEXP wrap__route_windows_rs(SEXP matrix, SEXP n, SEXP depots, SEXP routes_available, SEXP fixed_cost, SEXP units,
                            SEXP service, SEXP demand, SEXP max_length, SEXP max_stops, SEXP capacity,
                            SEXP earliest, SEXP latest, SEXP iterations, SEXP time_limit, SEXP alpha, SEXP seed,
                            SEXP search);
// The matrix variants from here take an R matrix as stored, column by column, while their
// counterparts above expect the row-major layout; row_major_rs converts the first layout into the
// second.
SEXP wrap__row_major_rs(SEXP x, SEXP n, SEXP p);
SEXP wrap__column_ranges_rs(SEXP x, SEXP p);
SEXP wrap__hilbert_order_matrix_rs(SEXP coords, SEXP bits);
SEXP wrap__systematic_sample_rs(SEXP order, SEXP pi, SEXP replicates, SEXP seed);
SEXP wrap__local_pivotal_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP seed);
SEXP wrap__cube_matrix_rs(SEXP x, SEXP p, SEXP pi, SEXP seed);
SEXP wrap__spatial_balance_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled);
SEXP wrap__spatial_balance_split_matrix_rs(SEXP coords, SEXP d, SEXP pi, SEXP sampled);
SEXP wrap__local_mean_variance_matrix_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP k);
// The stratified entry points take groups as stratum codes and h as the number of strata.
SEXP wrap__stratum_units_rs(SEXP groups, SEXP h);
SEXP wrap__inclusion_probabilities_strata_rs(SEXP size, SEXP groups, SEXP n);
SEXP wrap__systematic_strata_rs(SEXP order, SEXP pi, SEXP groups, SEXP h, SEXP replicates, SEXP seed);
SEXP wrap__cube_strata_rs(SEXP x, SEXP p, SEXP pi, SEXP groups, SEXP h, SEXP seed);
SEXP wrap__local_mean_variance_strata_rs(SEXP coords, SEXP d, SEXP y, SEXP pi, SEXP sampled, SEXP groups, SEXP h,
                                         SEXP k);
SEXP wrap__sampled_units_rs(SEXP y, SEXP pi, SEXP sampled, SEXP coords, SEXP d, SEXP groups, SEXP h);
// Both label routines are declared with the label-vector kind, so their x may be logical, integer
// or character.
SEXP wrap__stratum_labels_rs(SEXP x);
SEXP wrap__stratum_codes_rs(SEXP x, SEXP levels);
// Takes no parameters, matching the empty argument list of its row, so its generated wrapper is
// function() with nothing after the routine in .Call.
SEXP wrap__core_version_rs();
// These two back the rows marked hidden. wrapper_source writes no R function for them, but the
// metadata still lists them.
SEXP wrap__get_larkspur_metadata();
SEXP wrap__make_larkspur_wrappers(SEXP use_symbols, SEXP package_name);
}

namespace larkspur {
namespace r {
namespace {

// Casts an entry point of any signature to R's generic registration pointer type DL_FUNC, so that
// routines with different parameter counts fit in one table column. The cast drops the signature,
// so nothing checks a row's entry point against its argument list.
template <class F>
DL_FUNC entry(F* f) {
  return reinterpret_cast<DL_FUNC>(f);
}

// The kind strings name the R type expected for each argument or result. They appear as text in
// the metadata's arg_type and return_type fields and are not checked in this file.
constexpr const char* kDoubleVector = "double vector";
constexpr const char* kIntegerVector = "integer vector";
constexpr const char* kLogicalVector = "logical vector";
constexpr const char* kDoubleScalar = "double scalar";
constexpr const char* kIntegerScalar = "integer scalar";
constexpr const char* kStringScalar = "character scalar";
constexpr const char* kLogicalScalar = "logical scalar";
// Used only by stratum_labels_rs and stratum_codes_rs, whose results follow the type of x.
constexpr const char* kLabelVector = "logical, integer or character vector";
// Most routing and allocation results use this kind; kList is used only by stratum_units_rs, whose
// result is one integer vector per stratum.
constexpr const char* kNamedList = "named list";
constexpr const char* kList = "list";

// Rows come in registration order, which is also the order of the functions in the metadata and of
// the R functions in the generated source; moving a row reorders both outputs but changes no call.
// Row order differs from the order of the extern block, which does not matter because each row
// names its own entry point.
std::vector<RoutineSpec> build_table() {
  // Registration order. Each row: R name, documentation, arguments, result
  // kind, hidden, entry point.
  return {
      {"travel_matrix_rs",
       " Travel matrix from coordinates: `method` is \"haversine\" (lat, lon in\n"
       " degrees, kilometres) or \"euclidean\". Returns the row-major n x n vector.\n @noRd",
       {{"a", kDoubleVector}, {"b", kDoubleVector}, {"method", kStringScalar}},
       kDoubleVector,
       false,
       entry(&wrap__travel_matrix_rs)},
      {"route_rs",
       " Routing. `matrix` is the row-major n x n travel matrix; `depots` and\n"
       " `units` are 0-based indices; `routes_available` has one entry per depot (negative for no\n"
       " limit); `fixed_cost` is the cost of a route in travel units; `service` and `demand` have\n"
       " one entry per node (or none).\n @noRd",
       {{"matrix", kDoubleVector}, {"n", kIntegerScalar}, {"depots", kIntegerVector},
        {"routes_available", kDoubleVector}, {"fixed_cost", kDoubleScalar}, {"units", kIntegerVector},
        {"service", kDoubleVector}, {"demand", kDoubleVector}, {"max_length", kDoubleScalar},
        {"max_stops", kDoubleScalar}, {"capacity", kDoubleScalar}, {"iterations", kIntegerScalar},
        {"time_limit", kDoubleScalar}, {"certify_time", kDoubleScalar}, {"alpha", kDoubleScalar},
        {"seed", kDoubleScalar}},
       kNamedList,
       false,
       entry(&wrap__route_rs)},
      {"inclusion_probabilities_rs",
       " Size-proportional inclusion probabilities summing to `n`.\n @noRd",
       {{"size", kDoubleVector}, {"n", kIntegerScalar}},
       kDoubleVector,
       false,
       entry(&wrap__inclusion_probabilities_rs)},
      {"local_pivotal_rs",
       " Local pivotal method 2 on an n x d row-major coordinate matrix.\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"pi", kDoubleVector}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__local_pivotal_rs)},
      {"ht_total_rs",
       " Horvitz-Thompson total.\n @noRd",
       {{"y", kDoubleVector}, {"pi", kDoubleVector}, {"sampled", kLogicalVector}},
       kDoubleScalar,
       false,
       entry(&wrap__ht_total_rs)},
      {"local_mean_variance_rs",
       " Local-mean variance estimator of the Horvitz-Thompson total.\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"y", kDoubleVector}, {"pi", kDoubleVector},
        {"sampled", kLogicalVector}, {"k", kIntegerScalar}},
       kDoubleScalar,
       false,
       entry(&wrap__local_mean_variance_rs)},
      {"srs_variance_rs",
       " Simple-random-sampling variance of the total.\n @noRd",
       {{"y", kDoubleVector}, {"sampled", kLogicalVector}, {"big_n", kIntegerScalar}},
       kDoubleScalar,
       false,
       entry(&wrap__srs_variance_rs)},
      {"allocate_rs",
       " Cost-aware allocation: `mode` is \"variance\" (target variance) or \"budget\".\n @noRd",
       {{"size", kIntegerVector}, {"sd", kDoubleVector}, {"cost", kDoubleVector}, {"target", kDoubleScalar},
        {"mode", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__allocate_rs)},
      {"hilbert_order_rs",
       " Order of the units (0-based) along a Hilbert curve; `coords` is n x 2 row-major.\n @noRd",
       {{"coords", kDoubleVector}, {"bits", kIntegerScalar}},
       kIntegerVector,
       false,
       entry(&wrap__hilbert_order_rs)},
      {"systematic_replicates_rs",
       " Systematic PPS sampling along `order` (0-based) as independent replicates;\n"
       " returns the n x r indicator matrix, row-major.\n @noRd",
       {{"order", kIntegerVector}, {"pi", kDoubleVector}, {"replicates", kIntegerScalar}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__systematic_replicates_rs)},
      {"dual_frame_rs",
       " Hartley dual-frame allocation. `theta` < 0 means optimise.\n @noRd",
       {{"size", kIntegerVector}, {"mean", kDoubleVector}, {"sd", kDoubleVector}, {"cost_a", kDoubleScalar},
        {"cost_b", kDoubleScalar}, {"deff_a", kDoubleScalar}, {"deff_b", kDoubleScalar}, {"theta", kDoubleScalar},
        {"target", kDoubleScalar}, {"mode", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__dual_frame_rs)},
      {"two_stage_rs",
       " Two-stage allocation; `target` is a variance of the mean (\"variance\") or a budget.\n @noRd",
       {{"n_primary", kIntegerScalar}, {"m_secondary", kDoubleScalar}, {"s2_between", kDoubleScalar},
        {"s2_within", kDoubleScalar}, {"c1", kDoubleScalar}, {"c2", kDoubleScalar}, {"target", kDoubleScalar},
        {"mode", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__two_stage_rs)},
      {"spatial_balance_rs",
       " Voronoi measure of spatial balance on an n x d row-major coordinate matrix.\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"pi", kDoubleVector}, {"sampled", kLogicalVector}},
       kDoubleScalar,
       false,
       entry(&wrap__spatial_balance_rs)},
      {"cube_rs",
       " Cube sampling balanced on the n x p row-major matrix `x`.\n @noRd",
       {{"x", kDoubleVector}, {"p", kIntegerScalar}, {"pi", kDoubleVector}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__cube_rs)},
      {"allocate_multi_rs",
       " Multivariate allocation: `sd` is H x J row-major, `targets` one variance per variable.\n @noRd",
       {{"size", kIntegerVector}, {"cost", kDoubleVector}, {"sd", kDoubleVector}, {"targets", kDoubleVector}},
       kNamedList,
       false,
       entry(&wrap__allocate_multi_rs)},
      {"allocate_compromise_rs",
       " Compromise allocation within a budget: `sd` is H x J row-major, `weights`\n"
       " one per variable (or none), `criterion` is \"minimax\", \"weighted\" or \"average\".\n @noRd",
       {{"size", kIntegerVector}, {"cost", kDoubleVector}, {"sd", kDoubleVector}, {"budget", kDoubleScalar},
        {"weights", kDoubleVector}, {"criterion", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__allocate_compromise_rs)},
      {"simulate_calls_rs",
       " Call (1-based) that completes each unit, 0 for never, drawn from the\n"
       " contact probabilities.\n @noRd",
       {{"contact", kDoubleVector}, {"max_calls", kIntegerScalar}, {"seed", kDoubleScalar}},
       kIntegerVector,
       false,
       entry(&wrap__simulate_calls_rs)},
      {"callback_factors_rs",
       " Multipliers of the closed form of Hansen, Hurwitz and Madow for call-backs.\n @noRd",
       {{"contact", kDoubleScalar}, {"max_calls", kIntegerScalar}},
       kNamedList,
       false,
       entry(&wrap__callback_factors_rs)},
      {"route_calls_rs",
       " Routing of the calls: as `route_rs`, with `completed_at` the call that\n"
       " completes each unit (0 for never). Returns one routing result per call.\n @noRd",
       {{"matrix", kDoubleVector}, {"n", kIntegerScalar}, {"depots", kIntegerVector},
        {"routes_available", kDoubleVector}, {"fixed_cost", kDoubleScalar}, {"units", kIntegerVector},
        {"service", kDoubleVector}, {"demand", kDoubleVector}, {"max_length", kDoubleScalar},
        {"max_stops", kDoubleScalar}, {"capacity", kDoubleScalar}, {"iterations", kIntegerScalar},
        {"time_limit", kDoubleScalar}, {"certify_time", kDoubleScalar}, {"alpha", kDoubleScalar},
        {"seed", kDoubleScalar},
        {"completed_at", kIntegerVector}, {"max_calls", kIntegerScalar}},
       kNamedList,
       false,
       entry(&wrap__route_calls_rs)},
      {"core_version_rs", " Version of the engine library.\n @noRd", {}, kStringScalar, false,
       entry(&wrap__core_version_rs)},
      {"get_larkspur_metadata", "Metadata access function.", {}, kNamedList, true,
       entry(&wrap__get_larkspur_metadata)},
      {"make_larkspur_wrappers",
       "Wrapper generator.",
       {{"use_symbols", kLogicalScalar}, {"package_name", kStringScalar}},
       kStringScalar,
       true,
       entry(&wrap__make_larkspur_wrappers)},
      {"spatial_balance_split_rs",
       " Voronoi measure of spatial balance with tied distances shared equally among\n"
       " the tied sample units.\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"pi", kDoubleVector}, {"sampled", kLogicalVector}},
       kDoubleScalar,
       false,
       entry(&wrap__spatial_balance_split_rs)},
      {"route_search_rs",
       " Routing as `route_rs`, with `search` the search: \"standard\" (exactly\n"
       " `route_rs`) or \"thorough\" (rarer restarts, local search passes that go\n"
       " on after each move).\n @noRd",
       {{"matrix", kDoubleVector}, {"n", kIntegerScalar}, {"depots", kIntegerVector},
        {"routes_available", kDoubleVector}, {"fixed_cost", kDoubleScalar}, {"units", kIntegerVector},
        {"service", kDoubleVector}, {"demand", kDoubleVector}, {"max_length", kDoubleScalar},
        {"max_stops", kDoubleScalar}, {"capacity", kDoubleScalar}, {"iterations", kIntegerScalar},
        {"time_limit", kDoubleScalar}, {"certify_time", kDoubleScalar}, {"alpha", kDoubleScalar},
        {"seed", kDoubleScalar}, {"search", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__route_search_rs)},
      {"route_calls_search_rs",
       " Routing of the calls as `route_calls_rs`, with `search` the search as for\n"
       " `route_search_rs` (\"standard\" is exactly `route_calls_rs`).\n @noRd",
       {{"matrix", kDoubleVector}, {"n", kIntegerScalar}, {"depots", kIntegerVector},
        {"routes_available", kDoubleVector}, {"fixed_cost", kDoubleScalar}, {"units", kIntegerVector},
        {"service", kDoubleVector}, {"demand", kDoubleVector}, {"max_length", kDoubleScalar},
        {"max_stops", kDoubleScalar}, {"capacity", kDoubleScalar}, {"iterations", kIntegerScalar},
        {"time_limit", kDoubleScalar}, {"certify_time", kDoubleScalar}, {"alpha", kDoubleScalar},
        {"seed", kDoubleScalar}, {"completed_at", kIntegerVector}, {"max_calls", kIntegerScalar},
        {"search", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__route_calls_search_rs)},
      {"route_windows_rs",
       " Routing as `route_search_rs` (without a certificate) with a start window\n"
       " per node: `earliest` and `latest` hold one time per node, depots included\n"
       " (a depot's window is the working day: routes leave no earlier than its\n"
       " earliest and are back by its latest), in the matrix's unit from the start\n"
       " of the day; `latest` may be Inf. A route's duration is its return minus\n"
       " its departure, waiting included. Adds \"time_warp\" (0 when every window\n"
       " is kept), \"leave\" and \"back\" per route, and \"arrival\", \"start\",\n"
       " \"departure\" and \"waiting\" per visit (one vector per route). When the\n"
       " windows bind nothing the routes are those of `route_search_rs` with the\n"
       " same `search`; otherwise both searches run the search with windows.\n @noRd",
       {{"matrix", kDoubleVector}, {"n", kIntegerScalar}, {"depots", kIntegerVector},
        {"routes_available", kDoubleVector}, {"fixed_cost", kDoubleScalar}, {"units", kIntegerVector},
        {"service", kDoubleVector}, {"demand", kDoubleVector}, {"max_length", kDoubleScalar},
        {"max_stops", kDoubleScalar}, {"capacity", kDoubleScalar}, {"earliest", kDoubleVector},
        {"latest", kDoubleVector}, {"iterations", kIntegerScalar}, {"time_limit", kDoubleScalar},
        {"alpha", kDoubleScalar}, {"seed", kDoubleScalar}, {"search", kStringScalar}},
       kNamedList,
       false,
       entry(&wrap__route_windows_rs)},
      {"row_major_rs",
       " The n x p column-major values `x` (an R matrix) laid out row by row, as\n"
       " the routines read matrices: entry (i, j) lands at (i - 1) * p + j.\n @noRd",
       {{"x", kDoubleVector}, {"n", kIntegerScalar}, {"p", kIntegerScalar}},
       kDoubleVector,
       false,
       entry(&wrap__row_major_rs)},
      {"column_ranges_rs",
       " Missing values (NA or NaN) of the n x p column-major values `x` (an R\n"
       " matrix or vector), then the smallest and largest other value of each column:\n"
       " 1 + 2p numbers (Inf and -Inf for a column without values).\n @noRd",
       {{"x", kDoubleVector}, {"p", kIntegerScalar}},
       kDoubleVector,
       false,
       entry(&wrap__column_ranges_rs)},
      {"hilbert_order_matrix_rs",
       " As `hilbert_order_rs`, with `coords` an n x 2 R matrix (column by column),\n"
       " returning 1-based unit numbers.\n @noRd",
       {{"coords", kDoubleVector}, {"bits", kIntegerScalar}},
       kIntegerVector,
       false,
       entry(&wrap__hilbert_order_matrix_rs)},
      {"systematic_sample_rs",
       " As `systematic_replicates_rs`, with `order` 1-based, returning the n x r\n"
       " indicator matrix column by column (as an R matrix stores it).\n @noRd",
       {{"order", kIntegerVector}, {"pi", kDoubleVector}, {"replicates", kIntegerScalar}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__systematic_sample_rs)},
      {"local_pivotal_matrix_rs",
       " As `local_pivotal_rs`, with `coords` an n x d R matrix (column by column).\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"pi", kDoubleVector}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__local_pivotal_matrix_rs)},
      {"cube_matrix_rs",
       " As `cube_rs`, with `x` an n x p R matrix (column by column).\n @noRd",
       {{"x", kDoubleVector}, {"p", kIntegerScalar}, {"pi", kDoubleVector}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__cube_matrix_rs)},
      {"spatial_balance_matrix_rs",
       " As `spatial_balance_rs`, with `coords` an n x d R matrix (column by column).\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"pi", kDoubleVector}, {"sampled", kLogicalVector}},
       kDoubleScalar,
       false,
       entry(&wrap__spatial_balance_matrix_rs)},
      {"spatial_balance_split_matrix_rs",
       " As `spatial_balance_split_rs`, with `coords` an n x d R matrix (column by\n"
       " column).\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"pi", kDoubleVector}, {"sampled", kLogicalVector}},
       kDoubleScalar,
       false,
       entry(&wrap__spatial_balance_split_matrix_rs)},
      {"local_mean_variance_matrix_rs",
       " As `local_mean_variance_rs`, with `coords` an n x d R matrix (column by column).\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"y", kDoubleVector}, {"pi", kDoubleVector},
        {"sampled", kLogicalVector}, {"k", kIntegerScalar}},
       kDoubleScalar,
       false,
       entry(&wrap__local_mean_variance_matrix_rs)},
      {"stratum_units_rs",
       " The units (1-based, increasing) of each of the `h` strata, one integer vector\n"
       " per stratum, from the stratum codes 1..h of the units (a factor's codes).\n @noRd",
       {{"groups", kIntegerVector}, {"h", kIntegerScalar}},
       kList,
       false,
       entry(&wrap__stratum_units_rs)},
      {"inclusion_probabilities_strata_rs",
       " As `inclusion_probabilities_rs` within each stratum: `groups` holds each\n"
       " unit's stratum code 1..H (a factor's codes) and `n` one sample size per\n"
       " stratum. Fails, without saying which, when a stratum's size does not fit\n"
       " its units.\n @noRd",
       {{"size", kDoubleVector}, {"groups", kIntegerVector}, {"n", kIntegerVector}},
       kDoubleVector,
       false,
       entry(&wrap__inclusion_probabilities_strata_rs)},
      {"systematic_strata_rs",
       " As `systematic_sample_rs` within each of the `h` strata of `groups` (codes\n"
       " 1..h): stratum g along its units' part of `order` (1-based), with seed\n"
       " `seed` + g - 1. Fails, without drawing, when a stratum's probabilities\n"
       " sum to about `replicates` or less.\n @noRd",
       {{"order", kIntegerVector}, {"pi", kDoubleVector}, {"groups", kIntegerVector}, {"h", kIntegerScalar},
        {"replicates", kIntegerScalar}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__systematic_strata_rs)},
      {"cube_strata_rs",
       " As `cube_matrix_rs` within each of the `h` strata of `groups` (codes 1..h),\n"
       " stratum g with seed `seed` + g - 1.\n @noRd",
       {{"x", kDoubleVector}, {"p", kIntegerScalar}, {"pi", kDoubleVector}, {"groups", kIntegerVector},
        {"h", kIntegerScalar}, {"seed", kDoubleScalar}},
       kLogicalVector,
       false,
       entry(&wrap__cube_strata_rs)},
      {"local_mean_variance_strata_rs",
       " Sum over the `h` strata of `groups` (codes 1..h) of the local-mean variance of\n"
       " each stratum's sampled units, `coords` an n x d R matrix (column by column).\n"
       " Fails, without saying which, when a stratum holds fewer than two sampled units.\n @noRd",
       {{"coords", kDoubleVector}, {"d", kIntegerScalar}, {"y", kDoubleVector}, {"pi", kDoubleVector},
        {"sampled", kLogicalVector}, {"groups", kIntegerVector}, {"h", kIntegerScalar}, {"k", kIntegerScalar}},
       kDoubleScalar,
       false,
       entry(&wrap__local_mean_variance_strata_rs)},
      {"sampled_units_rs",
       " The sampled units (TRUE in `sampled`; 1-based, increasing) and what the\n"
       " estimators read of them: `y` (given per unit or per sampled unit), `pi`,\n"
       " the rows of the n x d R matrix `coords` (column by column; d = 0 for\n"
       " none), laid out row by row, and the codes 1..h of `groups` (or none).\n"
       " Returns \"units\", \"y\", \"pi\", \"coords\", \"groups\" and \"used\" (whether\n"
       " each code occurs among all units). Fails, without saying which, when a\n"
       " sampled y is not finite, a sampled pi is not in (0, 1], a coordinate is\n"
       " not finite, a code is not in 1..h, or the lengths do not fit.\n @noRd",
       {{"y", kDoubleVector}, {"pi", kDoubleVector}, {"sampled", kLogicalVector}, {"coords", kDoubleVector},
        {"d", kIntegerScalar}, {"groups", kIntegerVector}, {"h", kIntegerScalar}},
       kNamedList,
       false,
       entry(&wrap__sampled_units_rs)},
      {"stratum_labels_rs",
       " The distinct labels of `x` in order of first appearance (\"values\", of the\n"
       " type of `x`) and the number of NA labels (\"missing\"). Fails when `x`\n"
       " holds the same text in two encodings.\n @noRd",
       {{"x", kLabelVector}},
       kNamedList,
       false,
       entry(&wrap__stratum_labels_rs)},
      {"stratum_codes_rs",
       " The 1-based place of each label of `x` among the distinct `levels` (of\n"
       " the type of `x`). Fails when a label is NA or not among them.\n @noRd",
       {{"x", kLabelVector}, {"levels", kLabelVector}},
       kIntegerVector,
       false,
       entry(&wrap__stratum_codes_rs)},
  };
}

// Joins argument names with ", " in table order. For y, pi, sampled it gives "y, pi, sampled"; for
// an empty argument list it gives an empty string, which yields "function()".
std::string join_names(const std::vector<ArgSpec>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The separator goes before every name except the first, so no comma is left at either end.
    if (i > 0) out += ", ";
    out += args[i].name;
  }
  return out;
}

}  // namespace

// Returns a reference to the one shared table.
const std::vector<RoutineSpec>& routine_table() {
  // The function-local static is built by build_table on the first call, and C++ initialises it
  // only once even when callers race. Later calls return the same vector, so references and
  // iterators into it stay valid for the rest of the program.
  static const std::vector<RoutineSpec> table = build_table();
  return table;
}

// Builds R source text. For each visible row it writes a roxygen block from the doc and a one-line
// function forwarding its arguments to .Call. With use_symbols the native routine is named by a
// bare symbol; otherwise it is named by its quoted string plus a PACKAGE argument. Example for
// ht_total_rs with package "pkg" and no symbols: the line ht_total_rs <- function(y, pi, sampled)
// .Call("wrap__ht_total_rs", y, pi, sampled, PACKAGE = "pkg").
std::string wrapper_source(bool use_symbols, const std::string& package_name) {
  std::string out;
  // Functions are written in table order, each followed by a blank line.
  for (const RoutineSpec& r : routine_table()) {
    // Hidden rows never reach the generated source; they stay in the table and in the metadata.
    if (r.hidden) continue;
    const std::string doc = r.doc;
    // An empty doc writes no roxygen lines at all, so the function line follows the blank line of
    // the previous function directly.
    if (!doc.empty()) {
      out += "#'";
      for (char c : doc) {
        out += c;
        // Every newline in the doc is followed by "#'", so a multi-line doc becomes consecutive
        // roxygen lines. The docs begin with a space, so lines read "#' text". Example: "
        // Horvitz-Thompson total.\n @noRd" becomes "#' Horvitz-Thompson total." and "#' @noRd".
        if (c == '\n') out += "#'";
      }
      // Ends the last roxygen line. None of the shown docs ends in a newline; one that did would
      // leave a lone "#'" line here.
      out += '\n';
    }
    const std::string name = r.r_name;
    // An R name that starts with an underscore is not syntactic and must be quoted in backticks to
    // be assigned; none of the current rows starts that way.
    out += name[0] == '_' ? "`" + name + "`" : name;
    // The formal arguments are exactly the table's argument names with no defaults, so an R caller
    // must supply each one for .Call to evaluate it.
    out += " <- function(" + join_names(r.args) + ") .Call(";
    // The C symbol is always "wrap__" plus the R name, which is why each extern declaration
    // carries that prefix; renaming a row changes the symbol its wrapper calls.
    const std::string native = std::string("wrap__") + r.r_name;
    // A bare symbol needs an R object of that name in the package namespace. The quoted form is
    // looked up by name in the library given by PACKAGE, which is written only in this mode.
    out += use_symbols ? native : "\"" + native + "\"";
    // Skipped for rows with no arguments, so no stray comma follows the routine.
    if (!r.args.empty()) out += ", " + join_names(r.args);
    if (!use_symbols) out += ", PACKAGE = \"" + package_name + "\"";
    // Closes the call and leaves a blank line between consecutive functions.
    out += ")\n\n";
  }
  return out;
}

}  // namespace r
}  // namespace larkspur

using namespace larkspur::r;

extern "C" {

// Returns a one-element character vector. Like the other two entry points defined here, the body
// runs inside run_routine under the routine's own table name.
SEXP wrap__core_version_rs() {
  // The version text is a literal in this function.
  return run_routine("core_version_rs", [&]() -> SEXP { return make_string_scalar("0.11.0"); });
}

// Reports the table as a named list with name, functions and impls. Each function record gives the
// R name under three keys, the C symbol, the argument list with kinds, the result kind, the hidden
// flag and an NA invisible flag.
SEXP wrap__get_larkspur_metadata() {
  return run_routine("get_larkspur_metadata", [&]() -> SEXP {
    // The same table drives wrapper_source, so the metadata and the generated wrappers agree on
    // names, argument order and C symbols.
    const auto& table = routine_table();
    // Slots are filled by position, so the indices 0, 1 and 2 below follow the order of these
    // names; reordering the names needs the set calls changed to match.
    NamedList package({"name", "functions", "impls"});
    package.set(0, make_string_scalar("larkspur"));
    // One slot per row. The list is placed into package before it is filled, and the records set
    // into it afterwards are reached through package.
    ListBuilder functions(table.size());
    package.set(1, functions.get());
    // Covers all rows, hidden ones included, unlike wrapper_source.
    for (std::size_t i = 0; i < table.size(); ++i) {
      const RoutineSpec& r = table[i];
      // The nine field names fix the indices 0 to 8 used by the set calls below.
      NamedList rec({"doc", "engine_name", "mod_name", "r_name", "c_name", "args", "return_type", "hidden",
                     "invisible"});
      // The record is stored into its slot before any of its fields is set; the args list below
      // follows the same order, going into rec before its entries are filled.
      functions.set(i, rec.finish());
      // The doc text is given as stored, with its leading spaces and "@noRd" line, not in the "#'"
      // form that wrapper_source writes.
      rec.set(0, make_string_scalar(r.doc));
      rec.set(1, make_string_scalar(r.r_name));
      // engine_name, mod_name and r_name all take the same r_name, since a row holds only one
      // name.
      rec.set(2, make_string_scalar(r.r_name));
      rec.set(3, make_string_scalar(r.r_name));
      // Built with the same "wrap__" prefix rule as wrapper_source, so c_name names the entry
      // point the wrapper calls.
      rec.set(4, make_string_scalar(std::string("wrap__") + r.r_name));
      // Rows without arguments get an empty list here rather than a missing field.
      ListBuilder args(r.args.size());
      rec.set(5, args.get());
      for (std::size_t j = 0; j < r.args.size(); ++j) {
        // Each argument record pairs its name with its kind string, for example "y" with "double
        // vector".
        NamedList arg({"name", "arg_type"});
        args.set(j, arg.finish());
        arg.set(0, make_string_scalar(r.args[j].name));
        arg.set(1, make_string_scalar(r.args[j].kind));
      }
      // Holds the result kind as text, for example "named list" for the routing rows.
      rec.set(6, make_string_scalar(r.return_type));
      rec.set(7, make_logical_scalar(r.hidden));
      // invisible is NA for every row, because the table has no column for it. Like impls below,
      // this raw R allocation goes through guarded.
      rec.set(8, guarded([] { return Rf_ScalarLogical(NA_LOGICAL); }));
    }
    package.set(2, guarded([] { return Rf_allocVector(VECSXP, 0); }));
    // By this point impls holds an empty list and all table rows are filled in; finish hands back
    // the completed package list as the result.
    return package.finish();
  });
}

// Lets R ask for the generated wrapper source. It reads a logical scalar and a string scalar and
// returns the whole source as one character string with embedded newlines.
SEXP wrap__make_larkspur_wrappers(SEXP use_symbols, SEXP package_name) {
  return run_routine("make_larkspur_wrappers", [&]() -> SEXP {
    // Both arguments are converted before wrapper_source runs, so no text is built from an
    // argument that cannot be read.
    const bool symbols = as_logical_scalar(use_symbols);
    const std::string package = as_string_scalar(package_name);
    // The result has a single element whose text holds every visible function, separated by blank
    // lines.
    return make_string_scalar(wrapper_source(symbols, package));
  });
}

}  // extern "C"
