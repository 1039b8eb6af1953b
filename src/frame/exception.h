// The general error class: a message and the code address it arose at.
#pragma once

#include <stdexcept>
#include <string>

namespace frame {

class Exception : public std::runtime_error {
 public:
  // noinline so that the recorded return address lies in the thrower.
  [[gnu::noinline]] explicit Exception(const std::string& message);
  const void* Address() const { return address_; }

 private:
  const void* address_;
};

}  // namespace frame
