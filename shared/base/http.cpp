#include "shared/base/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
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

// What the header callback has seen of the replies to one request.
// libcurl hands over every line of every header section it reads: the
// status line first, the empty line that ends the section last, interim
// (1xx) sections included. The status of a section is libcurl's own
// reading of its status line (CURLINFO_RESPONSE_CODE once the section
// ended); the line is never parsed here.
struct HeaderSections {
  CURL* handle;
  std::vector<HttpHeader>* headers;  // of the section being read, then of the final one
  bool open = false;                 // a section started and has not ended
  bool final_ended = false;          // a final (non-1xx) section ended: the reply came
  long interim = 0;                  // status of the last interim section that ended
  bool not_http = false;             // a section did not start with an HTTP status line
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* sections = static_cast<HeaderSections*>(user);
  // After the final section only trailers of its body can come.
  if (sections->final_ended) return size * count;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!sections->open) {
    // The first line of a section, its status line. libcurl reads a line
    // that starts with "http/" in any other case as a 200 of HTTP/1.0; the
    // protocol's name is "HTTP" in capitals, so such a peer gave no
    // reply: stop reading.
    sections->open = true;
    sections->headers->clear();
    if (line.substr(0, 5) != "HTTP/") {
      sections->not_http = true;
      return 0;
    }
    return size * count;
  }
  if (line.empty()) {
    sections->open = false;
    long status = 0;
    curl_easy_getinfo(sections->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      sections->final_ended = true;
    } else {
      sections->interim = status;
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    sections->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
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

// The proxy of one request on the default transport, as the environment
// names it.
struct EnvironmentProxy {
  std::string address;  // "scheme://host:port", no credentials; empty: none
  std::string user;     // percent-decoded; empty with has_user false: none
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string no_proxy;  // hosts reached directly, as libcurl reads the list
};

// The first of `names` that the environment sets to a non-empty value, and
// its name; {nullptr, ""} when none is.
std::pair<const char*, std::string> FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return {name, value};
  }
  return {nullptr, ""};
}

// Why `value`, the proxy address of a variable, cannot be used (empty when
// it can), and the parts to hand libcurl in `proxy`. The reasons never
// repeat the value: it may hold a password.
std::string ReadProxyAddress(const std::string& value, EnvironmentProxy& proxy) {
  static const std::string kBadHost = fmt::format("its host is {}", kNotAHost);
  static const std::string kBadPort = "its port is not from 1 to 65535";
  if (std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
      })) {
    return "it holds a blank or a control character";
  }
  // An address without a scheme is an HTTP proxy's.
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return "out of memory";
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_PORT_NUMBER) return kBadPort;
  if (rc == CURLUE_BAD_HOSTNAME || rc == CURLUE_NO_HOST || rc == CURLUE_BAD_IPV6) {
    return kBadHost;
  }
  if (rc != CURLUE_OK) return fmt::format("it is not a URL ({})", curl_url_strerror(rc));
  auto part = [&url](CURLUPart which, unsigned flags, std::string& out) {
    char* got = nullptr;
    const CURLUcode code = curl_url_get(url.get(), which, &got, flags);
    if (code == CURLUE_OK) out = got;
    curl_free(got);
    return code;
  };
  std::string scheme, host, port, path, unused;
  if (part(CURLUPART_SCHEME, 0, scheme) != CURLUE_OK ||
      (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")) {
    return "its scheme is not http, https, socks5 or socks5h";
  }
  if (part(CURLUPART_HOST, 0, host) != CURLUE_OK || !IsUrlHost(host) ||
      part(CURLUPART_ZONEID, 0, unused) == CURLUE_OK) {
    return kBadHost;
  }
  if (part(CURLUPART_PORT, 0, port) == CURLUE_OK) {
    if (!ParsePort(port)) return kBadPort;
  } else {
    port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
  }
  if ((part(CURLUPART_PATH, 0, path) == CURLUE_OK && !path.empty() && path != "/") ||
      part(CURLUPART_QUERY, 0, unused) == CURLUE_OK ||
      part(CURLUPART_FRAGMENT, 0, unused) == CURLUE_OK) {
    return "it holds a path, a query or a fragment";
  }
  const CURLUcode user = part(CURLUPART_USER, CURLU_URLDECODE, proxy.user);
  const CURLUcode password = part(CURLUPART_PASSWORD, CURLU_URLDECODE, proxy.password);
  if ((user != CURLUE_OK && user != CURLUE_NO_USER) ||
      (password != CURLUE_OK && password != CURLUE_NO_PASSWORD) ||
      HasControl(proxy.user) || HasControl(proxy.password)) {
    return "its user or password is not well percent-encoded";
  }
  proxy.has_user = user == CURLUE_OK;
  proxy.has_password = password == CURLUE_OK;
  proxy.address = scheme + "://" + host + ":" + port;
  return "";
}

// The proxy for a request to an http (or, with `https`, an https) URL from
// the variables the platform's default transport reads: http_proxy or
// HTTP_PROXY (https_proxy or HTTPS_PROXY), and no_proxy or NO_PROXY, the
// lower-case name first; all_proxy is not one of them. An address that
// cannot be used fails the request with an error that names the variable
// and nothing of its value.
Result<EnvironmentProxy> ProxyFromEnvironment(std::string_view method, std::string_view url,
                                              bool https) {
  EnvironmentProxy proxy;
  const auto [name, value] = https ? FirstSet({"https_proxy", "HTTPS_PROXY"})
                                   : FirstSet({"http_proxy", "HTTP_PROXY"});
  if (name == nullptr) return proxy;
  if (std::string why = ReadProxyAddress(value, proxy); !why.empty()) {
    return RequestError(method, url,
                        fmt::format("the proxy address in {} cannot be used: {}", name, why));
  }
  proxy.no_proxy = FirstSet({"no_proxy", "NO_PROXY"}).second;
  return proxy;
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

  // libcurl is told the proxy, or that there is none, every time: it never
  // reads the environment itself.
  const bool https = EqualFold(std::string_view(url).substr(0, 6), "https:");
  EnvironmentProxy proxy;
  if (options_.environment_proxy) {
    Result<EnvironmentProxy> chosen = ProxyFromEnvironment(method, url, https);
    if (!chosen.ok()) return chosen.err;
    proxy = std::move(chosen.value);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  HttpResponse response;
  HeaderSections sections{h, &response.headers};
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
  // The proxy's credentials go apart from its address, so that no error
  // text of libcurl's can hold them. An empty address means none.
  set(CURLOPT_PROXY, proxy.address.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (proxy.has_user) set(CURLOPT_PROXYUSERNAME, proxy.user.c_str());
  if (proxy.has_password) set(CURLOPT_PROXYPASSWORD, proxy.password.c_str());
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // A tunnel's own reply is not the reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options_.timeout.count())));
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &body);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &sections);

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
    } else if (https) {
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
  if (!sections.final_ended) {
    // A reply came only when the header section of a final reply ended;
    // libcurl may report OK and a status all the same (a peer that wrote
    // a status line and closed, one that sent only "100 Continue").
    std::string what;
    if (sections.not_http) {
      what = "the reply does not start with an HTTP status line";
    } else if (sections.open) {
      what = "the reply broke off in its headers";
    } else if (sections.interim != 0) {
      what = fmt::format("the reply broke off after an interim reply ({})", sections.interim);
    } else if (code == CURLE_OK) {
      what = "no reply came";
    }
    if (code != CURLE_OK && !sections.not_http) {
      what += (what.empty() ? "" : ": ") + CurlFailure(code, errbuf);
    }
    return RequestError(method, url, what);
  }
  if (code != CURLE_OK) {
    // The reply came and only the reading of its body broke off.
    response.body_error = RequestError(method, url, CurlFailure(code, errbuf));
  }
  response.status = static_cast<int>(status);
  response.body = std::move(body);
  return response;
}

}  // namespace vyr::base
