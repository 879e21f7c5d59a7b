#include "base/Log.h"

int main(int, char**) {
  kelo::log("the service is not built yet");
  return 1;
}
