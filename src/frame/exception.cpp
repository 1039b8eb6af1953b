// The general error class.
#include "frame/exception.h"

namespace frame {

Exception::Exception(const std::string& message)
    : std::runtime_error(message), address_(__builtin_return_address(0)) {}

}  // namespace frame
