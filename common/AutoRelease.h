#pragma once

#include <memory>
#include <type_traits>

// An owning pointer to a C library's handle that calls the library's own release function
// on every path out: `AutoRelease<GstBus, gst_object_unref>`. The deleter is the function
// itself, so the pointer stays one word and needs no functor struct per handle kind.
template <auto Release> struct ReleaseWith
{
    template <typename T> void operator()(T* handle) const
    {
        if (handle)
            Release(handle);
    }
};

template <typename T, auto Release> using AutoRelease = std::unique_ptr<T, ReleaseWith<Release>>;

// For handle types declared only as pointers (`typedef struct _X* X;`).
template <typename Handle, auto Release> using AutoReleaseHandle = AutoRelease<std::remove_pointer_t<Handle>, Release>;
