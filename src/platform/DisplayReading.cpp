#include "platform/DisplayReading.h"

namespace kelo::platform {

namespace {

thread_local DisplayReading* open = nullptr;

}  // namespace

DisplayReading::DisplayReading() {
  if (open) return;
  open = this;
  outermost_ = true;
}

DisplayReading::~DisplayReading() {
  if (outermost_) open = nullptr;
}

std::optional<DisplayReading::Displays> DisplayReading::taken() {
  if (!open) return std::nullopt;
  return open->displays_;
}

void DisplayReading::keep(const Displays& displays) {
  if (open) open->displays_ = displays;
}

void DisplayReading::forget() {
  if (open) open->displays_.reset();
}

}  // namespace kelo::platform
