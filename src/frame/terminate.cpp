// The C++ runtime's terminate handler, replaced: every error is caught and
// reported by the program itself, so the runtime's verbose handler (which
// links in a demangler and stdio) would only ever add start-up cost.
#include <cstdlib>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp)
// The runtime's own name for its hook.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp)
