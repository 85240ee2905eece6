// libcurl opened at its first call rather than by the dynamic linker at start: libcurl brings
// some two dozen libraries (TLS, Kerberos, LDAP, ssh, ...) whose relocations would otherwise come
// before the window's first frame. Linked into the updater's executable only, before libcurl,
// so these definitions take the place of libcurl's and the executable does not need it.
// Each function looks its twin up once; without the library, calls fail as libcurl reports
// failures (an error code, a null handle).

// The type-checking macros would stand in for the definitions below.
#define CURL_DISABLE_TYPECHECK
#include <cstdarg>
#include <curl/curl.h>
#include <dlfcn.h>

namespace {

void* library()
{
    static void* const handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename F> F twin(const char* name)
{
    void* lib = library();
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

#define CURL_TWIN(name) static const auto real = twin<decltype(&name)>(#name)

// A setopt's one argument, by the option's type as libcurl numbers them.
template <typename F, typename H, typename O> auto setWithArg(F real, H handle, O option, va_list args)
{
    const int n = int(option);
    if (n < CURLOPTTYPE_OBJECTPOINT)
        return real(handle, option, va_arg(args, long));
    if (n < CURLOPTTYPE_FUNCTIONPOINT || n >= CURLOPTTYPE_BLOB)
        return real(handle, option, va_arg(args, void*));
    if (n < CURLOPTTYPE_OFF_T)
        return real(handle, option, va_arg(args, void (*)()));
    return real(handle, option, va_arg(args, curl_off_t));
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    CURL_TWIN(curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init()
{
    CURL_TWIN(curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle)
{
    CURL_TWIN(curl_easy_cleanup);
    if (real)
        real(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    CURL_TWIN(curl_easy_setopt);
    if (!real)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode rc = setWithArg(real, handle, option, args);
    va_end(args);
    return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    CURL_TWIN(curl_easy_getinfo);
    if (!real)
        return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*); // every CURLINFO takes a pointer
    va_end(args);
    return real(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code)
{
    CURL_TWIN(curl_easy_strerror);
    return real ? real(code) : "libcurl cannot be loaded";
}

CURLM* curl_multi_init()
{
    CURL_TWIN(curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi)
{
    CURL_TWIN(curl_multi_cleanup);
    return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    CURL_TWIN(curl_multi_add_handle);
    return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    CURL_TWIN(curl_multi_remove_handle);
    return real ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...)
{
    CURL_TWIN(curl_multi_setopt);
    if (!real)
        return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    const CURLMcode rc = setWithArg(real, multi, option, args);
    va_end(args);
    return rc;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    CURL_TWIN(curl_multi_perform);
    return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs, int* ret)
{
    CURL_TWIN(curl_multi_poll);
    return real ? real(multi, extra, count, timeoutMs, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    CURL_TWIN(curl_multi_info_read);
    return real ? real(multi, left) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    CURL_TWIN(curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    CURL_TWIN(curl_slist_free_all);
    if (real)
        real(list);
}

} // extern "C"
