// The routine table: the single description of every routine R can call.
// Registration, the metadata routine and the wrapper generator all read it.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <string>
#include <vector>

namespace larkspur {
namespace r {

struct ArgSpec {
  const char* name;
  const char* kind;  // declared kind: "double vector", "integer scalar", ...
};

struct RoutineSpec {
  const char* r_name;       // for example "cube_rs"; registered as wrap__<r_name>
  const char* doc;          // documentation text written into the wrappers
  std::vector<ArgSpec> args;
  const char* return_type;  // declared result kind
  bool hidden;              // not given an R wrapper
  DL_FUNC entry;
};

// All routines in registration order.
const std::vector<RoutineSpec>& routine_table();

// Text of the R source defining one function per visible routine.
std::string wrapper_source(bool use_symbols, const std::string& package_name);

}  // namespace r
}  // namespace larkspur
