// The route search: the search's view of a routing problem, routes with
// their prefix/suffix caches, penalised evaluation, giant tours and their
// split into routes, the local search, the population and the hybrid genetic
// search that drives them. Each lives in route_search/; this header brings
// them all in.
#pragma once

#include "route_search/instance.hpp"
#include "route_search/solution.hpp"
#include "route_search/workspace.hpp"
#include "route_search/split.hpp"
#include "route_search/local_search.hpp"
#include "route_search/population.hpp"
#include "route_search/genetic_search.hpp"
