#pragma once

#include <memory>

namespace velmora {

// Frees a C library's object with its own release function (curl_easy_cleanup, X509_free, g_object_unref, …).
template <auto Free> struct CDeleter {
    void operator()(auto* p) const { Free(p); }
};

// Sole owner of a C library's object: CHandle<CURL, curl_easy_cleanup> easy(curl_easy_init());
template <class T, auto Free> using CHandle = std::unique_ptr<T, CDeleter<Free>>;

} // namespace velmora
