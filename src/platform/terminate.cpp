// The C++ runtime's terminate handler, replaced: every error is caught and
// reported by the program itself, so the runtime's verbose handler (which
// links in a demangler and stdio) would only ever add start-up cost.
#include <cstdlib>

namespace __gnu_cxx {  // NOLINT(cert-dcl58-cpp): the runtime's own hook
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
