#pragma once

#include <optional>
#include <string>

namespace kelo {

// The configuration of the service's link listener. Every field has its default, so a value
// built with no arguments is the default configuration.
struct LinkOptions {
  // The folder of the link key file (and, in authority mode, of the identity); none: the
  // service's remote home folder.
  std::optional<std::string> keyDirectory;
  // An outside authority admits link peers and names the control holder. Only an embedding
  // program selects it; the environment never does.
  bool authority = false;

  bool operator==(const LinkOptions&) const = default;
};

}  // namespace kelo
