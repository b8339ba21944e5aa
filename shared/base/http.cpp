#include "shared/base/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "shared/base/address.h"

namespace vyr::base {
namespace {

// The URL as it may appear in an error: any "user:password@" removed.
std::string RedactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t host = scheme + 3;
  const size_t end = url.find_first_of("/?#", host);
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

error RequestError(std::string_view method, std::string_view url, std::string_view what) {
  return NewError(fmt::format("{} \"{}\": {}", method, RedactUrl(url), what));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The header section of the last reply as it arrives.
struct HeaderSection {
  std::vector<HttpHeader>* headers;
  bool started = false;  // its status line came
  bool ended = false;    // the empty line that closes it came
};

// Collects the headers of the last reply: a new status line (after a
// "100 Continue", say) starts the list again.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* section = static_cast<HeaderSection*>(user);
  auto* headers = section->headers;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    section->started = true;
    section->ended = false;
  } else if (line.empty()) {
    section->ended = section->started;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::string CurlFailure(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    if (d != text) text += " (" + d + ")";
  }
  return text;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

error ValidateHttpUrl(std::string_view method, const std::string& url) {
  HttpGlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return RequestError(method, url, "out of memory");
  if (HasControl(url)) return RequestError(method, url, "invalid URL: control character");
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return RequestError(method, url, fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return RequestError(method, url, "invalid URL: no scheme");
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return RequestError(method, url, fmt::format("unsupported protocol scheme \"{}\"", s));
  }
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return RequestError(method, url, "invalid URL: no host");
  }
  const bool empty_host = host[0] == '\0';
  curl_free(host);
  if (empty_host) return RequestError(method, url, "invalid URL: no host");
  return nullptr;
}

bool IsUrlHost(std::string_view host) {
  const Result<HostPort> parsed = ParseHostPort(host);
  return parsed.ok() && !parsed.value.port;
}

bool IsUrlHostPort(std::string_view address) { return ParseHostPort(address).ok(); }

error ValidateUrlAddress(std::string_view method, const std::string& url,
                         std::string_view address) {
  if (IsUrlHostPort(address)) return nullptr;
  return RequestError(method, url,
                      "invalid address: not a host name, an IPv4 address or a bracketed IPv6 "
                      "address with an optional port");
}

HttpClientOptions DefaultTransportOptions() {
  HttpClientOptions options;
  options.environment_proxy = true;
  return options;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  HttpGlobalInit();
}

Result<HttpResponse> HttpClient::Get(const std::string& url) const {
  HttpRequest request;
  request.url = url;
  return Do(request);
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  const std::string& method = request.method;
  const std::string& url = request.url;
  if (!IsToken(method)) return RequestError(method, url, "invalid method");
  if (error err = ValidateHttpUrl(method, url)) return err;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return RequestError(method, url, "cannot create a transfer handle");
  CURL* h = easy.get();

  // Header list: the caller's headers, then an empty Expect.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&list](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list) list.reset(head);  // later appends keep the same head
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || HasControl(value)) {
      return RequestError(method, url, fmt::format("invalid header \"{}\"", name));
    }
    // libcurl's way to send a header with an empty value is "Name;".
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return RequestError(method, url, "out of memory");
    }
  }
  // libcurl labels every body it posts as a form unless told otherwise: a
  // request sends only the headers its caller gave.
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    has_content_type = has_content_type || strcasecmp(header.first.c_str(), "Content-Type") == 0;
  }
  if (!has_content_type && !add("Content-Type:")) return RequestError(method, url, "out of memory");
  if (!add("Expect:")) return RequestError(method, url, "out of memory");

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  HttpResponse response;
  HeaderSection section{&response.headers};
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(h, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off libcurl's reading of the *_proxy variables.
  if (!options_.environment_proxy) set(CURLOPT_PROXY, "");
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options_.timeout.count())));
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &body);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &section);

  if (options_.trust == HttpTrust::kProductRoots) {
    // Only the given roots: the compiled-in default bundle and directory
    // must both be cleared, or libcurl would still consult them.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    if (!options_.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                     CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
    } else if (!options_.ca_file.empty()) {
      set(CURLOPT_CAINFO, options_.ca_file.c_str());
    } else if (EqualFold(std::string_view(url).substr(0, 6), "https:")) {
      return RequestError(method, url, "no trusted root certificates configured");
    }
  }
  if (!options_.client_cert_file.empty() || !options_.client_key_file.empty()) {
    set(CURLOPT_SSLCERT, options_.client_cert_file.c_str());
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY, options_.client_key_file.c_str());
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (options_.tls_1_2_to_1_3) {
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  }

  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" ||
                          method == "PATCH";
  if (method == "GET" && !sends_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !sends_body) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (sends_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) return RequestError(method, url, "cannot set up the transfer");

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (section.started && !section.ended) {
    // libcurl takes a peer that wrote a status line (and maybe part of the
    // headers) and closed for a whole reply. Until the empty line that ends
    // the headers has come, the status may be anything a dying peer wrote:
    // no reply came.
    std::string what = "the reply broke off in its headers";
    if (code != CURLE_OK) what += ": " + CurlFailure(code, errbuf);
    return RequestError(method, url, what);
  }
  if (code != CURLE_OK) {
    error failure = RequestError(method, url, CurlFailure(code, errbuf));
    // No status yet: the request itself failed. Otherwise the reply came
    // and only its reading broke off.
    if (status == 0) return failure;
    response.body_error = std::move(failure);
  }
  response.status = static_cast<int>(status);
  response.body = std::move(body);
  return response;
}

}  // namespace vyr::base
