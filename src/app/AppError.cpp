#include "app/AppError.h"

#include <cstring>

namespace kelo {

AppError systemError(const std::string& what, int error) {
  return AppError(what + ": " + std::strerror(error));
}

}  // namespace kelo
