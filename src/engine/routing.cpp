#include "routing.hpp"

#include "format.hpp"

namespace larkspur {

// ---- problem validation and argument reading (route search) ----

// ---- route planning, successive calls, call-back modelling ----

}  // namespace larkspur
