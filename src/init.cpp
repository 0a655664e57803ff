// The library's only export: registers the routine table with R.
#include <R_ext/Visibility.h>

#include <exception>
#include <string>
#include <vector>

#include "frame.hpp"
#include "routines.hpp"

using namespace larkspur::r;

extern "C" void attribute_visible R_init_larkspur(DllInfo* dll) {
  // R keeps pointers into these tables, so they live as long as the process;
  // a second load in the same process reuses them.
  static std::vector<std::string> names;
  static std::vector<R_CallMethodDef> methods;
  try {
    init_unwind_token();
    if (methods.empty()) {
      const auto& table = routine_table();
      for (const RoutineSpec& r : table) names.push_back(std::string("wrap__") + r.r_name);
      for (std::size_t i = 0; i < table.size(); ++i) {
        methods.push_back({names[i].c_str(), table[i].entry, static_cast<int>(table[i].args.size())});
      }
      methods.push_back({nullptr, nullptr, 0});
    }
  } catch (...) {
    // Only memory exhaustion can get here; loading cannot go on without the table.
    std::terminate();
  }
  R_registerRoutines(dll, nullptr, methods.data(), nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
