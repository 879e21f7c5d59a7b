#include "server/video/stills/JPEGEncoding.h"

#include <turbojpeg.h>

#include <memory>

namespace kelo {

std::optional<std::string> encodeJPEG(const platform::BGRAPicture& picture, int quality) {
  if (!picture.valid()) return std::nullopt;
  // One compressor per thread: making one costs more than a small picture's encode.
  thread_local std::unique_ptr<void, int (*)(tjhandle)> compressor(tjInitCompress(), tjDestroy);
  if (!compressor) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int failed = tjCompress2(compressor.get(), picture.pixels->data(), picture.width,
                           static_cast<int>(picture.bytesPerRow), picture.height, TJPF_BGRX, &out, &size,
                           TJSAMP_420, quality, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
  if (failed != 0 || !out) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace kelo
