#include "server/accounts/AccountHttp.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kelo {

namespace {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int progress(void* stopped, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopped)->load() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

CurlAccountHttp::CurlAccountHttp(std::string caFile) : caFile_(std::move(caFile)) { initOnce(); }

CurlAccountHttp& CurlAccountHttp::shared() {
  static CurlAccountHttp http;
  return http;
}

AccountHttpAnswer CurlAccountHttp::send(const AccountHttpRequest& request) {
  if (stopped_) throw TransportError("the service is stopping");
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) throw TransportError("cannot start a request");
  CURL* h = easy.get();
  std::string answer;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Only the two schemes an account server may have, and never a redirect elsewhere.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.timeout * 1000));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stopped_);
  std::unique_ptr<curl_slist, ListFree> headers;
  auto add = [&](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (!list) throw TransportError("cannot build the request");
    headers.release();
    headers.reset(list);
  };
  for (const auto& [name, value] : request.headers) add(name + ": " + value);
  // curl would otherwise add "Expect: 100-continue" and wait for it on larger bodies.
  add("Expect:");
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK) throw TransportError("the request was stopped");
    throw TransportError(error[0] ? error : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return {int64_t(status), std::move(answer)};
}

}  // namespace kelo
